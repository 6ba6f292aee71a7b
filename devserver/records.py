"""What the voice server saw, kept so that tests can assert on it.

The server thread appends to these records under the server's lock; test code reads them from
its own thread. Lists only grow, so reading a list (or copying it with ``list()``) while the
server appends is safe; use ``VoiceServer.wait_for`` to wait until something has arrived.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

# Raw bytes kept per client-opened stream; enough for every header, hello and call a test sends.
STREAM_CAPTURE_LIMIT = 64 * 1024


@dataclass
class Message:
    """One MessagePack message: its exact bytes and the decoded value."""

    raw: bytes
    value: Any


@dataclass
class ConnectionRecord:
    """One QUIC connection accepted by the server."""

    id: int
    # The client's UDP address.
    remote: tuple[Any, ...]
    # The client's HTTP/3 SETTINGS (identifier -> value) once its control stream delivered them.
    settings: dict[int, int] | None = None
    # The first bytes (up to STREAM_CAPTURE_LIMIT) that the client sent on every stream, exactly
    # as they arrived, keyed by QUIC stream ID: the control stream (2), the CONNECT stream (0), the
    # room stream (4) with its 0x41 signal, socket streams with their 0x54 type, and its answers on
    # streams the server opened.
    streams: dict[int, bytearray] = field(default_factory=dict)
    # Datagrams that named no known session (their quarter stream ID matched no CONNECT).
    stray_datagrams: list[bytes] = field(default_factory=list)
    # Set once the connection has ended, whoever closed it.
    closed: bool = False
    # The error code and reason of the close that ended it (None for a silent drop), and whether
    # the server ended it itself (close, silent drop, stop).
    close_error_code: int | None = None
    close_reason: str | None = None
    closed_by_server: bool = False
    # Streams the client reset or asked the server to stop: ("reset" | "stop", stream ID, code).
    stream_events: list[tuple[str, int, int]] = field(default_factory=list)


@dataclass
class UniStreamRecord:
    """A WebTransport unidirectional stream the client opened (a reliable socket)."""

    stream_id: int
    # The session ID written after the 0x54 stream type.
    session_id: int
    # The first MessagePack message (the stream's hello), once complete.
    hello: Message | None = None
    # Everything after the hello, raw (the socket codec: length, then bytes).
    data: bytearray = field(default_factory=bytearray)
    ended: bool = False


@dataclass
class SessionRecord:
    """One extended CONNECT request and, if it was accepted, the WebTransport session it opened."""

    id: int
    connection: ConnectionRecord
    # The CONNECT stream's ID; the session ID on the wire (0 for a client's first request).
    stream_id: int
    # Request fields in arrival order (pseudo-headers first), decoded as Latin-1 text.
    headers: list[tuple[str, str]]
    # The ":path" and its query parameters (first value of each name).
    path: str
    query: dict[str, str]
    # The status the server answered (200 opens the session).
    status: int
    # The room stream: its QUIC stream ID, the hello, the answer, and every later message.
    room_stream_id: int | None = None
    hello: Message | None = None
    # The answer written to the hello: a decoded value, raw bytes for a malformed answer, or
    # None when the server was told not to answer.
    reply: Any = None
    calls: list[Message] = field(default_factory=list)
    # Whether the client finished its side of the room stream.
    room_stream_ended: bool = False
    # Why the room stream's bytes could no longer be read as MessagePack, if they could not.
    decode_error: str | None = None
    # The peer ID the server gave the session in its "Joined" event (None before it sent one),
    # and the room it joined: the hello's "room_id", else the token's "rid".
    peer_id: int | None = None
    room_id: str | None = None
    # The user data the other peers receive in "PeerJoined": the hello's, then each ChangeSelf's
    # (bytes; a user data that is not raw bytes is kept packed as MessagePack). None: never set.
    user_data: bytes | None = None
    # The channel masks the peer asked for, peer ID -> mask (peer 0: the default for every
    # sender): from the hello's "channel_masks", then from each SetChannelMasks.
    channel_masks: dict[int, int] = field(default_factory=dict)
    # Everything the server wrote on the room stream after the hello answer, in order: "Joined",
    # peer events, and what tests sent with `send_event` (a value, or the exact bytes).
    events: list[Any] = field(default_factory=list)
    # Calls the server could not accept (undecodable bytes, a call of the wrong shape), as texts.
    call_errors: list[str] = field(default_factory=list)
    # Every datagram of the session as it arrived: the whole QUIC DATAGRAM payload, so the
    # quarter-stream-ID prefix (0x00 for session 0) comes first, as in the client's own bytes.
    datagrams: list[bytes] = field(default_factory=list)
    # Unidirectional WebTransport streams of this session, by QUIC stream ID.
    uni_streams: dict[int, UniStreamRecord] = field(default_factory=dict)
    # Why the session ended, once it has: "client finished the CONNECT stream", "server finished
    # the CONNECT stream", "connection closed", ...; None while it is open.
    ended: str | None = None

    @property
    def accepted(self) -> bool:
        """Whether the CONNECT was answered with 200."""
        return self.status == 200

    def to_json(self) -> dict[str, Any]:
        """A JSON-friendly summary (bytes as hex text), used by the CLI's control commands."""

        def plain(value: Any) -> Any:
            if isinstance(value, (bytes, bytearray)):
                return {"hex": bytes(value).hex()}
            if isinstance(value, dict):
                return {str(k): plain(v) for k, v in value.items()}
            if isinstance(value, (list, tuple)):
                return [plain(v) for v in value]
            return value

        def message(m: Message | None) -> Any:
            return None if m is None else {"hex": m.raw.hex(), "value": plain(m.value)}

        return {
            "id": self.id,
            "connection": self.connection.id,
            "stream_id": self.stream_id,
            "path": self.path,
            "query": self.query,
            "headers": [list(h) for h in self.headers],
            "status": self.status,
            "room_stream_id": self.room_stream_id,
            "hello": message(self.hello),
            "reply": plain(self.reply),
            "calls": [message(m) for m in self.calls],
            "room_stream_ended": self.room_stream_ended,
            "decode_error": self.decode_error,
            "peer_id": self.peer_id,
            "room_id": self.room_id,
            "user_data": plain(self.user_data),
            "channel_masks": {str(k): v for k, v in self.channel_masks.items()},
            "events": [plain(e) for e in self.events],
            "call_errors": list(self.call_errors),
            "datagrams": [d.hex() for d in self.datagrams],
            "uni_streams": {
                str(k): {"hello": message(u.hello), "data": u.data.hex(), "ended": u.ended}
                for k, u in self.uni_streams.items()
            },
            "ended": self.ended,
            "client_settings": {str(k): v for k, v in (self.connection.settings or {}).items()},
            "connection_closed": self.connection.closed,
            "close_error_code": self.connection.close_error_code,
            "close_reason": self.connection.close_reason,
            "stream_events": [list(e) for e in self.connection.stream_events],
            "client_streams": {str(k): bytes(v).hex() for k, v in self.connection.streams.items()},
        }
