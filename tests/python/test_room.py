"""The room client against the real local voice server."""

import asyncio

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
