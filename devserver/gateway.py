"""A local gateway for tests and the demo: HTTPS JSON-RPC that exchanges room tokens.

A client POSTs ``{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}`` with
``authorization: Bearer <room token>``. The gateway checks the token's EdDSA signature with the
public key of its access key and answers ``{"jsonrpc":"2.0","id":1,"result":{"token": ...}}``
with a voice-server token (audience "sfu", "cid", and "adr" naming the local voice server) signed
with the same key; a token it does not accept gets a JSON-RPC error with HTTP status 401.

Every request is recorded exactly as it arrived (request line, headers in order with their
spelling, body), and a test decides how the next requests are answered (`GatewayReply`): a token,
the caller's own token back, a JSON-RPC error with any HTTP status, any JSON value, raw bytes, a
body cut short, or no answer at all; `GatewayConfig.delay` slows every answer down.

The server runs on background threads (the standard library's HTTP server over `ssl`), so
synchronous tests, asyncio tests and native clients can all use it. It is a test fixture, not a
product server. Run it alone with ``python -m devserver.gateway --port 8443`` (see ``--help``).
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import http.server
import itertools
import json
import logging
import os
import select
import shutil
import signal
import ssl
import sys
import threading
import time
from dataclasses import dataclass, field, replace
from typing import Any, Callable, TypeVar

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from devserver.certs import KINDS, TRUSTED, DevCertificates, load_certificates, make_certificates
from devserver.tokens import room_token

log = logging.getLogger("devserver.gateway")

T = TypeVar("T")

# JSON-RPC error codes of the answers the gateway makes itself.
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_TOKEN = -32001


# -- access keys ------------------------------------------------------------------------------------


def crc8(data: bytes) -> int:
    """CRC-8 with polynomial 0x31, initial value 0xFF, MSB first, no final XOR ("123456789" -> 0xF7)."""
    crc = 0xFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def create_access_key() -> str:
    """A new access key: version 1, 31 random bytes, their CRC-8, in standard base64."""
    body = os.urandom(31)
    return base64.b64encode(bytes([1]) + body + bytes([crc8(body)])).decode()


def signing_key(access_key: str) -> Ed25519PrivateKey:
    """The Ed25519 key of an access key (its seed is bytes 1..=32)."""
    raw = base64.b64decode(access_key, validate=True)
    if len(raw) != 33 or raw[0] != 1 or raw[32] != crc8(raw[1:32]):
        raise ValueError("not an access key")
    return Ed25519PrivateKey.from_private_bytes(raw[1:33])


def public_key_bytes(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def key_id(key: Ed25519PrivateKey) -> str:
    """Version 1 and the SHA-512 of the public key folded to 8 bytes, in standard base64."""
    digest = hashlib.sha512(public_key_bytes(key)).digest()
    folded = bytes(
        digest[j] ^ digest[8 + j] ^ digest[16 + j] ^ digest[24 + j] ^ digest[32 + j] ^ digest[40 + j]
        ^ digest[48 + j] ^ digest[56 + j]
        for j in range(8)
    )
    return base64.b64encode(bytes([1]) + folded).decode()


# -- answers and records ----------------------------------------------------------------------------


@dataclass(frozen=True)
class GatewayReply:
    """How the gateway answers a request. Build one with the static methods;
    `GatewayConfig.reply` takes one of these or a function from the `GatewayRequest` to one."""

    kind: str
    status: int = 200
    # JSON value to write (kind "json"), or the JSON-RPC error message (kind "error").
    value: Any = None
    # Exact body (kinds "raw" and "truncated").
    body: bytes = b""
    # Claims that override or (with None) remove claims of the issued token (kind "token").
    claims: dict[str, Any] = field(default_factory=dict)
    # When > 0, the body is sent with chunked transfer coding in chunks of this many bytes.
    chunk: int = 0

    @staticmethod
    def token(**claims: Any) -> GatewayReply:
        """Check the caller's token and answer a voice-server token for it (the default)."""
        return GatewayReply("token", claims=claims)

    @staticmethod
    def echo() -> GatewayReply:
        """Check the caller's token and answer that same token."""
        return GatewayReply("echo")

    @staticmethod
    def error(message: str, status: int = 200, code: int = -32000) -> GatewayReply:
        """A JSON-RPC error with `message`, sent with HTTP `status`."""
        return GatewayReply("error", status=status, value={"code": code, "message": message})

    @staticmethod
    def json(value: Any, status: int = 200) -> GatewayReply:
        """Any JSON value as the body, e.g. ``{"result": {}}``."""
        return GatewayReply("json", status=status, value=value)

    @staticmethod
    def raw(body: bytes, status: int = 200) -> GatewayReply:
        """Exact bytes as the body (e.g. something that is not JSON)."""
        return GatewayReply("raw", status=status, body=bytes(body))

    @staticmethod
    def truncated(body: bytes = b'{"jsonrpc":"2.0"', status: int = 200) -> GatewayReply:
        """Announce more body than is sent, then close the connection: the client fails while
        reading the response."""
        return GatewayReply("truncated", status=status, body=bytes(body))

    @staticmethod
    def filler(size: int, status: int = 200) -> GatewayReply:
        """A body of `size` spaces (a JSON text with no value), e.g. larger than a client takes."""
        return GatewayReply("raw", status=status, body=b" " * size)

    def chunked(self, chunk: int) -> GatewayReply:
        """This answer with its body in chunks of `chunk` bytes (chunked transfer coding)."""
        return replace(self, chunk=chunk)

    @staticmethod
    def silent() -> GatewayReply:
        """Never answer; the connection stays open until the client closes it."""
        return GatewayReply("silent")


