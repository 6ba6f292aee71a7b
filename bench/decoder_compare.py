"""Decoding from Python: IvraDecoder.push + pop_into against raw opus_decode_float (libopus through
ctypes) on the same packets, per 20 ms block, in one run, interleaved; mono and stereo output at
48 kHz. Also push + pop (the list of floats) for comparison.

The reference is what the decoder itself must run: a 48 kHz stereo Opus decoder (mono output is
the decoder's stereo block folded), so both layouts are compared with raw stereo decoding of the
same packets. It is the module's own libopus build, linked whole into a shared library beside the
build's python/ folder (reference/libopus.so, built with the benchmarks or tests).

    PYTHONPATH=build/dev/python .venv/bin/python bench/decoder_compare.py [--rounds 7]
"""

from __future__ import annotations

import argparse
import ctypes
import math
import statistics
import sys
import time
from pathlib import Path

import msgpack
import numpy as np

import ivra_voice

BLOCK = 960  # frames per 20 ms at 48 kHz
# build/<tree>/python/ivra_voice/__init__*.so -> build/<tree>/reference/libopus.so
REFERENCE_OPUS = Path(ivra_voice.__file__).resolve().parents[2] / "reference" / "libopus.so"


def encode(stereo: bool, seconds: float = 10.0) -> list[bytes]:
    """Datagrams of a speech-like signal (a gliding tone with harmonics and seeded noise)."""
    rng = np.random.default_rng(11)
    n = int(seconds * 48000)
    t = np.arange(n) / 48000
    f = 150 + 100 * np.sin(2 * np.pi * 0.5 * t)
    phase = 2 * np.pi * np.cumsum(f) / 48000
    x = (0.3 * np.sin(phase) + 0.1 * np.sin(3 * phase) + 0.02 * rng.standard_normal(n)).astype(np.float32)
    if stereo:
        x = np.repeat(x, 2)
    encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig(stereo=stereo))
    out = []
    step = BLOCK * (2 if stereo else 1)
    for i in range(0, len(x), step):
        encoder.push(x[i : i + step])
        while (popped := encoder.pop()) is not None:
            out.append(popped[0])
    return out


def opus_payload(datagram: bytes) -> bytes:
    """The Opus packet of an audio datagram: prefix, kind, peer ID, positions, then the audio map."""
    unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
    unpacker.feed(datagram[2:])
    unpacker.unpack()  # peer ID
    unpacker.unpack()  # positions
    return unpacker.unpack()[4]


class RawOpus:
    def __init__(self, channels: int) -> None:
        lib = ctypes.CDLL(str(REFERENCE_OPUS))
        lib.opus_decoder_create.restype = ctypes.c_void_p
        lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.opus_decode_float.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
        ]
        lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
        err = ctypes.c_int(0)
        self.lib, self.channels = lib, channels
        self.state = lib.opus_decoder_create(48000, channels, ctypes.byref(err))
        if err.value != 0:
            raise RuntimeError(f"opus_decoder_create failed: {err.value}")

    def decode(self, packet: bytes, out: np.ndarray) -> int:
        return self.lib.opus_decode_float(self.state, packet, len(packet), out.ctypes.data, BLOCK, 0)

    def close(self) -> None:
        self.lib.opus_decoder_destroy(self.state)


def per_block_us(run, blocks: int) -> float:
    start = time.process_time()
    run()
    return (time.process_time() - start) / blocks * 1e6


def compare(stereo: bool, rounds: int) -> tuple[float, float, float]:
    datagrams = encode(stereo)
    payloads = [opus_payload(d) for d in datagrams]
    channels = 2 if stereo else 1
    config = ivra_voice.IvraAudioDecoderConfig(sample_rate=48000, stereo=stereo)
    buffer = np.zeros(BLOCK * channels, dtype=np.float32)

    def ours_into() -> None:
        decoder = ivra_voice.IvraDecoder(config)
        for d in datagrams:
            decoder.push(d)
            decoder.pop_into(buffer)

    def ours_list() -> None:
        decoder = ivra_voice.IvraDecoder(config)
        for d in datagrams:
            decoder.push(d)
            decoder.pop(BLOCK * channels)

    stereo_block = np.zeros(BLOCK * 2, dtype=np.float32)

    def raw() -> None:
        opus = RawOpus(2)
        for p in payloads:
            if opus.decode(p, stereo_block) != BLOCK:
                raise RuntimeError("decode failed")
        opus.close()

    into, lists, reference = [], [], []
    for _ in range(rounds):
        into.append(per_block_us(ours_into, len(datagrams)))
        reference.append(per_block_us(raw, len(payloads)))
        lists.append(per_block_us(ours_list, len(datagrams)))
    return statistics.median(into), statistics.median(lists), statistics.median(reference)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    met = True
    for stereo in (False, True):
        into, lists, raw = compare(stereo, args.rounds)
        ratio = into / raw
        met = met and ratio <= 1.10
        layout = "stereo" if stereo else "mono"
        print(
            f"{layout:>6}: push + pop_into {into:.1f} us, push + pop {lists:.1f} us, raw opus_decode_float {raw:.1f} us "
            f"per 20 ms block; pop_into ratio {ratio:.2f} (goal <= 1.10), pop ratio {lists / raw:.2f}"
        )
    print("goal met" if met else "goal NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
