// The cipher of a room: sealed formats, what stays in clear, peer states and statuses, re-keying,
// password changes and the events that reset the peer table. Two ciphers stand for two peers.
#include <gtest/gtest.h>

#include "hex.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "common/msgpack/msgpack.hpp"
#include "common/protocol/datagram.hpp"
#include "crypto/room_cipher.hpp"

using namespace ivra;
using namespace ivra::crypto;
using testing_support::hex;
using C = CryptoError::Code;

namespace {

ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Master keys derived once for the file (600000 iterations each).
std::shared_ptr<const MasterKey> key_of(std::string_view password) {
  static const auto alpha = std::make_shared<const MasterKey>(MasterKey::generate(text("alpha")));
  static const auto beta = std::make_shared<const MasterKey>(MasterKey::generate(text("beta")));
  if (password.empty()) return nullptr;
  return password == "alpha" ? alpha : beta;
}

CipherImpl cipher(std::string_view password, RekeyLimits limits = {}) {
  auto c = CipherImpl::create(key_of(password), limits);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// An audio datagram of `peer` with one position on channel 3, prefix included.
Bytes audio_datagram(PeerId peer, uint32_t seq = 1) {
  Datagram d;
  d.header.kind = DatagramKind::Audio;
  d.header.media.peer_id = peer;
  Position p;
  p.channel = 3;
  p.x = 16;
  d.header.media.set_positions({&p, 1});
  static const uint8_t payload[] = {0xAA, 0xBB, 0xCC};
  d.audio = AudioContent{seq, 1800 * seq, false, payload, 7};
  Bytes out = {0x00};
  ByteSink sink(out);
  EXPECT_TRUE(d.serialize(sink).has_value());
  return out;
}

constexpr PeerId kA = 1, kB = 2;

// `from` publishes its user data to `to`; the result of opening it there.
expected<Bytes, CryptoError> publish(CipherImpl& from, CipherImpl& to, PeerId from_id, std::string_view user_data = "ud") {
  auto sealed = from.encrypt_user_data(text(user_data));
  EXPECT_TRUE(sealed.has_value());
  return to.decrypt_user_data(from_id, *sealed);
}

}  // namespace

TEST(RoomCipher, SamePasswordOpensUserDataDatagramsAndMessages) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Unknown);
  auto ud = publish(a, b, kA, "hi there");
  ASSERT_TRUE(ud.has_value());
  EXPECT_EQ(*ud, bytes("hi there"));
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);

  const Bytes plain = audio_datagram(kA);
  auto sealed = a.encrypt_datagram(plain);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_LE(sealed->size(), plain.size() + kDatagramOverhead);
  // Prefix, kind and media header stay readable; the audio content is one entry with key 6.
  auto parsed = parse_datagram(*sealed);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header.media.peer_id, kA);
  EXPECT_EQ(parsed->header.media.positions()[0].channel, 3);
  EXPECT_EQ(parsed->audio.ssrc_id, 0u);
  const size_t body = 7;  // prefix, kind, peer id, positions 91 92 03 10
  EXPECT_EQ(Bytes(sealed->begin() + body, sealed->begin() + body + 9), hex("81 06 93 ce 49 56 52 41 01"));
  auto opened = b.decrypt_datagram(kA, *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, plain);
  EXPECT_EQ(b.decrypt_datagram(kA, *sealed).error().code, C::Replayed);

  auto msg = a.encrypt_message(text("hello"));
  ASSERT_EQ(msg->size(), 33u);
  EXPECT_EQ(*b.decrypt_message(kA, *msg), bytes("hello"));
  EXPECT_EQ(b.decrypt_message(kA, *msg).error().code, C::Replayed);
}

TEST(RoomCipher, AssociatedDataCoversKindAndMediaHeader) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  ASSERT_TRUE(publish(a, b, kA).has_value());
  const Bytes sealed = *a.encrypt_datagram(audio_datagram(kA));
  for (size_t at : {size_t{1}, size_t{2}, size_t{5}, size_t{6}}) {  // kind, peer id, channel, x
    Bytes changed = sealed;
    changed[at] ^= (at == 1 ? 0x02 : 0x01);
    auto r = b.decrypt_datagram(kA, changed);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().code, C::AuthenticationFailed) << at;
  }
  // The prefix is not part of it.
  Bytes other_prefix = sealed;
  other_prefix[0] = 0x01;
  EXPECT_TRUE(b.decrypt_datagram(kA, other_prefix).has_value());
}

