"""Two instances of examples/voice_chat.py talk through the local voice server: the speech one
reads from a file arrives in the other's output file."""

import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
import pytest

from devserver.tokens import room_token

ROOT = Path(__file__).resolve().parents[2]
SENTENCE = "Hello Bob, this is Alice speaking through the voice chat."


def read_wav(path):
    with wave.open(str(path)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768


@pytest.fixture
def speech(tmp_path):
    raw = tmp_path / "raw.wav"
    path = tmp_path / "alice.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), SENTENCE], check=True)
    # Half a second of lead-in, so that both sides are set up before the words start.
    subprocess.run(["sox", "-D", str(raw), "-r", "48000", "-c", "1", "-b", "16", str(path), "pad", "0.5", "0.5"], check=True)
    return path


# With voice activity detection (the program's default) Alice sends only while she speaks; without
# it she sends every block.
@pytest.mark.parametrize("alice_options", [(), ("--no-vad",)], ids=["vad", "no-vad"])
def test_two_instances_talk(voice_server, trust_dev_ca, speech, tmp_path, alice_options):
    env = {"SSL_CERT_FILE": voice_server.ca_path, "PYTHONPATH": sys.path[0] + ":" + ":".join(sys.path)}
    duration = len(read_wav(speech)) / 48000 + 2.0
    silence = tmp_path / "silence.wav"
    with wave.open(str(silence), "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(48000)
        w.writeframes(bytes(2 * 48000))

    def chat(user, source, heard, *extra):
        token = room_token(voice_server.address, room_id="chat", user_id=user)
        return subprocess.Popen(
            [sys.executable, str(ROOT / "examples" / "voice_chat.py"), "--gateway", "gateway.invalid", "--token", token,
             "--input", str(source), "--output", str(heard), "--duration", f"{duration:.1f}", *extra],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )

    bob = chat("bob", silence, tmp_path / "bob_heard.wav")
    alice = None
    try:
        voice_server.wait_joined(0, timeout=15)
        alice = chat("alice", speech, tmp_path / "alice_heard.wav", "--wait-for-peer", *alice_options)
        out_bob, _ = bob.communicate(timeout=60)
        out_alice, _ = alice.communicate(timeout=60)
    finally:
        for process in (bob, alice):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
    assert alice.returncode == 0, out_alice
    assert bob.returncode == 0, out_bob
    assert "joined room chat" in out_alice and "joined room chat" in out_bob
    assert "voice activity detection is off" not in out_alice

    sent = read_wav(speech)
    heard = read_wav(tmp_path / "bob_heard.wav")
    # Bob hears Alice's sentence: the envelope of what he heard follows hers after some delay.
    block = 960
    def envelope(x):
        n = len(x) // block
        return np.sqrt(np.mean(np.square(x[: n * block].reshape(n, block)), axis=1))
    a, b = envelope(sent), envelope(heard)
    assert b.max() > 0.05, out_bob  # speech level arrived
    lags = range(0, len(b) - len(a) + 1) if len(b) >= len(a) else range(1)
    best = max(np.corrcoef(a, b[lag : lag + len(a)])[0, 1] for lag in lags if len(b[lag : lag + len(a)]) == len(a))
    print(f"envelope correlation {best:.3f}")
    assert best > 0.7
    # Per-peer lines report what arrived.
    assert "peer " in out_bob and "dBFS" in out_bob
