"""The module's dynamic symbol table holds its init function and nothing else: an exported symbol
of ours (or of a library linked into the module) can be preempted by another extension's copy, and
the WebRTC archive inside the module cannot reference exported symbols at all, which breaks the
release link."""

import re
import shutil
import subprocess


def dynamic_symbols(path):
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is installed with the compiler"
    out = subprocess.run([nm, "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return sorted(line.split()[-1] for line in out.splitlines() if line.strip())


def glibc_versions(path):
    """The versions (major, minor) of glibc that the symbols the module takes from it carry."""
    objdump = shutil.which("objdump")
    assert objdump, "objdump (binutils) is installed with the compiler"
    out = subprocess.run([objdump, "-T", path], check=True, capture_output=True, text=True).stdout
    return {(int(major), int(minor)) for major, minor in re.findall(r"\bGLIBC_(\d+)\.(\d+)", out)}


def test_the_module_exports_only_its_init_function():
    import ivra_voice  # here, so that the installed-wheel test can use the helper without a build tree

    assert dynamic_symbols(ivra_voice.__file__) == ["PyInit_ivra_voice"]

