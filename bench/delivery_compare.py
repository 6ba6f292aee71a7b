"""CPU per delivered voice datagram: this client against a pure-Python aioquic peer receiving the
same stream from the same local server, in one run, interleaved.

The local voice server runs as its own process and generates the stream itself (its `blast` load
generator), so relaying costs nothing and only the receiving side is measured: the CPU time of
this process (every thread: the pool's network thread and the bridge's included) from the first
to the last datagram, divided by the datagrams delivered in between. Each round measures both
clients, one after the other, with a fresh connection each.

    PYTHONPATH=build/dev/python .venv/bin/python bench/delivery_compare.py [--rate 10000] [--count 20000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import ivra_voice  # noqa: E402
from bench.server_process import Server  # noqa: E402
from devserver.tokens import room_token  # noqa: E402
from devserver.wt_client import open_session  # noqa: E402


async def consume(next_item, m: "Measure", count: int) -> None:
    """Takes `count` items with plain awaits (the consumer's own overhead is the same small loop
    for both clients); a watchdog ends the run when nothing arrives for a second (lost datagrams)."""

    async def run() -> None:
        while m.count < count:
            item = await next_item()
            len(item)
            m.tick()

    task = asyncio.ensure_future(run())
    seen = -1
    while not task.done():
        await asyncio.wait([task], timeout=1.0)
        if m.count == seen:
            task.cancel()
            break
        seen = m.count
    try:
        await task
    except asyncio.CancelledError:
        pass


class Measure:
    """CPU and wall time from the first delivered datagram to the last."""

    def __init__(self) -> None:
        self.count = 0
        self.cpu0 = self.wall0 = 0.0
        self.cpu1 = self.wall1 = 0.0

    def tick(self) -> None:
        if self.count == 0:
            self.cpu0, self.wall0 = time.process_time(), time.perf_counter()
        self.count += 1
        self.cpu1, self.wall1 = time.process_time(), time.perf_counter()

    def us_per_datagram(self) -> float:
        return (self.cpu1 - self.cpu0) / max(1, self.count - 1) * 1e6


async def measure_module(server: Server, count: int, rate: float, round_no: int) -> Measure:
    address = server.info["address"]
    m = Measure()
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(f"https://{address}", room_token(address, room_id=f"m{round_no}", user_id="module"))
        own, _, _ = await asyncio.wait_for(room.joined(), 10)
        stream = room.datagrams()
        server.command(f"blast {server.session_of_peer(own)['id']} {count} {rate}")

        async def next_datagram() -> bytes:
            return (await stream.__anext__()).data

        await consume(next_datagram, m, count)
    return m


async def measure_aioquic(server: Server, count: int, rate: float, round_no: int) -> Measure:
    info = server.info
    m = Measure()
    async with open_session(info["host"], info["port"], cafile=info["ca_path"]) as session:
        room = await session.open_room({"Room": {"token": room_token(info["address"], room_id=f"a{round_no}", user_id="aioquic")}})
        await room.read_message()  # the answer
        joined = await room.read_message()
        own = joined["Joined"]["own_peer_id"]
        server.command(f"blast {server.session_of_peer(own)['id']} {count} {rate}")
        await consume(session.protocol.datagrams.get, m, count)
    return m


async def run(args: argparse.Namespace) -> int:
    server = Server("--no-relay")
    os.environ["SSL_CERT_FILE"] = server.info["ca_path"]
    module, reference = [], []
    try:
        for r in range(args.rounds):
            module.append(await measure_module(server, args.count, args.rate, r))
            reference.append(await measure_aioquic(server, args.count, args.rate, r))
    finally:
        server.close()
    for name, ms in (("ivra_voice", module), ("aioquic peer", reference)):
        rows = ", ".join(f"{m.us_per_datagram():.1f} us ({m.count} delivered)" for m in ms)
        print(f"{name:>12}: CPU per datagram {rows}")
    ours = statistics.median(m.us_per_datagram() for m in module)
    theirs = statistics.median(m.us_per_datagram() for m in reference)
    ratio = ours / theirs
    print(f"median CPU per delivered datagram at {args.rate:.0f}/s: ivra_voice {ours:.1f} us, aioquic {theirs:.1f} us")
    print(f"ratio {ratio:.2f} (goal <= 0.50): {'met' if ratio <= 0.5 else 'NOT met'}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=10000.0, help="datagrams per second (default 10000)")
    parser.add_argument("--count", type=int, default=20000, help="datagrams per measurement (default 20000)")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    return asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
