"""The portable wheels installed into fresh virtual environments that cannot see the build tree:
import, its exported symbols, token signing, encode/decode with APM, voice isolation and VAD, and a room
join against the local voice server. Runs when IVRA_WHEEL names wheels (./dev wheel builds them and
runs this test; ./dev chroots runs its chroot half).

    IVRA_WHEEL          the wheels, separated by ':'
    IVRA_WHEEL_PYTHONS  interpreters of this machine, separated by ':'; each wheel is tried with the
                        one of its Python version (default: this interpreter)
    IVRA_WHEEL_CHROOTS  Debian chroots, separated by ':' (with /proc and /dev mounted); each of their
                        Pythons installs the wheel that pip picks for it, or refuses them all
    IVRA_WHEEL_GLIBC    the glibc version the wheels' modules are compiled for (./dev wheel's); the
                        module asks for no newer glibc symbol, whatever the libraries bundled with it need
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import jwt
import pytest
from jwt.utils import base64url_decode
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from devserver.tokens import room_token
from test_module_symbols import dynamic_symbols, glibc_versions

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "tests" / "wheel" / "check_installed.py"


def _listed(name):
    return [item for item in os.environ.get(name, "").split(":") if item]


WHEELS = _listed("IVRA_WHEEL")
PYTHONS = _listed("IVRA_WHEEL_PYTHONS") or [sys.executable]
CHROOTS = _listed("IVRA_WHEEL_CHROOTS")
GLIBC = tuple(int(part) for part in os.environ["IVRA_WHEEL_GLIBC"].split(".")) if os.environ.get("IVRA_WHEEL_GLIBC") else None

pytestmark = pytest.mark.skipif(not WHEELS, reason="IVRA_WHEEL names no wheel (./dev wheel and ./dev chroots run these tests, and CI runs ./dev wheel)")


def wheel_tags(wheel):
    """The (interpreter, abi, platform) tags of a wheel, from its file name."""
    _, _, interpreters, abis, platforms = Path(wheel).stem.rsplit("-", 4)
    return {(i, a, p) for i in interpreters.split(".") for a in abis.split(".") for p in platforms.split(".")}


def python_tag(python, prefix=()):
    return subprocess.run([*prefix, python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"], check=True,
                          capture_output=True, text=True).stdout.strip()


def host_targets():
    """(wheel, interpreter) pairs; a wheel whose Python is not on this machine is tried in a chroot."""
    by_tag = {python_tag(p): p for p in PYTHONS}
    chroot_tags = {python_tag(p, ("chroot", c)) for c in CHROOTS for p in chroot_pythons(c)}
    pairs = []
    for wheel in WHEELS:
        tag = next(iter(wheel_tags(wheel)))[0]
        if tag in by_tag:
            pairs.append(pytest.param(wheel, by_tag[tag], id=tag))
        elif tag not in chroot_tags:
            pairs.append(pytest.param(wheel, None, id=tag))
    return pairs


def chroot_pythons(chroot):
    """The versioned python3.X interpreters of a chroot (the system's and any built into /usr/local),
    as paths inside it."""
    found = []
    for bindir in ("/usr/bin", "/usr/local/bin"):
        found += [f"{bindir}/{p.name}" for p in (Path(chroot) / bindir.lstrip("/")).glob("python3.*") if re.fullmatch(r"python3\.\d+", p.name)]
    return sorted(found)


def chroot_targets():
    return [pytest.param(c, p, id=f"{Path(c).name}-{Path(p).name}") for c in CHROOTS for p in chroot_pythons(c)]


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """Words with a second of silence around them, 16-bit mono 48 kHz."""
    directory = tmp_path_factory.mktemp("speech")
    raw, speech = directory / "raw.wav", directory / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), "Testing the installed wheel."], check=True)
    subprocess.run(["sox", "-D", str(raw), "-r", "48000", "-c", "1", "-b", "16", str(speech), "pad", "1", "1"], check=True)
    return speech


def run_check(prefix, python, env_dir, wheel_args, voice_server, speech, ca_path, work):
    """Makes a venv at env_dir with `python`, installs the wheel by pip's arguments wheel_args and runs
    the check there; prefix runs each command elsewhere (a chroot). Returns pip's result and the report."""
    subprocess.run([*prefix, python, "-m", "venv", "--clear", str(env_dir)], check=True)
    env_python = str(env_dir / "bin" / "python")
    installed = subprocess.run([*prefix, env_python, "-m", "pip", "install", "-q", "--no-index", "--no-deps",
                                "--disable-pip-version-check", *wheel_args], capture_output=True, text=True)
    if installed.returncode != 0:
        return installed, None
    # Nothing of the build tree or the project's environment is visible to the check.
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "IVRA_RNNOISE_LIBRARY")}
    clean.update(SSL_CERT_FILE=str(ca_path), PYTHONNOUSERSITE="1")
    token = room_token(voice_server.address, room_id="wheel", user_id="wheel")
    done = subprocess.run([*prefix, env_python, "-I", str(work / "check_installed.py"), token, str(work / "speech.wav")],
                          cwd="/" if prefix else work, env=clean, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    print(json.dumps({k: v for k, v in report.items() if k not in ("token", "public_key")}))
    return installed, report


def verify(report, env_dir, module_path):
    """What the check found, against independent references."""
    assert Path(report["file"]).is_relative_to(env_dir)
    # auditwheel rewrites the module's dynamic section; its exports stay the init function alone.
    assert dynamic_symbols(module_path) == ["PyInit_ivra_voice"]
    if GLIBC:
        newer = sorted(v for v in glibc_versions(module_path) if v > GLIBC)
        assert not newer, f"the module asks for glibc {newer}, newer than the {GLIBC} it is compiled for"
    claims = jwt.decode(report["token"], Ed25519PublicKey.from_public_bytes(base64url_decode(report["public_key"])), algorithms=["EdDSA"],
                        options={"verify_aud": False})
    assert claims["uid"] == "wheel"
    # The detector drops the silence around the words; the words come through the decoder.
    assert 0 < report["datagrams"] < report["blocks"] - 25
    assert report["decoded_rms"] > 0.01
    assert report["effects"] == ["IvraEffectType.Apm", "IvraEffectType.Vi", "IvraEffectType.Vad"]
    assert report["joined"][1] == "wheel"


@pytest.mark.parametrize("wheel,python", host_targets() if WHEELS else [])
def test_installed_wheel_works_on_its_own(wheel, python, voice_server, speech, tmp_path):
    assert python, f"no interpreter of {Path(wheel).name}'s Python among IVRA_WHEEL_PYTHONS or the chroots"
    shutil.copy(CHECK, tmp_path / "check_installed.py")
    shutil.copy(speech, tmp_path / "speech.wav")
    env_dir = tmp_path / "venv"
    installed, report = run_check((), python, env_dir, [wheel], voice_server, speech, voice_server.ca_path, tmp_path)
    assert report is not None, installed.stderr
    verify(report, env_dir, report["file"])


def supported_tags(chroot, env_python):
    """The tags pip of a chroot's venv accepts, most specific first."""
    listed = subprocess.run(["chroot", chroot, env_python, "-c", "from pip._vendor.packaging import tags\n"
                             "for t in tags.sys_tags(): print(t.interpreter, t.abi, t.platform)"],
                            check=True, capture_output=True, text=True).stdout
    return {tuple(line.split()) for line in listed.splitlines()}


@pytest.mark.parametrize("chroot,python", chroot_targets())
def test_installed_wheel_in_chroot(chroot, python, voice_server, speech):
    """pip of the chroot's Python picks the wheel made for it, which then passes the check there; where
    no wheel's tags suit that system (an older glibc than the wheel's tag, a Python no wheel is built
    for), pip must refuse them all, and the test says so as an expected failure with the reason."""
    work = Path(tempfile.mkdtemp(prefix="ivra-wheel-", dir=Path(chroot) / "tmp"))
    inside = Path("/") / work.relative_to(chroot)
    try:
        wheels = inside / "wheels"
        (work / "wheels").mkdir()
        for wheel in WHEELS:
            shutil.copy(wheel, work / "wheels")
        shutil.copy(CHECK, work / "check_installed.py")
        shutil.copy(speech, work / "speech.wav")
        shutil.copy(voice_server.ca_path, work / "ca.pem")
        env_dir = inside / "venv"
        installed, report = run_check(("chroot", chroot), python, env_dir, ["--find-links", str(wheels), "ivra_voice"],
                                      voice_server, speech, inside / "ca.pem", inside)
        accepted = supported_tags(chroot, str(env_dir / "bin" / "python"))
        suitable = [Path(w).name for w in WHEELS if wheel_tags(w) & accepted]
        if report is None:
            assert not suitable, f"pip refused {suitable}, whose tags suit this system:\n{installed.stderr}"
            glibc = max((p for _, _, p in accepted if p.startswith("manylinux_")), key=lambda p: tuple(map(int, p.split("_")[1:3])))
            made = sorted(Path(w).name.split("-", 2)[2].removesuffix(".whl") for w in WHEELS)
            pytest.xfail(f"refused by pip (tag): this system takes {python_tag(python, ('chroot', chroot))} up to {glibc}; "
                         f"the wheels are {', '.join(made)}")
        assert suitable, "pip installed a wheel whose tags it does not list"
        verify(report, env_dir, Path(chroot) / Path(report["file"]).relative_to("/"))
    finally:
        shutil.rmtree(work)
