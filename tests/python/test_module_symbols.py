"""The module's dynamic symbol table holds its init function and nothing else: an exported symbol
of ours (or of a library linked into the module: libopus, WebRTC audio processing, abseil, GnuTLS)
can be preempted by another extension's copy."""

import re
import shutil
import subprocess


def dynamic_symbols(path, which="--defined-only"):
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is installed with the compiler"
    out = subprocess.run([nm, "-D", which, path], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[-1] for line in out.splitlines() if line.strip())


def needed_libraries(path):
    readelf = shutil.which("readelf")
    assert readelf, "readelf (binutils) is installed with the compiler"
    out = subprocess.run([readelf, "-d", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out)


# The native libraries linked into the module, by their symbols and sonames (libcurl is no longer
# used at all).
LINKED_IN_SYMBOLS = re.compile(r"^(gnutls_|_gnutls|nettle_|_nettle|__gmp|ngtcp2_|asn1_|src_)")
LINKED_IN_LIBRARIES = re.compile(r"^lib(gnutls|nettle|hogweed|gmp|ngtcp2|ngtcp2_crypto_gnutls|tasn1|samplerate|absl_\w+|webrtc\w*|tg_owt|curl\S*|opus|rnnoise)\.so")


def glibc_versions(path):
    """The versions (major, minor) of glibc that the symbols the module takes from it carry."""
    objdump = shutil.which("objdump")
    assert objdump, "objdump (binutils) is installed with the compiler"
    out = subprocess.run([objdump, "-T", path], check=True, capture_output=True, text=True).stdout
    return {(int(major), int(minor)) for major, minor in re.findall(r"\bGLIBC_(\d+)\.(\d+)", out)}


def test_the_module_exports_only_its_init_function():
    import ivra_voice  # here, so that the installed-wheel test can use the helper without a build tree

    assert dynamic_symbols(ivra_voice.__file__) == ["PyInit_ivra_voice"]



def test_the_native_libraries_are_linked_in():
    # Their copies inside the module are its own: nothing of them is looked up at load time, so
    # another GnuTLS or abseil in the process (another extension's) never binds to the module's calls.
    import ivra_voice

    imported = [s for s in dynamic_symbols(ivra_voice.__file__, "--undefined-only") if LINKED_IN_SYMBOLS.match(s)]
    assert imported == []
    assert [lib for lib in needed_libraries(ivra_voice.__file__) if LINKED_IN_LIBRARIES.match(lib)] == []
