"""The receive path at scale: N rooms in one pool, each receiving an 80-byte voice datagram every
20 ms, measured from outside on one client process pinned to one core. In one run, for each N:

- `floor`: a minimal C receiver (bench/scale_floor.c: epoll + recvmmsg + one AES-128-GCM open per
  packet, one UDP socket per room), fed plain UDP packets in the same arrival pattern;
- `ivra` / `aioquic`: this module's pool and a pure-Python aioquic client (one connection per
  room), both transport-only (datagrams into Python) and with decoding (IvraDecoder push +
  pop_into / libopus opus_decode_float through ctypes into a float32 block per datagram).

The voice servers are separate processes (the dev voice server, generating the datagrams itself,
relaying nothing), several of them and on other cores, so that the server side is not the
bottleneck; each checks how late its datagrams left against their schedule and the table shows
it. Every datagram carries its send time (CLOCK_MONOTONIC) in its Opus packet's padding, so the
client measures one-way latency. Figures, per delivered datagram over the measured window:

- CPU: every thread of the client process (/proc/PID/task/*/schedstat, nanoseconds);
- wake-ups: voluntary context switches of the thread that receives (the pool's network thread;
  the event loop thread for aioquic; the floor's only thread);
- packets sent back (ACKs): the connection stats' udp_tx_datagrams, aioquic's sendto calls;
- RSS per room: the client's RSS growth from before the first join to all rooms joined;
- afterwards, at --syscalls rooms, the system calls per datagram (strace -c -f over the window of
  a separate run: sendto, epoll_wait, timerfd_settime, ioctl, ...).

    PYTHONPATH=build/bench/python .venv/bin/python bench/scale.py [--rooms 1,10,50,100,200]
        [--warmup 2] [--measure 6] [--servers 4] [--core C] [--seed 1] [--syscalls 10] [--quick]
        [--build-only]

The machine is shared: the script picks the idlest core for the client (or --core) and prints the
load average before and after.
"""

from __future__ import annotations

import argparse
import array
import asyncio
import contextlib
import ctypes
import heapq
import json
import math
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

RATE = 50.0  # datagrams per second and room
PAYLOAD = 80  # bytes of the Opus packet (padding included)
BLOCK = 960  # 20 ms at 48 kHz
STAMP_AT = -14  # the send time's 8 bytes end 6 bytes before the datagram's end (the ssrc entry)


# -- the datagrams -----------------------------------------------------------------------------


def load_opus(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int32]
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decode_float.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
    ]
    return lib


def opus_bank(lib_path: str, seed: int, seconds: float = 4.0) -> list[bytes]:
    """Opus packets of a speech-like signal (gliding tone, harmonics, seeded noise), 24 kb/s CBR
    (60 bytes), each rewritten as a one-frame code-3 packet with padding so that it is PAYLOAD
    bytes long; the padding's last 8 bytes are left for the send time."""
    import numpy as np

    lib = load_opus(lib_path)
    err = ctypes.c_int(0)
    enc = lib.opus_encoder_create(48000, 1, 2048, ctypes.byref(err))  # OPUS_APPLICATION_VOIP
    if err.value != 0:
        raise RuntimeError(f"opus_encoder_create: {err.value}")
    lib.opus_encoder_ctl(ctypes.c_void_p(enc), ctypes.c_int(4002), ctypes.c_int(24000))  # OPUS_SET_BITRATE
    lib.opus_encoder_ctl(ctypes.c_void_p(enc), ctypes.c_int(4006), ctypes.c_int(0))  # OPUS_SET_VBR: off
    rng = np.random.default_rng(seed)
    n = int(seconds * 48000)
    t = np.arange(n) / 48000
    f = 150 + 100 * np.sin(2 * np.pi * 0.5 * t)
    phase = 2 * np.pi * np.cumsum(f) / 48000
    x = (0.3 * np.sin(phase) + 0.1 * np.sin(3 * phase) + 0.02 * rng.standard_normal(n)).astype(np.float32)
    out = ctypes.create_string_buffer(1500)
    bank = []
    for i in range(0, n - BLOCK + 1, BLOCK):
        block = np.ascontiguousarray(x[i : i + BLOCK])
        size = lib.opus_encode_float(enc, block.ctypes.data, BLOCK, out, 1500)
        packet = out.raw[:size]
        pad = PAYLOAD - 3 - (size - 1)
        if size < 2 or not 8 <= pad <= 254:
            raise RuntimeError(f"unexpected Opus packet size {size}")
        # TOC with code 3, one frame with padding (0x41), the padding length, the frame, padding.
        bank.append(bytes([packet[0] | 3, 0x41, pad]) + packet[1:] + bytes(pad))
    return bank


