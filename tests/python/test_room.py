"""The room client against the real local voice server."""

import asyncio
import math
import struct

import pytest

import ivra_voice
from devserver.tokens import room_token
from devserver.voice_server import HelloReply

pytestmark = pytest.mark.usefixtures("trust_dev_ca")


async def next_status(stream, timeout=10.0):
    """The next RoomStatusChanged event of the stream, skipping other events."""
    while True:
        rpc = await asyncio.wait_for(stream.__anext__(), timeout)
        assert rpc is not None, "the stream ended"
        if "RoomStatusChanged" in rpc:
            return rpc["RoomStatusChanged"]


async def test_join_reports_statuses_and_joined(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(voice_server.address), room_name="lobby")
        assert room.own_peer_id is None and room.customer is None and room.stats is None
        assert room.name == "lobby"
        assert room.dump()["join"] == "pending"
        rpcs = room.rpcs()
        assert await next_status(rpcs) == {"message": "initial connect", "status": "joining"}
        assert await next_status(rpcs) == {"message": "", "status": "joined"}
        own, room_id, customer = await asyncio.wait_for(room.joined(), 10)
        assert own == room.own_peer_id and own > 0
        assert room.customer == customer
        dump = room.dump()
        assert dump["hello"]["token"] == "<redacted>"
        assert dump["join"] == "joined"
        assert dump["hello"]["platform_identifiers"][-2:] == ["zelkp-2.0.1", "linux-x86_64"]
        stats = room.stats
        assert stats is not None and stats.udp_tx_datagrams > 0 and stats.rtt >= 0
        session = await voice_server.wait_hello_async()
        assert session.hello.value["Room"]["room_id"] == "lobby"


@pytest.mark.parametrize("loss", [0.0, 0.2])
async def test_stats_report_the_uplink_loss(voice_server_factory, loss):
    # The server drops a seeded fraction of what the client sends once it has joined; the client
    # learns of it only from the acknowledgements, as on a lossy uplink.
    server = voice_server_factory(seed=5)
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, server)
        server.config.packet_loss = loss
        encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig())
        for _ in range(200):
            encoder.push([0.1] * 960)
            while (popped := encoder.pop()) is not None:
                room.send_datagram(popped[0])
            await asyncio.sleep(0.005)
        # Losses at the tail are declared once the probe that follows them is acknowledged.
        await asyncio.sleep(1.0)
        stats = room.stats
        assert stats is not None
        lost = stats.udp_tx_loss * stats.udp_tx_datagrams / 100
        if loss == 0:
            assert stats.udp_tx_loss == 0 and stats.congestion_events == 0
        else:
            assert 10 < stats.udp_tx_loss < 35, stats.udp_tx_loss
            # Each event starts a recovery period of at least one lost packet.
            assert 1 <= stats.congestion_events <= round(lost)


async def test_refused_first_connect_closes_the_room(voice_server):
    voice_server.config.hello_reply = HelloReply.rejected("room is full")
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(voice_server.address))
        rpcs = room.rpcs()
        assert (await next_status(rpcs))["status"] == "joining"
        closed = await next_status(rpcs)
        assert closed == {"message": "open room was rejected: room is full", "status": "closed"}
        with pytest.raises(ivra_voice.IvraError, match="failed to join room: open room was rejected: room is full"):
            await room.joined()


async def test_close_while_connecting(voice_server):
    voice_server.config.hello_reply = HelloReply.silent()
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(voice_server.address))
        rpcs = room.rpcs()
        await next_status(rpcs)
        room.close()
        assert await next_status(rpcs) == {"message": "room closed by user request", "status": "closed"}
        with pytest.raises(ivra_voice.IvraError, match="failed to join room: room closed by user request"):
            await room.joined()


async def joined_room(pool, voice_server, **kwargs):
    room = pool.join_room("gateway.invalid", room_token(voice_server.address), **kwargs)
    await asyncio.wait_for(room.joined(), 10)
    return room


