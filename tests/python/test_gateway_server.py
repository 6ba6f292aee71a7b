"""The dev gateway, checked with the standard library's HTTPS client and PyJWT."""

from __future__ import annotations

import base64
import http.client
import json
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

from devserver.gateway import Gateway, GatewayReply, create_access_key, crc8, key_id, signing_key
from devserver.tokens import room_token

ROOT = Path(__file__).resolve().parents[2]
CONNECT = b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'


def post(gateway: Gateway, token: str | None, body: bytes = CONNECT, timeout: float = 5) -> tuple[int, bytes]:
    context = ssl.create_default_context(cafile=gateway.ca_path)
    conn = http.client.HTTPSConnection("localhost", gateway.port, context=context, timeout=timeout)
    headers = {"content-type": "application/json"}
    if token is not None:
        headers["authorization"] = f"Bearer {token}"
    try:
        conn.request("POST", "/", body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


def error_message(body: bytes) -> str:
    return json.loads(body)["error"]["message"]


def test_access_key_helpers():
    assert crc8(b"123456789") == 0xF7
    key = create_access_key()
    raw = base64.b64decode(key)
    assert len(key) == 44 and key.startswith("A") and raw[32] == crc8(raw[1:32])
    assert len(key_id(signing_key(key))) == 12
    with pytest.raises(ValueError):
        signing_key(base64.b64encode(raw[:32] + bytes([raw[32] ^ 1])).decode())


def test_key_helpers_agree_with_the_module():
    import ivra_voice

    key = create_access_key()
    generator = ivra_voice.IvraTokenGenerator.from_access_key(key)
    assert generator.key_id == key_id(signing_key(key))
    # A token signed by the module passes the gateway's signature check.
    gw = Gateway(access_key=key).start()
    try:
        status, body = post(gw, generator.sign(json.dumps({"uid": "u", "rid": "r", "aud": ["gateway"]})))
        assert status == 200, body
    finally:
        gw.close()


def test_token_exchange(gateway, voice_server):
    status, body = post(gateway, gateway.token(room_id="lobby", user_id="ada"))
    assert status == 200
    answer = json.loads(body)
    assert answer["jsonrpc"] == "2.0" and answer["id"] == 1
    issued = answer["result"]["token"]
    # Signed with the gateway's key, checked here with its public key alone.
    public = Ed25519PublicKey.from_public_bytes(base64.urlsafe_b64decode(gateway.public_key + "="))
    claims = jwt.decode(issued, public, algorithms=["EdDSA"], options={"verify_aud": False})
    assert claims["uid"] == "ada" and claims["rid"] == "lobby"
    assert claims["aud"] == "sfu" and claims["cid"] == "devserver" and claims["adr"] == voice_server.address
    assert jwt.get_unverified_header(issued)["kid"] == gateway.key_id

    request = gateway.wait_request()
    assert request.request_line == "POST / HTTP/1.1"
    assert request.body == CONNECT and request.verified and request.issued_token == issued
    assert request.header("Authorization").startswith("Bearer ")


@pytest.mark.parametrize(
    "make_token, message",
    [
        (lambda gw: room_token(None, audience=["gateway"], key=Ed25519PrivateKey.generate(), kid=gw.key_id),
         "invalid token: Signature verification failed"),
        (lambda gw: room_token(None, audience=["gateway"], kid="AAAAAAAAAAAA"), "invalid token: unknown key id 'AAAAAAAAAAAA'"),
        (lambda gw: gw.token(audience="sfu"), "token is not for the gateway"),
        (lambda gw: gw.token(exp=int(time.time()) - 60), "invalid token: Signature has expired"),
        (lambda gw: "not.a.token", "invalid token: "),  # then PyJWT's own words
        (lambda gw: None, "missing bearer token"),
    ],
)
def test_tokens_it_refuses(gateway, make_token, message):
    status, body = post(gateway, make_token(gateway))
    assert status == 401
    assert error_message(body).startswith(message)
    assert gateway.wait_request().refusal == error_message(body)


def test_calls_it_refuses(gateway):
    status, body = post(gateway, gateway.token(), body=b'{"jsonrpc":"2.0","id":1,"method":"Join"}')
    assert (status, error_message(body)) == (200, "unknown method 'Join'")
    status, body = post(gateway, gateway.token(), body=b"{")
    assert (status, error_message(body)) == (400, "request is not JSON")


@pytest.mark.parametrize(
    "reply, status, body",
    [
        (GatewayReply.error("room is full", 503), 503, b'{"jsonrpc": "2.0", "id": 1, "error": {"code": -32000, "message": "room is full"}}'),
        (GatewayReply.json({"result": {}}), 200, b'{"result": {}}'),
        (GatewayReply.raw(b"<html>", 502), 502, b"<html>"),
        (GatewayReply.filler(3), 200, b"   "),
        # http.client undoes the chunked coding.
        (GatewayReply.json({"result": {}}).chunked(4), 200, b'{"result": {}}'),
    ],
)
def test_configured_answers(gateway, reply, status, body):
    gateway.config.reply = reply
    assert post(gateway, "anything") == (status, body)


def test_echo_and_claim_overrides(gateway):
    token = gateway.token()
    gateway.config.reply = GatewayReply.echo()
    assert json.loads(post(gateway, token)[1])["result"]["token"] == token
    gateway.config.reply = GatewayReply.token(cid=None, tgs=["a"])
    claims = jwt.decode(json.loads(post(gateway, token)[1])["result"]["token"], options={"verify_signature": False})
    assert "cid" not in claims and claims["tgs"] == ["a"]


def test_truncated_body_fails_the_read(gateway):
    gateway.config.reply = GatewayReply.truncated()
    with pytest.raises(http.client.IncompleteRead):
        post(gateway, gateway.token())


def test_silent_answer_records_the_client_leaving(gateway):
    gateway.config.reply = GatewayReply.silent()
    with pytest.raises((socket.timeout, TimeoutError)):
        post(gateway, gateway.token(), timeout=0.3)
    request = gateway.wait_for(lambda: gateway._requests and gateway._requests[0].client_closed and gateway._requests[0])
    assert request.status is None


def test_delay(gateway):
    gateway.config.delay = 0.4
    start = time.monotonic()
    assert post(gateway, gateway.token())[0] == 200
    assert time.monotonic() - start >= 0.4


def test_certificate_kinds(gateway_factory):
    gw = gateway_factory(certificate="wrong-host")
    with pytest.raises(ssl.SSLCertVerificationError):
        post(gw, gw.token())
    assert gw.wait_for(lambda: gw.tls_failures)


def test_command_line_control(dev_certificates):
    proc = subprocess.Popen(
        [sys.executable, "-m", "devserver.gateway", "--port", "0", "--control", "--certs", str(dev_certificates.directory)],
        cwd=ROOT,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        info = json.loads(proc.stdout.readline())
        assert info["ca_path"] == str(dev_certificates.ca_path) and len(info["key_id"]) == 12

        def command(line: str) -> dict:
            proc.stdin.write(line + "\n")
            proc.stdin.flush()
            return json.loads(proc.stdout.readline())

        assert command("reply error 500 closed for today") == {"ok": True}
        gw = Gateway(access_key=info["access_key"], certificates=dev_certificates, port=info["port"])
        status, body = post(gw, gw.token())
        assert (status, error_message(body)) == (500, "closed for today")
        requests = command("requests")["requests"]
        assert [r["status"] for r in requests] == [500] and requests[0]["body"] == CONNECT.decode()
        assert command("reply nonsense")["ok"] is False
        assert command("quit") == {"ok": True}
        assert proc.wait(timeout=5) == 0
    finally:
        proc.kill()
        proc.wait()