class Datagrams:
    """The audio datagrams of one room: peer 7, no positions, sequence numbers from 0, timestamps
    in steps of 1800 (20 ms), an Opus packet from the bank and the room's ssrc."""

    def __init__(self, bank: list[bytes], room: int, prefix: bytes) -> None:
        self.bank, self.offset, self.prefix = bank, room * 7, prefix
        self.ssrc = struct.pack(">I", 0x5EED0000 + room)

    def make(self, seq: int) -> bytes:
        payload = self.bank[(self.offset + seq) % len(self.bank)]
        return b"".join((
            self.prefix, b"\x01\x07\x91\x90\x84",
            b"\x01\xce", struct.pack(">I", seq), b"\x02\xce", struct.pack(">I", seq * 1800 & 0xFFFFFFFF),
            b"\x04\xc4", bytes([PAYLOAD]), payload[:-8], struct.pack(">d", time.monotonic()),
            b"\x05\xce", self.ssrc,
        ))


# -- the generator (server processes) ---------------------------------------------------------


async def generate(targets: list[Any], start: float, duration: float, seed: int) -> dict:
    """Sends datagram k of target i at start + phase_i + k / RATE (seeded phases within one
    period), in batches of what is due, one flush per target per batch. Returns the count and
    how late the datagrams left (after their batch's flush) against their schedule."""
    rng = random.Random(seed)
    phases = [rng.random() / RATE for _ in targets]
    end = start + duration
    heap = [(start + phases[i], i, 0) for i in range(len(targets))]
    heapq.heapify(heap)
    late = array.array("d")
    while heap:
        now = time.monotonic()
        if heap[0][0] > now:
            await asyncio.sleep(heap[0][0] - now)
            continue
        dues, touched = [], set()
        while heap and heap[0][0] <= now:
            due, i, k = heapq.heappop(heap)
            targets[i].send(k)
            dues.append(due)
            touched.add(i)
            nxt = start + phases[i] + (k + 1) / RATE
            if nxt < end:
                heapq.heappush(heap, (nxt, i, k + 1))
        for i in touched:
            targets[i].flush()
        sent_at = time.monotonic()
        late.extend(sent_at - d for d in dues)
    ordered = sorted(late)
    n = len(ordered)
    return {
        "sent": n,
        "late_p50_us": ordered[n // 2] * 1e6 if n else 0.0,
        "late_p99_us": ordered[n - 1 - n // 100] * 1e6 if n else 0.0,
        "late_max_us": ordered[-1] * 1e6 if n else 0.0,
    }


class QuicTarget:
    def __init__(self, server: Any, session: Any, bank: list[bytes], room: int) -> None:
        from aioquic.buffer import encode_uint_var

        self.protocol = server._protocol(session)
        self.datagrams = Datagrams(bank, room, encode_uint_var(session.stream_id // 4))

    def send(self, seq: int) -> None:
        self.protocol._quic.send_datagram_frame(self.datagrams.make(seq))

    def flush(self) -> None:
        self.protocol.transmit()


class UdpTarget:
    """Plain UDP for the floor: a 13-byte short header, then the DATAGRAM frame sealed with
    AES-128-GCM (nonce: IV xor packet number, the header as associated data)."""

    def __init__(self, sock: socket.socket, port: int, bank: list[bytes], room: int, key: bytes, iv: bytes) -> None:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM

        self.sock, self.address = sock, ("127.0.0.1", port)
        self.aead, self.iv = AESGCM(key), iv
        self.cid = struct.pack(">Q", 0xC1D0000000000000 + room)
        self.datagrams = Datagrams(bank, room, b"\x00")

    def send(self, seq: int) -> None:
        header = b"\x40" + self.cid + struct.pack(">I", seq)
        nonce = self.iv[:8] + bytes(a ^ b for a, b in zip(self.iv[8:], header[9:]))
        self.sock.sendto(header + self.aead.encrypt(nonce, b"\x30" + self.datagrams.make(seq), header), self.address)

    def flush(self) -> None:
        pass


def run_server(args: argparse.Namespace) -> int:
    """A generator process: the dev voice server (QUIC) or a plain UDP sender (--udp), steered by
    JSON lines on stdin: {"cmd": "generate", ...}, {"cmd": "wait"}, {"cmd": "quit"}."""
    bank = opus_bank(args.opus, args.seed)
    if args.udp:
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        server = None
        print(json.dumps({"ok": True}), flush=True)
    else:
        from devserver.certs import SELF_SIGNED, TRUSTED, WRONG_HOST, DevCertificates, ServerCertificate
        from devserver.voice_server import VoiceServer, VoiceServerConfig

        d = Path(args.cert_dir)
        certs = DevCertificates(
            directory=d, ca_path=d / "ca.pem",
            **{field: ServerCertificate(kind, d / f"{kind}.pem", d / f"{kind}.key")
               for field, kind in (("trusted", TRUSTED), ("wrong_host", WRONG_HOST), ("self_signed", SELF_SIGNED))},
        )
        server = VoiceServer(VoiceServerConfig(host="127.0.0.1", port=0, certificates=certs, relay_datagrams=False)).start()
        loop = server._loop
        print(json.dumps({"ok": True, "host": server.host, "port": server.port, "address": server.address}), flush=True)
    running = None
    for line in sys.stdin:
        command = json.loads(line)
        if command["cmd"] == "quit":
            break
        if command["cmd"] == "generate":
            def targets(command: dict = command) -> list[Any]:
                if server is None:
                    key, iv = bytes.fromhex(command["key"]), bytes.fromhex(command["iv"])
                    return [UdpTarget(sock, port, bank, room, key, iv) for room, port in command["targets"]]
                return [QuicTarget(server, server.session_of_peer(peer), bank, room) for room, peer in command["targets"]]

            async def go(command: dict = command) -> dict:
                return await generate(targets(), command["start"], command["duration"], command["seed"])

            running = asyncio.run_coroutine_threadsafe(go(), loop)
            print(json.dumps({"ok": True}), flush=True)
        elif command["cmd"] == "wait":
            print(json.dumps({"ok": True, **running.result(timeout=600)}), flush=True)
    if server is not None:
        server.close()
    return 0


# -- the clients --------------------------------------------------------------------------------


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Record:
    """Arrival time and one-way latency of every datagram, for the window asked about later."""

    def __init__(self) -> None:
        self.arrivals = array.array("d")
        self.latencies = array.array("d")
        self.unpack = struct.Struct(">d").unpack_from
        self.clock = time.monotonic

    def add(self, data: bytes) -> None:
        now = self.clock()
        self.arrivals.append(now)
        self.latencies.append(now - self.unpack(data, len(data) + STAMP_AT)[0])

    def window(self, t1: float, t2: float) -> dict:
        inside = sorted(lat for at, lat in zip(self.arrivals, self.latencies) if t1 <= at <= t2)
        n = len(inside)
        return {
            "count": n,
            "p50_us": inside[n // 2] * 1e6 if n else math.nan,
            "p99_us": inside[n - 1 - n // 100] * 1e6 if n else math.nan,
        }


async def module_client(args: argparse.Namespace, servers: list[dict], record: Record) -> None:
    import numpy as np

    import ivra_voice
    from devserver.tokens import room_token

    rss0 = rss_kib()
    async with ivra_voice.IvraConnectionPool() as pool:
        began = time.monotonic()
        rooms = []
        for i in range(args.rooms):
            address = servers[i % len(servers)]["address"]
            rooms.append(pool.join_room(f"https://{address}", room_token(address, room_id=f"s{i}", user_id="ivra")))
        joined = await asyncio.wait_for(asyncio.gather(*(r.joined() for r in rooms)), 60)
        join_s = time.monotonic() - began
        tid = next(
            int(t) for t in os.listdir("/proc/self/task")
            if Path(f"/proc/self/task/{t}/comm").read_text().startswith("ivra connection")
        )
        decode = args.mode == "decode"
        config = ivra_voice.IvraAudioDecoderConfig(sample_rate=48000, stereo=False)

        async def consume(stream: Any) -> None:
            decoder = ivra_voice.IvraDecoder(config) if decode else None
            block = np.zeros(BLOCK, dtype=np.float32)
            add = record.add
            while True:
                d = await stream.__anext__()
                if d is None:
                    return
                data = d.data
                add(data)
                if decoder is not None:
                    decoder.push(data)
                    decoder.pop_into(block)

        tasks = [asyncio.ensure_future(consume(r.datagrams())) for r in rooms]

        def sent_packets() -> int:
            return sum((s.udp_tx_datagrams if (s := r.stats) is not None else 0) for r in rooms)

        peers = [own for own, _, _ in joined]
        await control(args, peers, rss0, tid, join_s, record, sent_packets)
        for t in tasks:
            t.cancel()


async def aioquic_client(args: argparse.Namespace, servers: list[dict], record: Record) -> None:
    import numpy as np

    from devserver.tokens import room_token
    from devserver.wt_client import open_session

    rss0 = rss_kib()
    sent = [0]
    lib = load_opus(args.opus) if args.mode == "decode" else None
    async with contextlib.AsyncExitStack() as stack:
        began = time.monotonic()

        async def join(i: int) -> tuple[int, Any]:
            s = servers[i % len(servers)]
            session = await stack.enter_async_context(open_session(s["host"], s["port"], cafile=args.ca))
            room = await session.open_room({"Room": {"token": room_token(s["address"], room_id=f"s{i}", user_id="aioquic")}})
            await room.read_message(10)
            joined = await room.read_message(10)
            transport = session.protocol._transport
            send = transport.sendto

            def counting(data: bytes, addr: Any = None, send: Any = send) -> None:
                sent[0] += 1
                send(data, addr)

            transport.sendto = counting
            return joined["Joined"]["own_peer_id"], session

        joined = await asyncio.wait_for(asyncio.gather(*(join(i) for i in range(args.rooms))), 60)
        join_s = time.monotonic() - began

        async def consume(queue: asyncio.Queue) -> None:
            add = record.add
            block = np.zeros(BLOCK, dtype=np.float32)
            if lib is not None:
                err = ctypes.c_int(0)
                state = lib.opus_decoder_create(48000, 1, ctypes.byref(err))
                decode, out = lib.opus_decode_float, block.ctypes.data
            at = None
            while True:
                data = await queue.get()
                add(data)
                if lib is not None:
                    if at is None:
                        at = data.index(b"\x04\xc4" + bytes([PAYLOAD])) + 3
                    decode(state, data[at : at + PAYLOAD], PAYLOAD, out, BLOCK, 0)

        tasks = [asyncio.ensure_future(consume(s.protocol.datagrams)) for _, s in joined]
        await control(args, [p for p, _ in joined], rss0, threading.get_native_id(), join_s, record, lambda: sent[0])
        for t in tasks:
            t.cancel()


async def control(args: argparse.Namespace, peers: list[int], rss0: int, tid: int, join_s: float,
                  record: Record, sent_packets: Any) -> None:
    """Prints the ready line, then answers the orchestrator's lines on stdin until "quit"."""
    loop = asyncio.get_running_loop()
    await asyncio.sleep(0.5)
    print(json.dumps({"peers": peers, "rss0": rss0, "rss1": rss_kib(), "tid": tid, "join_s": join_s}), flush=True)
    lines: asyncio.Queue[str] = asyncio.Queue()
    loop.add_reader(sys.stdin.fileno(), lambda: lines.put_nowait(sys.stdin.readline()))
    while True:
        line = (await lines.get()).split()
        if not line or line[0] == "quit":
            break
        if line[0] == "sample":
            reply = {"t": time.monotonic(), "count": len(record.arrivals), "sent": sent_packets(), "rss": rss_kib()}
        else:
            reply = record.window(float(line[1]), float(line[2]))
        print(json.dumps(reply), flush=True)
    loop.remove_reader(sys.stdin.fileno())


def run_client(args: argparse.Namespace) -> int:
    servers = json.loads(args.servers)
    record = Record()
    client = module_client if args.kind == "ivra" else aioquic_client
    asyncio.run(client(args, servers, record))
    return 0


# -- the orchestrator ------------------------------------------------------------------------------


def cpu_ns(pid: int) -> int:
    """CPU time of every thread of the process, nanoseconds."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            total += int(Path(f"/proc/{pid}/task/{t}/schedstat").read_text().split()[0])
    return total


def voluntary_switches(pid: int, tid: int) -> int:
    for line in Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    return 0


def idlest_core() -> int:
    def snapshot() -> dict[int, int]:
        idle = {}
        for line in Path("/proc/stat").read_text().splitlines():
            if line.startswith("cpu") and line[3].isdigit():
                f = line.split()
                idle[int(f[0][3:])] = int(f[4]) + int(f[5])
        return idle

    a = snapshot()
    time.sleep(1.0)
    b = snapshot()
    allowed = os.sched_getaffinity(0)
    return max((c for c in b if c in allowed), key=lambda c: b[c] - a.get(c, 0))


class Process:
    """A child speaking JSON lines (or the floor's text lines) on stdin/stdout."""

    def __init__(self, argv: list[str], **kwargs: Any) -> None:
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=ROOT, **kwargs)

    def line(self) -> str:
        text = self.p.stdout.readline()
        if not text:
            raise RuntimeError(f"{self.p.args[:4]} ended (exit {self.p.wait()})")
        return text

    def ask(self, text: str) -> str:
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()
        return self.line()

    def close(self, text: str = "quit") -> None:
        with contextlib.suppress(OSError, ValueError):
            self.p.stdin.write(text + "\n")
            self.p.stdin.close()
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def build_floor(directory: Path) -> Path:
    exe = directory / "scale_floor"
    cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run(
        [cc, "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(exe), str(ROOT / "bench" / "scale_floor.c"), "-lnettle", "-lm"],
        check=True,
    )
    return exe


def opus_library() -> str:
    import ivra_voice

    # build/<tree>/python/ivra_voice/__init__*.so -> build/<tree>/reference/libopus.so
    path = Path(ivra_voice.__file__).resolve().parents[2] / "reference" / "libopus.so"
    if not path.exists():
        raise SystemExit(f"{path} is missing: build the benchmarks (./dev bench) first")
    return str(path)


def run_case(args: argparse.Namespace, kind: str, mode: str, rooms: int, quic: list[Process], udp: list[Process],
             servers: list[dict], floor_exe: Path, ca: str, opus: str, case_seed: int, trace: Path | None = None) -> dict:
    """One client against the generators; with `trace`, `strace -c -f` counts the client's system
    calls over the measured window into that file (its CPU figures are then not comparable)."""
    pin = ["taskset", "-c", str(args.core)]
    key = random.Random(case_seed).randbytes(16)
    iv = random.Random(case_seed + 1).randbytes(12)
    if kind == "floor":
        client = Process([*pin, str(floor_exe), str(rooms), key.hex(), iv.hex()])
        ports = [int(p) for p in client.line().split()]
        ready = {"rss0": None, "rss1": None, "tid": client.p.pid, "join_s": 0.0}
        generators = udp
        plan = [[] for _ in udp]
        for room, port in enumerate(ports):
            plan[room % len(udp)].append([room, port])
    else:
        client = Process([
            *pin, sys.executable, __file__, "--role", "client", "--kind", kind, "--mode", mode, "--rooms", str(rooms),
            "--servers-json", json.dumps(servers), "--ca", ca, "--opus", opus,
        ], env={**os.environ, "SSL_CERT_FILE": ca})
        ready = json.loads(client.line())
        generators = quic
        plan = [[] for _ in quic]
        for room, peer in enumerate(ready["peers"]):
            plan[room % len(quic)].append([room, peer])
    pid, tid = client.p.pid, ready["tid"]
    # The client is `taskset`'s child only until taskset execs it: the same pid.
    start = time.monotonic() + 0.3
    duration = args.warmup + args.measure
    for g, targets in zip(generators, plan):
        if targets:
            g.ask(json.dumps({"cmd": "generate", "targets": targets, "start": start, "duration": duration,
                              "seed": case_seed, "key": key.hex(), "iv": iv.hex()}))

    def sample() -> dict:
        cpu, wakes = cpu_ns(pid), voluntary_switches(pid, tid)
        if kind == "floor":
            _, t, count, _bad = client.ask("sample").split()
            s = {"t": float(t), "count": int(count), "sent": 0, "rss": rss_of(pid)}
        else:
            s = json.loads(client.ask("sample"))
        s.update(cpu=cpu, wakes=wakes)
        return s

    time.sleep(max(0.0, start + args.warmup - time.monotonic()))
    a = sample()
    strace = None
    if trace is not None:
        strace = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", str(trace)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(max(0.0, start + duration - 0.05 - time.monotonic()))
    if strace is not None:
        strace.send_signal(signal.SIGINT)
        strace.wait(timeout=30)
    b = sample()
    lateness = [json.loads(g.ask(json.dumps({"cmd": "wait"}))) for g, t in zip(generators, plan) if t]
    time.sleep(0.3)
    # Loss over the whole run: every datagram the generators sent against every one delivered.
    total = sample()["count"]
    sent_total = sum(x["sent"] for x in lateness)
    if kind == "floor":
        _, count, p50, p99 = client.ask(f"latency {a['t']} {b['t']}").split()
        window = {"count": int(count), "p50_us": float(p50), "p99_us": float(p99)}
        ready["rss1"] = rss_of(pid)
    else:
        window = json.loads(client.ask(f"latency {a['t']} {b['t']}"))
    client.close()
    delivered = b["count"] - a["count"]
    wall = b["t"] - a["t"]
    rss_room = None if ready["rss0"] is None else (ready["rss1"] - ready["rss0"]) / rooms
    return {
        "kind": kind, "mode": mode, "rooms": rooms,
        "cpu_us": (b["cpu"] - a["cpu"]) / 1e3 / max(1, delivered),
        "cpu_share": (b["cpu"] - a["cpu"]) / 1e9 / wall,
        "wakes": (b["wakes"] - a["wakes"]) / max(1, delivered),
        "sent": (b["sent"] - a["sent"]) / max(1, delivered),
        "p50_ms": window["p50_us"] / 1e3, "p99_ms": window["p99_us"] / 1e3,
        "loss": max(0.0, 1 - total / sent_total), "delivered": delivered,
        "rss_room": rss_room, "rss": ready["rss1"], "join_s": ready["join_s"],
        "late_p50_ms": max(x["late_p50_us"] for x in lateness) / 1e3,
        "late_p99_ms": max(x["late_p99_us"] for x in lateness) / 1e3,
        "late_max_ms": max(x["late_max_us"] for x in lateness) / 1e3,
    }


def rss_of(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def fmt(x: float | None, form: str) -> str:
    return "—" if x is None or (isinstance(x, float) and math.isnan(x)) else format(x, form)


def report(results: list[dict], args: argparse.Namespace) -> None:
    by = {(r["kind"], r["mode"], r["rooms"]): r for r in results}
    print()
    print(f"Receive path at {RATE:.0f} datagrams/s per room, {PAYLOAD}-byte Opus packets; client pinned to core "
          f"{args.core}; {args.measure:g} s measured after {args.warmup:g} s; seed {args.seed}")
    print()
    print("| rooms | client | CPU/dgram µs | × aioquic | × floor | core % | p50 ms | p99 ms | wake-ups/dgram "
          "| sent/dgram | RSS/room KiB | loss % | join s | server late p50/p99/max ms |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in results:
        name = r["kind"] if r["kind"] == "floor" else f"{r['kind']} {r['mode']}"
        ref = by.get(("aioquic", r["mode"], r["rooms"]))
        floor = by.get(("floor", "transport", r["rooms"]))
        vs_aioquic = r["cpu_us"] / ref["cpu_us"] if ref and r["kind"] != "aioquic" else None
        vs_floor = r["cpu_us"] / floor["cpu_us"] if floor and r["kind"] != "floor" else None
        print(
            f"| {r['rooms']} | {name} | {r['cpu_us']:.1f} | {fmt(vs_aioquic, '.2f')} | {fmt(vs_floor, '.1f')} "
            f"| {r['cpu_share'] * 100:.0f} | {fmt(r['p50_ms'], '.2f')} | {fmt(r['p99_ms'], '.2f')} | {r['wakes']:.2f} "
            f"| {r['sent']:.2f} | {fmt(r['rss_room'], '.0f')} | {r['loss'] * 100:.1f} | {r['join_s']:.2f} "
            f"| {r['late_p50_ms']:.2f}/{r['late_p99_ms']:.2f}/{r['late_max_ms']:.1f} |"
        )
    print()
    print("Rooms per core (where each saturates one core), from the CPU per datagram at the largest N that did not "
          "saturate (core % < 90 and loss < 1 %):")
    print()
    print("| client | rooms per core | from N | measured at largest N |")
    print("|---|---:|---:|---|")
    for kind, mode in sorted({(r["kind"], r["mode"]) for r in results}, key=lambda km: (km[0] != "floor", km)):
        rows = sorted((r for r in results if (r["kind"], r["mode"]) == (kind, mode)), key=lambda r: r["rooms"])
        ok = [r for r in rows if r["cpu_share"] < 0.9 and r["loss"] < 0.01]
        base = ok[-1] if ok else rows[0]
        per_core = 1e6 / (base["cpu_us"] * RATE)
        last = rows[-1]
        note = (f"N={last['rooms']}: {last['cpu_share'] * 100:.0f} % core, loss {last['loss'] * 100:.1f} %")
        name = kind if kind == "floor" else f"{kind} {mode}"
        print(f"| {name} | {per_core:.0f} | {base['rooms']} | {note} |")


def syscall_counts(path: Path) -> dict[str, int]:
    """Calls by system call from an `strace -c` summary."""
    counts = {}
    for line in path.read_text().splitlines():
        f = line.split()
        if len(f) in (5, 6) and f[3].isdigit() and not f[-1].startswith("total"):
            counts[f[-1]] = int(f[3])
    return counts


def report_syscalls(traced: list[tuple[dict, dict[str, int]]]) -> None:
    print()
    print("System calls per delivered datagram over the measured window (strace -c -f; a separate run, "
          "slowed by tracing), the ten most frequent of each client:")
    print()
    names: list[str] = []
    for _, counts in traced:
        for name, _n in sorted(counts.items(), key=lambda kv: -kv[1])[:10]:
            if name not in names:
                names.append(name)
    print("| system call | " + " | ".join(f"{r['kind']} {r['mode']}, {r['rooms']} rooms" for r, _ in traced) + " |")
    print("|---|" + "---:|" * len(traced))
    for name in names:
        cells = [f"{counts.get(name, 0) / max(1, r['delivered']):.2f}" for r, counts in traced]
        print(f"| {name} | " + " | ".join(cells) + " |")


def run(args: argparse.Namespace) -> int:
    import ivra_voice  # noqa: F401  (fails early without the module)
    from devserver.certs import make_certificates

    opus = opus_library()
    with tempfile.TemporaryDirectory(prefix="ivra-scale-") as tmp:
        floor_exe = build_floor(Path(tmp))
        if args.build_only:
            print("scale bench: floor receiver built,", floor_exe.name)
            return 0
        if args.core is None:
            args.core = idlest_core()
        others = sorted(os.sched_getaffinity(0) - {args.core})
        away = ["taskset", "-c", ",".join(map(str, others))] if others else []
        load0 = os.getloadavg()
        results = []
        traced: list[tuple[dict, dict[str, int]]] = []
        certs = make_certificates(Path(tmp) / "certs")
        ca = str(certs.ca_path)
        common = [sys.executable, __file__, "--role", "server", "--opus", opus, "--seed", str(args.seed)]
        quic = [Process([*away, *common, "--cert-dir", str(certs.directory)]) for _ in range(args.servers)]
        udp = [Process([*away, *common, "--udp"]) for _ in range(max(1, args.servers // 2))]
        try:
            servers = [json.loads(p.line()) for p in quic]
            for p in udp:
                p.line()
            case = 0
            for rooms in args.rooms:
                for kind, mode in (("floor", "transport"), ("ivra", "transport"), ("aioquic", "transport"),
                                   ("ivra", "decode"), ("aioquic", "decode")):
                    case += 1
                    r = run_case(args, kind, mode, rooms, quic, udp, servers, floor_exe, ca, opus, args.seed * 1000 + case)
                    results.append(r)
                    print(f"  {rooms:>4} rooms {kind:>7} {mode:<9}: {r['cpu_us']:7.1f} us/dgram, "
                          f"{r['cpu_share'] * 100:5.1f} % core, loss {r['loss'] * 100:.1f} %, "
                          f"server late p99 {r['late_p99_ms']:.2f} ms", file=sys.stderr, flush=True)
            if args.syscalls and shutil.which("strace"):
                for kind in ("ivra", "aioquic"):
                    case += 1
                    out = Path(tmp) / f"strace-{kind}.txt"
                    r = run_case(args, kind, "transport", args.syscalls, quic, udp, servers, floor_exe, ca, opus,
                                 args.seed * 1000 + case, trace=out)
                    traced.append((r, syscall_counts(out)))
        finally:
            for p in quic + udp:
                p.close(json.dumps({"cmd": "quit"}))
    load1 = os.getloadavg()
    report(results, args)
    if traced:
        report_syscalls(traced)
    print()
    print(f"Load average (1/5/15 min) before {load0[0]:.1f}/{load0[1]:.1f}/{load0[2]:.1f}, after "
          f"{load1[0]:.1f}/{load1[1]:.1f}/{load1[2]:.1f} on {os.cpu_count()} CPUs; {args.servers} voice-server "
          f"processes and {len(udp)} UDP generators on the other cores.")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--role", choices=("run", "server", "client"), default="run", help=argparse.SUPPRESS)
    parser.add_argument("--rooms", default="1,10,50,100,200", help="room counts (default 1,10,50,100,200)")
    parser.add_argument("--warmup", type=float, default=2.0, help="seconds before measuring (default 2)")
    parser.add_argument("--measure", type=float, default=6.0, help="seconds measured (default 6)")
    parser.add_argument("--servers", type=int, default=4, help="voice-server processes (default 4)")
    parser.add_argument("--core", type=int, help="the client's core (default: the idlest)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--syscalls", type=int, default=10, metavar="N",
                        help="count system calls with strace at N rooms afterwards (default 10; 0: no)")
    parser.add_argument("--quick", action="store_true", help="1 and 10 rooms, short windows (a smoke run)")
    parser.add_argument("--build-only", action="store_true", help="build the floor receiver and stop")
    # Internal: the server and client processes.
    parser.add_argument("--udp", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--cert-dir", help=argparse.SUPPRESS)
    parser.add_argument("--opus", help=argparse.SUPPRESS)
    parser.add_argument("--kind", choices=("ivra", "aioquic"), help=argparse.SUPPRESS)
    parser.add_argument("--mode", choices=("transport", "decode"), help=argparse.SUPPRESS)
    parser.add_argument("--servers-json", dest="servers_json", help=argparse.SUPPRESS)
    parser.add_argument("--ca", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()
    if args.role == "server":
        return run_server(args)
    if args.role == "client":
        args.rooms = int(args.rooms)
        args.servers = args.servers_json
        return run_client(args)
    if args.quick:
        args.rooms, args.warmup, args.measure = "1,10", 0.5, 1.5
    args.rooms = [int(n) for n in args.rooms.split(",")]
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
