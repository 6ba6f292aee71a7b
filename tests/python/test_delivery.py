"""How events reach Python: order, cancellation, the end of a room, nesting limits and what a
server's "Joined" may claim. Against the real local voice server."""

import asyncio
import gc
import random
import time

import msgpack
import pytest

import ivra_voice
from devserver.tokens import room_token
from devserver.voice_server import HelloReply

pytestmark = pytest.mark.usefixtures("trust_dev_ca")


async def joined_room(pool, voice_server):
    room = pool.join_room("gateway.invalid", room_token(voice_server.address))
    own, _, _ = await asyncio.wait_for(room.joined(), 10)
    return room, voice_server.session_of_peer(own)


async def server_events(stream, count, timeout=10.0, skip=("RoomStatusChanged", "Joined", "PeerJoined")):
    """The next `count` events, skipping status changes and the room's own join events."""
    out = []
    while len(out) < count:
        rpc = await asyncio.wait_for(stream.__anext__(), timeout)
        assert rpc is not None, "the stream ended"
        if next(iter(rpc)) not in skip:
            out.append(rpc)
    return out


async def test_cancelled_reads_lose_nothing_and_keep_the_order(voice_server):
    # Reads that time out at random moments, some while an event is being handed over, must
    # neither reorder nor lose events.
    count = 3000
    rng = random.Random(1234)
    async with ivra_voice.IvraConnectionPool() as pool:
        room, session = await joined_room(pool, voice_server)
        rpcs = room.rpcs()
        loop = asyncio.get_running_loop()

        def send():
            # In small bursts, so that reads find the queue empty as often as full.
            for n in range(count):
                voice_server.send_event(session, {"Seq": {"n": n}})
                if n % 5 == 0:
                    time.sleep(0.0005)

        sender = loop.run_in_executor(None, send)
        got = []
        cancelled = 0
        deadline = loop.time() + 60
        while len(got) < count and loop.time() < deadline:
            try:
                rpc = await asyncio.wait_for(rpcs.__anext__(), rng.choice([0, 0.0001, 0.0005, 0.002, 1.0]))
            except asyncio.TimeoutError:
                cancelled += 1
                continue
            assert rpc is not None
            if "Seq" in rpc:
                got.append(rpc["Seq"]["n"])
        await sender
        assert got == list(range(count))
        assert cancelled > 0  # the run did exercise cancellation


@pytest.mark.parametrize("kind", ["rpcs", "datagrams"])
async def test_every_item_wakes_a_waiting_reader(voice_server, kind):
    # One item at a time, each sent only once the reader waits for it: a lost wake-up would stall
    # a read until its time-out instead of a few milliseconds.
    async with ivra_voice.IvraConnectionPool() as pool:
        room, session = await joined_room(pool, voice_server)
        stream = room.rpcs() if kind == "rpcs" else room.datagrams()
        await server_events(room.rpcs(), 0)
        for n in range(100):
            waiting = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)  # the read is pending before the item is sent
            if kind == "rpcs":
                voice_server.send_event(session, {"Seq": {"n": n}})
            else:
                voice_server.send_datagram(session, b"\x00\x00" + bytes([n + 1]) + b"\x90")  # from peer n + 1
            while True:
                item = await asyncio.wait_for(waiting, 5)
                if kind == "datagrams" or "Seq" in item:
                    break
                waiting = asyncio.ensure_future(stream.__anext__())
            assert (item["Seq"]["n"] if kind == "rpcs" else item.peer_id - 1) == n


async def test_two_streams_share_one_queue_without_duplicates(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room, session = await joined_room(pool, voice_server)

        async def read_until_end(stream):
            seen = []
            while True:
                rpc = await asyncio.wait_for(stream.__anext__(), 10)
                if "End" in rpc:
                    return seen
                if "Seq" in rpc:
                    seen.append(rpc["Seq"]["n"])

        readers = [asyncio.ensure_future(read_until_end(s)) for s in (room.rpcs(), room.rpcs())]
        for n in range(200):
            voice_server.send_event(session, {"Seq": {"n": n}})
        for _ in readers:
            voice_server.send_event(session, {"End": {}})
        first, second = [await r for r in readers]
        assert sorted(first + second) == list(range(200))
        assert first == sorted(first) and second == sorted(second)


async def test_a_released_room_delivers_only_what_was_queued(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        for _ in range(10):
            room, session = await joined_room(pool, voice_server)
            rpcs, datagrams = room.rpcs(), room.datagrams()
            voice_server.send_event(session, {"Last": {}})
            await voice_server.wait_for_async(lambda: session.events)
            await asyncio.sleep(0.05)  # the event is queued by now
            del room
            gc.collect()
            rest = []
            while (rpc := await asyncio.wait_for(rpcs.__anext__(), 5)) is not None:
                rest.append(rpc)
            assert {"Last": {}} in rest
            assert all(r.get("RoomStatusChanged", {}).get("status") != "closed" for r in rest)
            for _ in range(3):
                assert await asyncio.wait_for(rpcs.__anext__(), 5) is None
                assert await asyncio.wait_for(datagrams.__anext__(), 5) is None


def nested_event(depth):
    """{"Deep": {"v": [[...[0]...]]}} packed by hand, with the 0 inside `depth` containers."""
    arrays = depth - 2  # the event's map and its fields map hold the arrays
    return b"\x81\xa4Deep\x81\xa1v" + b"\x91" * arrays + b"\x00"


def depth_of(value):
    depth = 0
    while isinstance(value, (list, dict)):
        value = value[0] if isinstance(value, list) else next(iter(value.values()))
        depth += 1
    return depth


async def test_events_up_to_the_nesting_limit_reach_python(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room, session = await joined_room(pool, voice_server)
        rpcs = room.rpcs()
        for depth in (1023, 1024):
            voice_server.send_event(session, nested_event(depth))
            voice_server.send_event(session, {"After": {"depth": depth}})
            deep, after = await server_events(rpcs, 2)
            assert depth_of(deep) == depth
            assert after == {"After": {"depth": depth}}
        # One level deeper is not a value this client reads: the session ends and the room rejoins.
        voice_server.send_event(session, nested_event(1025))
        statuses = []
        while not statuses or statuses[-1]["status"] != "joined":
            rpc = await asyncio.wait_for(rpcs.__anext__(), 10)
            if "RoomStatusChanged" in rpc:
                statuses.append(rpc["RoomStatusChanged"])
        assert statuses[0] == {"status": "joining", "message": "MessagePack value nested too deeply"}


async def test_joined_with_an_own_peer_id_beyond_32_bits_fails_the_join(voice_server_factory):
    # The answer to the hello and a "Joined" that names no 32-bit peer ID, in one write.
    joined = {"Joined": {"own_peer_id": 2**32 + 5, "room_id": "r", "customer": "c"}}
    server = voice_server_factory(hello_reply=HelloReply.raw(msgpack.packb({"Ok": {}}) + msgpack.packb(joined)))
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(server.address))
        rpcs = room.rpcs()
        with pytest.raises(ivra_voice.IvraError, match=r"failed to join room: .*4294967301"):
            await asyncio.wait_for(room.joined(), 10)
        # The event itself still arrives as the server sent it; the room knows no own peer ID.
        assert await server_events(rpcs, 1, skip=("RoomStatusChanged",)) == [joined]
        assert room.own_peer_id is None
        assert "4294967301" in room.dump()["join"]