TEST(RoomCipher, MediaOnlyAndSocketDatagramsStayInClear) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  const Bytes media_only = hex("00 00 05 90");
  const Bytes socket = hex("00 02 22 00 00 de ad");
  for (const Bytes& d : {media_only, socket}) {
    EXPECT_EQ(*a.encrypt_datagram(d), d);
    EXPECT_EQ(*b.decrypt_datagram(kA, d), d);  // even from a peer without a key
  }
  // An unknown kind with a media header is sealed; without that shape it cannot be.
  EXPECT_NE(*a.encrypt_datagram(hex("00 09 05 91 92 01 02 aa")), hex("00 09 05 91 92 01 02 aa"));
  EXPECT_EQ(a.encrypt_datagram(hex("00 09 05 91 a1 61")).error().code, C::InvalidFormat);
  EXPECT_EQ(a.encrypt_datagram(Bytes{}).error().code, C::InvalidFormat);
  EXPECT_EQ(a.encrypt_datagram(hex("00 c3")).error().code, C::InvalidFormat);
  EXPECT_EQ(a.encrypt_datagram(hex("00 01 05")).error().code, C::UnexpectedEnd);
}

TEST(RoomCipher, SealsAndOpensDatagramsThroughEverySequenceAndLengthWidth) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  ASSERT_TRUE(publish(a, b, kA).has_value());  // the user data took sequence number 1 of its own kind
  // Datagram sequence numbers cross the fixint, uint 8 and uint 16 forms; bodies cross bin 8 to
  // bin 16 (a sealed part of 256 bytes). Each datagram's bytes become the sealed datagram and then
  // the opened one.
  const Bytes plain = audio_datagram(kA);
  const size_t body = 7;
  const size_t content = plain.size() - body;
  for (uint32_t seq = 1; seq <= 70000; ++seq) {
    const bool wide = seq % 1000 == 0 || (seq >= 126 && seq <= 130) || (seq >= 254 && seq <= 258) ||
                      (seq >= 65534 && seq <= 65538);
    Bytes d = plain;
    // The cipher does not read the body: pad it to a sealed part of 255 or 256 bytes.
    if (wide) d.insert(d.end(), 255 - kTagSize - content + seq % 2, 0x5a);
    const Bytes before = d;
    ASSERT_TRUE(a.seal_datagram(d).has_value()) << seq;
    ASSERT_LE(d.size(), before.size() + kDatagramOverhead);
    // After the wrap, the sequence number and the bin header in the forms the MessagePack writer
    // chooses.
    Bytes head;
    ByteSink sink(head);
    msgpack::Writer(sink).uint(seq).bin_header(static_cast<uint32_t>(before.size() - body + kTagSize));
    ASSERT_EQ(Bytes(d.begin() + body, d.begin() + body + 8), hex("81 06 93 ce 49 56 52 41")) << seq;
    ASSERT_EQ(Bytes(d.begin() + body + 8, d.begin() + body + 8 + static_cast<std::ptrdiff_t>(head.size())), head) << seq;
    // Every other datagram through the copying call, which must read the same.
    if (seq % 2) {
      auto opened = b.decrypt_datagram(kA, d);
      ASSERT_TRUE(opened.has_value()) << seq << ": " << opened.error().message();
      ASSERT_EQ(*opened, before) << seq;
    } else {
      auto opened = b.open_datagram(kA, d);
      ASSERT_TRUE(opened.has_value()) << seq << ": " << opened.error().message();
      ASSERT_EQ(d, before) << seq;
    }
  }
}

TEST(RoomCipher, ASteadyStreamOfDatagramsAllocatesNothing) {
  // A datagram with kDatagramOverhead bytes of spare capacity, sealed and opened over and over:
  // its bytes move between three buffers (its own and the two the ciphers keep), never a fourth.
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  ASSERT_TRUE(publish(a, b, kA).has_value());
  const Bytes plain = audio_datagram(kA);
  Bytes d;
  d.reserve(plain.size() + kDatagramOverhead);
  d.assign(plain.begin(), plain.end());
  std::set<const uint8_t*> buffers;
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(a.seal_datagram(d).has_value());
    buffers.insert(d.data());
    ASSERT_TRUE(b.open_datagram(kA, d).has_value());
    buffers.insert(d.data());
    ASSERT_EQ(d, plain);
  }
  EXPECT_LE(buffers.size(), 3u);
}

