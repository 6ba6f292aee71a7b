"""A local voice server for tests and the demo: HTTP/3 with WebTransport and QUIC datagrams.

It speaks what the client needs to be in a room with other peers and no more: the HTTP/3 control
stream with the WebTransport settings, the extended CONNECT (":protocol" "webtransport") answered
200 for the accepted api version and 501 otherwise, the room stream (0x41 signal, session ID, one
MessagePack `BidiHello`, answered with a `BidiHelloResponse` and a "Joined" event), the room's
peer events ("PeerJoined", "PeerChanged", "PeerLeft", "MessageReceived") in answer to the calls
of the other sessions in the same room, and datagrams, which it records, relays to the other
peers of the room (stamping the sender's peer ID, filtering by channel masks) and can echo.
Everything a client sends is recorded (see `records`), and a test can steer the server while it
runs: change the answers, refuse the next hello, send events, finish a session's CONNECT stream,
drop a connection, stop and restart on the same port.

The server runs its own asyncio loop on a background thread, so synchronous tests, asyncio tests
and native clients with their own network threads can all use it. It is a test fixture, not a
product server: it trusts every token and keeps every record in memory.

Run it alone with ``python -m devserver.voice_server --port 4433`` (see ``--help``).
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import binascii
import collections
import concurrent.futures
import itertools
import json
import logging
import random
import shutil
import signal
import sys
import threading
import urllib.parse
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Iterator, TypeVar

import msgpack
from aioquic.asyncio import QuicConnectionProtocol
from aioquic.asyncio.server import QuicServer
from aioquic.buffer import Buffer, BufferReadError, encode_uint_var
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import (
    DataReceived,
    H3Event,
    HeadersReceived,
    ResetReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    ProtocolNegotiated,
    QuicEvent,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)

from devserver import rooms
from devserver.certs import KINDS, TRUSTED, DevCertificates, make_certificates
from devserver.records import STREAM_CAPTURE_LIMIT, ConnectionRecord, Message, SessionRecord, UniStreamRecord

log = logging.getLogger("devserver.voice")

# HTTP/3 error codes the server uses when it closes or refuses something.
H3_NO_ERROR = 0x100
H3_GENERAL_PROTOCOL_ERROR = 0x101
H3_INTERNAL_ERROR = 0x102
H3_REQUEST_REJECTED = 0x10B

# Largest QUIC DATAGRAM frame accepted (the value RFC 9221 recommends).
MAX_DATAGRAM_FRAME_SIZE = 65535

T = TypeVar("T")


@dataclass(frozen=True)
class HelloReply:
    """What the server writes on the room stream in answer to the hello.

    Build one with `ok`, `rejected`, `raw` or `silent`; `VoiceServerConfig.hello_reply` takes one
    of these, or a function from the `SessionRecord` (its hello is set) to one of these."""

    # The MessagePack value to write; None with `data` None means: write nothing.
    value: Any = None
    # Exact bytes to write instead of a value (for malformed answers).
    data: bytes | None = None

    @staticmethod
    def ok() -> HelloReply:
        return HelloReply(value={"Ok": {}})

    @staticmethod
    def rejected(message: str) -> HelloReply:
        return HelloReply(value={"Rejected": {"message": message}})

    @staticmethod
    def raw(data: bytes) -> HelloReply:
        return HelloReply(data=bytes(data))

    @staticmethod
    def silent() -> HelloReply:
        """Never answer: the client waits until its own time-out."""
        return HelloReply()

    @property
    def accepts(self) -> bool:
        return isinstance(self.value, dict) and "Ok" in self.value

    def encode(self) -> bytes | None:
        if self.data is not None:
            return self.data
        return None if self.value is None else pack(self.value)


HelloPolicy = HelloReply | Callable[[SessionRecord], HelloReply]

# What the server does when a session sends a call it cannot accept (`VoiceServerConfig.invalid_call`):
# only record it, finish the session's CONNECT stream, or close the connection.
INVALID_CALL_ACTIONS = ("record", "finish", "drop")


@dataclass
class VoiceServerConfig:
    """How the server answers. Fields may be changed while the server runs (each event reads
    them afresh), except host, port and certificates, which apply at `start`."""

    # Address to listen on; port 0 picks a free port, kept across stop/start.
    host: str = "127.0.0.1"
    port: int = 0
    # Which certificate to present: "trusted", "wrong-host" or "self-signed" (see `certs`).
    # Changing it applies to new connections.
    certificate: str = TRUSTED
    # The certificates to use; None makes a fresh set in a temporary directory at start.
    certificates: DevCertificates | None = None
    # The "api-version" query values answered 200; others are answered 501.
    api_versions: tuple[str, ...] = ("v2",)
    # When set, every CONNECT is answered with this status instead (e.g. 403).
    connect_status: int | None = None
    # The answer to the room hello.
    hello_reply: HelloPolicy = field(default_factory=HelloReply.ok)
    # After an accepting answer, send {"Joined": {"own_peer_id", "room_id", "customer"}}.
    send_joined: bool = True
    # Customer named in "Joined" when the token carries no "cid" claim.
    customer: str = "devserver"
    # Peer IDs are given out counting up from this number, across all rooms (read once, when the
    # server is made).
    first_peer_id: int = 1
    # Forward media datagrams (kinds 0 and 1) to the other peers of the sender's room.
    relay_datagrams: bool = True
    # What a call that cannot be accepted (undecodable, or a known call of the wrong shape) does:
    # "record" (only `SessionRecord.call_errors`), "finish" (FIN on the CONNECT stream, as
    # `finish_session`) or "drop" (CONNECTION_CLOSE with H3_GENERAL_PROTOCOL_ERROR).
    invalid_call: str = "record"
    # Send every datagram of a session back to it unchanged.
    echo_datagrams: bool = False
    # Fraction of echoed datagrams to drop, drawn from a generator seeded with `seed`.
    echo_loss: float = 0.0
    seed: int = 0
    # Fraction of the clients' 1-RTT (short-header) QUIC packets to drop on arrival, as a lossy
    # path would, drawn from its own generator seeded with `seed`; the handshake is never dropped.
    packet_loss: float = 0.0
    # QUIC idle time-out of the server's connections, in seconds.
    idle_timeout: float = 60.0
    # Relay peer sockets: reliable socket streams and socket datagrams go to the addressed peer
    # of the sender's room, with the address re-stamped to name the sender.
    relay_sockets: bool = True
    # Socket streams one peer may have relayed at once; further ones are refused (STOP_SENDING).
    socket_streams_per_peer: int = 64


pack = rooms.pack


def _unpacker() -> msgpack.Unpacker:
    return msgpack.Unpacker(raw=False, strict_map_key=False)


def token_claims(token: str) -> dict[str, Any]:
    """The claims of a JWT, read without checking anything; {} when they cannot be read."""
    try:
        part = token.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
    except (IndexError, ValueError, binascii.Error, UnicodeDecodeError):
        return {}
    return claims if isinstance(claims, dict) else {}


class _MessageSplitter:
    """Cuts a byte stream into MessagePack messages, keeping each message's exact bytes."""

    def __init__(self) -> None:
        self._unpacker = _unpacker()
        # Bytes not yet part of a complete message, and the stream offset of their first byte.
        self._pending = bytearray()
        self._offset = 0
        self.error: str | None = None

    def feed(self, data: bytes) -> list[Message]:
        if self.error is not None:
            return []
        self._unpacker.feed(data)
        self._pending += data
        messages: list[Message] = []
        while True:
            try:
                value = self._unpacker.unpack()
            except msgpack.OutOfData:
                break
            except Exception as exc:  # msgpack raises several types for malformed input
                self.error = f"{type(exc).__name__}: {exc}"
                break
            size = self._unpacker.tell() - self._offset
            messages.append(Message(bytes(self._pending[:size]), value))
            del self._pending[:size]
            self._offset += size
        return messages