async def test_lost_connection_rejoins_with_the_kept_hello(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(
            "gateway.invalid", room_token(voice_server.address), user_data={"name": "a"}, channel_masks={0: 3, 7: 1}
        )
        rpcs = room.rpcs()
        await asyncio.wait_for(room.joined(), 10)
        first = voice_server.sessions[-1]
        # Only the default mask for peer 0 is announced.
        assert first.hello.value["Room"]["channel_masks"] == [[0, 3]]
        voice_server.drop_connection(first)
        statuses = [await next_status(rpcs) for _ in range(4)]
        assert statuses[2]["status"] == "joining" and statuses[2]["message"] != ""
        assert statuses[3] == {"message": "", "status": "joined"}
        again = voice_server.sessions[-1]
        assert again is not first
        hello = again.hello.value["Room"]
        assert hello["channel_masks"] == [[0, 3]]
        assert hello["user_data"] == first.hello.value["Room"]["user_data"]


async def test_idle_room_stays_joined_past_several_idle_timeouts(voice_server_factory):
    # Nobody speaks: no call, no datagram. The server's idle time-out is shortened so that the
    # connection would have timed out four times over without keep-alive packets.
    idle = 1.5
    server = voice_server_factory(idle_timeout=idle)
    async with ivra_voice.IvraConnectionPool() as pool:
        a = pool.join_room("gateway.invalid", room_token(server.address), room_name="lobby")
        a_rpcs = a.rpcs()
        await asyncio.wait_for(a.joined(), 10)
        b = await joined_room(pool, server, room_name="lobby")
        ids = (a.own_peer_id, b.own_peer_id)
        await asyncio.sleep(4 * idle)
        assert (a.own_peer_id, b.own_peer_id) == ids
        assert len(server.sessions) == 2 and not any(c.closed for c in server.connections)
        b.send_rpc({"SendMessage": {"peer_ids": [ids[0]], "message": "still here"}})
        events = []
        while not events or "MessageReceived" not in events[-1]:
            events.append(await asyncio.wait_for(a_rpcs.__anext__(), 10))
        statuses = [e["RoomStatusChanged"]["status"] for e in events if "RoomStatusChanged" in e]
        assert statuses == ["joining", "joined"]  # the initial join only
        assert [e["PeerJoined"]["peer_id"] for e in events if "PeerJoined" in e] == [ids[1]]
        assert not [e for e in events if "PeerLeft" in e]
        assert events[-1]["MessageReceived"]["sender_peer_id"] == ids[1]


@pytest.mark.parametrize(
    "call, message",
    [
        ({"Jump": {}}, "unknown variant `Jump`"),
        ({"SendMessage": {"message": {"text": "hi"}}}, "missing field `peer_ids`"),
        ({"SetChannelMasks": {"masks": [[1, -1]], "reset": True}}, "channel mask"),
        ({"Ping": {"id": 1}, "ChangeSelf": {}}, "expected map with a single key"),
    ],
)
async def test_calls_the_schema_refuses_raise_and_keep_the_session(voice_server, call, message):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, voice_server)
        own = room.own_peer_id
        with pytest.raises(ValueError, match=message):
            room.send_rpc(call)
        # Nothing reached the server: the next call is the first it sees, on the same session.
        room.send_rpc({"Ping": {"id": 7}})
        session = voice_server.wait_joined()
        await voice_server.wait_for_async(lambda: session.calls)
        assert [c.value for c in session.calls] == [{"Ping": {"id": 7}}]
        assert not session.call_errors
        assert room.own_peer_id == own and len(voice_server.sessions) == 1


