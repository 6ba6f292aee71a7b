"""What a caller hands a joined room cannot break its connection."""

import asyncio

import pytest

import ivra_voice
from devserver.tokens import room_token

pytestmark = pytest.mark.usefixtures("trust_dev_ca")


async def test_empty_datagram_is_not_sent_and_the_room_goes_on(voice_server_factory):
    server = voice_server_factory(echo_datagrams=True)
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(server.address))
        await asyncio.wait_for(room.joined(), 10)
        room.send_datagram(b"")
        encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig())
        encoder.push([0.1] * 960)
        popped = encoder.pop()
        assert popped is not None
        room.send_datagram(popped[0])
        received = await asyncio.wait_for(room.datagrams().__anext__(), 5)
        assert received.peer_id == room.own_peer_id