class _VoiceProtocol(QuicConnectionProtocol):
    """One QUIC connection: raw capture, HTTP/3, WebTransport sessions and datagrams."""

    def __init__(self, quic: Any, stream_handler: Any = None, *, server: VoiceServer) -> None:
        super().__init__(quic, stream_handler)
        self._server = server
        self._h3: H3Connection | None = None
        self.record: ConnectionRecord | None = None
        # Sessions of this connection by CONNECT stream ID (accepted or not).
        self._sessions: dict[int, SessionRecord] = {}
        self._room_splitters: dict[int, _MessageSplitter] = {}
        self._uni_pending: dict[int, bytearray] = {}
        # Relayed socket streams of this connection: incoming stream ID -> (receiving connection,
        # its stream ID, the sending session).
        self._socket_relays: dict[int, tuple[_VoiceProtocol, int, SessionRecord]] = {}
        self._closed_by_server = False
        # Bidirectional streams that open_stream() opened: they carry exact bytes, and what the
        # client answers on them is captured, not read as HTTP/3 (a request stream opened by the
        # server is no request the server's HTTP/3 layer would serve).
        self._raw_bidi: set[int] = set()
        # Once silenced the connection sends nothing and ignores everything (a vanished server).
        self._silenced = False

    # -- transport hooks ----------------------------------------------------------------------

    def datagram_received(self, data: bytes | str, addr: Any) -> None:
        if self._silenced:
            return
        if self.record is None:
            self.record = self._server._new_connection(self, addr)
        if self._server._drops_packet(data):
            return
        super().datagram_received(data, addr)

    def transmit(self) -> None:
        if not self._silenced:
            super().transmit()

    # -- commands (run on the server loop) ---------------------------------------------------

    def silence(self) -> None:
        """Forget the connection without a word: the client sees only silence."""
        self._closed_by_server = True
        self._mark_closed(None, "dropped silently by the dev server")
        # From now on packets are ignored and nothing is sent, so timers die out on their own.
        self._silenced = True

    def close_connection(self, error_code: int, reason: str) -> None:
        """Close with CONNECTION_CLOSE carrying an application error code and reason."""
        self._closed_by_server = True
        self._mark_closed(error_code, reason)
        self.close(error_code=error_code, reason_phrase=reason)

    def finish_session(self, session: SessionRecord) -> None:
        self._quic.send_stream_data(session.stream_id, b"", end_stream=True)
        self._end_session(session, "server finished the CONNECT stream")
        self.transmit()

    def send_connect_data(self, session: SessionRecord, data: bytes) -> None:
        assert self._h3 is not None
        self._h3.send_data(session.stream_id, data, end_stream=False)
        self.transmit()

    def send_room_bytes(self, session: SessionRecord, data: bytes, end_stream: bool = False) -> None:
        if session.room_stream_id is None:
            raise RuntimeError(f"session {session.id} has no room stream yet")
        self._quic.send_stream_data(session.room_stream_id, data, end_stream=end_stream)
        self.transmit()

    def send_datagram(self, data: bytes) -> None:
        self._quic.send_datagram_frame(data)
        self.transmit()

    def open_stream(self, data: bytes, unidirectional: bool, end_stream: bool) -> int:
        stream_id = self._quic.get_next_available_stream_id(is_unidirectional=unidirectional)
        if not unidirectional:
            self._raw_bidi.add(stream_id)
        self._quic.send_stream_data(stream_id, data, end_stream=end_stream)
        self.transmit()
        return stream_id

    # -- events -------------------------------------------------------------------------------

    def quic_event_received(self, event: QuicEvent) -> None:
        if self._silenced or self.record is None:
            return
        if isinstance(event, ProtocolNegotiated) and event.alpn_protocol in H3_ALPN:
            self._h3 = H3Connection(self._quic, enable_webtransport=True)
        elif isinstance(event, StreamDataReceived):
            self._capture(event.stream_id, event.data)
        elif isinstance(event, (StreamReset, StopSendingReceived)):
            kind = "reset" if isinstance(event, StreamReset) else "stop"
            with self._server._changing():
                self.record.stream_events.append((kind, event.stream_id, event.error_code))
            if isinstance(event, StreamReset):
                self._end_socket_relay(event.stream_id, reset=event.error_code)
        elif isinstance(event, DatagramFrameReceived):
            # Handled here rather than by HTTP/3 so that the record holds the datagram exactly as
            # sent, prefix included, whatever state the session is in.
            self._on_datagram(event.data)
            return
        elif isinstance(event, ConnectionTerminated):
            self._mark_closed(event.error_code, event.reason_phrase)

        if isinstance(event, (StreamDataReceived, StreamReset)) and event.stream_id in self._raw_bidi:
            return
        if self._h3 is not None:
            for h3_event in self._h3.handle_event(event):
                try:
                    self._on_h3_event(h3_event)
                except Exception:
                    # A faulty hello policy or hook of a test must not take the connection down.
                    log.exception("connection %d: handling %s failed", self.record.id, type(h3_event).__name__)
            if self.record.settings is None and self._h3.received_settings is not None:
                with self._server._changing():
                    self.record.settings = dict(self._h3.received_settings)

    def _capture(self, stream_id: int, data: bytes) -> None:
        assert self.record is not None
        with self._server._changing():
            buf = self.record.streams.setdefault(stream_id, bytearray())
            room = STREAM_CAPTURE_LIMIT - len(buf)
            if room > 0:
                buf += data[:room]

    def _mark_closed(self, error_code: int | None, reason: str) -> None:
        assert self.record is not None
        with self._server._changing():
            if not self.record.closed:
                self.record.closed = True
                self.record.close_error_code = error_code
                self.record.close_reason = reason
                self.record.closed_by_server = self._closed_by_server
        for session in self._sessions.values():
            self._end_session(session, "connection closed")

    def _end_session(self, session: SessionRecord, why: str) -> None:
        with self._server._changing():
            if session.ended is not None:
                return
            session.ended = why
        self._server._leave_room(session)

    def _on_h3_event(self, event: H3Event) -> None:
        if isinstance(event, HeadersReceived):
            if event.stream_id not in self._sessions:
                self._on_request(event)
        elif isinstance(event, DataReceived):
            session = self._sessions.get(event.stream_id)
            if session is not None and event.stream_ended:
                self._end_session(session, "client finished the CONNECT stream")
                if session.accepted and self._quic.can_send_stream_data(session.stream_id):
                    self._quic.send_stream_data(session.stream_id, b"", end_stream=True)
        elif isinstance(event, ResetReceived):
            session = self._sessions.get(event.stream_id)
            if session is not None:
                self._end_session(session, f"client reset the CONNECT stream ({event.error_code:#x})")
        elif isinstance(event, WebTransportStreamDataReceived):
            self._on_webtransport_data(event)

    def _on_request(self, event: HeadersReceived) -> None:
        assert self._h3 is not None and self.record is not None
        config = self._server.config
        fields = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in event.headers]
        pseudo: dict[str, str] = {}
        for name, value in fields:
            if name.startswith(":"):
                pseudo.setdefault(name, value)
        path = pseudo.get(":path", "")
        query = {
            name: values[0]
            for name, values in urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True).items()
        }
        is_webtransport = pseudo.get(":method") == "CONNECT" and pseudo.get(":protocol") == "webtransport"
        if not is_webtransport:
            status = 400 if pseudo.get(":method") == "CONNECT" else 404
        elif config.connect_status is not None:
            status = config.connect_status
        else:
            status = 200 if query.get("api-version") in config.api_versions else 501

        session = self._server._new_session(self, self.record, event.stream_id, fields, path, query, status)
        self._sessions[event.stream_id] = session
        log.info("session %d: %s %s -> %d", session.id, pseudo.get(":method"), path, status)

        headers = [(b":status", str(status).encode())]
        if status == 200:
            headers.append((b"sec-webtransport-http3-draft", b"draft02"))
        self._h3.send_headers(event.stream_id, headers, end_stream=status != 200)
        if status != 200:
            self._end_session(session, f"answered {status}")

    def _on_webtransport_data(self, event: WebTransportStreamDataReceived) -> None:
        session = self._sessions.get(event.session_id)
        if session is None or not session.accepted:
            # A stream for a session that does not exist: refuse it.
            if self._quic.can_send_stream_data(event.stream_id) and event.stream_id % 4 == 0:
                self._quic.reset_stream(event.stream_id, H3_REQUEST_REJECTED)
            return
        if event.stream_id % 4 == 0:
            self._on_bidi_data(session, event)
        else:
            self._on_uni_data(session, event)

    def _on_bidi_data(self, session: SessionRecord, event: WebTransportStreamDataReceived) -> None:
        if session.room_stream_id is None:
            with self._server._changing():
                session.room_stream_id = event.stream_id
            self._room_splitters[event.stream_id] = _MessageSplitter()
        splitter = self._room_splitters.get(event.stream_id)
        if splitter is None:
            return  # a second bidirectional stream: only its raw bytes are kept
        for message in splitter.feed(event.data):
            if session.hello is None:
                self._on_hello(session, message)
            else:
                with self._server._changing():
                    session.calls.append(message)
                self._server._on_call(self, session, message)
        if splitter.error is not None and session.decode_error is None:
            with self._server._changing():
                session.decode_error = splitter.error
            self._server._on_invalid_call(self, session, f"undecodable call: {splitter.error}")
        with self._server._changing():
            if event.stream_ended:
                session.room_stream_ended = True
        if event.stream_ended and self._quic.can_send_stream_data(event.stream_id):
            self._quic.send_stream_data(event.stream_id, b"", end_stream=True)

    def _on_hello(self, session: SessionRecord, message: Message) -> None:
        assert session.room_stream_id is not None
        with self._server._changing():
            session.hello = message
        policy = self._server._next_hello_policy()
        reply = policy(session) if callable(policy) else policy
        with self._server._changing():
            session.reply = reply.data if reply.data is not None else reply.value
        log.info("session %d: hello %r -> %r", session.id, message.value, session.reply)
        data = reply.encode()
        if data is not None:
            self._quic.send_stream_data(session.room_stream_id, data)
        if reply.accepts and self._server.config.send_joined and session.ended is None:
            self._server._join_room(session, message.value)

    def _end_socket_relay(self, stream_id: int, reset: int | None = None) -> None:
        relay = self._socket_relays.pop(stream_id, None)
        if relay is None:
            return
        target, target_stream, sender = relay
        self._server._socket_stream_ended(sender)
        if reset is not None:
            try:
                target._quic.reset_stream(target_stream, reset)
                target.transmit()
            except Exception:
                pass

    def _forward_socket_data(self, stream_id: int, data: bytes, ended: bool) -> None:
        target, target_stream, _ = self._socket_relays[stream_id]
        try:
            target._quic.send_stream_data(target_stream, data, end_stream=ended)
            target.transmit()
        except Exception as exc:  # the receiving connection is gone
            log.info("socket stream %d: relay stopped: %s", stream_id, exc)
            self._end_socket_relay(stream_id)
            self._quic.stop_stream(stream_id, H3_NO_ERROR)
            self.transmit()
            return
        if ended:
            self._end_socket_relay(stream_id)

    def _on_uni_data(self, session: SessionRecord, event: WebTransportStreamDataReceived) -> None:
        if event.stream_id in self._socket_relays:
            with self._server._changing():
                record = session.uni_streams[event.stream_id]
                record.data += event.data[: max(0, STREAM_CAPTURE_LIMIT - len(record.data))]
                record.ended = record.ended or event.stream_ended
            self._forward_socket_data(event.stream_id, event.data, event.stream_ended)
            return
        started = False
        with self._server._changing():
            record = session.uni_streams.get(event.stream_id)
            if record is None:
                record = session.uni_streams[event.stream_id] = UniStreamRecord(event.stream_id, event.session_id)
                self._uni_pending[event.stream_id] = bytearray()
            if record.hello is None:
                pending = self._uni_pending[event.stream_id]
                pending += event.data
                unpacker = _unpacker()
                unpacker.feed(bytes(pending))
                try:
                    value = unpacker.unpack()
                except msgpack.OutOfData:
                    pass
                except Exception as exc:
                    record.hello = Message(bytes(pending), f"undecodable: {exc}")
                    del self._uni_pending[event.stream_id]
                else:
                    used = unpacker.tell()
                    record.hello = Message(bytes(pending[:used]), value)
                    record.data += pending[used:]
                    del self._uni_pending[event.stream_id]
                    started = True
            else:
                record.data += event.data
            record.ended = record.ended or event.stream_ended
        if started and self._server.config.relay_sockets:
            relay = self._server._relay_socket_stream(self, session, event.stream_id, record.hello.value)
            if relay is not None:
                self._socket_relays[event.stream_id] = relay
                rest = bytes(record.data)
                with self._server._changing():
                    del record.data[STREAM_CAPTURE_LIMIT:]
                self._forward_socket_data(event.stream_id, rest, record.ended)

    def _on_datagram(self, data: bytes) -> None:
        assert self.record is not None
        buf = Buffer(data=data)
        try:
            session = self._sessions.get(buf.pull_uint_var() * 4)
        except BufferReadError:
            session = None
        if session is None or not session.accepted:
            with self._server._changing():
                self.record.stray_datagrams.append(data)
            return
        with self._server._changing():
            session.datagrams.append(data)
        self._server._on_datagram(self, session, data)


