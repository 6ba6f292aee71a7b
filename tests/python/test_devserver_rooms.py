"""The dev voice server as a room server: several aioquic WebTransport sessions in rooms."""

from __future__ import annotations

import asyncio
import contextlib
import json
import subprocess
import sys
from collections.abc import AsyncIterator
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

import msgpack
import pytest

from devserver import rooms
from devserver.tokens import room_token
from devserver.voice_server import H3_GENERAL_PROTOCOL_ERROR, H3_NO_ERROR, VoiceServer
from devserver.wt_client import RoomStream, WebTransportSession, open_session

ROOT = Path(__file__).resolve().parents[2]


def pack(value) -> bytes:
    return msgpack.packb(value, use_bin_type=True)


@dataclass
class Peer:
    session: WebTransportSession
    room: RoomStream
    id: int

    async def event(self) -> dict:
        return await self.room.read_message()

    def pending_events(self) -> bytes:
        """What the server wrote on the room stream that has not been read yet."""
        return bytes(self.room.protocol.stream(self.room.stream_id).data)


@contextlib.asynccontextmanager
async def peer(server: VoiceServer, room_id: str = "lobby", **hello: object) -> AsyncIterator[Peer]:
    """A session that has joined `room_id` (named by the token's "rid") and read "Ok" and "Joined"."""
    async with open_session("127.0.0.1", server.port, cafile=server.ca_path) as session:
        room = await session.open_room({"Room": {"token": room_token(server.address, room_id=room_id), **hello}})
        assert await room.read_message() == {"Ok": {}}
        joined = (await room.read_message())["Joined"]
        assert joined["room_id"] == room_id and joined["customer"] == "customer"
        yield Peer(session, room, joined["own_peer_id"])


async def test_peers_are_told_who_joins_and_leaves(voice_server):
    async with peer(voice_server, user_data=b"alice") as a:
        # A hello user data that is a MessagePack value reaches the others packed, as bin.
        async with peer(voice_server, user_data={"n": 1}) as b:
            assert (a.id, b.id) == (1, 2)
            assert await b.event() == {"PeerJoined": {"peer_id": a.id, "user_data": b"alice"}}
            assert await a.event() == {"PeerJoined": {"peer_id": b.id, "user_data": pack({"n": 1})}}

            async with peer(voice_server, room_id="elsewhere") as c:
                # Without user data the field is left out; other rooms hear nothing.
                async with peer(voice_server) as d:
                    assert await a.event() == {"PeerJoined": {"peer_id": d.id}}
                    assert await b.event() == {"PeerJoined": {"peer_id": d.id}}
                    assert [await d.event(), await d.event()] == [
                        {"PeerJoined": {"peer_id": a.id, "user_data": b"alice"}},
                        {"PeerJoined": {"peer_id": b.id, "user_data": pack({"n": 1})}},
                    ]
                    assert voice_server.rooms == {"lobby": [a.id, b.id, d.id], "elsewhere": [c.id]}
                for p in (a, b):
                    assert await p.event() == {"PeerLeft": {"peer_id": d.id}}
            assert voice_server.session_of_peer(c.id).events == [
                {"Joined": {"own_peer_id": c.id, "room_id": "elsewhere", "customer": "customer"}}
            ]
        assert await a.event() == {"PeerLeft": {"peer_id": b.id}}
    await voice_server.wait_for_async(lambda: not voice_server._rooms)
    assert a.pending_events() == b""


