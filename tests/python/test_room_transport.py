"""What a caller hands a joined room cannot break its connection."""

import asyncio
import logging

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


async def test_datagram_too_large_for_the_connection_is_reported_once(voice_server_factory, caplog):
    # A datagram above what the connection carries is lost like one lost on the way; the log says
    # why, once per session, and datagrams that fit still go through.
    caplog.set_level(logging.WARNING, logger="ivra_voice")
    server = voice_server_factory(echo_datagrams=True)
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(server.address))
        await asyncio.wait_for(room.joined(), 10)
        encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig())
        encoder.push([0.1] * 1920)
        first, second = encoder.pop()[0], encoder.pop()[0]
        oversized = first + bytes(4000)  # the header reads; no path carries 4 kB in one datagram
        room.send_datagram(oversized)
        room.send_datagram(oversized)
        room.send_datagram(second)
        received = await asyncio.wait_for(room.datagrams().__anext__(), 5)
        assert len(received.data) == len(second)
        deadline = asyncio.get_running_loop().time() + 5
        while not [r for r in caplog.records if "dropped" in r.getMessage()]:
            assert asyncio.get_running_loop().time() < deadline
            await asyncio.sleep(0.02)
    reports = [r.getMessage() for r in caplog.records if "dropped" in r.getMessage()]
    assert len(reports) == 1, reports
    assert reports[0].startswith(f"voice datagram of {len(oversized)} bytes dropped: the connection carries at most ")
