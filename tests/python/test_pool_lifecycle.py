"""What a pool leaves behind: threads and descriptors after shutdown and release in any order, the
awaits of its rooms after shutdown, and running out of descriptors.

Counting threads and descriptors needs a process of its own: each case runs in a child
interpreter that joins the dev voice server of this test."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

import ivra_voice
from devserver.tokens import room_token
from devserver.voice_server import HelloReply

pytestmark = pytest.mark.usefixtures("trust_dev_ca")

POOL_CLOSED = "failed to join room: connection pool is closed"

# Helpers of every child: counting, and one joined room on a pool of its own.
CHILD_PRELUDE = textwrap.dedent("""\
    import asyncio, gc, os, resource, sys, time
    import ivra_voice

    TOKEN = sys.argv[1]

    def counts():
        return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

    def settle(baseline, what):
        # A pool released on its own thread ends that thread a moment later.
        deadline = time.monotonic() + 5
        while counts() != baseline and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.01)
        assert counts() == baseline, f"{what}: {counts()} threads and descriptors, baseline {baseline}"

    async def joined_room():
        pool = ivra_voice.IvraConnectionPool()
        room = pool.join_room("gateway.invalid", TOKEN)
        await asyncio.wait_for(room.joined(), 10)
        return pool, room
    """)


def run_child(body: str, token: str) -> subprocess.CompletedProcess:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(body), token], env=env,
                          capture_output=True, text=True, timeout=120)


def check_child(body: str, token: str) -> str:
    done = run_child(body, token)
    assert done.returncode == 0, f"child ended with {done.returncode}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_threads_and_descriptors_return_whatever_the_release_order(voice_server):
    # Every order in which a program can let go of a pool and a joined room (with its streams
    # and a pending __anext__), with and without shutdown() first. The first pool warms up the
    # process-wide bridge threads, which stay.
    out = check_child("""
        ORDERS = [
            ("shutdown", "room", "pool"),
            ("shutdown", "pool", "room"),
            ("room", "shutdown", "pool"),
            ("room", "pool"),
            ("pool", "room"),
        ]

        async def one(order):
            pool, room = await joined_room()
            held = {"pool": pool, "room": room}
            streams = [room.rpcs(), room.datagrams(), room.sockets()]
            pending = asyncio.ensure_future(streams[1].__anext__())
            del pool, room
            for step in order:
                if step == "shutdown":
                    held["pool"].shutdown()
                else:
                    del held[step]
                    if step == "room":
                        # The streams go with the room; what was pending resolves to None.
                        assert await asyncio.wait_for(pending, 10) is None
                        del streams[:]
                gc.collect()

        async def main():
            await one(("shutdown", "room", "pool"))
            baseline = counts()
            for order in ORDERS:
                for _ in range(3):
                    await one(order)
                settle(baseline, order)
            # The README's pattern: the room outlives the `async with` block that shut its pool.
            for _ in range(3):
                async with ivra_voice.IvraConnectionPool() as pool:
                    room = pool.join_room("gateway.invalid", TOKEN)
                    await asyncio.wait_for(room.joined(), 10)
            del room, pool
            settle(baseline, "async with")
            print("ok", baseline)

        asyncio.run(main())
        """, room_token(voice_server.address))
    assert out.startswith("ok")


def test_running_out_of_descriptors_fails_the_call_that_needs_one(voice_server):
    # With 0 to 4 descriptors free: a new pool fails at once while its event loop cannot have its
    # descriptors, and a room of a running pool fails its connect (the socket, the trust store)
    # rather than the process. The server is named by its address, so that the socket is the
    # first thing the connect needs.
    out = check_child("""
        SOFT, HARD = resource.getrlimit(resource.RLIMIT_NOFILE)

        HELD = []

        def limit(free):
            # The limit bounds descriptor numbers: fill the gaps below the highest one first, so
            # that exactly `free` numbers are left.
            top = max(int(fd) for fd in os.listdir("/proc/self/fd"))
            while (fd := os.open(os.devnull, os.O_RDONLY)) < top:
                HELD.append(fd)
            os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(fd, top) + free, HARD))

        def unlimit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT, HARD))
            while HELD:
                os.close(HELD.pop())

        async def main():
            started = []
            for free in range(5):
                limit(free)
                try:
                    pool = ivra_voice.IvraConnectionPool()
                except ivra_voice.IvraError as e:
                    assert str(e) == "failed to start connection pool: Too many open files", e
                else:
                    started.append(free)
                    unlimit()
                    pool.shutdown()
                unlimit()
            joins = []
            for free in range(5):
                pool = ivra_voice.IvraConnectionPool()
                limit(free)
                room = pool.join_room("gateway.invalid", TOKEN)  # needs no descriptor of its own
                try:
                    await asyncio.wait_for(room.joined(), 10)
                except ivra_voice.IvraError as e:
                    assert str(e).startswith("failed to join room: "), e
                    joins.append(str(e))
                else:
                    joins.append("joined")
                unlimit()
                pool.shutdown()
                del room, pool
                gc.collect()
            # The event loop needs two descriptors (a third, its timer descriptor, is optional).
            assert started and 0 not in started and started == list(range(started[0], 5)), started
            # The connect needs its socket, then the trust store: it fails with the system's reason.
            assert joins[0] == "failed to join room: Too many open files", joins
            for text in joins:
                assert text == "joined" or "Too many open files" in text or "SSL_CERT_FILE" in text, joins
            # Room and pool still work once descriptors are free again.
            pool, room = await joined_room()
            pool.shutdown()
            print("ok")

        asyncio.run(main())
        """, room_token(f"127.0.0.1:{voice_server.port}"))
    assert out.startswith("ok")


async def drain_statuses(stream):
    """The statuses of the stream until it ends with None."""
    statuses = []
    while (rpc := await asyncio.wait_for(stream.__anext__(), 10)) is not None:
        if "RoomStatusChanged" in rpc:
            statuses.append(rpc["RoomStatusChanged"])
    return statuses


@pytest.mark.parametrize("state", ["joined", "joining"])
async def test_awaits_resolve_after_shutdown(voice_server, state):
    if state == "joining":
        voice_server.config.hello_reply = HelloReply.silent()
    pool = ivra_voice.IvraConnectionPool()
    room = pool.join_room("gateway.invalid", room_token(voice_server.address))
    rpcs, datagrams, sockets = room.rpcs(), room.datagrams(), room.sockets()
    if state == "joined":
        await asyncio.wait_for(room.joined(), 10)
    else:
        await voice_server.wait_hello_async()
    waiting_join = asyncio.ensure_future(room.joined())
    waiting_datagram = asyncio.ensure_future(datagrams.__anext__())
    await asyncio.sleep(0)
    pool.shutdown()

    if state == "joining":
        with pytest.raises(ivra_voice.IvraError, match=POOL_CLOSED):
            await asyncio.wait_for(waiting_join, 10)
    else:
        assert (await asyncio.wait_for(waiting_join, 10))[0] > 0
    with pytest.raises(ivra_voice.IvraError, match=POOL_CLOSED):
        await asyncio.wait_for(room.joined(), 10)
    assert await asyncio.wait_for(waiting_datagram, 10) is None
    assert await asyncio.wait_for(sockets.__anext__(), 10) is None
    statuses = await drain_statuses(rpcs)
    assert statuses[-1] == {"message": "connection pool is closed", "status": "closed"}
    assert await asyncio.wait_for(room.rpcs().__anext__(), 10) is None
    assert room.dump()["is_closed"] is True
    assert room.stats is None