async def test_datagrams_are_stamped_and_delivered(voice_server_factory):
    server = voice_server_factory(echo_datagrams=True)
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, server)
        own = room.own_peer_id
        encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig())
        encoder.push([0.1] * 960)
        popped = encoder.pop()
        assert popped is not None
        datagram = popped[0]
        room.send_datagram(datagram)
        received = await asyncio.wait_for(room.datagrams().__anext__(), 5)
        assert received.peer_id == own  # stamped on the way out, echoed back
        assert received.room_ref == room.id
        assert repr(received).startswith(f"IvraDatagram(peer_id={own}, ssrc_id=")
        with pytest.raises(ivra_voice.IvraError, match=f"datagram claims sender 99, but own peer id is {own}"):
            room.send_datagram(b"\x00\x00\x63\x90")
        with pytest.raises(TypeError):
            room.send_datagram(bytearray(datagram))


async def test_releasing_the_room_ends_its_streams(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, voice_server)
        rpcs, datagrams = room.rpcs(), room.datagrams()
        del room
        # Events queued before the release are still delivered, then the streams end with None.
        while (item := await asyncio.wait_for(rpcs.__anext__(), 10)) is not None:
            pass
        assert await asyncio.wait_for(rpcs.__anext__(), 5) is None
        assert await asyncio.wait_for(datagrams.__anext__(), 5) is None


async def test_join_room_arguments(voice_server):
    pool = ivra_voice.IvraConnectionPool()
    try:
        with pytest.raises(TypeError, match="join_room\\(\\) needs either `token` or `authorization`"):
            pool.join_room("gateway.invalid")
        with pytest.raises(OverflowError):
            pool.join_room("gateway.invalid", "t", channel_masks={2**32: 1})
        with pytest.raises(TypeError):
            pool.join_room("gateway.invalid", "t", parameters=[1])
        with pytest.raises(ivra_voice.IvraError, match="invalid authorization: "):
            pool.join_room("gateway.invalid", authorization=[1, 2])
        room = pool.join_room("gateway.invalid", authorization={"token": "tok", "room_id": "r"}, room_name="ignored")
        assert room.name == "r"
        assert room.dump()["gateway"] == "https://gateway.invalid"
        for auth in ("tok", '"tok"', {"token": "tok"}):
            r = pool.join_room("gateway.invalid", authorization=auth)
            assert r.dump()["hello"]["platform_identifiers"] == ["zelkp-2.0.1", "linux-x86_64"]
        with room:
            pass
    finally:
        pool.shutdown()
    with pytest.raises(ivra_voice.IvraError, match="connection pool has been shut down"):
        pool.join_room("gateway.invalid", "t")


def nested_list(depth):
    """A list whose innermost 0 sits inside `depth` lists (built without recursion)."""
    value = 0
    for _ in range(depth):
        value = [value]
    return value


async def test_nesting_beyond_the_limit_is_refused_wherever_json_comes_in():
    # Text and dict forms refuse the same depth, and deep text never reaches a recursive parser.
    deep_text = '{"token": "t", "user_data": ' + "[" * 20000 + "]" * 20000 + "}"
    pool = ivra_voice.IvraConnectionPool()
    try:
        with pytest.raises(ivra_voice.IvraError, match="invalid authorization: JSON value nested more than 1024"):
            pool.join_room("gateway.invalid", authorization=deep_text)
        with pytest.raises(ValueError, match="nested more than 1024 levels deep"):
            pool.join_room("gateway.invalid", authorization={"token": "t", "user_data": nested_list(20000)})
        with pytest.raises(ValueError, match="nested more than 1024 levels deep"):
            pool.join_room("gateway.invalid", "t", user_data=nested_list(20000))
        room = pool.join_room("gateway.invalid", "t", user_data=nested_list(1000))
        with pytest.raises(ValueError, match="nested more than 1024 levels deep"):
            room.send_rpc({"SendMessage": {"peer_ids": [], "message": nested_list(20000)}})
        room.send_rpc({"SendMessage": {"peer_ids": [], "message": nested_list(1000)}})
    finally:
        pool.shutdown()


