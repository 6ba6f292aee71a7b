"""pytest fixtures for the dev servers (registered by conftest.py through `pytest_plugins`).

    def test_join(voice_server, trust_dev_ca):
        token = room_token(voice_server.address)            # devserver.tokens
        ...join with the module, then:
        session = voice_server.wait_hello()
        assert session.hello.value["Room"]["token"] == token

    def test_reject(voice_server_factory):
        server = voice_server_factory(hello_reply=HelloReply.rejected("room is full"))

    def test_gateway(gateway, trust_dev_ca):
        token = gateway.token(room_id="lobby")            # only the gateway takes it
        ...join with gateway.url and token; the gateway issues a token for voice_server
        assert gateway.wait_request().verified
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

# The dev servers live in the repository's devserver/ package.
_ROOT = str(Path(__file__).resolve().parents[2])
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)

from devserver.certs import DevCertificates, make_certificates  # noqa: E402
from devserver.gateway import Gateway  # noqa: E402
from devserver.voice_server import VoiceServer  # noqa: E402


@pytest.fixture(scope="session")
def dev_certificates(tmp_path_factory: pytest.TempPathFactory) -> DevCertificates:
    """The CA and server certificates, made once per test run."""
    return make_certificates(tmp_path_factory.mktemp("devcerts"))


@pytest.fixture
def voice_server(dev_certificates: DevCertificates) -> Iterator[VoiceServer]:
    """A running voice server on a free port of 127.0.0.1 with the trusted certificate, accepting
    every hello. Change `voice_server.config` to change its answers while it runs."""
    with VoiceServer(certificates=dev_certificates) as server:
        yield server


@pytest.fixture
def voice_server_factory(dev_certificates: DevCertificates) -> Iterator[Callable[..., VoiceServer]]:
    """Start voice servers with other settings: `voice_server_factory(echo_datagrams=True)` takes
    `VoiceServerConfig` fields as keywords. All are closed after the test."""
    servers: list[VoiceServer] = []

    def make(**config: Any) -> VoiceServer:
        server = VoiceServer(certificates=dev_certificates, **config).start()
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()


@pytest.fixture
def trust_dev_ca(monkeypatch: pytest.MonkeyPatch, dev_certificates: DevCertificates) -> str:
    """Make the module trust the dev CA (and nothing else) for this test: its TLS layer reads the
    trust store from SSL_CERT_FILE when that variable is set."""
    path = str(dev_certificates.ca_path)
    monkeypatch.setenv("SSL_CERT_FILE", path)
    return path


@pytest.fixture
def gateway(voice_server: VoiceServer, dev_certificates: DevCertificates) -> Iterator[Gateway]:
    """A running dev gateway on a free port of 127.0.0.1 (trusted certificate of the same CA as
    the voice server) that exchanges tokens signed with its access key for tokens of
    `voice_server`. Change `gateway.config` (reply, delay) to change its answers while it runs."""
    with Gateway(certificates=dev_certificates, voice_address=voice_server.address) as server:
        yield server


@pytest.fixture
def gateway_factory(dev_certificates: DevCertificates) -> Iterator[Callable[..., Gateway]]:
    """Start gateways with other settings: `gateway_factory(voice_address=..., reply=...)` takes
    `GatewayConfig` fields as keywords. All are closed after the test."""
    servers: list[Gateway] = []

    def make(**config: Any) -> Gateway:
        server = Gateway(certificates=dev_certificates, **config).start()
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()
