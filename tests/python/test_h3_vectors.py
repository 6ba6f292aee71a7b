"""The HTTP/3 vectors of the C++ tests still match what aioquic and pylsqpack produce."""
import subprocess
import sys
from pathlib import Path

GENERATOR = Path(__file__).resolve().parents[1] / "cpp" / "gen_h3_vectors.py"


def test_h3_vectors_are_current():
    run = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
