"""The two halves of bench/scale.py that must agree with code outside it: the floor receiver opens
what the Python generator seals (nettle against `cryptography`), and the generated voice
datagrams are real Opus that both the module's decoder and raw libopus decode, with the send time
where the clients read it."""

import ctypes
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import ivra_voice

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from bench import scale  # noqa: E402

REFERENCE_OPUS = Path(ivra_voice.__file__).resolve().parents[2] / "reference" / "libopus.so"


@pytest.fixture(scope="module")
def bank():
    return scale.opus_bank(str(REFERENCE_OPUS), seed=3, seconds=0.5)


def test_generated_datagrams_decode_and_carry_their_send_time(bank):
    assert len(bank) == 25 and {len(p) for p in bank} == {scale.PAYLOAD}
    lib = scale.load_opus(str(REFERENCE_OPUS))
    err = ctypes.c_int(0)
    raw = lib.opus_decoder_create(48000, 1, ctypes.byref(err))
    decoder = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig(sample_rate=48000, stereo=False))
    block = np.zeros(scale.BLOCK, dtype=np.float32)
    raw_block = np.zeros(scale.BLOCK, dtype=np.float32)
    room = scale.Datagrams(bank, room=2, prefix=b"\x00")
    peak = raw_peak = 0.0
    for seq in range(len(bank)):
        before = time.monotonic()
        d = room.make(seq)
        (sent,) = struct.unpack_from(">d", d, len(d) + scale.STAMP_AT)
        assert before <= sent <= time.monotonic()
        # The padding that holds the send time is the end of the Opus packet: libopus ignores it.
        payload = d[d.index(b"\x04\xc4\x50") + 3 :][: scale.PAYLOAD]
        assert lib.opus_decode_float(raw, payload, len(payload), raw_block.ctypes.data, scale.BLOCK, 0) == scale.BLOCK
        decoder.push(d)
        written, _ = decoder.pop_into(block)
        assert written == scale.BLOCK
        peak, raw_peak = max(peak, float(np.abs(block).max())), max(raw_peak, float(np.abs(raw_block).max()))
    assert peak > 0.05 and raw_peak > 0.05


def test_floor_receiver_opens_what_the_generator_seals(tmp_path, bank):
    exe = scale.build_floor(tmp_path)
    key, iv = bytes(range(16)), bytes(range(100, 112))
    floor = scale.Process([str(exe), "2", key.hex(), iv.hex()])
    try:
        ports = [int(p) for p in floor.line().split()]
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        targets = [scale.UdpTarget(sock, port, bank, room, key, iv) for room, port in enumerate(ports)]
        begin = time.monotonic()
        for seq in range(5):
            for t in targets:
                t.send(seq)
        # A packet sealed under another key is counted as failed, not opened.
        scale.UdpTarget(sock, ports[0], bank, 0, bytes(16), iv).send(9)
        deadline = time.monotonic() + 5
        while True:
            _, _, opened, bad = floor.ask("sample").split()
            if int(opened) + int(bad) == 11 or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        assert (int(opened), int(bad)) == (10, 1)
        _, count, p50, p99 = floor.ask(f"latency {begin} {time.monotonic()}").split()
        assert int(count) == 10 and 0 < float(p50) <= float(p99) < 5e6
        sock.close()
    finally:
        floor.close()
