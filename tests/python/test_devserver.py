"""The dev voice server, checked with aioquic's own HTTP/3 and WebTransport client."""

from __future__ import annotations

import asyncio
import json
import random
import subprocess
import sys
from pathlib import Path

import msgpack
import pytest
from aioquic.h3.connection import Setting

from devserver.voice_server import H3_INTERNAL_ERROR, H3_NO_ERROR, HelloReply, VoiceServer
from devserver.wt_client import DEFAULT_PATH, open_session
from devserver.tokens import room_token

ROOT = Path(__file__).resolve().parents[2]


def pack(value) -> bytes:
    return msgpack.packb(value, use_bin_type=True)


def connect(server: VoiceServer, path: str = DEFAULT_PATH, **kwargs):
    kwargs.setdefault("cafile", server.ca_path)
    return open_session("127.0.0.1", server.port, path=path, **kwargs)


async def read_exactly(room, size: int) -> bytes:
    """The first `size` bytes the server wrote on the room stream."""
    stream = room.protocol.stream(room.stream_id)
    async with asyncio.timeout(2):
        while len(stream.data) < size:
            stream.changed.clear()
            await stream.changed.wait()
    return bytes(stream.data)


async def test_accepted_session_records_request_hello_and_settings(voice_server):
    token = room_token(voice_server.address, room_id="lobby", customer="acme")
    hello = {"Room": {"token": token, "channel_masks": [[0, 3]], "platform_identifiers": ["zelkp-2.0.1"]}}
    async with connect(voice_server) as session:
        assert session.status == 200
        room = await session.open_room(hello)
        assert await room.read_message() == {"Ok": {}}
        assert await room.read_message() == {"Joined": {"own_peer_id": 1, "room_id": "lobby", "customer": "acme"}}

        record = await voice_server.wait_hello_async()
        assert record.accepted and record.stream_id == 0 and record.room_stream_id == 4
        assert record.headers == [
            (":method", "CONNECT"),
            (":scheme", "https"),
            (":authority", "."),
            (":path", DEFAULT_PATH),
            (":protocol", "webtransport"),
            ("origin", "null"),
        ]
        assert record.query["api-version"] == "v2" and record.query["platform"] == "x86_64-linux"
        assert record.hello.raw == pack(hello) and record.hello.value == hello
        assert record.reply == {"Ok": {}} and record.peer_id == 1
        # The room stream as it arrived: the 0x41 signal (a two-byte varint), session 0, hello.
        assert bytes(record.connection.streams[4]) == b"\x40\x41\x00" + pack(hello)
        settings = record.connection.settings
        assert settings[Setting.H3_DATAGRAM] == 1 and settings[Setting.ENABLE_WEBTRANSPORT] == 1

        # The module's client stops a QPACK stream that carries data, which would close the
        # connection: the server's encoder (7) and decoder (11) streams hold only their type.
        streams = session.protocol.server_streams
        assert bytes(streams[7]) == b"\x02" and bytes(streams[11]) == b"\x03"
        assert record.ended is None


def reject_bad_token(session):
    return HelloReply.rejected("bad token") if session.hello.value["Room"]["token"] == "bad" else HelloReply.ok()


OK_AND_JOINED = pack({"Ok": {}}) + pack({"Joined": {"own_peer_id": 1, "room_id": "room", "customer": "devserver"}})


@pytest.mark.parametrize(
    "policy, token, expected",
    [
        (HelloReply.ok(), "t", OK_AND_JOINED),
        (HelloReply.rejected("room is full"), "t", pack({"Rejected": {"message": "room is full"}})),
        (HelloReply.raw(b"\xc1"), "t", b"\xc1"),
        (reject_bad_token, "bad", pack({"Rejected": {"message": "bad token"}})),
        (reject_bad_token, "good", OK_AND_JOINED),
    ],
    ids=["ok", "rejected", "malformed", "by-hello-rejected", "by-hello-accepted"],
)
async def test_hello_answers(voice_server, policy, token, expected):
    voice_server.config.hello_reply = policy
    async with connect(voice_server) as session:
        room = await session.open_room({"Room": {"token": token}})
        assert await read_exactly(room, len(expected)) == expected
        assert (await voice_server.wait_hello_async()).hello.value == {"Room": {"token": token}}