async def test_change_self_and_messages_reach_the_right_peers(voice_server):
    async with peer(voice_server) as a, peer(voice_server) as b, peer(voice_server) as c:
        for p, joined in ((a, [b, c]), (b, [a, c]), (c, [a, b])):
            assert [(await p.event())["PeerJoined"]["peer_id"] for _ in joined] == [o.id for o in joined]

        a.room.send({"ChangeSelf": {"user_data": b"new", "tags": ["x"]}})
        for p in (b, c):
            assert await p.event() == {"PeerChanged": {"peer_id": a.id, "user_data": b"new", "tags": ["x"]}}
        # The record form (an array of the fields in order) is accepted too; without user data
        # only what changed is passed on.
        a.room.send({"ChangeSelf": [None, None, {"mood": "calm"}]})
        assert await b.event() == {"PeerChanged": {"peer_id": a.id, "parameters": {"mood": "calm"}}}
        await c.event()

        # Named peers only (an unknown one is skipped); an empty list means every other peer.
        a.room.send({"SendMessage": {"peer_ids": [c.id, 999], "message": b"to c"}})
        assert await c.event() == {"MessageReceived": {"sender_peer_id": a.id, "message": b"to c"}}
        c.room.send({"SendMessage": {"peer_ids": [], "message": {"k": 1}}})
        for p in (a, b):
            assert await p.event() == {"MessageReceived": {"sender_peer_id": c.id, "message": pack({"k": 1})}}

        # Nothing went back to a sender.
        assert [list(e)[0] for e in voice_server.session_of_peer(a.id).events] == [
            "Joined", "PeerJoined", "PeerJoined", "MessageReceived"
        ]
        # A late joiner sees the user data as last changed.
        async with peer(voice_server) as d:
            assert await d.event() == {"PeerJoined": {"peer_id": a.id, "user_data": b"new"}}


# The audio datagram of peer 0 on channel 0 at the origin (sequence 1, time point 1800, stream 7,
# payload AA BB CC), without the 0x00 prefix that HTTP/3 adds.
AUDIO = bytes.fromhex("01 00 91 90 84 01 CE 00 00 00 01 02 CE 00 00 07 08 04 C4 03 AA BB CC 05 CE 00 00 00 07")
# Peer 300 as the shortest MessagePack unsigned integer.
PEER_300 = bytes.fromhex("CD 01 2C")


@pytest.mark.parametrize(
    "sent, relayed",
    [
        (AUDIO, b"\x01" + PEER_300 + AUDIO[2:]),  # stamped, body untouched
        (b"\x00\x00\x90", b"\x00" + PEER_300 + b"\x90"),  # header only
        (b"\x00\x00\x92\x91\x03\x94\x05\x10\xd0\xe8\x00", b"\x00" + PEER_300 + b"\x92\x91\x03\x94\x05\x10\xd0\xe8\x00"),
        (b"\x01\x07\x90\x80", b"\x01\x07\x90\x80"),  # a peer ID already there is kept
        (b"\x02\x22\x00\x02hi", None),  # socket datagram
        (b"\x05\x00\x90", None),  # unknown kind
        (b"\x01\x00\x91\x91\x40", None),  # channel 64
        (b"\x00\x00\x9d" + b"\x90" * 13, None),  # 13 positions
        (b"\x01\x00\x91\x95\x01\x00\x00\x00\x00", None),  # a 5-element position
        (b"\x01\xd2\xff\xff\xff\xff\x90", None),  # negative peer ID
        (b"\x01\x00", None),  # positions missing
        (b"\x01", None),
    ],
    ids=["audio", "header-only", "positions", "stamped", "socket", "unknown-kind", "channel-64", "13-positions",
         "5-elements", "negative-peer", "truncated", "kind-only"],
)
async def test_media_datagrams_are_relayed_with_the_sender_stamped(voice_server_factory, sent, relayed):
    server = voice_server_factory(first_peer_id=300)
    async with peer(server) as a, peer(server) as b:
        a.session.send_datagram(sent)
        a.session.send_datagram(b"\x00\x00\x90")  # marker, always relayed
        if relayed is not None:
            assert await b.session.next_datagram() == relayed
        assert await b.session.next_datagram() == b"\x00" + PEER_300 + b"\x90"
        # Nothing goes back to the sender (echo is off).
        assert a.session.protocol.datagrams.empty()


def media(seq: int, channels: list[int]) -> bytes:
    """An audio datagram body numbered `seq`, with one origin position per channel."""
    return b"\x01" + pack(0) + pack([[c] if c else [] for c in channels]) + pack({1: seq})


