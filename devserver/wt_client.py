"""A small WebTransport client on aioquic, used to check the dev servers independently of the
module's own transport (and as the reference side of datagram round-trip measurements).

    async with open_session("127.0.0.1", port, cafile=server.ca_path) as session:
        assert session.status == 200
        room = await session.open_room({"Room": {"token": token}})
        reply = await room.read_message()
        session.send_datagram(b"\\x00\\x01...")      # the body after the session prefix
        echoed = await session.next_datagram()

It opens the CONNECT stream first (stream 0, so the session ID is 0), sends the headers the
module sends (":authority" ".", "origin" "null"), and keeps every event it sees for tests.
"""

from __future__ import annotations

import asyncio
import contextlib
import socket
import ssl
from collections.abc import AsyncIterator
from typing import Any

import msgpack
from aioquic.asyncio import QuicConnectionProtocol
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import DataReceived, DatagramReceived, H3Event, HeadersReceived, WebTransportStreamDataReceived
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnection
from aioquic.quic.events import ConnectionTerminated, QuicEvent, StreamDataReceived

DEFAULT_PATH = "/?api-version=v2&version=2.2.0&platform=x86_64-linux&uid=00000000-0000-4000-8000-0000-00000000"


class _Stream:
    """Bytes received on one stream, read as MessagePack messages or raw."""

    def __init__(self) -> None:
        self.data = bytearray()
        self.ended = False
        self.changed = asyncio.Event()


class WebTransportClientProtocol(QuicConnectionProtocol):
    """A QUIC connection with HTTP/3 and WebTransport enabled, collecting what the server sends."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.responses: dict[int, asyncio.Future[list[tuple[bytes, bytes]]]] = {}
        self.streams: dict[int, _Stream] = {}
        self.datagrams: asyncio.Queue[bytes] = asyncio.Queue()
        # Set when the server finishes a request stream (the CONNECT stream ends a session).
        self.finished: dict[int, asyncio.Event] = {}
        # Raw bytes of every stream the server opened, e.g. its control and QPACK streams.
        self.server_streams: dict[int, bytearray] = {}
        self.terminated: ConnectionTerminated | None = None

    def stream(self, stream_id: int) -> _Stream:
        return self.streams.setdefault(stream_id, _Stream())

    def finished_event(self, stream_id: int) -> asyncio.Event:
        return self.finished.setdefault(stream_id, asyncio.Event())

    def quic_event_received(self, event: QuicEvent) -> None:
        if isinstance(event, StreamDataReceived) and event.stream_id % 2 == 1:
            self.server_streams.setdefault(event.stream_id, bytearray()).extend(event.data)
        if isinstance(event, ConnectionTerminated):
            self.terminated = event
            for future in self.responses.values():
                if not future.done():
                    future.set_exception(ConnectionError(event.reason_phrase))
            for stream in self.streams.values():
                stream.ended = True
                stream.changed.set()
        for h3_event in self.h3.handle_event(event):
            self._on_h3_event(h3_event)

    def _on_h3_event(self, event: H3Event) -> None:
        if isinstance(event, HeadersReceived):
            future = self.responses.get(event.stream_id)
            if future is not None and not future.done():
                future.set_result(event.headers)
            if event.stream_ended:
                self.finished_event(event.stream_id).set()
        elif isinstance(event, DataReceived):
            if event.stream_ended:
                self.finished_event(event.stream_id).set()
        elif isinstance(event, DatagramReceived):
            self.datagrams.put_nowait(event.data)
        elif isinstance(event, WebTransportStreamDataReceived):
            stream = self.stream(event.stream_id)
            stream.data += event.data
            stream.ended = stream.ended or event.stream_ended
            stream.changed.set()


class RoomStream:
    """The client side of a room stream: write messages, read MessagePack messages."""

    def __init__(self, protocol: WebTransportClientProtocol, stream_id: int) -> None:
        self.protocol = protocol
        self.stream_id = stream_id

    def write(self, data: bytes, end_stream: bool = False) -> None:
        self.protocol._quic.send_stream_data(self.stream_id, data, end_stream)
        self.protocol.transmit()

    def send(self, value: Any) -> None:
        self.write(msgpack.packb(value, use_bin_type=True))

    async def read_message(self, timeout: float = 2.0) -> Any:
        """The next MessagePack message from the server; EOFError if the stream ended first."""
        stream = self.protocol.stream(self.stream_id)
        async with asyncio.timeout(timeout):
            while True:
                unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
                unpacker.feed(bytes(stream.data))
                try:
                    value = unpacker.unpack()
                except msgpack.OutOfData:
                    if stream.ended:
                        raise EOFError("room stream ended") from None
                    stream.changed.clear()
                    await stream.changed.wait()
                    continue
                del stream.data[: unpacker.tell()]
                return value


class WebTransportSession:
    """An extended CONNECT exchange on a fresh connection and, if accepted, its session."""

    def __init__(self, protocol: WebTransportClientProtocol, session_id: int, headers: list[tuple[bytes, bytes]]):
        self.protocol = protocol
        self.session_id = session_id
        self.headers = headers
        self.status = int(dict(headers)[b":status"])

    async def open_room(self, hello: Any) -> RoomStream:
        """Open a bidirectional WebTransport stream and write the hello on it."""
        stream_id = self.protocol.h3.create_webtransport_stream(self.session_id)
        room = RoomStream(self.protocol, stream_id)
        room.send(hello)
        return room

    def open_uni_stream(self, data: bytes, end_stream: bool = False) -> int:
        """Open a unidirectional WebTransport stream (0x54, session ID), write `data`, return its ID."""
        stream_id = self.protocol.h3.create_webtransport_stream(self.session_id, is_unidirectional=True)
        self.protocol._quic.send_stream_data(stream_id, data, end_stream)
        self.protocol.transmit()
        return stream_id

    def finish(self) -> None:
        """Finish the client's side of the CONNECT stream, which ends the session."""
        self.protocol._quic.send_stream_data(self.session_id, b"", end_stream=True)
        self.protocol.transmit()

    def send_datagram(self, body: bytes) -> None:
        """Send a datagram of the session: HTTP/3 puts the quarter stream ID (0x00) in front."""
        self.protocol.h3.send_datagram(self.session_id, body)
        self.protocol.transmit()

    async def next_datagram(self, timeout: float = 2.0) -> bytes:
        """The body of the next datagram of the session (its prefix removed by HTTP/3)."""
        return await asyncio.wait_for(self.protocol.datagrams.get(), timeout)

    async def wait_finished(self, timeout: float = 2.0) -> None:
        """Wait until the server has finished its side of the CONNECT stream."""
        await asyncio.wait_for(self.protocol.finished_event(self.session_id).wait(), timeout)