TEST(RoomCipher, FailedOpeningLeavesTheDatagramAsItCame) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  ASSERT_TRUE(publish(a, b, kA).has_value());
  Bytes d = audio_datagram(kA);
  ASSERT_TRUE(a.seal_datagram(d).has_value());
  const Bytes genuine = d;
  d.back() ^= 1;  // the tag
  const Bytes came = d;
  EXPECT_EQ(b.open_datagram(kA, d).error().code, C::AuthenticationFailed);
  EXPECT_EQ(d, came);
  // The genuine one opens once; its replay is refused and left as it came.
  d = genuine;
  Bytes replay = genuine;
  ASSERT_TRUE(b.open_datagram(kA, d).has_value());
  EXPECT_EQ(b.open_datagram(kA, replay).error().code, C::Replayed);
  EXPECT_EQ(replay, genuine);
}

TEST(RoomCipher, MediaHeadersOfAnyShapeAreSkipped) {
  // The usual header shapes and those only the general reader passes: wide peer IDs, positions
  // in an array 16, a position of nil, a header cut short.
  struct Case {
    const char* header;  // after the kind byte
    std::optional<C> error;
  };
  const Case cases[] = {
      {"05 90", {}},
      {"cd 01 00 92 94 01 02 03 04 92 10 20", {}},
      {"cf 00 00 00 00 00 00 00 05 91 92 d0 f0 ce 00 00 00 01", {}},
      {"05 dc 00 01 92 03 10", {}},
      {"05 91 91 c0", {}},
      {"05 91 92 03", C::UnexpectedEnd},
      {"ce 00 00", C::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    CipherImpl a = cipher("alpha"), b = cipher("alpha");
    ASSERT_TRUE(publish(a, b, kA).has_value());
    const Bytes header = hex(c.header);
    Bytes d = {0x00, 0x01};
    d.insert(d.end(), header.begin(), header.end());
    if (!c.error) {
      const Bytes content = hex("84 01 01 02 ce 00 00 07 08 04 c4 01 aa 05 07");
      d.insert(d.end(), content.begin(), content.end());
    }
    const Bytes plain = d;
    auto sealed = a.seal_datagram(d);
    if (c.error) {
      ASSERT_FALSE(sealed.has_value()) << c.header;
      EXPECT_EQ(sealed.error().code, *c.error) << c.header;
      continue;
    }
    ASSERT_TRUE(sealed.has_value()) << c.header << ": " << sealed.error().message();
    // The header stays in clear; the wrap of the sealed body follows it.
    Bytes clear = {0x00, 0x01};
    clear.insert(clear.end(), header.begin(), header.end());
    const Bytes wrap = hex("81 06 93 ce 49 56 52 41");
    clear.insert(clear.end(), wrap.begin(), wrap.end());
    EXPECT_EQ(Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(clear.size())), clear) << c.header;
    ASSERT_TRUE(b.open_datagram(kA, d).has_value()) << c.header;
    EXPECT_EQ(d, plain) << c.header;
  }
}

TEST(RoomCipher, DifferentPasswordsMismatchOnBothSides) {
  CipherImpl a = cipher("alpha"), b = cipher("beta");
  EXPECT_EQ(publish(a, b, kA).error().code, C::AuthenticationFailed);
  EXPECT_EQ(publish(b, a, kB).error().code, C::AuthenticationFailed);
  EXPECT_EQ(a.get_peer_status(kB), PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA))).error().code, C::MissingPeerKey);
  EXPECT_EQ(b.decrypt_message(kA, *a.encrypt_message(text("x"))).error().code, C::MissingPeerKey);
}

