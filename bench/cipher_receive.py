"""CPU per received voice datagram with encryption on against off, in interleaved pairs.

A sender process and a receiver process (each a pool with one room) meet in a room of the local
voice server (its own process, relaying); the sender sends audio datagrams (80-byte payloads)
at --rate per second, both with the same password (on) or without one (off). The receiver is
pinned to one core (the server and the sender on the others) and measured from outside over
the window: CPU of every thread (/proc/PID/task/*/schedstat), CPU and voluntary context switches
by thread, packets sent and received, per delivered datagram. Pairs alternate which run goes
first; --same runs both without a password, which shows the spread of the harness itself.

    PYTHONPATH=build/bench/python .venv/bin/python bench/cipher_receive.py [--pairs 5] [--rate 50]
        [--seconds 8] [--core C] [--same] [--perf DIR]

With --perf DIR the receiver's measured window is also recorded by `perf record -g -F 20000`
into DIR/{off,on}-N.data (compare them with `perf report --sort sym`).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import signal
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from bench.scale import Process, cpu_ns, idlest_core  # noqa: E402

PASSWORD = "bench password"


def audio_datagram(seq: int) -> bytes:
    payload = bytes((seq + i) & 0xFF for i in range(80))
    return (
        b"\x00\x01\x00\x91\x90\x84"
        + b"\x01\xce" + struct.pack(">I", seq)
        + b"\x02\xce" + struct.pack(">I", seq * 1800 & 0xFFFFFFFF)
        + b"\x04\xc4\x50" + payload
        + b"\x05\xce" + struct.pack(">I", 0x5EED0001)
    )


async def peer(args: argparse.Namespace) -> None:
    """One side: joins, reports its peer ID, counts the datagrams it receives and sends them when
    told; answers "sample", "status PEER", "send RATE SECONDS" and "quit" on stdin."""
    import ivra_voice
    from devserver.tokens import room_token

    cipher = ivra_voice.IvraCipher(PASSWORD) if args.on else None
    count = rpcs = 0
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(f"https://{args.address}", room_token(args.address, room_id=args.room, user_id=args.side),
                              cipher=cipher)
        own, _, _ = await asyncio.wait_for(room.joined(), 20)

        async def consume() -> None:
            nonlocal count
            stream = room.datagrams()
            while (d := await stream.__anext__()) is not None:
                len(d.data)
                count += 1

        async def drain_rpcs() -> None:
            nonlocal rpcs
            async for _ in room.rpcs():
                rpcs += 1

        tasks = [asyncio.ensure_future(consume()), asyncio.ensure_future(drain_rpcs())]
        print(json.dumps({"peer": own}), flush=True)
        loop = asyncio.get_running_loop()
        lines: asyncio.Queue[str] = asyncio.Queue()
        loop.add_reader(sys.stdin.fileno(), lambda: lines.put_nowait(sys.stdin.readline()))
        while True:
            words = (await lines.get()).split()
            if not words or words[0] == "quit":
                break
            if words[0] == "sample":
                stats = room.stats
                print(json.dumps({"t": time.monotonic(), "count": count, "rpcs": rpcs,
                                  "tx": stats.udp_tx_datagrams if stats else 0,
                                  "rx": stats.udp_rx_datagrams if stats else 0}), flush=True)
            elif words[0] == "status":
                status = int(cipher.peer_status(int(words[1]))) if cipher else 1
                print(json.dumps({"status": status}), flush=True)
            elif words[0] == "send":
                rate, seconds = float(words[1]), float(words[2])
                print(json.dumps({"ok": True}), flush=True)
                begin, sent = time.monotonic(), 0
                while (now := time.monotonic()) - begin < seconds:
                    due = int((now - begin) * rate) + 1
                    while sent < due:
                        room.send_datagram(audio_datagram(sent))
                        sent += 1
                    await asyncio.sleep(max(0.0, begin + sent / rate - time.monotonic()))
        loop.remove_reader(sys.stdin.fileno())
        for t in tasks:
            t.cancel()


def threads(pid: int) -> dict[str, tuple[int, int]]:
    """CPU nanoseconds and voluntary context switches by thread name (threads of one name summed)."""
    out: dict[str, tuple[int, int]] = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
            ns = int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
            for line in Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    cpu, switches = out.get(name, (0, 0))
                    out[name] = (cpu + ns, switches + int(line.split()[1]))
        except OSError:
            pass
    return out


def measure(args: argparse.Namespace, address: str, ca: str, on: bool, label: str) -> dict:
    env = {**os.environ, "SSL_CERT_FILE": ca}
    common = [sys.executable, __file__, "--role", "peer", "--address", address, "--room", label]
    if on:
        common.append("--on")
    others = ",".join(str(c) for c in sorted(os.sched_getaffinity(0) - {args.core}))
    receiver = Process(["taskset", "-c", str(args.core), *common, "--side", "receiver"], env=env)
    receiver.line()
    sender = Process(["taskset", "-c", others, *common, "--side", "sender"], env=env)
    sid = json.loads(sender.line())["peer"]
    deadline = time.monotonic() + 20
    want = 2 if on else 1
    while json.loads(receiver.ask(f"status {sid}"))["status"] != want:
        if time.monotonic() > deadline:
            raise RuntimeError("the receiver never learned the sender's key")
        time.sleep(0.1)
    duration = args.warmup + args.seconds
    sender.ask(f"send {args.rate} {duration}")
    pid = receiver.p.pid
    time.sleep(args.warmup)
    cpu0, th0, st0, s0 = cpu_ns(pid), threads(pid), process_stat(pid), json.loads(receiver.ask("sample"))
    perf = None
    if args.perf:
        perf = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "20000", "-p", str(pid), "-o",
                                 str(Path(args.perf) / f"{label}.data")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(args.seconds)
    cpu1, th1, st1, s1 = cpu_ns(pid), threads(pid), process_stat(pid), json.loads(receiver.ask("sample"))
    if perf is not None:
        perf.send_signal(signal.SIGINT)
        perf.wait(timeout=30)
    sender.close()
    receiver.close()
    n = max(1, s1["count"] - s0["count"])
    return {
        "us": (cpu1 - cpu0) / 1e3 / n,
        "count": n,
        "faults": (st1[0] - st0[0]) / n,
        "tx": (s1["tx"] - s0["tx"]) / n, "rx": (s1["rx"] - s0["rx"]) / n, "rpcs": s1["rpcs"] - s0["rpcs"],
        "system": (st1[2] - st0[2]) / max(1, (st1[1] - st0[1]) + (st1[2] - st0[2])),
        "threads": {k: ((v[0] - th0.get(k, (0, 0))[0]) / 1e3 / n, (v[1] - th0.get(k, (0, 0))[1]) / n)
                    for k, v in th1.items()},
    }


def process_stat(pid: int) -> tuple[int, int, int]:
    """Minor page faults, user and system clock ticks of the whole process."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[7]), int(fields[11]), int(fields[12])