def client_configuration(
    *, cafile: str | None = None, verify: bool = True, server_name: str = "localhost"
) -> QuicConfiguration:
    config = QuicConfiguration(
        is_client=True,
        alpn_protocols=H3_ALPN,
        max_datagram_frame_size=65535,
        server_name=server_name,
        idle_timeout=10.0,
    )
    if cafile is not None:
        config.load_verify_locations(cafile)
    if not verify:
        config.verify_mode = ssl.CERT_NONE
    return config


@contextlib.asynccontextmanager
async def _connect(host: str, port: int, config: QuicConfiguration) -> AsyncIterator[WebTransportClientProtocol]:
    """Like aioquic's `connect`, but leaving sends CONNECTION_CLOSE and returns at once instead of
    waiting out the closing period, which keeps tests quick."""
    loop = asyncio.get_running_loop()
    infos = await loop.getaddrinfo(host, port, type=socket.SOCK_DGRAM)
    family, _, _, _, addr = infos[0]
    sock = socket.socket(family, socket.SOCK_DGRAM)
    try:
        sock.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", 0))
    except OSError:
        sock.close()
        raise
    connection = QuicConnection(configuration=config)
    transport, protocol = await loop.create_datagram_endpoint(
        lambda: WebTransportClientProtocol(connection), sock=sock
    )
    try:
        protocol.connect(addr)
        await protocol.wait_connected()
        yield protocol
    finally:
        protocol.close()
        transport.close()


@contextlib.asynccontextmanager
async def open_session(
    host: str,
    port: int,
    *,
    path: str = DEFAULT_PATH,
    cafile: str | None = None,
    verify: bool = True,
    server_name: str = "localhost",
    timeout: float = 2.0,
) -> AsyncIterator[WebTransportSession]:
    """Connect, send the extended CONNECT and yield the session with the server's answer."""
    config = client_configuration(cafile=cafile, verify=verify, server_name=server_name)
    async with _connect(host, port, config) as protocol:
        stream_id = protocol._quic.get_next_available_stream_id()
        future: asyncio.Future[list[tuple[bytes, bytes]]] = asyncio.get_running_loop().create_future()
        protocol.responses[stream_id] = future
        protocol.h3.send_headers(
            stream_id,
            [
                (b":method", b"CONNECT"),
                (b":scheme", b"https"),
                (b":authority", b"."),
                (b":path", path.encode()),
                (b":protocol", b"webtransport"),
                (b"origin", b"null"),
            ],
        )
        protocol.transmit()
        headers = await asyncio.wait_for(future, timeout)
        yield WebTransportSession(protocol, stream_id, headers)