TEST(RoomCipher, OneSideWithoutPassword) {
  CipherImpl sealed = cipher("alpha"), plain = cipher("");
  // Without a password everything leaves as it is.
  EXPECT_EQ(*plain.encrypt_user_data(text("ud")), bytes("ud"));
  EXPECT_EQ(*plain.encrypt_message(text("m")), bytes("m"));
  EXPECT_EQ(*plain.encrypt_datagram(audio_datagram(kB)), audio_datagram(kB));

  EXPECT_EQ(publish(plain, sealed, kB).error().code, C::UnencryptedData);
  EXPECT_EQ(sealed.get_peer_status(kB), PeerStatus::PasswordMismatch);
  EXPECT_EQ(sealed.decrypt_datagram(kB, audio_datagram(kB)).error().code, C::UnencryptedData);
  EXPECT_EQ(sealed.decrypt_message(kB, text("m")).error().code, C::UnencryptedData);

  EXPECT_EQ(publish(sealed, plain, kA).error().code, C::EncryptedData);
  EXPECT_EQ(plain.get_peer_status(kA), PeerStatus::PasswordMismatch);
  EXPECT_EQ(plain.decrypt_datagram(kA, *sealed.encrypt_datagram(audio_datagram(kA))).error().code, C::MissingPeerKey);
  EXPECT_EQ(plain.decrypt_message(kA, text("m")).error().code, C::MissingPeerKey);  // not a plain peer

  // Two peers without a password talk in clear; the server's own messages always pass.
  CipherImpl other = cipher("");
  ASSERT_TRUE(publish(other, plain, kB).has_value());
  EXPECT_EQ(plain.get_peer_status(kB), PeerStatus::Unencrypted);
  EXPECT_EQ(*plain.decrypt_message(kB, text("m")), bytes("m"));
  EXPECT_EQ(*sealed.decrypt_message(0, text("server")), bytes("server"));
}

TEST(RoomCipher, MalformedSealedUserDataChangesNoState) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  ASSERT_TRUE(publish(a, b, kA).has_value());
  Bytes magic(kRecordMagic.begin(), kRecordMagic.end());
  auto record = [&](const char* rest) {
    Bytes r = magic;
    Bytes tail = hex(rest);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  EXPECT_EQ(b.decrypt_user_data(kA, magic).error().code, C::InvalidFormat);
  EXPECT_EQ(b.decrypt_user_data(kA, record("92 c4 20")).error().code, C::InvalidFormat);
  EXPECT_EQ(b.decrypt_user_data(kA, record("93 c4 20 00 01")).error().code, C::UnexpectedEnd);
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
  EXPECT_EQ(b.decrypt_message(kA, magic).error().code, C::InvalidFormat);
  EXPECT_EQ(b.decrypt_message(kA, record("93")).error().code, C::InvalidFormat);
}

TEST(RoomCipher, ReplayedUserDataIsRefused) {
  CipherImpl a = cipher("alpha", {3, UINT64_MAX}), b = cipher("alpha");
  const Bytes first = *a.encrypt_user_data(text("one"));
  ASSERT_TRUE(b.decrypt_user_data(kA, first).has_value());
  EXPECT_EQ(b.decrypt_user_data(kA, first).error().code, C::Replayed);
  // A re-key: the next user data carries a new salt; the old salt is retired at the receiver.
  for (int i = 0; i < 2; ++i) (void)a.encrypt_datagram(audio_datagram(kA));  // 3 sealings with the user data
  EXPECT_FALSE(a.take_effects().resend_user_data);
  (void)a.encrypt_datagram(audio_datagram(kA));
  EXPECT_TRUE(a.rekey_pending());
  EXPECT_TRUE(a.take_effects().resend_user_data);
  const Bytes second = *a.encrypt_user_data(text("two"));
  EXPECT_FALSE(a.rekey_pending());
  EXPECT_NE(Bytes(first.begin() + 11, first.begin() + 43), Bytes(second.begin() + 11, second.begin() + 43));
  EXPECT_EQ(*b.decrypt_user_data(kA, second), bytes("two"));
  EXPECT_EQ(b.decrypt_user_data(kA, first).error().code, C::Replayed);  // an old salt of that peer
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
}

