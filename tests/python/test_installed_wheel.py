"""The portable wheel installed into a fresh virtual environment that cannot see the build tree:
import, its exported symbols, token signing, encode/decode with APM, voice isolation and VAD, and a room join against the local voice
server. Runs when IVRA_WHEEL names a wheel (./dev wheel builds one and runs this test)."""

import json
import os
import subprocess
import sys
import venv
from pathlib import Path

import jwt
import pytest
from jwt.utils import base64url_decode
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from devserver.tokens import room_token
from test_module_symbols import dynamic_symbols

ROOT = Path(__file__).resolve().parents[2]
WHEEL = os.environ.get("IVRA_WHEEL")

pytestmark = pytest.mark.skipif(not WHEEL, reason="IVRA_WHEEL names no wheel (./dev wheel runs this test, and CI runs ./dev wheel)")


def test_installed_wheel_works_on_its_own(voice_server, tmp_path):
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True, clear=True).create(env_dir)
    python = env_dir / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL], check=True)

    # Nothing of the build tree or the project's environment is visible to the check.
    clean = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "IVRA_RNNOISE_LIBRARY")}
    clean.update(SSL_CERT_FILE=voice_server.ca_path, PYTHONNOUSERSITE="1")
    token = room_token(voice_server.address, room_id="wheel", user_id="wheel")
    raw, speech = tmp_path / "raw.wav", tmp_path / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), "Testing the installed wheel."], check=True)
    subprocess.run(["sox", "-D", str(raw), "-r", "48000", "-c", "1", "-b", "16", str(speech), "pad", "1", "1"], check=True)
    done = subprocess.run([python, "-I", str(ROOT / "tests" / "wheel" / "check_installed.py"), token, str(speech)], cwd=tmp_path,
                          env=clean, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    print(json.dumps({k: v for k, v in report.items() if k not in ("token", "public_key")}))

    assert Path(report["file"]).is_relative_to(env_dir)
    # auditwheel rewrites the module's dynamic section; its exports stay the init function alone.
    assert dynamic_symbols(report["file"]) == ["PyInit_ivra_voice"]
    claims = jwt.decode(report["token"], Ed25519PublicKey.from_public_bytes(base64url_decode(report["public_key"])), algorithms=["EdDSA"],
                        options={"verify_aud": False})
    assert claims["uid"] == "wheel"
    # The detector drops the silence around the words; the words come through the decoder.
    assert 0 < report["datagrams"] < report["blocks"] - 25
    assert report["decoded_rms"] > 0.01
    assert report["effects"] == ["IvraEffectType.Apm", "IvraEffectType.Vi", "IvraEffectType.Vad"]
    assert report["joined"][1] == "wheel"