class VoiceServer:
    """The dev voice server on a background thread. Use as a context manager, or call `start`
    and `close`. All public methods may be called from any thread."""

    def __init__(self, config: VoiceServerConfig | None = None, **overrides: Any) -> None:
        self.config = replace(config or VoiceServerConfig(), **overrides)
        if self.config.certificate not in KINDS:
            raise ValueError(f"unknown certificate kind {self.config.certificate!r}")
        if self.config.invalid_call not in INVALID_CALL_ACTIONS:
            raise ValueError(f"unknown invalid_call action {self.config.invalid_call!r}")
        # Certificates made here (none given) live in a temporary directory removed by `close`.
        self._own_certificates = self.config.certificates is None
        self.certificates: DevCertificates = self.config.certificates or make_certificates()
        self.host = self.config.host
        self.port = self.config.port
        self._cond = threading.Condition()
        self._sessions: list[SessionRecord] = []
        self._connections: list[ConnectionRecord] = []
        self._protocols: dict[int, _VoiceProtocol] = {}  # by connection record id
        self._ids = itertools.count(1)
        self._peer_ids = itertools.count(self.config.first_peer_id)
        # The peers of each room by room ID, in joining order: peer ID -> session. A session is in
        # its room from its "Joined" event until it ends.
        self._rooms: dict[str, dict[int, SessionRecord]] = {}
        # Answers for the next hellos, used (oldest first) before `config.hello_reply`.
        self._next_hello_replies: collections.deque[HelloPolicy] = collections.deque()
        self._rng = random.Random(self.config.seed)
        self._packet_rng = random.Random(self.config.seed)
        # Socket streams each session has being relayed right now (see socket_streams_per_peer).
        self._socket_streams: dict[int, int] = {}
        self._loop: asyncio.AbstractEventLoop | None = None
        # Running load generators (generate_datagrams), kept so that they are not collected.
        self._generators: set[asyncio.Task[None]] = set()
        self._thread: threading.Thread | None = None
        # The UDP endpoint while listening.
        self._transport: asyncio.DatagramTransport | None = None
        self._quic_config: QuicConfiguration | None = None

    # -- addresses ----------------------------------------------------------------------------

    @property
    def ca_path(self) -> str:
        """The PEM file of the CA that signed the "trusted" and "wrong-host" certificates."""
        return str(self.certificates.ca_path)

    @property
    def address(self) -> str:
        """The value for a token's "adr" claim: "localhost:PORT", a name the trusted cert holds."""
        return f"localhost:{self.port}"

    @property
    def url(self) -> str:
        return f"https://{self.address}"

    @property
    def running(self) -> bool:
        return self._transport is not None

    # -- records ------------------------------------------------------------------------------

    @property
    def sessions(self) -> list[SessionRecord]:
        """Every CONNECT request so far, oldest first (a copy of the list; records are live)."""
        with self._cond:
            return list(self._sessions)

    @property
    def connections(self) -> list[ConnectionRecord]:
        with self._cond:
            return list(self._connections)

    def wait_for(self, predicate: Callable[[], T], timeout: float = 5.0) -> T:
        """Wait until `predicate()` returns something truthy and return it; TimeoutError after
        `timeout` seconds. The predicate runs under the record lock, so keep it short."""
        with self._cond:
            result = self._cond.wait_for(predicate, timeout)
        if not result:
            raise TimeoutError(f"dev voice server: condition not met within {timeout} s")
        return result

    async def wait_for_async(self, predicate: Callable[[], T], timeout: float = 5.0) -> T:
        """`wait_for` for asyncio code: waits on a worker thread, the caller's loop keeps running."""
        return await asyncio.to_thread(self.wait_for, predicate, timeout)

    async def wait_hello_async(self, index: int = 0, timeout: float = 5.0) -> SessionRecord:
        """`wait_hello` for asyncio code."""
        return await asyncio.to_thread(self.wait_hello, index, timeout)

    def wait_session(self, index: int = 0, timeout: float = 5.0) -> SessionRecord:
        """The session at `index` (0 = first ever), once it exists."""
        return self.wait_for(lambda: len(self._sessions) > index and self._sessions[index], timeout)

    def wait_hello(self, index: int = 0, timeout: float = 5.0) -> SessionRecord:
        """The session at `index` once its room hello has arrived."""
        return self.wait_for(
            lambda: len(self._sessions) > index and self._sessions[index].hello is not None and self._sessions[index],
            timeout,
        )

    def wait_joined(self, index: int = 0, timeout: float = 5.0) -> SessionRecord:
        """The session at `index` once it has joined its room (it has a peer ID and got "Joined")."""
        return self.wait_for(
            lambda: len(self._sessions) > index and self._sessions[index].peer_id is not None and self._sessions[index],
            timeout,
        )

    async def wait_joined_async(self, index: int = 0, timeout: float = 5.0) -> SessionRecord:
        """`wait_joined` for asyncio code."""
        return await asyncio.to_thread(self.wait_joined, index, timeout)

    # -- rooms --------------------------------------------------------------------------------

    @property
    def rooms(self) -> dict[str, list[int]]:
        """The peer IDs in each room now, in joining order (empty rooms are left out)."""
        with self._cond:
            return {room_id: list(peers) for room_id, peers in self._rooms.items()}

    def room_peers(self, room_id: str) -> dict[int, SessionRecord]:
        """The sessions in a room now, by peer ID (a copy; empty for an unknown room)."""
        with self._cond:
            return dict(self._rooms.get(room_id, {}))

    def session_of_peer(self, peer_id: int) -> SessionRecord:
        """The session that was given `peer_id` (KeyError if none was)."""
        with self._cond:
            for session in self._sessions:
                if session.peer_id == peer_id:
                    return session
        raise KeyError(f"no session has peer id {peer_id}")

    # -- lifecycle ----------------------------------------------------------------------------

    def start(self) -> VoiceServer:
        """Start listening (on the same port as before after a `stop`)."""
        if self._own_certificates and not self.certificates.ca_path.exists():
            self.certificates = make_certificates()
        if self._loop is None:
            self._loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self._loop.run_forever, name="dev voice server", daemon=True)
            self._thread.start()
        if self._transport is None:
            try:
                self._run(self._listen())
            except BaseException:
                self.close()
                raise
        return self

    def stop(self, close_connections: bool = True) -> None:
        """Stop listening. With `close_connections` every connection is closed with H3_NO_ERROR
        and "server stopped"; without, connections just go quiet, as if the server crashed."""
        if self._loop is not None and self._transport is not None:
            self._run_sync(lambda: self._shutdown(close_connections))

    def restart(self, close_connections: bool = True) -> None:
        self.stop(close_connections)
        self.start()

    def close(self) -> None:
        """Stop the server and its thread, and remove certificates it made itself."""
        self.stop()
        if self._loop is not None and self._generators:
            self._run_sync(lambda: [task.cancel() for task in list(self._generators)])
        if self._loop is not None:
            self._loop.call_soon_threadsafe(self._loop.stop)
            assert self._thread is not None
            self._thread.join(timeout=5)
            self._loop.close()
            self._loop = None
            self._thread = None
        if self._own_certificates:
            shutil.rmtree(self.certificates.directory, ignore_errors=True)

    def __enter__(self) -> VoiceServer:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- steering sessions ----------------------------------------------------------------------

    def queue_hello_reply(self, reply: HelloPolicy) -> None:
        """Answer the next hello with `reply` (a `HelloReply` or a function of the session); later
        hellos go back to `config.hello_reply`. Queued answers are used oldest first."""
        with self._cond:
            self._next_hello_replies.append(reply)

    def refuse_next_hello(self, message: str = "refused by the dev server", count: int = 1) -> None:
        """Reject the next `count` hellos with `message`, then accept as before."""
        for _ in range(count):
            self.queue_hello_reply(HelloReply.rejected(message))

    def send_reconnect_token(self, session: SessionRecord, token: str) -> None:
        """Send {"NewReconnectToken": {"token": token}}: the client presents it when it reconnects."""
        self.send_event(session, {"NewReconnectToken": {"token": token}})

    def finish_session(self, session: SessionRecord) -> None:
        """Finish (FIN) the server's side of the session's CONNECT stream, ending the session."""
        self._run_sync(lambda: self._protocol(session).finish_session(session))

    def drop_connection(
        self,
        session: SessionRecord,
        *,
        silent: bool = False,
        error_code: int = H3_INTERNAL_ERROR,
        reason: str = "dropped by the dev server",
    ) -> None:
        """End the session's QUIC connection at once: with CONNECTION_CLOSE (`error_code`,
        `reason`), or with `silent` by forgetting it so that the client hears nothing more."""

        def drop() -> None:
            protocol = self._protocol(session)
            if silent:
                protocol.silence()
            else:
                protocol.close_connection(error_code, reason)

        self._run_sync(drop)

    def socket_bytes_held_for(self, session: SessionRecord) -> int:
        """Bytes queued on the server's unidirectional streams to `session` (socket streams; the
        control streams have nothing left to send) that it has not sent yet: what the client's
        flow control holds back."""

        def count() -> int:
            streams = self._protocol(session)._quic._streams.values()
            server_uni = [s for s in streams if s.stream_id is not None and s.stream_id % 4 == 3]
            return sum(s.sender._buffer_stop - s.sender.highest_offset for s in server_uni)

        return self._run_sync(count)

    def send_event(self, session: SessionRecord, event: Any) -> None:
        """Write one server event on the room stream: a value to pack, or exact bytes."""
        self._run_sync(lambda: self._write_event(session, event))

    def finish_room_stream(self, session: SessionRecord) -> None:
        self._run_sync(lambda: self._protocol(session).send_room_bytes(session, b"", end_stream=True))

    def send_connect_data(self, session: SessionRecord, data: bytes) -> None:
        """Write an HTTP/3 DATA frame carrying `data` on the CONNECT stream."""
        self._run_sync(lambda: self._protocol(session).send_connect_data(session, data))

    def send_datagram(self, session: SessionRecord, data: bytes) -> None:
        """Send `data` as one QUIC datagram; it must start with the session prefix (0x00)."""
        self._run_sync(lambda: self._protocol(session).send_datagram(bytes(data)))

    def open_stream(
        self, session: SessionRecord, data: bytes, *, unidirectional: bool = False, end_stream: bool = False
    ) -> int:
        """Open a server-initiated stream on the session's connection, write `data` (exact bytes:
        for a WebTransport stream start with 0x41 / 0x54 and the session ID), return its ID."""
        return self._run_sync(lambda: self._protocol(session).open_stream(bytes(data), unidirectional, end_stream))

    def send_stream(self, session: SessionRecord, stream_id: int, data: bytes, *, end_stream: bool = False) -> None:
        """Write more exact bytes on a stream that `open_stream` opened."""

        def send() -> None:
            protocol = self._protocol(session)
            protocol._quic.send_stream_data(stream_id, bytes(data), end_stream=end_stream)
            protocol.transmit()

        self._run_sync(send)

    def generate_datagrams(self, session: SessionRecord, count: int, rate: float, size: int = 80) -> None:
        """Load generator: send `count` audio datagrams with `size`-byte payloads to `session` at
        `rate` per second, made on the server's own loop (no relaying), in 1 ms ticks with one
        transmit per tick. Returns at once; the datagrams carry peer ID 0x7fffffff and sequence
        numbers from 0."""

        def start() -> None:
            protocol = self._protocol(session)
            loop = asyncio.get_running_loop()
            prefix = encode_uint_var(session.stream_id // 4)
            payload = bytes(size)

            def datagram(seq: int) -> bytes:
                return (
                    prefix
                    + b"\x01\xce\x7f\xff\xff\xff\x90\x84"
                    + b"\x01\xce" + seq.to_bytes(4, "big")
                    + b"\x02\xce" + (seq * 1800 & 0xFFFFFFFF).to_bytes(4, "big")
                    + b"\x04\xc4" + bytes([len(payload)]) + payload
                    + b"\x05\xce\x00\x00\x00\x07"
                )

            async def run() -> None:
                begin, sent = loop.time(), 0
                while sent < count and not session.connection.closed:
                    due = min(count, int((loop.time() - begin) * rate) + 1)
                    while sent < due:
                        protocol._quic.send_datagram_frame(datagram(sent))
                        sent += 1
                    protocol.transmit()
                    await asyncio.sleep(0.001)

            self._generators.add(task := loop.create_task(run()))
            task.add_done_callback(self._generators.discard)

        if size > 255:
            raise ValueError("payload size must fit a bin 8")
        self._run_sync(start)

    @staticmethod
    def webtransport_prefix(session: SessionRecord, *, unidirectional: bool = False) -> bytes:
        """The bytes that open a WebTransport stream of `session`."""
        kind = 0x54 if unidirectional else 0x41
        return encode_uint_var(kind) + encode_uint_var(session.stream_id)

    def use_certificate(self, kind: str) -> None:
        """Present another certificate ("trusted", "wrong-host", "self-signed") to new connections."""
        if kind not in KINDS:
            raise ValueError(f"unknown certificate kind {kind!r}")
        self.config.certificate = kind
        if self._quic_config is not None:
            self._run_sync(lambda: self._load_certificate(self._quic_config))

    # -- room logic (server loop) ----------------------------------------------------------------

    def _next_hello_policy(self) -> HelloPolicy:
        with self._cond:
            if self._next_hello_replies:
                return self._next_hello_replies.popleft()
        return self.config.hello_reply

    def _join_room(self, session: SessionRecord, hello: Any) -> None:
        """An accepted hello: give the session a peer ID in its room, send it "Joined" and a
        "PeerJoined" per peer already there, and tell those peers about it."""
        room = hello.get("Room", {}) if isinstance(hello, dict) else {}
        room = room if isinstance(room, dict) else {}
        claims = token_claims(room["token"]) if isinstance(room.get("token"), str) else {}
        rid = claims.get("rid")
        room_id = str(room.get("room_id") or (rid[0] if isinstance(rid, list) and rid else rid) or "room")
        customer = str(claims.get("cid") or self.config.customer)
        peer_id = next(self._peer_ids)
        with self._changing():
            session.peer_id = peer_id
            session.room_id = room_id
            if room.get("user_data") is not None:
                session.user_data = rooms.user_data_bytes(room["user_data"])
            session.channel_masks = rooms.hello_channel_masks(room.get("channel_masks"))
            peers = self._rooms.setdefault(room_id, {})
            others = list(peers.values())
            peers[peer_id] = session
        log.info("session %d: peer %d joined room %r", session.id, peer_id, room_id)
        self._deliver(session, {"Joined": {"own_peer_id": peer_id, "room_id": room_id, "customer": customer}})
        for other in others:
            self._deliver(session, self._peer_joined(other))
            self._deliver(other, self._peer_joined(session))

    @staticmethod
    def _peer_joined(session: SessionRecord) -> dict[str, Any]:
        fields: dict[str, Any] = {"peer_id": session.peer_id}
        if session.user_data is not None:
            fields["user_data"] = session.user_data
        return {"PeerJoined": fields}

    def _leave_room(self, session: SessionRecord) -> None:
        """The session has ended: take it out of its room and send "PeerLeft" to the others."""
        with self._changing():
            peers = self._room_of(session)
            if peers is None:
                return
            room_id, peer_id = session.room_id, session.peer_id
            assert room_id is not None and peer_id is not None
            del peers[peer_id]
            if not peers:
                del self._rooms[room_id]
            others = list(peers.values())
        log.info("session %d: peer %d left room %r", session.id, peer_id, room_id)
        for other in others:
            self._deliver(other, {"PeerLeft": {"peer_id": peer_id}})

    def _room_of(self, session: SessionRecord) -> dict[int, SessionRecord] | None:
        """The peers of the session's room while the session is in it."""
        if session.room_id is None or session.peer_id is None:
            return None
        peers = self._rooms.get(session.room_id)
        return peers if peers is not None and peers.get(session.peer_id) is session else None

    def _write_event(self, session: SessionRecord, event: Any) -> None:
        """Write one message on the room stream (a value to pack, or exact bytes) and record it."""
        data = bytes(event) if isinstance(event, (bytes, bytearray)) else pack(event)
        self._protocol(session).send_room_bytes(session, data)
        with self._changing():
            session.events.append(bytes(event) if isinstance(event, (bytes, bytearray)) else event)

    def _deliver(self, session: SessionRecord, event: Any) -> None:
        """`_write_event` for the room's own events: a session that is gone is skipped, and a
        stopped server (closing or going silent, as after a crash) tells nobody anything."""
        if self._transport is None or session.ended is not None or session.connection.closed:
            return
        try:
            self._write_event(session, event)
        except Exception as exc:
            log.warning("session %d: cannot send %s: %s", session.id, next(iter(event)), exc)

    def _on_call(self, protocol: _VoiceProtocol, session: SessionRecord, message: Message) -> None:
        """A message after the hello on a room stream, already recorded in `session.calls`.
        Calls of a session that is not in a room (never joined, or ended) are only recorded."""
        try:
            name, fields = rooms.parse_call(message.value)
        except rooms.InvalidCall as exc:
            self._on_invalid_call(protocol, session, str(exc))
            return
        peers = self._room_of(session)
        if peers is None:
            return
        sender = session.peer_id
        others = [s for s in peers.values() if s is not session]
        if name == "ChangeSelf":
            changed: dict[str, Any] = {"peer_id": sender}
            if "user_data" in fields:
                user_data = rooms.user_data_bytes(fields["user_data"])
                with self._changing():
                    session.user_data = user_data
                changed["user_data"] = user_data
            for key in ("tags", "parameters"):
                if key in fields:
                    changed[key] = fields[key]
            for other in others:
                self._deliver(other, {"PeerChanged": changed})
        elif name == "SendMessage":
            message_bytes = rooms.user_data_bytes(fields["message"])
            received = {"MessageReceived": {"sender_peer_id": sender, "message": message_bytes}}
            named = dict.fromkeys(fields["peer_ids"])
            for target in [peers[p] for p in named if p in peers] if named else others:
                self._deliver(target, received)
        elif name == "SetChannelMasks":
            with self._changing():
                rooms.apply_channel_masks(session.channel_masks, fields["masks"], fields["reset"])
        elif name != "Ping":
            log.info("session %d: unknown call %r recorded", session.id, name)

    def _on_invalid_call(self, protocol: _VoiceProtocol, session: SessionRecord, why: str) -> None:
        """A call that cannot be accepted: record it, then act as `config.invalid_call` says."""
        with self._changing():
            session.call_errors.append(why)
        action = self.config.invalid_call
        log.info("session %d: %s (%s)", session.id, why, action)
        if action == "finish" and session.ended is None:
            protocol.finish_session(session)
        elif action == "drop" and not session.connection.closed:
            protocol.close_connection(H3_GENERAL_PROTOCOL_ERROR, "invalid call")

    def _on_datagram(self, protocol: _VoiceProtocol, session: SessionRecord, data: bytes) -> None:
        """A datagram of an accepted session, already recorded: relay it to the room, and echo it
        when asked to."""
        config = self.config
        if config.relay_sockets:
            self._relay_socket_datagram(session, data)
        if config.relay_datagrams:
            self._relay(session, data)
        if not config.echo_datagrams:
            return
        if config.echo_loss > 0 and self._rng.random() < config.echo_loss:
            return
        try:
            protocol.send_datagram(data)
        except Exception as exc:  # the client accepts smaller datagrams than it sent
            log.warning("session %d: echo failed: %s", session.id, exc)

    def _relay(self, session: SessionRecord, data: bytes) -> None:
        """Forward a media datagram to every other peer of the sender's room whose channel masks
        let it through (see `rooms.passes_masks`), with the sender's peer ID stamped into a header
        that holds 0. Datagrams of other kinds and unreadable headers are not forwarded."""
        peers = self._room_of(session)
        if peers is None or len(peers) < 2:
            return
        header = rooms.read_media_header(data)
        if header is None:
            log.debug("session %d: datagram not relayed (not a readable media datagram)", session.id)
            return
        sender = session.peer_id
        assert sender is not None
        body = rooms.relay_body(data, header, sender)
        for other in list(peers.values()):
            if other is session or other.ended is not None:
                continue
            if not rooms.passes_masks(other.channel_masks, sender, header.channels):
                continue
            try:
                self._protocol(other).send_datagram(rooms.datagram_prefix(other.stream_id) + body)
            except Exception as exc:  # e.g. larger than the receiver accepts
                log.warning("session %d: relay to session %d failed: %s", session.id, other.id, exc)

    def _relay_socket_datagram(self, session: SessionRecord, data: bytes) -> None:
        """Forward a socket datagram to the peer its address names, the address re-stamped to name
        the sender."""
        peers = self._room_of(session)
        buf = Buffer(data=data)
        try:
            buf.pull_uint_var()
        except BufferReadError:
            return
        if peers is None or session.peer_id is None:
            return
        relayed = rooms.restamp_socket_datagram(data[buf.tell() :], session.peer_id)
        if relayed is None:
            return
        target = peers.get(relayed[0])
        if target is None or target is session or target.ended is not None:
            return
        try:
            self._protocol(target).send_datagram(rooms.datagram_prefix(target.stream_id) + relayed[1])
        except Exception as exc:  # e.g. larger than the receiver accepts
            log.warning("session %d: socket datagram to session %d failed: %s", session.id, target.id, exc)

    def _relay_socket_stream(
        self, protocol: _VoiceProtocol, session: SessionRecord, stream_id: int, hello: Any
    ) -> tuple[_VoiceProtocol, int, SessionRecord] | None:
        """A stream that starts with a socket hello: open a stream to the addressed peer with the
        hello re-stamped to name the sender. None (and the stream stopped) when it cannot be relayed."""
        parsed = rooms.read_socket_hello(hello)
        peers = self._room_of(session)
        if parsed is None or peers is None or session.peer_id is None:
            return None
        address, priority, label = parsed
        target = peers.get(rooms.address_peer(address))
        busy = self._socket_streams.get(session.id, 0) >= self.config.socket_streams_per_peer
        if target is None or target is session or target.ended is not None or busy:
            log.info("session %d: socket stream %d not relayed (%s)", session.id, stream_id, "busy" if busy else "no peer")
            protocol._quic.stop_stream(stream_id, H3_REQUEST_REJECTED if busy else H3_NO_ERROR)
            protocol.transmit()
            return None
        head = self.webtransport_prefix(target, unidirectional=True)
        head += rooms.socket_hello(rooms.restamp_address(address, session.peer_id), priority, label)
        target_protocol = self._protocol(target)
        target_stream = target_protocol.open_stream(head, unidirectional=True, end_stream=False)
        self._socket_streams[session.id] = self._socket_streams.get(session.id, 0) + 1
        return target_protocol, target_stream, session

    def _socket_stream_ended(self, session: SessionRecord) -> None:
        self._socket_streams[session.id] = max(0, self._socket_streams.get(session.id, 0) - 1)

    # -- internals ----------------------------------------------------------------------------

    @contextmanager
    def _changing(self) -> Iterator[None]:
        with self._cond:
            yield
            self._cond.notify_all()

    def _new_connection(self, protocol: _VoiceProtocol, addr: Any) -> ConnectionRecord:
        with self._changing():
            record = ConnectionRecord(id=len(self._connections) + 1, remote=tuple(addr))
            self._connections.append(record)
            self._protocols[record.id] = protocol
        return record

    def _new_session(
        self,
        protocol: _VoiceProtocol,
        connection: ConnectionRecord,
        stream_id: int,
        fields: list[tuple[str, str]],
        path: str,
        query: dict[str, str],
        status: int,
    ) -> SessionRecord:
        with self._changing():
            session = SessionRecord(
                id=next(self._ids),
                connection=connection,
                stream_id=stream_id,
                headers=fields,
                path=path,
                query=query,
                status=status,
            )
            self._sessions.append(session)
        return session

    def _drops_packet(self, data: bytes | str) -> bool:
        """Whether the seeded packet loss drops this arriving UDP datagram (short headers only)."""
        loss = self.config.packet_loss
        if loss <= 0 or not isinstance(data, bytes) or not data or data[0] & 0x80:
            return False
        return self._packet_rng.random() < loss

    def _protocol(self, session: SessionRecord) -> _VoiceProtocol:
        return self._protocols[session.connection.id]

    def _load_certificate(self, quic_config: QuicConfiguration) -> None:
        chosen = self.certificates.get(self.config.certificate)
        quic_config.load_cert_chain(chosen.cert_path, chosen.key_path)

    async def _listen(self) -> None:
        quic_config = QuicConfiguration(
            is_client=False,
            alpn_protocols=H3_ALPN,
            max_datagram_frame_size=MAX_DATAGRAM_FRAME_SIZE,
            idle_timeout=self.config.idle_timeout,
        )
        self._load_certificate(quic_config)
        self._quic_config = quic_config
        transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(
            lambda: QuicServer(
                configuration=quic_config,
                create_protocol=lambda quic, stream_handler=None: _VoiceProtocol(quic, stream_handler, server=self),
            ),
            local_addr=(self.host, self.port),
        )
        self._transport = transport
        self.port = transport.get_extra_info("sockname")[1]
        log.info("voice server listening on %s:%d (certificate %s)", self.host, self.port, self.config.certificate)

    def _shutdown(self, close_connections: bool) -> None:
        transport, self._transport = self._transport, None
        if transport is None:
            return
        for protocol in self._protocols.values():
            if close_connections:
                protocol.close_connection(H3_NO_ERROR, "server stopped")
            protocol.silence()
        transport.close()
        log.info("voice server on port %d stopped", self.port)

    def _run(self, coro: Any) -> Any:
        assert self._loop is not None
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout=10)

    def _run_sync(self, fn: Callable[[], T]) -> T:
        """Run `fn` on the server loop and return its result (or raise its exception)."""
        loop = self._loop
        if loop is None:
            raise RuntimeError("the dev voice server is not running")
        if threading.current_thread() is self._thread:
            return fn()
        future: concurrent.futures.Future[T] = concurrent.futures.Future()

        def call() -> None:
            try:
                future.set_result(fn())
            except BaseException as exc:
                future.set_exception(exc)

        loop.call_soon_threadsafe(call)
        return future.result(timeout=10)