TEST(RoomCipher, RekeyAfterTheVolumeLimitAndPeersFollow) {
  // Limits that a test reaches: 5 sealings or 200 sealed bytes.
  for (RekeyLimits limits : {RekeyLimits{5, UINT64_MAX}, RekeyLimits{UINT64_MAX, 200}}) {
    CipherImpl a = cipher("alpha", limits), b = cipher("alpha");
    ASSERT_TRUE(publish(a, b, kA).has_value());
    const Salt old_salt = a.own_key()->salt();
    uint32_t seq = 0;
    while (!a.rekey_pending()) {
      ASSERT_LT(seq, 100u);
      ASSERT_TRUE(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA, ++seq))).has_value());
    }
    EXPECT_TRUE(a.take_effects().resend_user_data);
    // Still the old key until the own user data is sealed again; only one request.
    ASSERT_TRUE(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA, ++seq))).has_value());
    EXPECT_FALSE(a.take_effects().resend_user_data);
    ASSERT_TRUE(publish(a, b, kA).has_value());
    EXPECT_NE(a.own_key()->salt(), old_salt);
    EXPECT_EQ(a.own_key()->total_count(), 1u);
    const Bytes d = *a.encrypt_datagram(audio_datagram(kA, ++seq));
    EXPECT_EQ(d[15], 0x01);  // the datagram sequence number starts again under the new key
    EXPECT_TRUE(b.decrypt_datagram(kA, d).has_value());
  }
}

TEST(RoomCipher, NewMaterialThatFailsKeepsTheVerifiedKey) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha"), a_beta = cipher("beta");
  ASSERT_TRUE(publish(a, b, kA).has_value());
  // Peer 1 now claims material under another password: mismatch, but its old key still opens.
  EXPECT_EQ(publish(a_beta, b, kA).error().code, C::AuthenticationFailed);
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
  EXPECT_TRUE(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA))).has_value());
  // Material of the kept key opens and leaves the state as it is.
  EXPECT_TRUE(publish(a, b, kA).has_value());
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
  // Plain user data with a password set: the verified key stays.
  EXPECT_EQ(b.decrypt_user_data(kA, text("plain")).error().code, C::UnencryptedData);
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
}

// A verified peer that turns its password off: its user data now comes in clear. It shows as a
// mismatch, and what it sends in clear stays refused, while its key is kept; sealed user data
// that opens makes it Encrypted again.
TEST(RoomCipher, VerifiedPeerThatTurnsItsPasswordOffShowsAMismatch) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  ASSERT_TRUE(publish(a, b, kA).has_value());
  ASSERT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
  const Bytes sealed_before = *a.encrypt_datagram(audio_datagram(kA));
  ASSERT_TRUE(a.change_master_key(nullptr).has_value());
  const Bytes plain_user_data = *a.encrypt_user_data(text("ud"));
  EXPECT_EQ(plain_user_data, bytes("ud"));
  EXPECT_EQ(b.decrypt_user_data(kA, plain_user_data).error().code, C::UnencryptedData);
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA))).error().code, C::UnencryptedData);
  EXPECT_EQ(b.decrypt_message(kA, *a.encrypt_message(text("m"))).error().code, C::MissingPeerKey);
  // Its key is kept: what it sealed before still opens.
  EXPECT_TRUE(b.decrypt_datagram(kA, sealed_before).has_value());
  // Its password back: the new sealed user data opens and the peer is Encrypted again.
  ASSERT_TRUE(a.change_master_key(key_of("alpha")).has_value());
  ASSERT_TRUE(publish(a, b, kA).has_value());
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
  EXPECT_TRUE(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA))).has_value());
  // The same again through a reused key: clear user data, then sealed user data under the same salt.
  EXPECT_EQ(b.decrypt_user_data(kA, text("ud")).error().code, C::UnencryptedData);
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
  ASSERT_TRUE(publish(a, b, kA).has_value());
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
}