@pytest.mark.parametrize(
    "path, connect_status, status",
    [
        (DEFAULT_PATH, None, 200),
        ("/?api-version=v1&version=2.2.0", None, 501),
        ("/?version=2.2.0", None, 501),
        ("/?api-version=v2x", None, 501),
        (DEFAULT_PATH, 403, 403),
    ],
)
async def test_connect_status(voice_server, path, connect_status, status):
    voice_server.config.connect_status = connect_status
    async with connect(voice_server, path=path) as session:
        assert session.status == status
        if status != 200:
            # A refused CONNECT is answered and finished at once.
            await session.wait_finished()
    record = await asyncio.to_thread(voice_server.wait_session)
    assert record.status == status and record.path == path


async def test_calls_split_and_joined_into_messages(voice_server):
    ping = bytes.fromhex("81A450696E6781A2696405")
    masks = b"\x81\xafSetChannelMasks\x82\xa5masks\x91\x92\x07\x21\xa5reset\xc3"
    async with connect(voice_server) as session:
        room = await session.open_room({"Room": {"token": "t"}})
        await room.read_message()
        room.write(ping + masks[:5])  # one message and the start of the next
        for i in range(5, len(masks)):
            room.write(masks[i : i + 1])
        record = await voice_server.wait_hello_async()
        await voice_server.wait_for_async(lambda: len(record.calls) == 2)
        assert [c.raw for c in record.calls] == [ping, masks]
        assert record.calls[0].value == {"Ping": {"id": 5}}
        assert record.calls[1].value == {"SetChannelMasks": {"masks": [[7, 0x21]], "reset": True}}

        # Events written by the test reach the client after "Ok" and "Joined".
        await room.read_message()
        voice_server.send_event(record, {"PeerLeft": {"peer_id": 9}})
        assert await room.read_message() == {"PeerLeft": {"peer_id": 9}}

        room.write(b"\xc1")
        await voice_server.wait_for_async(lambda: record.decode_error is not None)


async def test_socket_stream_records_hello_and_payload(voice_server):
    hello = {"Socket": {"address": 34, "priority": 0, "label": 2}}
    async with connect(voice_server) as session:
        await session.open_room({"Room": {"token": "t"}})
        record = await voice_server.wait_hello_async()
        stream_id = session.open_uni_stream(pack(hello) + b"\x03abc", end_stream=True)
        await voice_server.wait_for_async(lambda: stream_id in record.uni_streams and record.uni_streams[stream_id].ended)
        uni = record.uni_streams[stream_id]
        assert uni.session_id == 0 and uni.hello.value == hello and bytes(uni.data) == b"\x03abc"


async def test_datagrams_recorded_and_echoed(voice_server):
    async with connect(voice_server) as session:
        await session.open_room({"Room": {"token": "t"}})
        record = await voice_server.wait_hello_async()
        session.send_datagram(b"\x01first")
        await voice_server.wait_for_async(lambda: len(record.datagrams) == 1)
        voice_server.config.echo_datagrams = True
        session.send_datagram(b"\x01second")
        # Only the second comes back: echo was off for the first.
        assert await session.next_datagram() == b"\x01second"
        assert record.datagrams == [b"\x00\x01first", b"\x00\x01second"]

        voice_server.send_datagram(record, b"\x00\x02from server")
        assert await session.next_datagram() == b"\x02from server"


async def test_echo_loss_is_seeded(voice_server_factory):
    server = voice_server_factory(echo_datagrams=True, echo_loss=0.5, seed=7)
    draws = random.Random(7)
    kept = [i for i in range(20) if draws.random() >= 0.5]
    async with connect(server) as session:
        await session.open_room({"Room": {"token": "t"}})
        record = await server.wait_hello_async()
        for i in range(20):
            session.send_datagram(bytes([i]))
        await server.wait_for_async(lambda: len(record.datagrams) == 20)
        server.config.echo_loss = 0.0
        session.send_datagram(b"end")
        echoed = []
        while (body := await session.next_datagram()) != b"end":
            echoed.append(body[0])
        assert echoed == kept and 0 < len(kept) < 20


