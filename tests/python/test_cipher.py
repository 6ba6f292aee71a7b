"""End-to-end encryption: IvraCipher and IvraCryptoPeerStatus, rooms through the local voice
server, and records checked against an independent implementation (hashlib's PBKDF2 and the
`cryptography` package's AES-GCM)."""

import asyncio
import functools
import hashlib
import inspect
import os
import struct

import msgpack
import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import ivra_voice
from devserver.tokens import room_token

Status = ivra_voice.IvraCryptoPeerStatus
RECORD_MAGIC = b"IVRA\x01Zep"
DATAGRAM, USER_DATA, MESSAGE = 0, 1, 2


# -- the independent implementation ---------------------------------------------------------------

@functools.lru_cache
def master_key(password: bytes) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", password, b"velt_sparo_dune_quirkz", 600000, 32)


def sender_key(master: bytes, salt: bytes) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", master, salt, 600, 32)


def nonce(seq: int, kind: int) -> bytes:
    return struct.pack("<I", seq) + bytes([0, kind + 1]) + bytes(6)


def pack(value) -> bytes:
    return msgpack.packb(value, use_bin_type=True)


def seal(key: bytes, head: bytes, seq: int, plaintext: bytes, kind: int) -> bytes:
    """head + sequence number + bin(ciphertext and tag); the associated data is everything before
    the ciphertext."""
    ad = head + pack(seq) + pack(bytes(len(plaintext) + 16))[: -(len(plaintext) + 16)]
    return ad + AESGCM(key).encrypt(nonce(seq, kind), plaintext, ad)


def open_sealed(key: bytes, record: bytes, at: int, kind: int) -> tuple[int, bytes]:
    """Opens the sealed part of `record` that starts at `at`: (sequence number, plaintext)."""
    unpacker = msgpack.Unpacker(raw=False)
    unpacker.feed(record[at:])
    seq = unpacker.unpack()
    sealed = unpacker.unpack()
    assert isinstance(sealed, bytes) and unpacker.tell() == len(record) - at
    ad = record[: len(record) - len(sealed)]
    return seq, AESGCM(key).decrypt(nonce(seq, kind), sealed, ad)


