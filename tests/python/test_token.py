"""IvraTokenGenerator against independent references: PyJWT, cryptography and hashlib."""

import base64
import hashlib
import inspect
import json
import os

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import ivra_voice
from ivra_voice import IvraError, IvraTokenGenerator


def crc8_nrsc5(data: bytes) -> int:
    reg = 0xFF
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = ((reg << 1) ^ 0x31) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg


def access_key_from(random31: bytes, version: int = 1, check: int | None = None) -> str:
    check = crc8_nrsc5(random31) if check is None else check
    return base64.b64encode(bytes([version]) + random31 + bytes([check])).decode()


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def public_key_of(generator: IvraTokenGenerator) -> Ed25519PublicKey:
    return Ed25519PublicKey.from_public_bytes(b64url_decode(generator.public_key))


def test_crc_check_value():
    assert crc8_nrsc5(b"123456789") == 0xF7


def test_signed_token_verifies_with_pyjwt():
    generator = IvraTokenGenerator.generate()
    claims = {"uid": "alice", "rid": ["lobby", "hall"], "aud": "sfu", "cid": "c", "adr": "sfu.example.com:4433"}
    token = generator.sign(json.dumps(claims))

    header_part, payload_part, signature_part = token.split(".")
    # The header is exactly this text, "alg" first, no whitespace.
    assert b64url_decode(header_part) == b'{"alg":"EdDSA","kid":"%s"}' % generator.key_id.encode()
    assert "=" not in token
    assert len(signature_part) == 86
    assert jwt.get_unverified_header(token) == {"alg": "EdDSA", "kid": generator.key_id}
    # Verified with the public key; the payload comes back unchanged, nothing added (no iat/exp).
    decoded = jwt.decode(token, public_key_of(generator), algorithms=["EdDSA"], options={"verify_aud": False})
    assert decoded == claims
    assert b64url_decode(payload_part) == json.dumps(claims).encode()

    # A different key does not verify it.
    other = IvraTokenGenerator.generate()
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(token, public_key_of(other), algorithms=["EdDSA"], options={"verify_aud": False})


@pytest.mark.parametrize("payload", ["", "not json", '{"uid": "\u00e9\U0001f600"}', "a" * 10000])
def test_any_payload_is_signed_as_given(payload):
    generator = IvraTokenGenerator.generate()
    token = generator.sign(payload)
    if payload == "":
        assert ".." in token
    signed = jwt.PyJWS().decode(token, public_key_of(generator), algorithms=["EdDSA"])
    assert signed == payload.encode()


def test_generate_round_trips_through_access_key():
    generator = IvraTokenGenerator.generate()
    again = IvraTokenGenerator.from_access_key(generator.access_key)
    assert again.access_key == generator.access_key
    assert again.key_id == generator.key_id
    assert again.public_key == generator.public_key
    # Ed25519 signatures are deterministic.
    payload = '{"uid":"u","rid":"r"}'
    assert again.sign(payload) == generator.sign(payload)
    assert IvraTokenGenerator.generate().access_key != generator.access_key


def test_text_shapes():
    generator = IvraTokenGenerator.generate()
    assert len(generator.access_key) == 44 and generator.access_key[0] == "A"
    assert len(generator.key_id) == 12 and generator.key_id[0] == "A"
    assert len(generator.public_key) == 43 and "=" not in generator.public_key
    raw = base64.b64decode(generator.access_key, validate=True)
    assert raw[0] == 1 and raw[32] == crc8_nrsc5(raw[1:32])


@pytest.mark.parametrize("seed", [bytes(range(1, 32)), bytes(31), b"\xff" * 31, os.urandom(31)])
def test_keys_follow_from_the_access_key(seed):
    text = access_key_from(seed)
    generator = IvraTokenGenerator.from_access_key(text)
    assert generator.access_key == text

    private = Ed25519PrivateKey.from_private_bytes(base64.b64decode(text)[1:])
    public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert b64url_decode(generator.public_key) == public

    digest = hashlib.sha512(public).digest()
    folded = bytes(digest[j] ^ digest[8 + j] ^ digest[16 + j] ^ digest[24 + j] ^ digest[32 + j]
                   ^ digest[40 + j] ^ digest[48 + j] ^ digest[56 + j] for j in range(8))
    assert generator.key_id == base64.b64encode(b"\x01" + folded).decode()

    # The signature is the one cryptography makes over "header.payload".
    token = generator.sign("payload")
    signing_input, signature = token.rsplit(".", 1)
    assert b64url_decode(signature) == private.sign(signing_input.encode())