async def test_session_ends_by_fin_from_either_side(voice_server):
    async with connect(voice_server) as session:
        await session.open_room({"Room": {"token": "t"}})
        record = await voice_server.wait_hello_async()
        voice_server.finish_session(record)
        await session.wait_finished()
        assert record.ended == "server finished the CONNECT stream"

    async with connect(voice_server) as session:
        await session.open_room({"Room": {"token": "t"}})
        record = await voice_server.wait_hello_async(1)
        session.finish()
        # The server finishes its side in turn.
        await session.wait_finished()
        assert record.ended == "client finished the CONNECT stream"


async def test_drop_connection(voice_server):
    async with connect(voice_server) as session:
        await session.open_room({"Room": {"token": "t"}})
        record = await voice_server.wait_hello_async()
        voice_server.drop_connection(record, error_code=H3_INTERNAL_ERROR, reason="gone")
        async with asyncio.timeout(2):
            await session.protocol.wait_closed()
        assert session.protocol.terminated.error_code == H3_INTERNAL_ERROR
        assert session.protocol.terminated.reason_phrase == "gone"
        assert record.connection.closed_by_server and record.ended == "connection closed"

    async with connect(voice_server) as session:
        await session.open_room({"Room": {"token": "t"}})
        record = await voice_server.wait_hello_async(1)
        voice_server.drop_connection(record, silent=True)
        assert record.connection.closed and record.connection.close_error_code is None
        session.send_datagram(b"\x01lost")
        # Nothing comes back, not even the acknowledgement of a PING.
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(session.protocol.ping(), 0.3)
        assert session.protocol.terminated is None and record.datagrams == []


async def test_restart_keeps_port_and_records(voice_server):
    port = voice_server.port
    async with connect(voice_server) as session:
        await session.open_room({"Room": {"token": "t"}})
        await voice_server.wait_hello_async()
        voice_server.stop()
        async with asyncio.timeout(2):
            await session.protocol.wait_closed()
        assert session.protocol.terminated.error_code == H3_NO_ERROR
        assert session.protocol.terminated.reason_phrase == "server stopped"

    voice_server.start()
    assert voice_server.port == port
    async with connect(voice_server) as session:
        room = await session.open_room({"Room": {"token": "t"}})
        assert await room.read_message() == {"Ok": {}}
    assert [s.id for s in voice_server.sessions] == [1, 2]


@pytest.mark.parametrize(
    "kind, client, ok",
    [
        ("trusted", {}, True),
        ("wrong-host", {}, False),
        ("wrong-host", {"server_name": "other.example"}, True),  # the chain itself is good
        ("self-signed", {}, False),
        ("self-signed", {"verify": False}, True),
    ],
)
async def test_certificate_kinds(voice_server, kind, client, ok):
    voice_server.use_certificate(kind)
    if ok:
        async with connect(voice_server, **client) as session:
            assert session.status == 200
    else:
        with pytest.raises(ConnectionError):
            async with connect(voice_server, **client):
                pass


def test_command_line_server_with_control_commands(tmp_path):
    command_line = [sys.executable, "-m", "devserver.voice_server", "--port", "0", "--cert-dir", str(tmp_path),
                    "--control"]
    with subprocess.Popen(command_line, cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as proc:
        try:
            started = json.loads(proc.stdout.readline())
            assert started["ca_path"] == str(tmp_path / "ca.pem") and started["port"] > 0

            def command(line: str) -> dict:
                proc.stdin.write(line + "\n")
                proc.stdin.flush()
                return json.loads(proc.stdout.readline())

            assert command("reject closed for maintenance") == {"ok": True}

            async def client() -> None:
                async with open_session("127.0.0.1", started["port"], cafile=started["ca_path"]) as session:
                    room = await session.open_room({"Room": {"token": "t"}})
                    assert await room.read_message() == {"Rejected": {"message": "closed for maintenance"}}

            asyncio.run(client())
            answer = command("wait hello 1")
            assert answer["ok"] and answer["session"]["hello"]["value"] == {"Room": {"token": "t"}}
            assert answer["session"]["hello"]["hex"] == pack({"Room": {"token": "t"}}).hex()
            assert command("finish 99")["ok"] is False
            assert command("quit") == {"ok": True}
            assert proc.wait(timeout=5) == 0
        finally:
            proc.kill()