async def test_channel_masks_filter_relayed_datagrams(voice_server):
    async with peer(voice_server) as a, peer(voice_server, channel_masks=[[0, 0b10]]) as b:
        record = voice_server.session_of_peer(b.id)
        steps = [
            # b's hello asks for channel 1 by default; a datagram without positions is channel 0.
            (None, [([0], False), ([1], True), ([], False), ([0, 1], True)]),
            # A mask for sender a overrides the default.
            ({"masks": [[a.id, 0b1]], "reset": False}, [([1], False), ([5, 0], True)]),
            # Reset with no masks lets everything through.
            ({"masks": [], "reset": True}, [([1], True), ([63], True)]),
        ]
        seq = 0
        for masks, datagrams in steps:
            if masks is not None:
                calls = len(record.calls) + 1
                b.room.send({"SetChannelMasks": masks})
                await voice_server.wait_for_async(lambda: len(record.calls) >= calls)
            expected = []
            for channels, passes in datagrams:
                seq += 1
                a.session.send_datagram(media(seq, channels))
                if passes:
                    expected.append(seq)
            received = []
            for _ in expected:
                body = await b.session.next_datagram()
                received.append(_seq(body))
            assert received == expected, masks
        assert record.channel_masks == {}


def _seq(body: bytes) -> int:
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(body[1:])
    unpacker.unpack(), unpacker.unpack()  # peer ID, positions
    return unpacker.unpack()[1]


@pytest.mark.parametrize(
    "action, call, ended",
    [
        ("finish", b"\xc1", "server finished the CONNECT stream"),
        ("drop", pack({"SendMessage": {"peer_ids": "all", "message": b""}}), "connection closed"),
        ("record", pack(["Ping", {"id": 1}]), None),
    ],
)
async def test_invalid_call(voice_server, action, call, ended):
    voice_server.config.invalid_call = action
    async with peer(voice_server) as a, peer(voice_server) as b:
        await a.event()
        record = voice_server.session_of_peer(b.id)
        b.room.write(call)
        await voice_server.wait_for_async(lambda: record.call_errors)
        if action == "finish":
            await b.session.wait_finished()
        elif action == "drop":
            async with asyncio.timeout(2):
                await b.session.protocol.wait_closed()
            assert b.session.protocol.terminated.error_code == H3_GENERAL_PROTOCOL_ERROR
        if ended:
            assert await a.event() == {"PeerLeft": {"peer_id": b.id}}
        else:
            # The session goes on; an unknown but well-formed call is only recorded.
            b.room.send({"Dance": {"steps": 3}})
            b.room.send({"ChangeSelf": {"user_data": b"still here"}})
            assert await a.event() == {"PeerChanged": {"peer_id": b.id, "user_data": b"still here"}}
            later = [c.value for c in record.calls[1:]]
            assert later == [{"Dance": {"steps": 3}}, {"ChangeSelf": {"user_data": b"still here"}}]
        assert record.ended == ended and len(record.call_errors) == 1


@pytest.mark.parametrize(
    "call, error",
    [
        ({"Ping": {"id": 5}}, None),
        ({"SetChannelMasks": [[[7, 0x21]], True]}, None),
        ({"SendMessage": {"peer_ids": [1], "message": "text", "extra": 1}}, None),
        ({"Teleport": "anything"}, None),
        ("Ping", "a call must be a map with exactly one entry"),
        ({"Ping": {"id": 1}, "ChangeSelf": {}}, "a call must be a map with exactly one entry"),
        ({"Ping": {}}, "Ping: missing field `id`"),
        ({"Ping": {"id": True}}, "Ping: `id` must be an unsigned integer"),
        ({"Ping": None}, "Ping: content must be a map or an array of its fields"),
        ({"SetChannelMasks": {"masks": [[1, 2, 3]], "reset": False}}, "SetChannelMasks: `masks` must be a list"),
        ({"SetChannelMasks": {"masks": [[1, 1 << 64]], "reset": False}}, "SetChannelMasks: `masks` must be a list"),
        ({"SetChannelMasks": {"masks": [], "reset": 1}}, "SetChannelMasks: `reset` must be a boolean"),
        ({"SendMessage": {"peer_ids": [1 << 32], "message": b""}}, "SendMessage: `peer_ids` must be a list"),
        ({"ChangeSelf": {"tags": "a"}}, "ChangeSelf: `tags` must be a list of strings"),
        ({"ChangeSelf": {"parameters": {1: 2}}}, "ChangeSelf: `parameters` must be a map with string keys"),
    ],
)
def test_call_shapes(call, error):
    if error is None:
        rooms.parse_call(call)
    else:
        with pytest.raises(rooms.InvalidCall, match=error.replace("[", r"\[")):
            rooms.parse_call(call)


