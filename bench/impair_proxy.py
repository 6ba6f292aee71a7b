"""A UDP relay on loopback that impairs what a server sends to its clients: seeded random loss
(single packets or bursts) and a random extra delay per packet, which also reorders them.

Clients send to the relay's port; each client address gets its own upstream socket to the server,
so the server sees one peer per client. Packets towards the server pass untouched. The relay is
steered on stdin, one command a line, each answered with one JSON line on stdout:

    impair LOSS BURST DELAY_MIN_MS DELAY_MAX_MS SEED [STALL_EVERY_MS STALL_MS]
                                                       from now on: lose a share LOSS (0..1) of the
                                                       packets towards the clients in runs of BURST,
                                                       delay each one uniformly in [MIN, MAX] ms, and
                                                       every STALL_EVERY_MS hold them all for STALL_MS
    clear                                              pass everything untouched again
    stats                                              packets relayed and lost since the last impair

The first line on stdout is {"port": P} once the relay listens on 127.0.0.1:P.

    python bench/impair_proxy.py --server 127.0.0.1:4433
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import sys


class Impairment:
    """Loss and delay of the packets towards the clients. A loss run starts with probability
    LOSS / BURST per packet and then takes BURST packets in a row, so the share lost stays LOSS."""

    def __init__(self, loss: float = 0.0, burst: int = 1, delay_ms: tuple[float, float] = (0.0, 0.0), seed: int = 0,
                 stall_ms: tuple[float, float] = (0.0, 0.0), now: float = 0.0) -> None:
        self.loss = loss
        self.stall_every, self.stall = stall_ms[0] / 1000.0, stall_ms[1] / 1000.0
        self.start = now
        self.burst = max(1, burst)
        self.delay_ms = delay_ms
        self.rng = random.Random(seed)
        self.run_left = 0
        self.passed = 0
        self.lost = 0

    def decide(self, now: float) -> float | None:
        """The delay in seconds for a packet that is here at `now`, or None to lose it."""
        if self.run_left == 0 and self.loss > 0 and self.rng.random() < self.loss / self.burst:
            self.run_left = self.burst
        if self.run_left > 0:
            self.run_left -= 1
            self.lost += 1
            return None
        self.passed += 1
        low, high = self.delay_ms
        delay = self.rng.uniform(low, high) / 1000.0 if high > 0 else 0.0
        if self.stall_every > 0:
            # A stall starts one period in, and releases what it held when it ends.
            into = (now - self.start) % self.stall_every
            if now - self.start >= self.stall_every and into < self.stall:
                delay += self.stall - into
        return delay


class Upstream(asyncio.DatagramProtocol):
    """The socket towards the server that belongs to one client."""

    def __init__(self, relay: "Relay", client: tuple[str, int]) -> None:
        self.relay, self.client = relay, client
        self.transport: asyncio.DatagramTransport | None = None

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data: bytes, addr) -> None:
        self.relay.to_client(data, self.client)


class Relay(asyncio.DatagramProtocol):
    def __init__(self, server: tuple[str, int]) -> None:
        self.server = server
        self.impairment = Impairment()
        self.upstreams: dict[tuple[str, int], Upstream] = {}
        self.pending: dict[tuple[str, int], list[bytes]] = {}
        self.transport: asyncio.DatagramTransport | None = None

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data: bytes, addr) -> None:
        upstream = self.upstreams.get(addr)
        if upstream is None:
            # The first packet of a new client: open its upstream socket, queue until it is there.
            if addr in self.pending:
                self.pending[addr].append(data)
                return
            self.pending[addr] = [data]
            asyncio.ensure_future(self._open(addr))
            return
        if upstream.transport is not None:
            upstream.transport.sendto(data)

    async def _open(self, addr) -> None:
        loop = asyncio.get_running_loop()
        _, upstream = await loop.create_datagram_endpoint(lambda: Upstream(self, addr), remote_addr=self.server)
        self.upstreams[addr] = upstream
        for data in self.pending.pop(addr, []):
            upstream.transport.sendto(data)

    def to_client(self, data: bytes, client) -> None:
        delay = self.impairment.decide(asyncio.get_running_loop().time())
        if delay is None or self.transport is None:
            return
        if delay == 0.0:
            self.transport.sendto(data, client)
        else:
            asyncio.get_running_loop().call_later(delay, self.transport.sendto, data, client)


async def serve(server: tuple[str, int]) -> None:
    loop = asyncio.get_running_loop()
    _, relay = await loop.create_datagram_endpoint(lambda: Relay(server), local_addr=("127.0.0.1", 0))
    print(json.dumps({"port": relay.transport.get_extra_info("sockname")[1]}), flush=True)
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while line := await reader.readline():
        words = line.decode().split()
        if not words:
            continue
        if words[0] == "impair" and len(words) in (6, 8):
            loss, burst, low, high, seed = float(words[1]), int(words[2]), float(words[3]), float(words[4]), int(words[5])
            stall = (float(words[6]), float(words[7])) if len(words) == 8 else (0.0, 0.0)
            relay.impairment = Impairment(loss, burst, (low, high), seed, stall, loop.time())
            reply = {"ok": True}
        elif words[0] == "clear":
            relay.impairment = Impairment()
            reply = {"ok": True}
        elif words[0] == "stats":
            reply = {"ok": True, "passed": relay.impairment.passed, "lost": relay.impairment.lost}
        else:
            reply = {"ok": False, "error": f"unknown command {line.decode().strip()!r}"}
        print(json.dumps(reply), flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="HOST:PORT of the server to relay to")
    host, _, port = parser.parse_args().server.rpartition(":")
    asyncio.run(serve((host, int(port))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
