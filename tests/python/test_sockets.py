"""Peer sockets between two clients in one room of the dev voice server, which relays them."""

import asyncio
import random

import msgpack
import pytest

import ivra_voice
from devserver import rooms
from devserver.tokens import room_token

pytestmark = pytest.mark.usefixtures("trust_dev_ca")

Reliable = ivra_voice.IvraSocketType.Reliable
Unreliable = ivra_voice.IvraSocketType.Unreliable
MAX_MESSAGE = 10 * 1024 * 1024


def payload(size, seed):
    return random.Random(seed).randbytes(size)


async def joined_room(pool, server):
    room = pool.join_room("gateway.invalid", room_token(server.address))
    await asyncio.wait_for(room.joined(), 10)
    return room


async def next_message(stream, timeout=30.0):
    message = await asyncio.wait_for(stream.__anext__(), timeout)
    assert message is not None
    return message


async def wait_until(predicate, timeout=30.0):
    async def poll():
        while not predicate():
            await asyncio.sleep(0.01)

    await asyncio.wait_for(poll(), timeout)


async def next_event(stream, name, timeout=10.0):
    while True:
        rpc = await asyncio.wait_for(stream.__anext__(), timeout)
        assert rpc is not None, "the stream ended"
        if name in rpc:
            return rpc[name]


def session_of(server, room):
    return server.session_of_peer(room.own_peer_id)


# -- the Python surface, without a network ---------------------------------------------------------


def test_socket_type_compares_with_members_and_ints_only():
    assert Reliable == 0 and Unreliable == 1 and Reliable != 1 and Unreliable != Reliable
    assert int(Unreliable) == 1 and Reliable == ivra_voice.IvraSocketType.Reliable
    assert repr(Reliable) == "IvraSocketType.Reliable" and repr(Unreliable) == "IvraSocketType.Unreliable"
    assert (Reliable == "0") is False
    with pytest.raises(TypeError):
        Reliable < 1  # noqa: B015
    assert Unreliable.__doc__ == "Fire and forget, carried in datagrams"
    assert {Reliable: "r"}[ivra_voice.IvraSocketType.Reliable] == "r"


@pytest.mark.parametrize(
    "name", ["IvraSocket", "IvraSocketInfo", "IvraSocketMessage", "IvraSocketStream", "IvraSocketType"]
)
def test_socket_classes_cannot_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(ivra_voice, name)()


async def test_new_sockets_before_the_join(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", room_token(voice_server.address))
        first = room.create_socket(7, priority=-3, label=9)
        info = first.info
        assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label, info.unsent_bytes) == (
            Reliable, False, 7, -3, 9, 0)
        assert repr(first) == f"IvraSocket(id={first.id}, remote_peer_id=7, kind=0, inbound=False)"
        second = room.create_socket(7, Unreliable, 1, 2)
        assert second.id > first.id and second.info.kind == Unreliable
        with pytest.raises(TypeError):
            first.send(bytearray(b"x"))
        with pytest.raises(TypeError):
            room.create_socket(7, kind=1)
        for priority, label in ((-1, 0), (0, -1)):
            with pytest.raises(ivra_voice.IvraError, match="must not be negative"):
                room.create_socket(7, Unreliable, priority, label)
        with pytest.raises(ivra_voice.IvraError, match="message can be at most 10485760 bytes long"):
            first.send(bytes(MAX_MESSAGE + 1))
        first.close()
        first.close()
        with pytest.raises(ivra_voice.IvraError, match="^socket closed$"):
            first.send(b"x")


# -- reliable sockets ---------------------------------------------------------------------------------