@pytest.mark.parametrize("crash", [False, True], ids=["stop", "crash"])
async def test_refused_hello_dropped_connection_and_restart(voice_server, crash):
    voice_server.refuse_next_hello("try later")
    async with open_session("127.0.0.1", voice_server.port, cafile=voice_server.ca_path) as session:
        room = await session.open_room({"Room": {"token": room_token(voice_server.address, room_id="lobby")}})
        assert await room.read_message() == {"Rejected": {"message": "try later"}}
    async with peer(voice_server) as a, peer(voice_server) as b, peer(voice_server) as c:
        await a.event(), await a.event(), await b.event(), await b.event()
        voice_server.drop_connection(voice_server.session_of_peer(c.id))
        for p in (a, b):
            assert await p.event() == {"PeerLeft": {"peer_id": c.id}}
        assert voice_server.rooms == {"lobby": [a.id, b.id]}

        # A stopped server tells the peers left nothing more, whether it closes or goes silent.
        voice_server.restart(close_connections=not crash)
        assert voice_server.rooms == {}
        for p in (a, b):
            assert voice_server.session_of_peer(p.id).events[-1] == {"PeerLeft": {"peer_id": c.id}}
        if not crash:
            async with asyncio.timeout(2):
                await a.session.protocol.wait_closed()
            assert a.session.protocol.terminated.error_code == H3_NO_ERROR
    async with peer(voice_server) as d:
        assert d.id == c.id + 1 and voice_server.rooms == {"lobby": [d.id]}
        # A reconnect token reaches the client as an event.
        voice_server.send_reconnect_token(voice_server.session_of_peer(d.id), "next-token")
        assert await d.event() == {"NewReconnectToken": {"token": "next-token"}}


def test_command_line_room_commands(tmp_path):
    command_line = [sys.executable, "-m", "devserver.voice_server", "--port", "0", "--cert-dir", str(tmp_path),
                    "--control", "--first-peer-id", "40", "--invalid-call", "finish"]
    with subprocess.Popen(command_line, cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as proc:
        try:
            started = json.loads(proc.stdout.readline())
            server = SimpleNamespace(port=started["port"], address=started["address"], ca_path=started["ca_path"])

            def command(line: str) -> dict:
                proc.stdin.write(line + "\n")
                proc.stdin.flush()
                return json.loads(proc.stdout.readline())

            async def clients() -> None:
                async with peer(server, room_id="r") as a, peer(server, room_id="r") as b:
                    assert (a.id, b.id) == (40, 41)
                    assert command("wait joined 2")["session"]["peer_id"] == 41
                    assert command("rooms") == {"ok": True, "rooms": {"r": [40, 41]}}
                    assert command("token 1 t2") == {"ok": True}
                    assert await a.event() == {"PeerJoined": {"peer_id": 41}}
                    assert await a.event() == {"NewReconnectToken": {"token": "t2"}}
                    events = command("wait events 1 3")["session"]["events"]
                    assert events[-1] == {"NewReconnectToken": {"token": "t2"}}
                    b.room.write(b"\xc1")
                    assert command("wait ended 2")["session"]["ended"] == "server finished the CONNECT stream"
                    assert await a.event() == {"PeerLeft": {"peer_id": 41}}
                assert command("reject-next come back later") == {"ok": True}
                async with open_session("127.0.0.1", server.port, cafile=server.ca_path) as session:
                    room = await session.open_room({"Room": {"token": "t"}})
                    assert await room.read_message() == {"Rejected": {"message": "come back later"}}

            asyncio.run(clients())
            assert command("invalid-call explode")["ok"] is False
            assert command("relay off") == {"ok": True}
            assert command("quit") == {"ok": True}
            assert proc.wait(timeout=5) == 0
        finally:
            proc.kill()
