"""The module's dynamic symbol table holds its init function and nothing else: an exported symbol
of ours (or of a library linked into the module: libopus, WebRTC audio processing, abseil) can be
preempted by another extension's copy."""

import shutil
import subprocess


def dynamic_symbols(path):
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is installed with the compiler"
    out = subprocess.run([nm, "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[-1] for line in out.splitlines() if line.strip())


def test_the_module_exports_only_its_init_function():
    import ivra_voice  # here, so that the installed-wheel test can use the helper without a build tree

    assert dynamic_symbols(ivra_voice.__file__) == ["PyInit_ivra_voice"]



def needed_libraries(path):
    readelf = shutil.which("readelf")
    assert readelf, "readelf (binutils) is installed with the compiler"
    out = subprocess.run([readelf, "-d", path], check=True, capture_output=True, text=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def test_webrtc_audio_processing_and_abseil_are_inside_the_module():
    import ivra_voice

    needed = needed_libraries(ivra_voice.__file__)
    assert needed, "the module needs at least the C library"
    assert [n for n in needed if n.startswith(("libabsl", "libwebrtc", "libtg_owt"))] == []
