"""Connect-to-answered-hello time of our client and of aioquic's own client against the same local
voice server, in one run, plus datagram round trips per second on one connection.

    ./dev bench-session        (or: .venv/bin/python bench/session_compare.py build/bench/bench/ivra_bench)
"""

from __future__ import annotations

import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from devserver.wt_client import open_session  # noqa: E402


async def aioquic_handshakes(port: int, cafile: str, count: int) -> list[float]:
    times = []
    for _ in range(count):
        start = time.perf_counter()
        async with open_session("localhost", port, cafile=cafile) as session:
            room = await session.open_room({"Room": {"token": "bench"}})
            await room.read_message()  # the "Ok" answer
            times.append(time.perf_counter() - start)
    return times


def main() -> int:
    bench = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "bench" / "bench" / "ivra_bench")
    server = subprocess.Popen(
        [sys.executable, "-m", "devserver.voice_server", "--port", "0", "--control", "--echo", "--no-joined"],
        cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    try:
        info = json.loads(server.stdout.readline())
        port, ca = info["port"], info["ca_path"]
        ref = asyncio.run(aioquic_handshakes(port, ca, 90))
        env = dict(os.environ, IVRA_BENCH_URL=f"https://localhost:{port}", SSL_CERT_FILE=ca)
        out = subprocess.run(
            [bench, "--benchmark_filter=OpenSession|DatagramRoundTrip", "--benchmark_format=json"],
            env=env, capture_output=True, text=True, check=True,
        )
        results = json.loads(out.stdout)["benchmarks"]
        ours = [b["real_time"] for b in results if b["name"].startswith("BM_OpenSession") and b.get("run_type") == "iteration"]
        ours_median_ms = statistics.median(ours)
        ref_median_ms = statistics.median(ref) * 1000
        print(f"connect to answered hello, median of repetitions: ivra_voice {ours_median_ms:.2f} ms")
        print(f"connect to answered hello, median of {len(ref)}:    aioquic client {ref_median_ms:.2f} ms")
        print(f"ratio ivra_voice / aioquic: {ours_median_ms / ref_median_ms:.2f}")
        for b in results:
            if b["name"].startswith("BM_DatagramRoundTrip"):
                if "round_trips_per_s" in b:
                    print(f"datagram round trips (200 bytes, one in flight): {b['round_trips_per_s']:.0f}/s")
                else:
                    print(f"datagram round trips: {b.get('error_message', 'no result')}")
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