TEST(RoomCipher, PasswordChangeTriesPeersAgain) {
  CipherImpl a = cipher("alpha"), b = cipher("beta");
  EXPECT_FALSE(publish(a, b, kA).has_value());
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
  (void)b.take_effects();
  // b takes a's password: a's stored user data opens and is handed out; b re-sends its own.
  ASSERT_TRUE(b.change_master_key(key_of("alpha")).has_value());
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
  CipherEffects e = b.take_effects();
  ASSERT_EQ(e.opened_user_data.size(), 1u);
  EXPECT_EQ(e.opened_user_data[0], std::make_pair(kA, bytes("ud")));
  EXPECT_TRUE(e.resend_user_data);
  EXPECT_TRUE(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA))).has_value());

  // The same password again: a new own salt, statuses as they were, nothing re-opened.
  const Salt before = b.own_key()->salt();
  ASSERT_TRUE(b.change_master_key(key_of("alpha")).has_value());
  EXPECT_NE(b.own_key()->salt(), before);
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
  e = b.take_effects();
  EXPECT_TRUE(e.opened_user_data.empty());
  EXPECT_TRUE(e.resend_user_data);

  // Another password: the verified peer drops its key. No password: sealing stops.
  ASSERT_TRUE(b.change_master_key(key_of("beta")).has_value());
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.decrypt_datagram(kA, *a.encrypt_datagram(audio_datagram(kA))).error().code, C::MissingPeerKey);
  ASSERT_TRUE(b.change_master_key(nullptr).has_value());
  EXPECT_FALSE(b.has_password());
  EXPECT_EQ(*b.encrypt_message(text("m")), bytes("m"));
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::PasswordMismatch);  // its material is still sealed
}

TEST(RoomCipher, EventsResetThePeerTable) {
  CipherImpl a = cipher("alpha"), b = cipher("alpha");
  ASSERT_TRUE(publish(a, b, kA).has_value());
  ASSERT_TRUE(publish(a, b, 7).has_value());
  b.on_event(nlohmann::json::parse(R"({"PeerChanged":{"peer_id":1,"user_data":[1]}})"));
  b.on_event("not an event");
  b.on_event(nlohmann::json::parse(R"({"PeerLeft":{"peer_id":-1}})"));
  b.on_event(nlohmann::json::parse(R"({"PeerLeft":{"peer_id":4294967297}})"));  // peer 1 past 32 bits
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Encrypted);
  b.on_event(nlohmann::json::parse(R"({"PeerLeft":{"peer_id":1}})"));
  EXPECT_EQ(b.get_peer_status(kA), PeerStatus::Unknown);
  EXPECT_EQ(b.get_peer_status(7), PeerStatus::Encrypted);
  b.on_event(nlohmann::json::parse(R"({"RoomStatusChanged":{"message":"connection lost","status":"joining"}})"));
  EXPECT_EQ(b.get_peer_status(7), PeerStatus::Unknown);
}

TEST(RoomCipher, DatagramsFollowEveryChangeOfThePeerTable) {
  // The receiver has just opened a datagram of A (so it holds A's key ready); then the table
  // changes, and A's next datagram must meet the new state, never the key it held.
  struct Case {
    const char* name;
    void (*change)(CipherImpl& a, CipherImpl& b);
    std::optional<C> next;  // nothing: it opens
  };
  const Case cases[] = {
      {"A publishes a new key",
       [](CipherImpl& a, CipherImpl& b) {
         ASSERT_TRUE(a.change_master_key(key_of("alpha")).has_value());
         ASSERT_TRUE(publish(a, b, kA).has_value());
       },
       std::nullopt},
      {"A left", [](CipherImpl&, CipherImpl& b) { b.peer_left(kA); }, C::MissingPeerKey},
      {"the room left", [](CipherImpl&, CipherImpl& b) { b.room_left(); }, C::MissingPeerKey},
      {"a PeerLeft event",
       [](CipherImpl&, CipherImpl& b) { b.on_event(nlohmann::json::parse(R"({"PeerLeft":{"peer_id":1}})")); },
       C::MissingPeerKey},
      {"the receiver's password changed",
       [](CipherImpl&, CipherImpl& b) { ASSERT_TRUE(b.change_master_key(key_of("beta")).has_value()); },
       C::MissingPeerKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CipherImpl a = cipher("alpha"), b = cipher("alpha");
    ASSERT_TRUE(publish(a, b, kA).has_value());
    ASSERT_TRUE(publish(a, b, kB).has_value());
    Bytes d = audio_datagram(kA, 1);
    ASSERT_TRUE(a.seal_datagram(d).has_value());
    ASSERT_TRUE(b.open_datagram(kA, d).has_value());
    c.change(a, b);
    d = audio_datagram(kA, 2);
    ASSERT_TRUE(a.seal_datagram(d).has_value());
    auto opened = b.open_datagram(kA, d);
    if (c.next) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().code, *c.next);
    } else {
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_EQ(d, audio_datagram(kA, 2));
    }
  }
}