def media_header_end(datagram: bytes) -> int:
    """Offset after the prefix (one byte here), the kind and the two values of the media header."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(datagram[2:])
    unpacker.skip()
    unpacker.skip()
    return 2 + unpacker.tell()


def audio_datagram(peer_id: int, payload: bytes, seq: int = 1) -> bytes:
    content = b"\x84" + b"\x01\xce" + struct.pack(">I", seq) + b"\x02\xce" + struct.pack(">I", seq * 1800)
    content += b"\x04" + pack(payload) + b"\x05\xce" + struct.pack(">I", 7)
    return b"\x00\x01" + pack(peer_id) + b"\x91\x91\x03" + content


# -- helpers for rooms ----------------------------------------------------------------------------

async def eventually(predicate, timeout=10.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "condition not reached"
        await asyncio.sleep(0.01)


async def next_event(stream, name, timeout=10.0):
    while True:
        rpc = await asyncio.wait_for(stream.__anext__(), timeout)
        assert rpc is not None, "the stream ended"
        if name in rpc:
            return rpc[name]


async def events_until(stream, name, timeout=10.0):
    """The names of the events before the first `name` event."""
    names = []
    while True:
        rpc = await asyncio.wait_for(stream.__anext__(), timeout)
        assert rpc is not None, "the stream ended"
        if name in rpc:
            return names
        names.append(next(iter(rpc)))


async def join(pool, voice_server, cipher, user_data=None, room="crypt"):
    room_obj = pool.join_room("gateway.invalid", room_token(voice_server.address, room_id=room), cipher=cipher,
                              user_data=user_data)
    own, _, _ = await asyncio.wait_for(room_obj.joined(), 10)
    return room_obj, own


# -- the Python classes ---------------------------------------------------------------------------

def test_cipher_and_status_classes():
    assert ivra_voice.IvraCipher.__doc__.startswith("End-to-end encryption cipher for IVRA rooms.")
    assert str(inspect.signature(ivra_voice.IvraCipher)) == "(password=None)"
    assert str(inspect.signature(ivra_voice.IvraCipher.set_password)) == "(self, password)"
    assert str(inspect.signature(ivra_voice.IvraCipher.peer_status)) == "(self, peer_id)"
    assert ivra_voice.IvraCipher.set_password.__doc__.startswith("Change the encryption password.")
    assert ivra_voice.IvraCipher.peer_status.__doc__.startswith("Get the encryption status of a peer.")
    for off in (ivra_voice.IvraCipher(), ivra_voice.IvraCipher(None)):
        assert off.peer_status(42) == Status.Unknown
    for bad in (5, 1.5, ["x"]):
        with pytest.raises(TypeError, match="password must be str or bytes"):
            ivra_voice.IvraCipher(bad)
    with pytest.raises(TypeError, match="password must be str or bytes"):
        ivra_voice.IvraCipher().set_password(5)
    assert "password" not in repr(ivra_voice.IvraCipher(b"secret")) and "secret" not in repr(ivra_voice.IvraCipher("secret"))
    # The interpreter's own objects are left alone: its one-byte bytes objects are shared.
    ivra_voice.IvraCipher("x")
    assert b"x" == bytes([120])

    assert Status.__doc__.startswith("Encryption status of a peer in an encrypted room.")
    values = {"PasswordMismatch": -1, "Unknown": 0, "Unencrypted": 1, "Encrypted": 2}
    for name, value in values.items():
        member = getattr(Status, name)
        assert int(member) == value and member == value and member == member
        assert repr(member) == f"IvraCryptoPeerStatus.{name}"
    assert Status.Encrypted != Status.Unknown and Status.Encrypted != 1
    with pytest.raises(TypeError):
        Status.Unknown < Status.Encrypted  # noqa: B015


# -- rooms through the local voice server ---------------------------------------------------------

uses_dev_ca = pytest.mark.usefixtures("trust_dev_ca")


@uses_dev_ca
async def test_same_password_peers_talk_and_the_server_sees_only_ciphertext(voice_server):
    marker = b"PLAINTEXT-MARKER"
    async with ivra_voice.IvraConnectionPool() as pool:
        alice_cipher, bob_cipher = ivra_voice.IvraCipher("alpha"), ivra_voice.IvraCipher(b"alpha")
        alice, alice_id = await join(pool, voice_server, alice_cipher, user_data={"name": "alice " + marker.decode()})
        assert alice.dump()["cipher"] is True
        bob, bob_id = await join(pool, voice_server, bob_cipher, user_data={"name": "bob " + marker.decode()})
        bob_rpcs = bob.rpcs()
        # Bob learns Alice's user data opened; both see each other as encrypted.
        joined = await next_event(bob_rpcs, "PeerJoined")
        assert joined == {"peer_id": alice_id, "user_data": {"name": "alice " + marker.decode()}}
        await eventually(lambda: alice_cipher.peer_status(bob_id) == Status.Encrypted)
        assert bob_cipher.peer_status(alice_id) == Status.Encrypted

        # A message arrives opened.
        alice.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": {"text": marker.decode()}}})
        received = await next_event(bob_rpcs, "MessageReceived")
        assert received == {"sender_peer_id": alice_id, "message": {"text": marker.decode()}}

        # Voice: Alice's encoder output decodes at Bob's side; a hand-made datagram arrives as sent.
        encoder = ivra_voice.IvraEncoder(ivra_voice.IvraAudioEncoderConfig())
        tone = [0.3 * ((i % 96) / 48.0 - 1.0) for i in range(960 * 10)]
        encoder.push(tone)
        sent = []
        while (popped := encoder.pop()) is not None:
            sent.append(popped[0])
            alice.send_datagram(popped[0])
        alice.send_datagram(audio_datagram(0, marker))
        decoder = ivra_voice.IvraDecoder(ivra_voice.IvraAudioDecoderConfig())
        datagrams = bob.datagrams()
        got = [await asyncio.wait_for(datagrams.__anext__(), 10) for _ in range(len(sent) + 1)]
        assert all(d.peer_id == alice_id for d in got)
        marked = [d for d in got if d.data == audio_datagram(alice_id, marker)]
        assert len(marked) == 1
        for d in got:
            if d is not marked[0]:
                decoder.push(d.data)
        peak = 0.0
        for _ in range(len(sent)):
            samples, _ = decoder.pop(960)
            peak = max(peak, max(abs(s) for s in samples))
        assert peak > 0.01

        # The server relayed only ciphertext: no marker, no plain audio content.
        sessions = [voice_server.session_of_peer(p) for p in (alice_id, bob_id)]
        seen = b"".join(s.hello.raw + b"".join(m.raw for m in s.calls) + b"".join(s.datagrams) for s in sessions)
        assert marker not in seen
        for d in sent:
            assert d[media_header_end(d):] not in seen


@uses_dev_ca
async def test_records_agree_with_an_independent_implementation(voice_server):
    master = master_key(b"alpha")
    async with ivra_voice.IvraConnectionPool() as pool:
        cipher = ivra_voice.IvraCipher("alpha")
        room, own = await join(pool, voice_server, cipher, user_data={"n": 1})
        session = voice_server.session_of_peer(own)
        rpcs = room.rpcs()

        # The module's user data: magic, array of 3, the salt, then the sealed packed user data.
        sealed_ud = session.hello.value["Room"]["user_data"]
        assert sealed_ud[:11] == RECORD_MAGIC + b"\x93\xc4\x20"
        salt = sealed_ud[11:43]
        key = sender_key(master, salt)
        assert open_sealed(key, sealed_ud, 43, USER_DATA) == (1, pack({"n": 1}))

        # A 5-byte message is 33 bytes: magic, 92, sequence number 1, bin of 21, ciphertext, tag.
        room.send_rpc({"SendMessage": {"peer_ids": [], "message": "abcd"}})
        await voice_server.wait_for_async(lambda: any("SendMessage" in m.value for m in session.calls))
        message = next(m.value for m in session.calls if "SendMessage" in m.value)["SendMessage"]["message"]
        assert len(message) == 33 and message[:12] == RECORD_MAGIC + bytes.fromhex("9201c415")
        assert AESGCM(key).decrypt(bytes.fromhex("010000000003000000000000"), message[12:], message[:12]) == pack("abcd")

        # A datagram: clear up to the media header, then {6: [0xce "IVRA", seq, sealed content]}.
        plain = audio_datagram(own, b"\x01\x02\x03")
        room.send_datagram(plain)
        await voice_server.wait_for_async(lambda: session.datagrams)
        wire = session.datagrams[-1]
        body = media_header_end(plain)
        assert wire[:body] == plain[:body]
        assert wire[body : body + 8] == b"\x81\x06\x93\xceIVRA"
        seq, content = open_sealed(key, wire[1:], body - 1 + 8, DATAGRAM)
        assert (seq, content) == (1, plain[body:])
        with pytest.raises(InvalidTag):  # the kind byte is associated data
            open_sealed(key, b"\x03" + wire[2:], body - 1 + 8, DATAGRAM)

        # A datagram that cannot be sealed is refused with the cipher's error.
        for bad in (b"", b"\x00\xc3"):
            with pytest.raises(ivra_voice.IvraError, match="^invalid format$"):
                room.send_datagram(bad)

        # A peer sealed in Python: its user data, message and datagram open in the module.
        peer, peer_salt = 99, os.urandom(32)
        peer_key = sender_key(master, peer_salt)
        ud = seal(peer_key, RECORD_MAGIC + b"\x93\xc4\x20" + peer_salt, 1, pack({"py": True}), USER_DATA)
        voice_server.send_event(session, {"PeerJoined": {"peer_id": peer, "user_data": ud}})
        assert await next_event(rpcs, "PeerJoined") == {"peer_id": peer, "user_data": {"py": True}}
        assert cipher.peer_status(peer) == Status.Encrypted
        msg = seal(peer_key, RECORD_MAGIC + b"\x92", 1, pack("from python"), MESSAGE)
        voice_server.send_event(session, {"MessageReceived": {"sender_peer_id": peer, "message": msg}})
        assert await next_event(rpcs, "MessageReceived") == {"sender_peer_id": peer, "message": "from python"}
        plain_dg = audio_datagram(peer, b"\xaa\xbb")
        body = media_header_end(plain_dg)
        # The associated data starts at the kind byte: the prefix is not part of it.
        sealed_dg = b"\x00" + seal(peer_key, plain_dg[1:body] + b"\x81\x06\x93\xceIVRA", 1, plain_dg[body:], DATAGRAM)
        voice_server.send_datagram(session, sealed_dg)
        got = await asyncio.wait_for(room.datagrams().__anext__(), 10)
        assert got.peer_id == peer and got.data == plain_dg and got.ssrc_id == 0


@uses_dev_ca
async def test_mismatched_passwords_then_a_password_change(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        alice_cipher, bob_cipher = ivra_voice.IvraCipher("alpha"), ivra_voice.IvraCipher("beta")
        alice, alice_id = await join(pool, voice_server, alice_cipher, user_data={"who": "alice"})
        alice_rpcs = alice.rpcs()
        bob, bob_id = await join(pool, voice_server, bob_cipher, user_data={"who": "bob"})
        bob_rpcs = bob.rpcs()
        # Bob cannot open Alice's user data: the event arrives with it emptied.
        assert await next_event(bob_rpcs, "PeerJoined") == {"peer_id": alice_id, "user_data": []}
        await eventually(lambda: alice_cipher.peer_status(bob_id) == Status.PasswordMismatch)
        assert bob_cipher.peer_status(alice_id) == Status.PasswordMismatch

        # Sealed audio does not reach Bob; a media-header-only datagram (never sealed) does.
        bob_datagrams = bob.datagrams()
        for seq in range(1, 4):
            alice.send_datagram(audio_datagram(0, b"\x01", seq))
        header_only = b"\x00\x00" + pack(alice_id) + b"\x90"
        alice.send_datagram(header_only)
        first = await asyncio.wait_for(bob_datagrams.__anext__(), 10)
        assert first.data == header_only

        # Bob takes Alice's password: her stored user data arrives as a changed peer, Bob's own
        # user data is sent again, and both sides see each other as encrypted.
        bob_cipher.set_password(memoryview(b"ahpla")[::-1])  # any bytes-like object, read in its order
        assert await next_event(bob_rpcs, "PeerChanged") == {"peer_id": alice_id, "user_data": {"who": "alice"}}
        assert bob_cipher.peer_status(alice_id) == Status.Encrypted
        assert await next_event(alice_rpcs, "PeerChanged") == {"peer_id": bob_id, "user_data": {"who": "bob"}}
        assert alice_cipher.peer_status(bob_id) == Status.Encrypted
        alice.send_datagram(audio_datagram(0, b"\x02", 10))
        assert (await asyncio.wait_for(bob_datagrams.__anext__(), 10)).data == audio_datagram(alice_id, b"\x02", 10)

        # The same password again: a new salt, statuses unchanged, the peers keep hearing each other.
        alice_session = voice_server.session_of_peer(alice_id)
        calls_before = len(alice_session.calls)
        alice_cipher.set_password(b"alpha")
        await voice_server.wait_for_async(lambda: len(alice_session.calls) > calls_before)
        resent = alice_session.calls[-1].value["ChangeSelf"]["user_data"]
        assert resent[11:43] != alice_session.hello.value["Room"]["user_data"][11:43]
        assert await next_event(bob_rpcs, "PeerChanged") == {"peer_id": alice_id, "user_data": {"who": "alice"}}
        alice.send_datagram(audio_datagram(0, b"\x03", 11))
        assert (await asyncio.wait_for(bob_datagrams.__anext__(), 10)).data == audio_datagram(alice_id, b"\x03", 11)
        assert alice_cipher.peer_status(bob_id) == Status.Encrypted and bob_cipher.peer_status(alice_id) == Status.Encrypted

        # Alice turns her password off: Bob, who keeps his, sees a mismatch and refuses her audio
        # in clear; with her password back she is encrypted again and heard.
        calls_before = len(alice_session.calls)
        alice_cipher.set_password(None)
        await voice_server.wait_for_async(lambda: len(alice_session.calls) > calls_before)
        await eventually(lambda: bob_cipher.peer_status(alice_id) == Status.PasswordMismatch)
        alice.send_datagram(audio_datagram(0, b"\x04", 12))
        alice.send_datagram(header_only)
        assert (await asyncio.wait_for(bob_datagrams.__anext__(), 10)).data == header_only
        alice_cipher.set_password("alpha")
        assert await next_event(bob_rpcs, "PeerChanged") == {"peer_id": alice_id, "user_data": {"who": "alice"}}
        assert bob_cipher.peer_status(alice_id) == Status.Encrypted
        alice.send_datagram(audio_datagram(0, b"\x05", 13))
        assert (await asyncio.wait_for(bob_datagrams.__anext__(), 10)).data == audio_datagram(alice_id, b"\x05", 13)


@uses_dev_ca
async def test_one_side_without_password(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        sealed_cipher, plain_cipher = ivra_voice.IvraCipher("alpha"), ivra_voice.IvraCipher()
        sealed, sealed_id = await join(pool, voice_server, sealed_cipher, user_data={"who": "sealed"})
        sealed_rpcs = sealed.rpcs()
        plain, plain_id = await join(pool, voice_server, plain_cipher, user_data={"who": "plain"})
        plain_rpcs = plain.rpcs()
        # Each side refuses the other's user data and sees a password mismatch.
        assert await next_event(plain_rpcs, "PeerJoined") == {"peer_id": sealed_id, "user_data": []}
        assert await next_event(sealed_rpcs, "PeerJoined") == {"peer_id": plain_id, "user_data": []}
        assert sealed_cipher.peer_status(plain_id) == Status.PasswordMismatch
        assert plain_cipher.peer_status(sealed_id) == Status.PasswordMismatch
        # The plain side's audio is refused by the sealed side (only the header-only one passes).
        sealed_datagrams = sealed.datagrams()
        plain.send_datagram(audio_datagram(0, b"\x01"))
        header_only = b"\x00\x00" + pack(plain_id) + b"\x90"
        plain.send_datagram(header_only)
        assert (await asyncio.wait_for(sealed_datagrams.__anext__(), 10)).data == header_only
        # Messages are refused in both directions: nothing arrives before a marker event.
        plain.send_rpc({"SendMessage": {"peer_ids": [], "message": "clear"}})
        sealed.send_rpc({"SendMessage": {"peer_ids": [], "message": "sealed"}})
        await voice_server.wait_for_async(
            lambda: sum("SendMessage" in m.value for s in voice_server.sessions for m in s.calls) == 2)
        for own_id, rpcs in ((sealed_id, sealed_rpcs), (plain_id, plain_rpcs)):
            voice_server.send_event(voice_server.session_of_peer(own_id), {"Marker": {}})
            assert "MessageReceived" not in await events_until(rpcs, "Marker")

        # Turning the password off: the user data goes out in clear, and both sides see each
        # other as unencrypted.
        sealed_cipher.set_password(None)
        assert await next_event(plain_rpcs, "PeerChanged") == {"peer_id": sealed_id, "user_data": {"who": "sealed"}}
        assert plain_cipher.peer_status(sealed_id) == Status.Unencrypted
        assert sealed_cipher.peer_status(plain_id) == Status.Unencrypted


@uses_dev_ca
async def test_a_cipher_serves_one_room(voice_server):
    async with ivra_voice.IvraConnectionPool() as pool:
        cipher = ivra_voice.IvraCipher()
        room = pool.join_room("gateway.invalid", room_token(voice_server.address), cipher=cipher)
        room.close()
        with pytest.raises(ivra_voice.IvraError, match="^cipher is already bound to another room$"):
            pool.join_room("gateway.invalid", room_token(voice_server.address), cipher=cipher)
        with pytest.raises(TypeError, match="cipher"):
            pool.join_room("gateway.invalid", room_token(voice_server.address), cipher="alpha")
        assert pool.join_room("gateway.invalid", room_token(voice_server.address)).dump()["cipher"] is False
