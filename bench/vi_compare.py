"""CPU cost of the voice isolation effect against the independent Python reference
(tests/python/vi_reference.py: ONNX Runtime + numpy) on the same audio, in one run.

The effect is measured from Python as it runs: the same datagrams go through a decoder with the
effect and one without, interleaved, and the difference is the effect's share. The reference runs
on the mono signal the effect sees.

    .venv/bin/python bench/vi_compare.py      (PYTHONPATH must reach the built module)
"""

import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import ivra_voice  # noqa: E402
import vi_reference  # noqa: E402

BLOCK = 960
SECONDS = 6
ROUNDS = 3


def speech(seconds):
    """espeak-ng speech (sox, no dither) repeated to length, or a voiced buzz without espeak."""
    n = seconds * 48000
    if shutil.which("espeak-ng") and shutil.which("sox"):
        with tempfile.TemporaryDirectory() as tmp:
            wav = Path(tmp) / "s.wav"
            text = "Please call Stella and ask her to bring these things with her from the store."
            subprocess.run(["espeak-ng", "-w", str(wav), text], check=True, capture_output=True)
            raw = subprocess.run(["sox", "-D", str(wav), "-t", "raw", "-e", "floating-point", "-b", "32", "-L",
                                  "-c", "1", "-r", "48000", "-"], check=True, capture_output=True).stdout
        x = np.frombuffer(raw, "<f4")
        x = np.tile(x, n // len(x) + 1)[:n]
    else:
        t = np.arange(n) / 48000
        x = (0.2 * np.sin(2 * np.pi * 150 * t) * (np.sin(2 * np.pi * 0.5 * t) > 0)).astype(np.float32)
    x = x * np.float32(0.1 / np.sqrt(np.mean(x[np.abs(x) > 0] ** 2)))
    return (x + np.random.default_rng(9).normal(0, 0.03, n)).astype(np.float32)


def datagrams(x):
    enc = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(48000, bitrate_bps=128000))
    enc.push(x)
    out = []
    while (p := enc.pop()) is not None:
        out.append(p[0])
    return out


def decode(packets, vi):
    dec = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig(48000, False))
    if vi:
        dec.pipeline.insert_vi(0, ivra_voice.IvraViConfig())
    out = []
    start = time.process_time()
    for d in packets:
        dec.push(d)
        out += dec.pop(BLOCK)[0]
    return time.process_time() - start, np.asarray(out, np.float32)


def main():
    x = speech(SECONDS)
    packets = datagrams(x)
    decode(packets[:5], True)  # load the model outside the measurement (a live effect keeps it)
    keep = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig())
    keep.pipeline.insert_vi(0, ivra_voice.IvraViConfig())
    ref = vi_reference.Dfn3Stream()
    effect, reference = [], []
    for _ in range(ROUNDS):
        plain_cpu, mono = decode(packets, False)
        vi_cpu, _ = decode(packets, True)
        effect.append(vi_cpu - plain_cpu)
        ref.reset()
        start = time.process_time()
        ref.run(mono * np.float32(1.4142135))  # mono output: L = R, folded to L * sqrt(2)
        reference.append(time.process_time() - start)
    blocks = len(packets)
    e, r = min(effect) / blocks, min(reference) / blocks
    print(f"audio: {SECONDS} s, {blocks} blocks, best of {ROUNDS}")
    print(f"effect (from Python, decoder difference): {e * 1e3:.3f} ms CPU per 20 ms block, RTF {e / 0.02:.3f}")
    print(f"reference (ONNX Runtime + numpy):         {r * 1e3:.3f} ms CPU per 20 ms block, RTF {r / 0.02:.3f}")
    print(f"effect / reference: {e / r:.2f}x")


if __name__ == "__main__":
    main()
