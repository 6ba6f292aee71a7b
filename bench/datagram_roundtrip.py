"""Datagram round trips through the dev voice server (echo on), with aioquic's client as the
reference side. Prints the median and 99th percentile round-trip time of sequential datagrams
and the echo rate of a burst.

    .venv/bin/python bench/datagram_roundtrip.py [--count 2000] [--size 200]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from devserver.voice_server import VoiceServer  # noqa: E402
from devserver.wt_client import open_session  # noqa: E402


async def measure(server: VoiceServer, count: int, size: int) -> dict[str, float]:
    async with open_session("127.0.0.1", server.port, cafile=server.ca_path) as session:
        await session.open_room({"Room": {"token": "bench"}})
        body = bytes(size - 1)
        rtts = []
        for i in range(count):
            start = time.perf_counter()
            session.send_datagram(b"\x01" + body)
            await session.next_datagram()
            rtts.append(time.perf_counter() - start)
        rtts.sort()

        # A burst of `count` datagrams; the echoes that make it back, until the last one arrived.
        start = last = time.perf_counter()
        for _ in range(count):
            session.send_datagram(b"\x01" + body)
        received = 0
        try:
            while received < count:
                await session.next_datagram(timeout=0.5)
                received += 1
                last = time.perf_counter()
        except asyncio.TimeoutError:
            pass
        burst = last - start
    return {
        "rtt_median_us": statistics.median(rtts) * 1e6,
        "rtt_p99_us": rtts[int(len(rtts) * 0.99)] * 1e6,
        "burst_echoed": received / count,
        "burst_datagrams_per_s": received / burst,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--size", type=int, default=200, help="datagram body size in bytes")
    args = parser.parse_args()
    with VoiceServer(echo_datagrams=True) as server:
        result = asyncio.run(measure(server, args.count, args.size))
    print(f"aioquic reference, {args.count} datagrams of {args.size} bytes:")
    for name, value in result.items():
        print(f"  {name:>22}: {value:,.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
