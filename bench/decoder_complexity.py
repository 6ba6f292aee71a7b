"""Opus decoder complexity: speech quality (PESQ-WB, STOI) and decoding CPU of IvraDecoder at
complexity 0 (libopus's default), 5 (deep PLC), 6 (+ LACE) and 7 (+ NoLACE) on the same lossy
streams, in one run.

Speech is synthesised with espeak-ng (sox -D, no dither) and sent through the real path: an
IvraEncoder with the voice_mono settings (32 kbit/s, FEC, 15 % expected loss) makes the datagrams,
a seeded loss pattern drops some, and an IvraDecoder per complexity decodes what is left at
48000 Hz mono, 20 ms per pop. The decoded audio is aligned with the input, resampled to 16 kHz
and scored against it. CPU is the process time of push + pop over the whole stream per 20 ms
block, the best of several interleaved rounds, and its ratio to complexity 0 in the same run.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/decoder_complexity.py
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from pesq import pesq
from pystoi import stoi

from ivra_voice import IvraAudioDecoderConfig, IvraAudioEncoderConfig, IvraDecoder, IvraEncoder

BLOCK = 960  # 20 ms at 48000 Hz, mono
COMPLEXITIES = (0, 5, 6, 7)
SENTENCES = (
    "The quick brown fox jumps over the lazy dog while the band plays on.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother.",
    "We also need a small plastic snake and a big toy frog for the kids.",
)


def speech(rate: int) -> np.ndarray:
    """The sentences, synthesised and converted to `rate` Hz mono float."""
    for tool in ("espeak-ng", "sox"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed")
    with tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "speech.wav"
        subprocess.run(["espeak-ng", "-s", "150", "-w", str(wav), " ".join(SENTENCES)], check=True, capture_output=True)
        raw = subprocess.run(["sox", "-D", str(wav), "-t", "raw", "-r", str(rate), "-c", "1", "-b", "16", "-e", "signed", "-"],
                             check=True, capture_output=True).stdout
    return np.frombuffer(raw, "<i2").astype(np.float32) / 32768.0


def encode(samples: np.ndarray) -> list[bytes]:
    """One datagram per 20 ms block (no effects, so no block is suppressed)."""
    encoder = IvraEncoder(IvraAudioEncoderConfig.voice_mono(48000))
    out = []
    for k in range(len(samples) // BLOCK):
        encoder.push(samples[k * BLOCK:(k + 1) * BLOCK])
        while (popped := encoder.pop()) is not None:
            out.append(popped[0])
    return out


def losses(n: int, kind: str, seed: int) -> np.ndarray:
    """Which of n packets are lost: none, independent (Bernoulli) or bursty (Gilbert-Elliott)."""
    rng = np.random.default_rng(seed)
    if kind == "none":
        return np.zeros(n, bool)
    if kind.startswith("random"):
        return rng.random(n) < float(kind[len("random"):]) / 100
    # bursty: good -> bad with 5 %, bad -> good with 40 %; every packet in the bad state is lost
    # (about 11 % loss in bursts of 2.5 packets on average).
    lost = np.zeros(n, bool)
    bad = False
    for i in range(n):
        bad = rng.random() < (0.6 if bad else 0.05)
        lost[i] = bad
    return lost


def decode(datagrams: list[bytes], lost: np.ndarray, complexity: int) -> tuple[np.ndarray, float]:
    """The decoded stream (one pop of 20 ms per packet interval, plus a tail) and the process
    time it took."""
    decoder = IvraDecoder(IvraAudioDecoderConfig(48000, False, complexity=complexity))
    out = np.empty((len(datagrams) + 10) * BLOCK, np.float32)
    start = time.process_time()
    for i, d in enumerate(datagrams):
        if not lost[i]:
            decoder.push(d)
        decoder.pop_into(out[i * BLOCK:(i + 1) * BLOCK])
    for i in range(len(datagrams), len(datagrams) + 10):
        decoder.pop_into(out[i * BLOCK:(i + 1) * BLOCK])
    return out, time.process_time() - start


def align(reference: np.ndarray, decoded: np.ndarray) -> np.ndarray:
    """`decoded` shifted by the lag (0..200 ms) that best matches `reference`, cut to its length."""
    best, lag = -np.inf, 0
    probe = reference[: 48000 * 3]
    for d in range(0, 9600, 8):
        c = float(np.dot(probe, decoded[d:d + len(probe)]))
        if c > best:
            best, lag = c, d
    for d in range(max(0, lag - 8), lag + 8):
        c = float(np.dot(probe, decoded[d:d + len(probe)]))
        if c > best:
            best, lag = c, d
    return decoded[lag:lag + len(reference)]


def to_16k(samples: np.ndarray) -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "in.f32"
        samples.astype("<f4").tofile(src)
        raw = subprocess.run(["sox", "-D", "-t", "raw", "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", str(src),
                              "-t", "raw", "-r", "16000", "-b", "32", "-e", "floating-point", "-"],
                             check=True, capture_output=True).stdout
    return np.frombuffer(raw, "<f4")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="interleaved timing rounds (best is kept)")
    parser.add_argument("--seeds", type=int, default=3, help="loss patterns per kind of loss")
    args = parser.parse_args()

    source = speech(48000)
    source = source[: len(source) // BLOCK * BLOCK]
    datagrams = encode(source)
    reference16 = to_16k(source)
    print(f"{len(source) / 48000:.1f} s of speech, {len(datagrams)} packets; PESQ-WB / STOI / CPU per 20 ms block")

    kinds = ("none", "random5", "random15", "bursty")
    quality: dict[tuple[str, int], list[tuple[float, float]]] = {}
    for kind in kinds:
        for seed in range(args.seeds if kind != "none" else 1):
            lost = losses(len(datagrams), kind, 100 + seed)
            for c in COMPLEXITIES:
                decoded, _ = decode(datagrams, lost, c)
                aligned16 = to_16k(align(source, decoded))
                n = min(len(aligned16), len(reference16))
                quality.setdefault((kind, c), []).append(
                    (pesq(16000, reference16[:n], aligned16[:n], "wb"), stoi(reference16[:n], aligned16[:n], 16000)))

    # CPU on the 15 % random pattern, complexities interleaved round by round.
    lost = losses(len(datagrams), "random15", 100)
    cpu = {c: np.inf for c in COMPLEXITIES}
    for _ in range(args.rounds):
        for c in COMPLEXITIES:
            cpu[c] = min(cpu[c], decode(datagrams, lost, c)[1])
    no_loss = np.zeros(len(datagrams), bool)
    cpu_clean = {c: np.inf for c in COMPLEXITIES}
    for _ in range(args.rounds):
        for c in COMPLEXITIES:
            cpu_clean[c] = min(cpu_clean[c], decode(datagrams, no_loss, c)[1])

    header = f"{'loss':>9} " + " ".join(f"{'c=' + str(c):>15}" for c in COMPLEXITIES)
    print(header)
    for kind in kinds:
        cells = []
        for c in COMPLEXITIES:
            p, s = np.mean(quality[(kind, c)], axis=0)
            cells.append(f"{p:6.3f} / {s:5.3f}")
        print(f"{kind:>9} " + " ".join(f"{cell:>15}" for cell in cells))
    for label, table in (("cpu 15%", cpu), ("cpu 0%", cpu_clean)):
        base = table[0]
        cells = [f"{1e6 * t / len(datagrams):6.1f} us {t / base:4.2f}x" for t in (table[c] for c in COMPLEXITIES)]
        print(f"{label:>9} " + " ".join(f"{cell:>15}" for cell in cells))


if __name__ == "__main__":
    main()