def test_known_access_key():
    generator = IvraTokenGenerator.from_access_key("AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c")
    assert generator.public_key == "0E8ADa08-FjT08hcFCWxo8XE9qOZE2U7kXKDmSQO9oA"
    assert generator.key_id == "AeOybGAz08Hw"


NOT_FORMATTED = "invalid access key: token is not formatted correctly"
KNOWN = access_key_from(bytes(range(1, 32)))


@pytest.mark.parametrize(
    "text, message",
    [
        (KNOWN + "\n", "invalid access key: token contains invalid base64 encoding (invalid symbol 0x0a at offset 44)"),
        (KNOWN + " ", "invalid access key: token contains invalid base64 encoding (invalid symbol 0x20 at offset 44)"),
        ("AR==", "invalid access key: token contains invalid base64 encoding (invalid last symbol 'R' at offset 1)"),
        (KNOWN[:-1] + "d", NOT_FORMATTED),  # the check byte itself changed
        (KNOWN.replace("A", "-", 1), "invalid access key: token contains invalid base64 encoding (invalid symbol '-' at offset 0)"),
        ("", NOT_FORMATTED),
        (access_key_from(bytes(range(1, 32)), version=2), NOT_FORMATTED),
        (access_key_from(bytes(range(1, 32)), version=0), NOT_FORMATTED),
        (access_key_from(bytes(range(1, 32)), check=crc8_nrsc5(bytes(range(1, 32))) ^ 0x80), NOT_FORMATTED),
        (base64.b64encode(b"\x01" * 32).decode(), NOT_FORMATTED),
        (KNOWN[:5] + ("B" if KNOWN[5] != "B" else "C") + KNOWN[6:], NOT_FORMATTED),
    ],
)
def test_malformed_access_keys(text, message):
    with pytest.raises(IvraError) as info:
        IvraTokenGenerator.from_access_key(text)
    assert info.value.args == (message,)
    assert type(info.value) is ivra_voice.IvraError


def test_argument_errors():
    with pytest.raises(TypeError):
        IvraTokenGenerator()
    for bad in (5, None, KNOWN.encode(), bytearray(KNOWN.encode())):
        with pytest.raises(TypeError, match="access_key"):
            IvraTokenGenerator.from_access_key(bad)
    generator = IvraTokenGenerator.from_access_key(access_key=KNOWN)
    for bad in (5, None, b"{}"):
        with pytest.raises(TypeError, match="payload"):
            generator.sign(bad)
    assert generator.sign(payload="x") == generator.sign("x")
    for name in ("access_key", "key_id", "public_key"):
        with pytest.raises(AttributeError):
            setattr(generator, name, "x")


def test_signatures_and_docstrings():
    cls = IvraTokenGenerator
    assert str(inspect.signature(cls.from_access_key)) == "(access_key)"
    assert str(inspect.signature(cls.generate)) == "()"
    assert str(inspect.signature(cls.sign)) == "(self, payload)"
    assert str(inspect.signature(IvraTokenGenerator.generate().sign)) == "(payload)"
    first_lines = [
        (cls, "IVRA token generator for creating authentication tokens."),
        (cls.from_access_key, "Create a new token generator from an existing access key."),
        (cls.generate, "Create a new token generator with a freshly generated access key."),
        (cls.sign, "Sign a token payload and return the complete JWT."),
        (cls.access_key, "Get the access key string."),
        (cls.key_id, "Get the key ID."),
        (cls.public_key, "Get the public key as a Base64-encoded string."),
    ]
    for obj, line in first_lines:
        assert inspect.getdoc(obj).splitlines()[0] == line
    assert "client code" in cls.__doc__ and "secure server" in cls.__doc__
    assert "registered" in cls.public_key.__doc__
    assert cls.__module__ == "ivra_voice"