async def test_reliable_messages_arrive_whole_and_in_order_and_replies_come_back(voice_server):
    sizes = [0, 1, 300, 4096, 4097, MAX_MESSAGE]
    async with ivra_voice.IvraConnectionPool() as pool:
        a, b = await joined_room(pool, voice_server), await joined_room(pool, voice_server)
        socket = a.create_socket(b.own_peer_id, priority=5, label=6)
        sent = [payload(size, seed) for seed, size in enumerate(sizes)]
        for data in sent:
            socket.send(data)
        received = b.sockets()
        for data in sent:
            message = await next_message(received)
            assert message.data == data
        assert repr(message) == f"IvraSocketMessage(socket_id={message.socket.id}, peer_id={a.own_peer_id}, len={MAX_MESSAGE})"
        inbound = message.socket
        assert message.socket is not inbound and message.socket.id == inbound.id
        info = inbound.info
        assert (info.is_inbound, info.remote_peer_id, info.priority, info.label) == (True, a.own_peer_id, 5, 6)
        assert repr(inbound).endswith(f"remote_peer_id={a.own_peer_id}, kind=0, inbound=True)")

        # The reply finds the opening socket by its port.
        inbound.send(b"pong")
        reply = await next_message(a.sockets())
        assert reply.data == b"pong" and reply.socket.id == socket.id and not reply.socket.info.is_inbound

        # On the wire (as the server read it): the hello, then each length and its bytes.
        stream = next(iter(session_of(voice_server, a).uni_streams.values()))
        address = rooms.socket_address(b.own_peer_id, 1, False)
        assert stream.hello.value == {"Socket": {"address": address, "priority": 5, "label": 6}}
        assert stream.hello.raw == msgpack.packb(stream.hello.value)
        assert bytes(stream.data[:6]) == b"\x00\x01" + sent[1] + b"\xcd\x01\x2c" and stream.data[6:306] == sent[2]