def run(args: argparse.Namespace) -> int:
    from bench.server_process import Server

    if args.core is None:
        args.core = idlest_core()
    if args.perf:
        Path(args.perf).mkdir(parents=True, exist_ok=True)
    server = Server()
    # Every thread of the server away from the receiver's core.
    others = ",".join(str(c) for c in sorted(os.sched_getaffinity(0) - {args.core}))
    subprocess.run(["taskset", "-a", "-p", "-c", others, str(server.process.pid)], check=True, stdout=subprocess.DEVNULL)
    load0 = os.getloadavg()
    pairs = []
    firsts = []  # the first run of each pair minus the second
    try:
        for i in range(args.pairs):
            # Alternating which goes first, so that an order effect shows as such.
            first_on = i % 2 == 1
            runs = {}
            for on in (first_on, not first_on):
                # --same: both runs without a password, which shows what the harness itself adds.
                runs[on] = measure(args, server.info["address"], server.info["ca_path"], on and not args.same,
                                   f"{'on' if on else 'off'}-{i}")
            off, on = runs[False], runs[True]
            firsts.append(runs[first_on]["us"] - runs[not first_on]["us"])
            pairs.append((off, on))
            per_thread = "; ".join(
                f"{k} {off['threads'].get(k, (0, 0))[0]:.1f}->{v[0]:.1f} us, {off['threads'].get(k, (0, 0))[1]:.2f}->{v[1]:.2f} sw"
                for k, v in sorted(on["threads"].items()) if v[0] >= 0.5 or v[1] >= 0.05)
            print(f"pair {i} ({'on' if first_on else 'off'} first): off {off['us']:.1f} us, on {on['us']:.1f} us per datagram ({on['count']} datagrams); "
                  f"packets sent {off['tx']:.2f}->{on['tx']:.2f}, received {off['rx']:.2f}->{on['rx']:.2f}, "
                  f"events {off['rpcs']}->{on['rpcs']}; "
                  f"page faults {off['faults']:.2f}->{on['faults']:.2f}, system share {off['system']:.2f}->{on['system']:.2f}; "
                  f"per thread (CPU, voluntary switches per datagram): {per_thread}", flush=True)
    finally:
        server.close()
    ratios = [on["us"] / off["us"] for off, on in pairs]
    print(f"encryption on / off at {args.rate:.0f} datagrams/s: median {statistics.median(ratios):.3f} "
          f"(+{statistics.median(on['us'] - off['us'] for off, on in pairs):.1f} us), "
          f"on > off in {sum(r > 1 for r in ratios)} of {len(ratios)} pairs; goal <= 1.03")
    print(f"first run of a pair minus the second: median {statistics.median(firsts):+.1f} us, first > second in "
          f"{sum(d > 0 for d in firsts)} of {len(firsts)} pairs")
    print(f"receiver on core {args.core}; load average before {load0[0]:.1f}, after {os.getloadavg()[0]:.1f}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--role", default="run", help=argparse.SUPPRESS)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--rate", type=float, default=50.0)
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--warmup", type=float, default=1.0)
    parser.add_argument("--core", type=int)
    parser.add_argument("--same", action="store_true", help="both runs of a pair without a password (A/A)")
    parser.add_argument("--perf", help="record the receiver with perf into this directory")
    parser.add_argument("--address", help=argparse.SUPPRESS)
    parser.add_argument("--room", help=argparse.SUPPRESS)
    parser.add_argument("--side", help=argparse.SUPPRESS)
    parser.add_argument("--on", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.role == "peer":
        asyncio.run(peer(args))
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