async def test_event_dicts_have_sorted_keys_and_bytes_as_lists(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, voice_server)
        rpcs = room.rpcs()
        voice_server.send_event(voice_server.sessions[-1], {"Custom": {"b": 1, "a": b"\x01\x02", 3: None}})
        while True:
            rpc = await asyncio.wait_for(rpcs.__anext__(), 5)
            if "Custom" in rpc:
                break
        assert list(rpc["Custom"]) == ["3", "a", "b"]
        assert rpc["Custom"]["a"] == [1, 2]


async def test_event_strings_that_are_not_utf8_arrive_with_replacement_characters(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, voice_server)
        rpcs = room.rpcs()
        # {"Custom": {"k\xff": "v\xfeA"}} packed by hand: MessagePack strings need not be text.
        voice_server.send_event(voice_server.sessions[-1], b"\x81\xa6Custom\x81\xa2k\xff\xa3v\xfeA")
        while True:
            rpc = await asyncio.wait_for(rpcs.__anext__(), 5)
            if "Custom" in rpc:
                break
        assert rpc == {"Custom": {"k\ufffd": "v\ufffdA"}}


async def test_event_numbers_keep_their_kinds(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, voice_server)
        rpcs = room.rpcs()
        # {"Custom": {"f32": float32 0.1, "f64": 1.0, "i": 1, "n": -5, "u": 2**64 - 1, "nan": NaN}}
        event = (b"\x81\xa6Custom\x86" b"\xa3f32\xca\x3d\xcc\xcc\xcd" b"\xa3f64\xcb" + struct.pack(">d", 1.0)
                 + b"\xa1i\x01" b"\xa1n\xfb" b"\xa1u\xcf" + b"\xff" * 8 + b"\xa3nan\xcb" + struct.pack(">d", math.nan))
        voice_server.send_event(voice_server.sessions[-1], event)
        while True:
            rpc = await asyncio.wait_for(rpcs.__anext__(), 5)
            if "Custom" in rpc:
                break
        got = rpc["Custom"]
        assert got == {"f32": struct.unpack(">f", b"\x3d\xcc\xcc\xcd")[0], "f64": 1.0, "i": 1, "n": -5, "u": 2**64 - 1, "nan": None}
        assert [type(got[k]) for k in ("f32", "f64", "i", "n", "u")] == [float, float, int, int, int]


async def test_join_through_the_gateway(voice_server, gateway):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(gateway.url, gateway.token(room_id="via-gateway"))
        own, room_id, _ = await asyncio.wait_for(room.joined(), 10)
        assert own > 0 and room_id == "via-gateway"
        assert len(gateway.requests) == 1
        assert gateway.requests[0].header("authorization").startswith("Bearer ")


async def test_gateway_refusal_closes_the_room(voice_server, gateway):
    from devserver.gateway import GatewayReply

    gateway.config.reply = GatewayReply.error("no entry for you")
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room(gateway.url, gateway.token())
        with pytest.raises(ivra_voice.IvraError, match="no entry for you"):
            await asyncio.wait_for(room.joined(), 10)


async def test_unreachable_server_three_attempts_then_closed(voice_server):
    import socket

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # a port nobody serves
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(f"127.0.0.1:{port}"))
        rpcs = room.rpcs()
        statuses = [await next_status(rpcs) for _ in range(4)]
        assert [s["status"] for s in statuses] == ["joining", "joining", "joining", "closed"]
        assert statuses[0]["message"] == "initial connect"
        assert statuses[1]["message"] == statuses[2]["message"] == statuses[3]["message"] != ""


async def test_server_restart_the_room_joins_again(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = await joined_room(pool, voice_server)
        rpcs = room.rpcs()
        voice_server.restart()
        seen = []
        while not seen or seen[-1]["status"] != "joined" or len(seen) < 3:
            seen.append(await next_status(rpcs, timeout=15))
        assert any(s["status"] == "joining" for s in seen)
        own, _, _ = await asyncio.wait_for(room.joined(), 10)
        assert own == room.own_peer_id
