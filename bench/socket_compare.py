"""Peer sockets through the local voice server: this client against a pure-Python aioquic peer
pair doing the same through the same server, in one run, interleaved.

Figures (each round measures both pairs, one after the other, with fresh connections):
- reliable throughput: 1 MiB messages from one peer to the other (MB/s, first send to last
  message received), and the client side alone: MB per CPU second of this process, which holds
  both peers of a pair and not the server;
- latency of 100-byte reliable messages: a ping-pong between the two peers, half the round trip
  (p50 and p99);
- unreliable messages per second delivered into Python (100-byte socket datagrams, sent in bursts);
- receiver RSS while one 10 MiB message is in flight: the receiving client alone in a process of
  its own (the server sends the message), the kernel's RSS high-water mark over the RSS before the
  message, both read from /proc (the mark is reset first, so nothing earlier counts).

The relay is the local Python server, so the pairs share its cost; it is reported next to the
figures because it bounds both sides.

    PYTHONPATH=build/dev/python .venv/bin/python bench/socket_compare.py [--rounds 3] [--messages 64]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import statistics
import sys
import time
from pathlib import Path

import msgpack
from aioquic.buffer import encode_uint_var

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import ivra_voice  # noqa: E402
from bench.server_process import Server  # noqa: E402
from devserver import rooms  # noqa: E402
from devserver.tokens import room_token  # noqa: E402
from devserver.wt_client import open_session  # noqa: E402

MiB = 1024 * 1024


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


# -- this client -----------------------------------------------------------------------------------


async def module_pair(pool, address: str, room_id: str):
    a = pool.join_room(f"https://{address}", room_token(address, room_id=room_id, user_id="a"))
    b = pool.join_room(f"https://{address}", room_token(address, room_id=room_id, user_id="b"))
    await asyncio.wait_for(asyncio.gather(a.joined(), b.joined()), 10)
    return a, b


async def module_round(server: Server, args, round_no: int) -> dict:
    address = server.info["address"]
    out = {}
    async with ivra_voice.IvraConnectionPool() as pool:
        a, b = await module_pair(pool, address, f"m{round_no}")
        incoming = b.sockets()
        socket = a.create_socket(b.own_peer_id)
        message = random.Random(round_no).randbytes(MiB)
        # Throughput.
        t0, c0 = time.perf_counter(), time.process_time()
        for _ in range(args.messages):
            socket.send(message)
        for _ in range(args.messages):
            got = await asyncio.wait_for(incoming.__anext__(), 60)
            assert len(got.data) == MiB
        out["throughput"] = args.messages * MiB / (time.perf_counter() - t0) / 1e6
        out["cpu"] = args.messages * MiB / (time.process_time() - c0) / 1e6
        # Latency: ping-pong of 100-byte messages.
        replies = a.sockets()
        small = bytes(100)
        times = []
        back = None
        for _ in range(args.pings):
            t = time.perf_counter()
            socket.send(small)
            got = await asyncio.wait_for(incoming.__anext__(), 10)
            back = back or got.socket
            back.send(small)
            await asyncio.wait_for(replies.__anext__(), 10)
            times.append((time.perf_counter() - t) / 2 * 1e6)
        out["p50"], out["p99"] = percentile(times, 50), percentile(times, 99)
        # Unreliable delivery: bursts of datagrams, counted as they reach Python.
        udp = a.create_socket(b.own_peer_id, ivra_voice.IvraSocketType.Unreliable)
        out["unreliable"] = await count_delivered(lambda: udp.send(small), incoming.__anext__, args)
    return out


async def count_delivered(send, receive, args) -> float:
    """Messages per second reaching Python while `send` is called in bursts of `args.burst`."""
    received = 0
    first = last = 0.0

    async def consume() -> None:
        nonlocal received, first, last
        while True:
            await receive()
            last = time.perf_counter()
            if received == 0:
                first = last
            received += 1

    task = asyncio.ensure_future(consume())
    for _ in range(args.datagrams // args.burst):
        for _ in range(args.burst):
            send()
        await asyncio.sleep(0.001)
    seen = -1
    while received != seen:  # until nothing more arrives for 0.5 s
        seen = received
        await asyncio.sleep(0.5)
    task.cancel()
    return (received - 1) / (last - first) if received > 1 and last > first else 0.0


# -- the aioquic pair ------------------------------------------------------------------------------


class AioquicPeer:
    """One WebTransport session on aioquic with the socket framing done in Python."""

    def __init__(self, session, own: int) -> None:
        self.session = session
        self.own = own
        self.protocol = session.protocol
        self.out_stream: int | None = None
        self.parsed: dict[int, int] = {}  # stream -> bytes of the current message still expected

    def send_reliable(self, peer: int, port: int, data: bytes) -> None:
        head = b""
        if self.out_stream is None:
            head = msgpack.packb({"Socket": {"address": rooms.socket_address(peer, port, False), "priority": 0, "label": 0}})
            self.out_stream = self.session.open_uni_stream(head)
        self.protocol._quic.send_stream_data(self.out_stream, msgpack.packb(len(data)) + data)
        self.protocol.transmit()

    async def next_reliable(self) -> bytes:
        """The next whole message on any incoming socket stream (the hello skipped)."""
        while True:
            for stream_id, stream in self.protocol.streams.items():
                if stream_id % 4 != 3:
                    continue  # only server-opened unidirectional streams carry sockets
                message = self._take(stream_id, stream.data)
                if message is not None:
                    return message
            event = asyncio.Event()
            waiters = [s.changed for s in self.protocol.streams.values()]
            for w in waiters:
                w.clear()
            await asyncio.wait([asyncio.ensure_future(w.wait()) for w in waiters] or [asyncio.ensure_future(event.wait())],
                               return_when=asyncio.FIRST_COMPLETED, timeout=1.0)

    def _take(self, stream_id: int, data: bytearray) -> bytes | None:
        unpacker = msgpack.Unpacker(raw=False)
        if stream_id not in self.parsed:
            unpacker.feed(bytes(data[:256]))
            try:
                unpacker.unpack()  # the hello
            except msgpack.OutOfData:
                return None
            del data[: unpacker.tell()]
            self.parsed[stream_id] = 0
            unpacker = msgpack.Unpacker(raw=False)
        unpacker.feed(bytes(data[:9]))
        try:
            length = unpacker.unpack()
        except msgpack.OutOfData:
            return None
        start = unpacker.tell()
        if len(data) < start + length:
            return None
        message = bytes(data[start : start + length])
        del data[: start + length]
        return message

    def send_unreliable(self, peer: int, data: bytes) -> None:
        head = bytes([2]) + msgpack.packb(rooms.socket_address(peer, 2, False)) + b"\x00\x00"
        self.session.send_datagram(head + data)


async def aioquic_round(server: Server, args, round_no: int) -> dict:
    info = server.info
    out = {}

    async def join(session, user):
        room = await session.open_room({"Room": {"token": room_token(info["address"], room_id=f"q{round_no}", user_id=user)}})
        await room.read_message()
        joined = await room.read_message()
        return AioquicPeer(session, joined["Joined"]["own_peer_id"])

    async with open_session(info["host"], info["port"], cafile=info["ca_path"]) as sa:
        async with open_session(info["host"], info["port"], cafile=info["ca_path"]) as sb:
            a, b = await join(sa, "a"), await join(sb, "b")
            message = random.Random(round_no).randbytes(MiB)
            t0, c0 = time.perf_counter(), time.process_time()
            for _ in range(args.messages):
                a.send_reliable(b.own, 1, message)
            for _ in range(args.messages):
                got = await asyncio.wait_for(b.next_reliable(), 60)
                assert len(got) == MiB
            out["throughput"] = args.messages * MiB / (time.perf_counter() - t0) / 1e6
            out["cpu"] = args.messages * MiB / (time.process_time() - c0) / 1e6
            small = bytes(100)
            times = []
            for _ in range(args.pings):
                t = time.perf_counter()
                a.send_reliable(b.own, 1, small)
                await asyncio.wait_for(b.next_reliable(), 10)
                b.send_reliable(a.own, 1, small)
                await asyncio.wait_for(a.next_reliable(), 10)
                times.append((time.perf_counter() - t) / 2 * 1e6)
            out["p50"], out["p99"] = percentile(times, 50), percentile(times, 99)
            out["unreliable"] = await count_delivered(lambda: a.send_unreliable(b.own, small), sb.protocol.datagrams.get, args)
    return out


# -- receiver memory -------------------------------------------------------------------------------


def proc_status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


async def rss_receiver(address: str, round_no: int) -> None:
    """The receiving side, in its own process: joins, prints its peer id, waits for "go" on stdin,
    then prints its RSS growth (bytes) until one 10 MiB socket message has arrived."""
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(f"https://{address}", room_token(address, room_id=f"r{round_no}", user_id="r"))
        own, _, _ = await asyncio.wait_for(room.joined(), 10)
        stream = room.sockets()
        print(own, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current RSS
        base = proc_status_kib("VmRSS")
        message = await asyncio.wait_for(stream.__anext__(), 120)
        peak = proc_status_kib("VmHWM")
        print((peak - base) * 1024, len(message.data), flush=True)


async def receiver_rss(server: Server, round_no: int) -> float:
    """Peak RSS growth of a receiving process while the server sends it one 10 MiB socket message,
    relative to the message size."""
    address = server.info["address"]
    size = 10 * MiB
    child = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "--rss-receiver", address, str(round_no),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    try:
        own = int(await asyncio.wait_for(child.stdout.readline(), 30))
        session = server.session_of_peer(own)
        hello = msgpack.packb({"Socket": {"address": rooms.socket_address(7, 1, False), "priority": 0, "label": 0}})
        head = encode_uint_var(0x54) + encode_uint_var(session["stream_id"]) + hello + msgpack.packb(size)
        command = f"open-stream {session['id']} uni {(head + random.Random(round_no).randbytes(size)).hex()} fin\n".encode()
        child.stdin.write(b"go\n")
        await child.stdin.drain()
        await asyncio.get_running_loop().run_in_executor(None, server.command, command)
        growth, received = map(int, (await asyncio.wait_for(child.stdout.readline(), 120)).split())
        assert received == size
        await child.wait()
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    return growth / size


async def run(args: argparse.Namespace) -> int:
    server = Server()
    os.environ["SSL_CERT_FILE"] = server.info["ca_path"]
    module, reference, memory = [], [], []
    try:
        for r in range(args.rounds):
            module.append(await module_round(server, args, r))
            reference.append(await aioquic_round(server, args, r))
            memory.append(await receiver_rss(server, r))
    finally:
        server.close()

    def median(rows, key):
        return statistics.median(row[key] for row in rows)

    for name, rows in (("ivra_voice", module), ("aioquic pair", reference)):
        print(f"{name:>12}: reliable {median(rows, 'throughput'):.1f} MB/s ({median(rows, 'cpu'):.1f} MB per CPU "
              f"second of both clients), latency p50 {median(rows, 'p50'):.0f} us "
              f"p99 {median(rows, 'p99'):.0f} us, unreliable {median(rows, 'unreliable'):.0f} msgs/s")
    ratio = median(module, "throughput") / median(reference, "throughput")
    print(f"reliable throughput ratio {ratio:.2f} (goal >= 2): {'met' if ratio >= 2 else 'NOT met'}")
    cpu_ratio = median(module, "cpu") / median(reference, "cpu")
    print(f"client side alone (MB per CPU second, sender and receiver): ratio {cpu_ratio:.2f}")
    rss_ratio = statistics.median(memory)
    print(f"receiver RSS growth while a 10 MiB message is in flight: {rss_ratio:.2f}x the message "
          f"(goal <= 2): {'met' if rss_ratio <= 2 else 'NOT met'}")
    return 0


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--rss-receiver":
        asyncio.run(rss_receiver(sys.argv[2], int(sys.argv[3])))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    parser.add_argument("--messages", type=int, default=64, help="1 MiB messages per throughput run (default 64)")
    parser.add_argument("--pings", type=int, default=200, help="ping-pongs per latency run (default 200)")
    parser.add_argument("--datagrams", type=int, default=20000, help="socket datagrams per run (default 20000)")
    parser.add_argument("--burst", type=int, default=20, help="datagrams sent per millisecond tick (default 20)")
    return asyncio.run(run(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