async def test_unsent_bytes_of_a_socket_made_while_connecting(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        b = await joined_room(pool, voice_server)
        a = pool.join_room("gateway.invalid", room_token(voice_server.address))
        socket = a.create_socket(b.own_peer_id)
        data = payload(MAX_MESSAGE, 1)
        socket.send(data)
        # The writer waits for the coming session: everything is still queued.
        assert socket.info.unsent_bytes == MAX_MESSAGE
        await asyncio.wait_for(a.joined(), 10)
        assert (await next_message(b.sockets())).data == data
        assert socket.info.unsent_bytes == 0


async def test_close_lets_queued_messages_out_then_ends_the_stream(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        a, b = await joined_room(pool, voice_server), await joined_room(pool, voice_server)
        socket = a.create_socket(b.own_peer_id)
        sent = [payload(size, seed) for seed, size in enumerate((10, 200_000, 3))]
        for data in sent:
            socket.send(data)
        socket.close()
        with pytest.raises(ivra_voice.IvraError, match="^socket closed$"):
            socket.send(b"late")
        received = b.sockets()
        messages = [await next_message(received) for _ in sent]
        assert [m.data for m in messages] == sent
        record = session_of(voice_server, a)
        await wait_until(lambda: all(s.ended for s in record.uni_streams.values()))
        # Only the sending side is shut: the remote peer's replies still arrive.
        messages[-1].socket.send(b"still open")
        reply = await next_message(a.sockets())
        assert reply.data == b"still open" and reply.socket.id == socket.id


async def test_a_dropped_outbound_socket_sends_what_it_queued_then_finishes_its_stream(voice_server):
    # The server relays at most 64 open socket streams per peer: streams that are never finished
    # would stop the 65th socket's message.
    count = voice_server.config.socket_streams_per_peer + 16
    async with ivra_voice.IvraConnectionPool() as pool:
        a, b = await joined_room(pool, voice_server), await joined_room(pool, voice_server)
        received = b.sockets()
        for i in range(count):
            socket = a.create_socket(b.own_peer_id)
            socket.send(b"first %d" % i)
            socket.send(b"second %d" % i)
            del socket  # no close(): the last reference goes
            messages = [await next_message(received, timeout=10) for _ in range(2)]
            assert [m.data for m in messages] == [b"first %d" % i, b"second %d" % i]
        record = session_of(voice_server, a)
        await wait_until(lambda: len(record.uni_streams) == count and all(s.ended for s in record.uni_streams.values()),
                         timeout=10)
        # Only this side is shut: the remote peer's reply still comes back.
        messages[-1].socket.send(b"reply")
        reply = await next_message(a.sockets())
        assert reply.data == b"reply" and not reply.socket.info.is_inbound


async def test_an_inbound_socket_stays_open_when_its_messages_are_dropped(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        a, b = await joined_room(pool, voice_server), await joined_room(pool, voice_server)
        outbound = a.create_socket(b.own_peer_id)
        received, replies = b.sockets(), a.sockets()
        outbound.send(b"one")
        message = await next_message(received)
        message.socket.send(b"ack")
        del message
        outbound.send(b"two")
        message = await next_message(received)
        message.socket.send(b"again")
        assert [(await next_message(replies)).data for _ in range(2)] == [b"ack", b"again"]
        assert not any(s.ended for s in session_of(voice_server, b).uni_streams.values())


async def test_after_a_reconnect_old_sockets_are_closed_and_new_ones_work(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        a, b = await joined_room(pool, voice_server), await joined_room(pool, voice_server)
        old_reliable = a.create_socket(b.own_peer_id)
        old_unreliable = a.create_socket(b.own_peer_id, Unreliable)
        old_reliable.send(b"before")
        received = b.sockets()
        first = await next_message(received)
        sessions = len(voice_server.sessions)
        voice_server.drop_connection(session_of(voice_server, a))
        # The client noticed the drop before it joined again.
        await wait_until(lambda: len(voice_server.sessions) > sessions and voice_server.sessions[-1].peer_id)
        await asyncio.wait_for(a.joined(), 10)
        for old in (old_reliable, old_unreliable):
            with pytest.raises(ivra_voice.IvraError, match="^socket closed$"):
                old.send(b"after")
        new = a.create_socket(b.own_peer_id)
        new.send(b"after")
        message = await next_message(received)
        assert message.data == b"after" and message.socket.id != first.socket.id
        assert message.socket.remote_peer_id == a.own_peer_id


async def test_a_socket_flood_nobody_reads_leaves_the_room_events_flowing(voice_server):
    """A peer floods reliable sockets at a receiver that never reads them: socket back-pressure
    holds those streams back, while the receiver's room stream keeps delivering events."""
    # 36 MiB on 24 streams: beyond what the receiver takes unread, and more streams than its
    # connection window would have room for if each stream's window were taken from it.
    sockets, messages, size = 24, 6, 256 * 1024
    async with ivra_voice.IvraConnectionPool() as pool:
        b = await joined_room(pool, voice_server)
        rpcs = b.rpcs()
        a, c = await joined_room(pool, voice_server), await joined_room(pool, voice_server)
        flood = [a.create_socket(b.own_peer_id) for _ in range(sockets)]
        sent = [[payload(size, 1000 * i + m) for m in range(messages)] for i in range(sockets)]
        for m in range(messages):
            for socket, data in zip(flood, sent):
                socket.send(data[m])
        receiver = session_of(voice_server, b)

        # The receiver's flow control holds the rest of the flood at the server, and no longer
        # lets anything through.
        held, steady = -1, 0

        async def stalled():
            nonlocal held, steady
            while steady < 5:
                await asyncio.sleep(0.2)
                now = await asyncio.to_thread(voice_server.socket_bytes_held_for, receiver)
                steady = steady + 1 if now == held and now > 0 else 0
                held = now

        await asyncio.wait_for(stalled(), 60)
        assert held >= size

        c.send_rpc({"SendMessage": {"peer_ids": [b.own_peer_id], "message": "still hearing"}})
        received = await next_event(rpcs, "MessageReceived", timeout=5)
        assert received == {"sender_peer_id": c.own_peer_id, "message": "still hearing"}

        # Reading the sockets lets the whole flood through, each socket's messages whole and in order.
        got: dict[int, list[bytes]] = {}
        stream = b.sockets()
        for _ in range(sockets * messages):
            message = await next_message(stream)
            got.setdefault(message.socket.id, []).append(message.data)
        assert sorted(got.values()) == sorted(sent)


# What socket streams can make a receiver that does not read hold: messages half received count
# by their announced lengths against a budget of their own, and the streams waiting behind them
# hold their windows (the client's kSocketAssembling and kUniStreamsUnread).
UNI_STREAMS_UNREAD = 100 * 64 * 1024 + (6 << 20)
SOCKET_ASSEMBLING = 16 << 20


def socket_stream_head(server, session, sender, port, label):
    """The start of a socket stream as the server relays it to `session` from peer `sender`."""
    address = rooms.socket_address(sender, port, False)
    return server.webtransport_prefix(session, unidirectional=True) + rooms.socket_hello(address, 0, label)


def framed(data):
    return msgpack.packb(len(data)) + data


async def taken_by(server, session, sent):
    """What the receiver took of the `sent` bytes the server wrote to its streams, once the
    server's share has stopped changing."""
    held, steady = -1, 0
    while steady < 5:
        await asyncio.sleep(0.2)
        now = await asyncio.to_thread(server.socket_bytes_held_for, session)
        steady = steady + 1 if now == held else 0
        held = now
    return sent - held


async def still_hearing(rpcs, sender, receiver):
    sender.send_rpc({"SendMessage": {"peer_ids": [receiver.own_peer_id], "message": "still hearing"}})
    received = await next_event(rpcs, "MessageReceived", timeout=5)
    assert received == {"sender_peer_id": sender.own_peer_id, "message": "still hearing"}


async def test_half_received_messages_stay_within_their_budget(voice_server):
    """Streams that each stop in the middle of a large message: the receiver collects only as many
    of them as its assembling budget allows, and once they end every message arrives whole."""
    # 35 MiB of messages announced and left unfinished: more than the receiver may hold.
    sockets, size, tail = 7, 5 << 20, 1024
    async with ivra_voice.IvraConnectionPool() as pool:
        b = await joined_room(pool, voice_server)
        rpcs = b.rpcs()
        c = await joined_room(pool, voice_server)
        receiver = session_of(voice_server, b)
        sent = [payload(size + tail, i) for i in range(sockets)]
        heads = [socket_stream_head(voice_server, receiver, c.own_peer_id, i + 1, i) for i in range(sockets)]

        def open_all():
            return [
                voice_server.open_stream(receiver, head + framed(data)[:-tail], unidirectional=True)
                for head, data in zip(heads, sent)
            ]

        ids = await asyncio.to_thread(open_all)
        written = sum(len(h) + len(framed(d)) - tail for h, d in zip(heads, sent))
        taken = await taken_by(voice_server, receiver, written)
        assert 0 < taken <= SOCKET_ASSEMBLING + UNI_STREAMS_UNREAD, (taken, written)
        await still_hearing(rpcs, c, b)

        def finish_all():
            for stream_id, data in zip(ids, sent):
                voice_server.send_stream(receiver, stream_id, data[-tail:], end_stream=True)

        await asyncio.to_thread(finish_all)
        got: dict[int, bytes] = {}
        stream = b.sockets()
        for _ in range(sockets):
            message = await next_message(stream)
            got[message.socket.info.label] = message.data
        assert got == dict(enumerate(sent))


# -- unreliable sockets -------------------------------------------------------------------------------


async def test_unreliable_messages_and_the_datagram_size(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        b = await joined_room(pool, voice_server)
        a = pool.join_room("gateway.invalid", room_token(voice_server.address))
        early = a.create_socket(b.own_peer_id, Unreliable)
        early.send(b"dropped while connecting")  # succeeds and sends nothing
        assert early.info.dropped_messages == 1
        await asyncio.wait_for(a.joined(), 10)
        socket = a.create_socket(b.own_peer_id, Unreliable, priority=3, label=4)
        socket.send(b"ping")
        received = b.sockets()
        message = await next_message(received)
        assert message.data == b"ping"
        info = message.socket.info
        assert (info.kind, info.is_inbound, info.priority, info.label, info.unsent_bytes) == (Unreliable, True, 3, 4, 0)
        message.socket.send(b"pong")
        reply = await next_message(a.sockets())
        assert reply.data == b"pong" and reply.socket.id == socket.id
        sent = session_of(voice_server, a).datagrams
        assert len(sent) == 1 and sent[0].endswith(b"ping")
        assert socket.info.dropped_messages == 0 and early.info.dropped_messages == 1

        # The limit is the connection's whole datagram: prefix, kind, address, priority, label.
        with pytest.raises(ivra_voice.IvraError, match=r"^message can be at most \d+ bytes long$") as error:
            socket.send(bytes(100_000))
        maximum = int(str(error.value).split()[5])
        overhead = 2 + len(msgpack.packb(rooms.socket_address(b.own_peer_id, 2, False))) + 2
        socket.send(bytes(maximum - overhead))
        with pytest.raises(ivra_voice.IvraError, match=f"^message can be at most {maximum} bytes long$"):
            socket.send(bytes(maximum - overhead + 1))
        socket.close()
        with pytest.raises(ivra_voice.IvraError, match="^socket closed$"):
            socket.send(b"x")


async def test_unreliable_sends_past_the_outbox_are_counted_as_dropped(voice_server):
    # Far more than the connection can send at once: sends still return, and the datagrams that
    # never left are counted on the socket rather than reported as sent.
    count, size = 40_000, 1000
    async with ivra_voice.IvraConnectionPool() as pool:
        a, b = await joined_room(pool, voice_server), await joined_room(pool, voice_server)
        socket = a.create_socket(b.own_peer_id, Unreliable)
        data = bytes(size)
        for _ in range(count):
            socket.send(data)
        record = session_of(voice_server, a)
        await wait_until(lambda: record.datagrams)  # the first ones got through
        await asyncio.sleep(0.5)  # the last handed-over ones leave or are refused
        dropped = socket.info.dropped_messages
        assert 0 < dropped < count
        assert len(record.datagrams) <= count - dropped
        assert a.create_socket(b.own_peer_id).info.dropped_messages == 0


async def test_traffic_from_peer_zero_makes_no_socket(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        b = await joined_room(pool, voice_server)
        session = session_of(voice_server, b)
        prefix = rooms.datagram_prefix(session.stream_id)
        nobody = rooms.socket_address(0, 1, False)
        peer = rooms.socket_address(7, 1, False)
        voice_server.send_datagram(session, prefix + bytes([2]) + msgpack.packb(nobody) + b"\x00\x00zero")
        voice_server.send_datagram(session, prefix + bytes([2]) + msgpack.packb(peer) + b"\x00\x00seven")
        stream = voice_server.webtransport_prefix(session, unidirectional=True)
        zero_stream = voice_server.open_stream(
            session, stream + rooms.socket_hello(nobody, 0, 0) + b"\x04zero", unidirectional=True)
        voice_server.open_stream(
            session, stream + rooms.socket_hello(peer, 0, 0) + b"\x05seven", unidirectional=True, end_stream=True)
        received = b.sockets()
        first, second = await next_message(received), await next_message(received)
        assert {first.data, second.data} == {b"seven"}
        assert {first.socket.info.kind, second.socket.info.kind} == {Reliable, Unreliable}
        assert all(m.socket.remote_peer_id == 7 for m in (first, second))
        # The stream of peer 0 (left open by the server) was dropped: the client stopped it.
        connection = session.connection
        await wait_until(lambda: any(e[0] == "stop" and e[1] == zero_stream for e in connection.stream_events))