# -- command line ---------------------------------------------------------------------------------


def _reply(out: Any, **fields: Any) -> None:
    out.write(json.dumps(fields) + "\n")
    out.flush()


def _control(server: VoiceServer, line: str, out: Any) -> bool:
    """Carry out one control command; False when the command was "quit"."""
    words = line.split(maxsplit=2)
    if not words:
        return True
    cmd, args = words[0], words[1:]

    def session() -> SessionRecord:
        wanted = int(args[0])
        for s in server.sessions:
            if s.id == wanted:
                return s
        raise ValueError(f"no session {wanted}")

    try:
        if cmd == "quit":
            _reply(out, ok=True)
            return False
        if cmd == "sessions":
            _reply(out, ok=True, sessions=[s.to_json() for s in server.sessions])
        elif cmd == "rooms":
            _reply(out, ok=True, rooms=server.rooms)
        elif cmd == "wait":
            # wait hello N | wait datagrams ID N | wait calls ID N | wait events ID N | wait joined ID
            # | wait ended ID  [timeout 5 s]
            what = args[0]
            rest = args[1].split() if len(args) > 1 else []
            if what == "hello":
                s = server.wait_hello(int(rest[0]) - 1 if rest else 0)
            else:
                target = int(rest[0])
                count = int(rest[1]) if len(rest) > 1 else 1

                def ready() -> Any:
                    for s in server._sessions:
                        if s.id == target:
                            if what == "datagrams":
                                return len(s.datagrams) >= count and s
                            if what == "calls":
                                return len(s.calls) >= count and s
                            if what == "events":
                                return len(s.events) >= count and s
                            if what == "joined":
                                return s.peer_id is not None and s
                            if what == "ended":
                                return s.ended is not None and s
                            raise ValueError(f"unknown wait target {what!r}")
                    return None

                s = server.wait_for(ready)
            _reply(out, ok=True, session=s.to_json())
        elif cmd == "finish":
            server.finish_session(session())
            _reply(out, ok=True)
        elif cmd == "drop":
            server.drop_connection(session(), silent=len(args) > 1 and args[1] == "silent")
            _reply(out, ok=True)
        elif cmd == "event":
            server.send_event(session(), json.loads(args[1]))
            _reply(out, ok=True)
        elif cmd == "datagram":
            server.send_datagram(session(), bytes.fromhex(args[1]))
            _reply(out, ok=True)
        elif cmd == "blast":
            # blast ID COUNT RATE [SIZE]: the load generator, see generate_datagrams
            numbers = args[1].split()
            size = int(numbers[2]) if len(numbers) > 2 else 80
            server.generate_datagrams(session(), int(numbers[0]), float(numbers[1]), size)
            _reply(out, ok=True)
        elif cmd == "room-bytes":
            # room-bytes ID COUNT: COUNT bytes (0x01 each) on the session's room stream, not finished
            target, count = session(), int(args[1])
            server._run_sync(lambda: server._protocol(target).send_room_bytes(target, b"\x01" * count))
            _reply(out, ok=True)
        elif cmd == "socket-held":
            # socket-held ID: bytes the session's socket streams hold back (socket_bytes_held_for)
            _reply(out, ok=True, bytes=server.socket_bytes_held_for(session()))
        elif cmd == "open-stream":
            # open-stream ID uni|bidi HEX [fin]: a server-opened stream carrying exactly HEX
            rest = args[1].split()
            stream_id = server.open_stream(
                session(), bytes.fromhex(rest[1]), unidirectional=rest[0] == "uni", end_stream="fin" in rest[2:]
            )
            _reply(out, ok=True, stream_id=stream_id)
        elif cmd == "token":
            server.send_reconnect_token(session(), args[1])
            _reply(out, ok=True)
        elif cmd == "reject-next":
            server.refuse_next_hello(line.split(maxsplit=1)[1] if len(args) else "")
            _reply(out, ok=True)
        elif cmd == "invalid-call":
            if args[0] not in INVALID_CALL_ACTIONS:
                raise ValueError(f"invalid-call takes one of {', '.join(INVALID_CALL_ACTIONS)}")
            server.config.invalid_call = args[0]
            _reply(out, ok=True)
        elif cmd == "relay":
            server.config.relay_datagrams = args[0] == "on"
            _reply(out, ok=True)
        elif cmd == "accept":
            server.config.hello_reply = HelloReply.ok()
            _reply(out, ok=True)
        elif cmd == "reject":
            server.config.hello_reply = HelloReply.rejected(line.split(maxsplit=1)[1] if len(args) else "")
            _reply(out, ok=True)
        elif cmd == "silent":
            server.config.hello_reply = HelloReply.silent()
            _reply(out, ok=True)
        elif cmd == "status":
            server.config.connect_status = int(args[0]) if args and args[0] != "auto" else None
            _reply(out, ok=True)
        elif cmd == "echo":
            server.config.echo_datagrams = args[0] == "on"
            _reply(out, ok=True)
        elif cmd == "cert":
            server.use_certificate(args[0])
            _reply(out, ok=True)
        elif cmd == "stop":
            server.stop(close_connections=not (args and args[0] == "crash"))
            _reply(out, ok=True)
        elif cmd == "start":
            server.start()
            _reply(out, ok=True, port=server.port)
        elif cmd == "restart":
            server.restart(close_connections=not (args and args[0] == "crash"))
            _reply(out, ok=True, port=server.port)
        else:
            raise ValueError(f"unknown command {cmd!r}")
    except Exception as exc:
        _reply(out, ok=False, error=f"{type(exc).__name__}: {exc}")
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m devserver.voice_server",
        description="Local voice server (HTTP/3 + WebTransport + datagrams) for tests and the demo.",
    )
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4433, help="UDP port; 0 picks a free one (default 4433)")
    parser.add_argument("--cert", choices=KINDS, default=TRUSTED, help="certificate to present")
    parser.add_argument("--cert-dir", help="directory for the generated certificates (default: a new temp dir)")
    parser.add_argument("--status", type=int, help="answer every CONNECT with this status")
    hello = parser.add_mutually_exclusive_group()
    hello.add_argument("--reject", metavar="MESSAGE", help="reject every room hello with this message")
    hello.add_argument("--no-reply", action="store_true", help="never answer the room hello")
    parser.add_argument("--no-joined", action="store_true", help="send no Joined event after accepting (no room)")
    parser.add_argument("--no-relay", action="store_true", help="do not forward datagrams to the other peers")
    parser.add_argument(
        "--invalid-call",
        choices=INVALID_CALL_ACTIONS,
        default="record",
        help="what a call that cannot be accepted does (default: record it only)",
    )
    parser.add_argument("--first-peer-id", type=int, default=1, help="first peer ID given out (default 1)")
    parser.add_argument("--echo", action="store_true", help="send every datagram back to its sender")
    parser.add_argument("--echo-loss", type=float, default=0.0, help="fraction of echoed datagrams to drop")
    parser.add_argument(
        "--packet-loss", type=float, default=0.0, help="fraction of the clients' 1-RTT packets to drop on arrival"
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the loss generators")
    parser.add_argument("--control", action="store_true", help="read control commands from stdin (see README)")
    parser.add_argument("-v", "--verbose", action="store_true", help="log every session to stderr")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING, stream=sys.stderr)
    if args.reject is not None:
        reply = HelloReply.rejected(args.reject)
    elif args.no_reply:
        reply = HelloReply.silent()
    else:
        reply = HelloReply.ok()
    config = VoiceServerConfig(
        host=args.host,
        port=args.port,
        certificate=args.cert,
        certificates=make_certificates(args.cert_dir) if args.cert_dir else None,
        connect_status=args.status,
        hello_reply=reply,
        send_joined=not args.no_joined,
        relay_datagrams=not args.no_relay,
        invalid_call=args.invalid_call,
        first_peer_id=args.first_peer_id,
        echo_datagrams=args.echo,
        echo_loss=args.echo_loss,
        packet_loss=args.packet_loss,
        seed=args.seed,
    )
    server = VoiceServer(config).start()
    _reply(
        sys.stdout,
        host=server.host,
        port=server.port,
        address=server.address,
        ca_path=server.ca_path,
        cert=config.certificate,
    )
    try:
        if args.control:
            for line in sys.stdin:
                if not _control(server, line.strip(), sys.stdout):
                    break
        else:
            stop = threading.Event()
            for sig in (signal.SIGINT, signal.SIGTERM):
                signal.signal(sig, lambda *_: stop.set())
            stop.wait()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
