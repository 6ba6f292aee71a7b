"""Room figures through the local voice server (run as its own process, so the client's memory is
measured alone):

- one-way latency of a voice datagram from `send_datagram` in one peer to `datagrams()` in the
  other (p50, p99);
- datagrams per second that one room delivers into Python;
- memory of a joined room (RSS growth per room over 40 rooms).

    PYTHONPATH=build/dev/python .venv/bin/python bench/room_figures.py
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import ivra_voice  # noqa: E402
from devserver.tokens import room_token  # noqa: E402


def audio_datagram(seq: int, payload: bytes) -> bytes:
    """An audio datagram (peer 0, no positions) carrying `payload` as its Opus packet."""
    return (
        b"\x00\x01\x00\x90\x84"
        + b"\x01\xce" + struct.pack(">I", seq)
        + b"\x02\xce" + struct.pack(">I", seq * 1800 & 0xFFFFFFFF)
        + b"\x04\xc4" + bytes([len(payload)]) + payload
        + b"\x05\xce" + struct.pack(">I", 7)
    )


def sent_at(data: bytes) -> float:
    # The payload follows its key and bin 8 header: 04 c4 08.
    at = data.index(b"\x04\xc4\x08") + 3
    (t,) = struct.unpack(">d", data[at : at + 8])
    return t


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def figures(address: str) -> None:
    async with ivra_voice.IvraConnectionPool() as pool:
        a = pool.join_room(f"https://{address}", room_token(address, room_id="bench", user_id="a"))
        b = pool.join_room(f"https://{address}", room_token(address, room_id="bench", user_id="b"))
        await asyncio.gather(a.joined(), b.joined())
        stream = b.datagrams()

        # Latency: one datagram at a time, 20 ms apart like voice.
        latencies = []
        for seq in range(300):
            a.send_datagram(audio_datagram(seq, struct.pack(">d", time.perf_counter())))
            d = await asyncio.wait_for(stream.__anext__(), 5)
            latencies.append((time.perf_counter() - sent_at(d.data)) * 1e6)
            await asyncio.sleep(0.005)
        latencies.sort()
        p50 = statistics.median(latencies)
        p99 = latencies[int(len(latencies) * 0.99) - 1]
        print(f"one-way latency send_datagram -> datagrams(): p50 {p50:.0f} us, p99 {p99:.0f} us (300 datagrams)")

        # Delivery rate: a burst paced in small batches, counted at the receiver for 2 s.
        received = 0

        async def count() -> None:
            nonlocal received
            while True:
                d = await stream.__anext__()
                if d is None:
                    return
                received += 1

        counter = asyncio.create_task(count())
        start = time.perf_counter()
        seq = 1000
        while time.perf_counter() - start < 2.0:
            for _ in range(20):
                a.send_datagram(audio_datagram(seq, b"\x00" * 8))
                seq += 1
            await asyncio.sleep(0.001)
        sent = seq - 1000
        await asyncio.sleep(0.5)
        counter.cancel()
        elapsed = time.perf_counter() - start
        print(f"delivered into Python: {received / elapsed:.0f} datagrams/s ({received} of {sent} sent in {elapsed:.1f} s)")

        # Memory of joined rooms.
        before = rss_kib()
        rooms = [pool.join_room(f"https://{address}", room_token(address, room_id=f"m{i}", user_id="m")) for i in range(40)]
        await asyncio.gather(*(r.joined() for r in rooms))
        await asyncio.sleep(0.2)
        after = rss_kib()
        print(f"memory of a joined room: {(after - before) / len(rooms):.0f} KiB RSS each (40 rooms, {after - before} KiB)")


def main() -> int:
    server = subprocess.Popen(
        [sys.executable, "-m", "devserver.voice_server", "--port", "0", "--control"],
        cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        info = json.loads(server.stdout.readline())
        os.environ["SSL_CERT_FILE"] = info["ca_path"]
        asyncio.run(figures(f"localhost:{info['port']}"))
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