ReplyPolicy = GatewayReply | Callable[["GatewayRequest"], GatewayReply]


@dataclass
class GatewayRequest:
    """One HTTP request, exactly as it arrived, and what the gateway made of it."""

    id: int
    method: str
    path: str
    # The request line without its CRLF, e.g. "POST / HTTP/1.1".
    request_line: str
    # Header fields in order, with the client's spelling of the names.
    headers: list[tuple[str, str]]
    body: bytes
    # The bearer token, its claims (read without checks) and whether its signature checked out.
    token: str | None = None
    claims: dict[str, Any] | None = None
    verified: bool = False
    # Why the token or the call was refused, when it was.
    refusal: str | None = None
    # The answer's HTTP status (None while unanswered) and the token issued, if any.
    status: int | None = None
    issued_token: str | None = None
    # Set when the client closed the connection before an answer (silent replies only).
    client_closed: bool = False

    def header(self, name: str) -> str | None:
        """The first header of that name, compared without regard to case."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def to_json(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "method": self.method,
            "path": self.path,
            "request_line": self.request_line,
            "headers": [list(h) for h in self.headers],
            "body": self.body.decode("utf-8", "replace"),
            "body_hex": self.body.hex(),
            "token": self.token,
            "claims": self.claims,
            "verified": self.verified,
            "refusal": self.refusal,
            "status": self.status,
            "issued_token": self.issued_token,
            "client_closed": self.client_closed,
        }


@dataclass
class GatewayConfig:
    """How the gateway answers. Fields may be changed while it runs (each request reads them
    afresh), except host, port, certificates and access key, which apply at `start`."""

    host: str = "127.0.0.1"
    # TCP port; 0 picks a free one.
    port: int = 0
    # Certificate presented to new connections: "trusted", "wrong-host" or "self-signed".
    certificate: str = TRUSTED
    # The certificates to use; None makes a fresh set in a temporary directory at start.
    certificates: DevCertificates | None = None
    # The access key whose public key checks tokens and whose key signs issued ones; None
    # creates one.
    access_key: str | None = None
    # "adr" of issued tokens: the voice server's "localhost:PORT".
    voice_address: str | None = None
    # "cid" of issued tokens.
    customer: str = "devserver"
    # Lifetime of issued tokens, in seconds.
    token_lifetime: int = 3600
    # The answer to requests.
    reply: ReplyPolicy = field(default_factory=GatewayReply.token)
    # Seconds to wait before every answer.
    delay: float = 0.0


def token_claims(token: str) -> dict[str, Any] | None:
    """The claims of a JWT, read without checking anything; None when they cannot be read."""
    try:
        return jwt.decode(token, options={"verify_signature": False})
    except jwt.PyJWTError:
        return None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _HttpsServer

    def log_message(self, format: str, *args: Any) -> None:
        log.info("%s " + format, self.client_address[0], *args)

    def do_POST(self) -> None:
        gateway = self.server.gateway
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        request = gateway._record(
            GatewayRequest(
                id=0,
                method=self.command,
                path=self.path,
                request_line=self.requestline,
                headers=list(self.headers.items()),
                body=body,
            )
        )
        config = gateway.config
        reply = config.reply(request) if callable(config.reply) else config.reply
        if config.delay > 0 and gateway._stopping.wait(config.delay):
            return
        if reply.kind == "silent":
            self._wait_for_close(request)
            return
        if reply.kind in ("token", "echo"):
            status, answer = gateway._exchange(request, reply)
            self._send(request, status, json.dumps(answer).encode(), chunk=reply.chunk)
        elif reply.kind == "error":
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "error": reply.value}).encode()
            self._send(request, reply.status, body, chunk=reply.chunk)
        elif reply.kind == "json":
            self._send(request, reply.status, json.dumps(reply.value).encode(), chunk=reply.chunk)
        elif reply.kind == "raw":
            self._send(request, reply.status, reply.body, chunk=reply.chunk)
        elif reply.kind == "truncated":
            self._send(request, reply.status, reply.body, announce=len(reply.body) + 100)
            self.close_connection = True
        else:
            raise ValueError(f"unknown reply kind {reply.kind!r}")

    def _send(
        self, request: GatewayRequest, status: int, body: bytes, announce: int | None = None, chunk: int = 0
    ) -> None:
        gateway = self.server.gateway
        with gateway._cond:
            request.status = status
            gateway._cond.notify_all()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        if chunk > 0:
            self.send_header("transfer-encoding", "chunked")
        else:
            self.send_header("content-length", str(len(body) if announce is None else announce))
        self.end_headers()
        if chunk > 0:
            for at in range(0, len(body), chunk):
                piece = body[at : at + chunk]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def _wait_for_close(self, request: GatewayRequest) -> None:
        """Hold the request unanswered until the client goes away or the gateway stops."""
        gateway = self.server.gateway
        self.close_connection = True
        sock = self.connection
        while not gateway._stopping.is_set():
            readable, _, _ = select.select([sock], [], [], 0.05)
            if not readable:
                continue
            try:
                data = sock.recv(1)
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError):
                data = b""
            if not data:
                with gateway._cond:
                    request.client_closed = True
                    gateway._cond.notify_all()
                return

    def do_GET(self) -> None:
        self.send_error(405)


class _HttpsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Sockets are handed to the handler threads unencrypted; each does its own TLS handshake, so
    # a client that never completes one holds up nobody else.

    def __init__(self, address: tuple[str, int], gateway: Gateway) -> None:
        super().__init__(address, _Handler)
        self.gateway = gateway

    def finish_request(self, request: Any, client_address: Any) -> None:
        try:
            request.settimeout(5)
            tls = self.gateway._tls_context().wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            self.gateway._tls_failed(exc)
            return
        tls.settimeout(None)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request: Any, client_address: Any) -> None:
        log.info("request from %s failed", client_address, exc_info=True)


class Gateway:
    """The dev gateway on background threads. Use as a context manager, or call `start` and
    `close`. All public methods may be called from any thread."""

    def __init__(self, config: GatewayConfig | None = None, **overrides: Any) -> None:
        self.config = replace(config or GatewayConfig(), **overrides)
        if self.config.certificate not in KINDS:
            raise ValueError(f"unknown certificate kind {self.config.certificate!r}")
        self._own_certificates = self.config.certificates is None
        self.certificates: DevCertificates = self.config.certificates or make_certificates()
        self.access_key = self.config.access_key or create_access_key()
        self.key = signing_key(self.access_key)
        self.key_id = key_id(self.key)
        self.host = self.config.host
        self.port = self.config.port
        self._cond = threading.Condition()
        self._requests: list[GatewayRequest] = []
        self._ids = itertools.count(1)
        self._tls_failures: list[str] = []
        self._contexts: dict[str, ssl.SSLContext] = {}
        self._stopping = threading.Event()
        self._server: _HttpsServer | None = None
        self._thread: threading.Thread | None = None

    # -- addresses and keys -------------------------------------------------------------------

    @property
    def ca_path(self) -> str:
        return str(self.certificates.ca_path)

    @property
    def url(self) -> str:
        """The gateway URL for a join: "https://localhost:PORT" (a name the trusted cert holds)."""
        return f"https://localhost:{self.port}"

    @property
    def public_key(self) -> str:
        """The public key, URL-safe base64 without padding."""
        return base64.urlsafe_b64encode(public_key_bytes(self.key)).rstrip(b"=").decode()

    def token(self, *, audience: str | list[str] | None = ("gateway",), address: str | None = None, **kwargs: Any) -> str:
        """A room token signed with the gateway's key: by default one that only the gateway takes
        (audience ["gateway"], no "adr"). Keywords as for `devserver.tokens.room_token`."""
        aud = list(audience) if isinstance(audience, tuple) else audience
        return room_token(address, audience=aud, key=self.key, kid=self.key_id, **kwargs)

    # -- records ------------------------------------------------------------------------------

    @property
    def requests(self) -> list[GatewayRequest]:
        """Every request so far, oldest first (a copy of the list; records are live)."""
        with self._cond:
            return list(self._requests)

    @property
    def tls_failures(self) -> list[str]:
        """Why TLS handshakes with clients failed (e.g. the client refused the certificate)."""
        with self._cond:
            return list(self._tls_failures)

    def wait_for(self, predicate: Callable[[], T], timeout: float = 5.0) -> T:
        """Wait until `predicate()` is truthy and return it; TimeoutError after `timeout` s."""
        with self._cond:
            result = self._cond.wait_for(predicate, timeout)
        if not result:
            raise TimeoutError(f"dev gateway: condition not met within {timeout} s")
        return result

    def wait_request(self, index: int = 0, timeout: float = 5.0) -> GatewayRequest:
        """The request at `index` (0 = first ever), once it has arrived."""
        return self.wait_for(lambda: len(self._requests) > index and self._requests[index], timeout)

    # -- lifecycle ----------------------------------------------------------------------------

    def start(self) -> Gateway:
        if self._server is None:
            self._stopping.clear()
            self._server = _HttpsServer((self.host, self.port), self)
            self.port = self._server.server_address[1]
            server = self._server
            self._thread = threading.Thread(
                target=lambda: server.serve_forever(poll_interval=0.05), name="dev gateway", daemon=True
            )
            self._thread.start()
        return self

    def close(self) -> None:
        """Stop serving (unanswered requests end without an answer) and remove certificates it
        made itself."""
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            assert self._thread is not None
            self._thread.join(timeout=5)
            self._server = None
            self._thread = None
        if self._own_certificates:
            shutil.rmtree(self.certificates.directory, ignore_errors=True)

    def __enter__(self) -> Gateway:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def use_certificate(self, kind: str) -> None:
        """Present another certificate to new connections."""
        if kind not in KINDS:
            raise ValueError(f"unknown certificate kind {kind!r}")
        self.config.certificate = kind

    # -- internals (handler threads) --------------------------------------------------------------

    def _tls_context(self) -> ssl.SSLContext:
        kind = self.config.certificate
        with self._cond:
            context = self._contexts.get(kind)
            if context is None:
                cert = self.certificates.get(kind)
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(cert.cert_path, cert.key_path)
                context.set_alpn_protocols(["http/1.1"])
                self._contexts[kind] = context
            return context

    def _tls_failed(self, exc: BaseException) -> None:
        log.info("TLS handshake failed: %s", exc)
        with self._cond:
            self._tls_failures.append(str(exc))
            self._cond.notify_all()

    def _record(self, request: GatewayRequest) -> GatewayRequest:
        with self._cond:
            request.id = next(self._ids)
            self._requests.append(request)
            self._cond.notify_all()
        return request

    def _refuse(self, request: GatewayRequest, status: int, code: int, message: str) -> tuple[int, dict[str, Any]]:
        with self._cond:
            request.refusal = message
        return status, {"jsonrpc": "2.0", "id": 1, "error": {"code": code, "message": message}}

    def _exchange(self, request: GatewayRequest, reply: GatewayReply) -> tuple[int, dict[str, Any]]:
        """Check the call and its token; the answer for a "token" or "echo" reply."""
        try:
            call = json.loads(request.body)
        except ValueError:
            return self._refuse(request, 400, INVALID_REQUEST, "request is not JSON")
        if not isinstance(call, dict) or call.get("jsonrpc") != "2.0":
            return self._refuse(request, 400, INVALID_REQUEST, "request is not a JSON-RPC call")
        if call.get("method") != "Connect":
            return self._refuse(request, 200, METHOD_NOT_FOUND, f"unknown method {call.get('method')!r}")
        authorization = request.header("authorization") or ""
        if not authorization.startswith("Bearer "):
            return self._refuse(request, 401, INVALID_TOKEN, "missing bearer token")
        token = authorization[len("Bearer ") :]
        with self._cond:
            request.token = token
            request.claims = token_claims(token)
        try:
            header = jwt.get_unverified_header(token)
            if header.get("kid") not in (None, self.key_id):
                raise jwt.InvalidTokenError(f"unknown key id {header.get('kid')!r}")
            claims = jwt.decode(token, self.key.public_key(), algorithms=["EdDSA"], options={"verify_aud": False})
        except jwt.PyJWTError as exc:
            return self._refuse(request, 401, INVALID_TOKEN, f"invalid token: {exc}")
        audience = claims.get("aud")
        if audience is not None and "gateway" not in (audience if isinstance(audience, list) else [audience]):
            return self._refuse(request, 401, INVALID_TOKEN, "token is not for the gateway")
        if reply.kind == "echo":
            issued = token
        else:
            issued = self._issue(claims, reply.claims)
        with self._cond:
            request.verified = True
            request.issued_token = issued
        return 200, {"jsonrpc": "2.0", "id": call.get("id"), "result": {"token": issued}}

    def _issue(self, claims: dict[str, Any], overrides: dict[str, Any]) -> str:
        """A voice-server token for the caller: its user and rooms, this gateway's customer, the
        voice server's address, audience "sfu", signed with the gateway's key."""
        payload: dict[str, Any] = {
            "uid": claims.get("uid"),
            "rid": claims.get("rid"),
            "cid": self.config.customer,
            "aud": "sfu",
            "exp": int(time.time()) + self.config.token_lifetime,
        }
        if self.config.voice_address is not None:
            payload["adr"] = self.config.voice_address
        payload.update(overrides)
        payload = {k: v for k, v in payload.items() if v is not None}
        return jwt.encode(payload, self.key, algorithm="EdDSA", headers={"kid": self.key_id})


# -- command line ---------------------------------------------------------------------------------


def _reply(out: Any, **fields: Any) -> None:
    try:
        out.write(json.dumps(fields) + "\n")
        out.flush()
    except BrokenPipeError:
        pass  # the controller has gone (it may close its end right after "quit")


def _parse_reply(args: str) -> GatewayReply:
    """`token [JSON claims]`, `echo`, `error STATUS MESSAGE`, `json STATUS JSON`, `raw STATUS TEXT`,
    `filler STATUS SIZE`, `truncated`, `silent`, or `chunked SIZE` followed by one of those."""
    kind, _, rest = args.partition(" ")
    if kind == "chunked":
        size, _, inner = rest.partition(" ")
        return _parse_reply(inner).chunked(int(size))
    if kind == "token":
        return GatewayReply.token(**(json.loads(rest) if rest.strip() else {}))
    if kind == "echo":
        return GatewayReply.echo()
    if kind == "truncated":
        return GatewayReply.truncated()
    if kind == "silent":
        return GatewayReply.silent()
    status, _, payload = rest.partition(" ")
    if kind == "error":
        return GatewayReply.error(payload, int(status))
    if kind == "json":
        return GatewayReply.json(json.loads(payload), int(status))
    if kind == "raw":
        return GatewayReply.raw(payload.encode(), int(status))
    if kind == "filler":
        return GatewayReply.filler(int(payload), int(status))
    raise ValueError(f"unknown reply {kind!r}")


def _control(gateway: Gateway, line: str, out: Any) -> bool:
    """Carry out one control command; False when the command was "quit"."""
    cmd, _, rest = line.partition(" ")
    if not cmd:
        return True
    try:
        if cmd == "quit":
            _reply(out, ok=True)
            return False
        if cmd == "requests":
            _reply(out, ok=True, requests=[r.to_json() for r in gateway.requests])
        elif cmd == "wait":
            # wait requests N | wait closed N (request N, 1-based, closed by the client) [5 s]
            what, _, count = rest.partition(" ")
            n = int(count or 1)
            if what == "requests":
                request = gateway.wait_request(n - 1)
            elif what == "closed":
                request = gateway.wait_for(lambda: len(gateway._requests) >= n and gateway._requests[n - 1].client_closed and gateway._requests[n - 1])
            else:
                raise ValueError(f"unknown wait target {what!r}")
            _reply(out, ok=True, request=request.to_json())
        elif cmd == "reply":
            gateway.config.reply = _parse_reply(rest)
            _reply(out, ok=True)
        elif cmd == "delay":
            gateway.config.delay = float(rest)
            _reply(out, ok=True)
        elif cmd == "voice":
            gateway.config.voice_address = rest or None
            _reply(out, ok=True)
        elif cmd == "cert":
            gateway.use_certificate(rest)
            _reply(out, ok=True)
        elif cmd == "tls-failures":
            _reply(out, ok=True, failures=gateway.tls_failures)
        else:
            raise ValueError(f"unknown command {cmd!r}")
    except Exception as exc:
        _reply(out, ok=False, error=f"{type(exc).__name__}: {exc}")
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m devserver.gateway",
        description="Local gateway (HTTPS JSON-RPC token exchange) for tests and the demo.",
    )
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8443, help="TCP port; 0 picks a free one (default 8443)")
    parser.add_argument("--voice-address", help='"adr" of issued tokens, e.g. localhost:4433')
    parser.add_argument("--access-key", help="access key that checks and signs tokens (default: a new one)")
    parser.add_argument("--customer", default="devserver", help='"cid" of issued tokens')
    parser.add_argument("--cert", choices=KINDS, default=TRUSTED, help="certificate to present")
    certs = parser.add_mutually_exclusive_group()
    certs.add_argument("--cert-dir", help="directory for new certificates (default: a new temp dir)")
    certs.add_argument("--certs", help="use the certificates another dev server made in this directory")
    parser.add_argument("--control", action="store_true", help="read control commands from stdin (see README)")
    parser.add_argument("-v", "--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING, stream=sys.stderr)
    if args.certs:
        certificates: DevCertificates | None = load_certificates(args.certs)
    elif args.cert_dir:
        certificates = make_certificates(args.cert_dir)
    else:
        certificates = None
    config = GatewayConfig(
        host=args.host,
        port=args.port,
        certificate=args.cert,
        certificates=certificates,
        access_key=args.access_key,
        voice_address=args.voice_address,
        customer=args.customer,
    )
    gateway = Gateway(config).start()
    _reply(
        sys.stdout,
        host=gateway.host,
        port=gateway.port,
        url=gateway.url,
        ca_path=gateway.ca_path,
        cert=config.certificate,
        access_key=gateway.access_key,
        key_id=gateway.key_id,
        public_key=gateway.public_key,
    )
    try:
        if args.control:
            for line in sys.stdin:
                if not _control(gateway, line.strip(), sys.stdout):
                    break
        else:
            stop = threading.Event()
            for sig in (signal.SIGINT, signal.SIGTERM):
                signal.signal(sig, lambda *_: stop.set())
            stop.wait()
    finally:
        gateway.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
