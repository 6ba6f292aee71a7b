// Key schedule, sealing, opening and the replay windows of the cipher core. Reference values come
// from Python's hashlib.pbkdf2_hmac and cryptography's AESGCM.
#include <gtest/gtest.h>

#include "hex.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <nettle/gcm.h>

#include "crypto/anti_replay.hpp"
#include "crypto/keys.hpp"
#include "crypto/room_cipher.hpp"

using namespace ivra;
using namespace ivra::crypto;
using testing_support::hex;
using testing_support::to_hex;

namespace {

// Only a view, nothing is copied: the characters must outlive it, which string literals do.
ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The master key of "alpha", derived once for the whole file (600000 iterations).
const MasterKey& alpha() {
  // Derived at the first call and kept until the process ends, so the tests that need it share the
  // cost of one derivation.
  static const MasterKey k = MasterKey::generate(text("alpha"));
  return k;
}

// Bytes 00, 01, 02 and so on: the fixed salt behind kHelloRecord. A peer key opens that record
// only if it is derived from alpha() and this salt.
Salt counting_salt() {
  Salt s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

// hashlib.pbkdf2_hmac('sha256', b'alpha', b'velt_sparo_dune_quirkz', 600000, 32)
const char* kAlphaMaster = "108ddeb34af7c58ceaf8e63674c388bf7083ea594dd1d00ab7688c39b70479dd";
// The message b"hello" sealed by the sender with salt 00..1f, sequence number 1 (AESGCM in Python).
const char* kHelloRecord = "49565241015a65709201c4152fd1c7fd0919140c53edfeb2e72e4ee078ac6ea5d4";

}  // namespace

TEST(CryptoKeys, MasterKeyIsPbkdf2OfThePasswordWithTheFixedSalt) {
  EXPECT_EQ(to_hex(alpha().bytes()), kAlphaMaster);
}

TEST(CryptoKeys, NonceSeparatesKindsAndCarriesTheSequenceNumber) {
  // Bytes 0 to 3 hold the number in little-endian order, so 0x01020304 starts 04 03 02 01. Byte 5
  // holds the kind: 3 for a message, 1 for a datagram, 2 for user data. Number 1 used in two kinds
  // thus gives two nonces, and GCM must not see a nonce twice under one key.
  EXPECT_EQ(to_hex(make_nonce(1, DataKind::Message)), "010000000003000000000000");
  EXPECT_EQ(to_hex(make_nonce(0x01020304, DataKind::Datagram)), "040302010001000000000000");
  EXPECT_EQ(to_hex(make_nonce(7, DataKind::UserData)), "070000000002000000000000");
}

TEST(CryptoKeys, OpensARecordSealedByAnIndependentImplementation) {
  // The 33 bytes are 8 of magic, 0x92 for an array of two, 01 as the sequence number, c4 15 for a
  // binary of 21 bytes, then 5 bytes of ciphertext and the 16-byte tag.
  const Bytes record = hex(kHelloRecord);
  DecryptionKey key(derive_peer_key(alpha(), counting_salt()));
  Bytes out(record.size());
  // The 9 is the offset of the sequence number, just after the magic and the array byte. The
  // result is the plaintext length, here 5, while `out` may be larger.
  auto n = key.decrypt(record, 9, out, DataKind::Message, true);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), Bytes(text("hello").begin(), text("hello").end()));
  // The same record again is a replay; under another kind's nonce it does not authenticate. Either
  // way no plaintext is left in `out`.
  const auto wiped = [&] { return std::all_of(out.begin(), out.begin() + 5, [](uint8_t v) { return v == 0; }); };
  // `out` still holds "hello" from the first opening, so zeros afterwards show that the refused
  // call cleared it and did not merely leave it alone.
  EXPECT_EQ(key.decrypt(record, 9, out, DataKind::Message, true).error().code, CryptoError::Code::Replayed);
  EXPECT_TRUE(wiped());
  EXPECT_EQ(key.decrypt(record, 9, out, DataKind::UserData, true).error().code, CryptoError::Code::AuthenticationFailed);
  EXPECT_TRUE(wiped());
}

TEST(CryptoKeys, SealedMessageOfFiveBytesIsThirtyThreeBytes) {
  auto own = OwnKey::create(alpha());
  ASSERT_TRUE(own.has_value());
  Bytes buf(64);
  std::copy(kRecordMagic.begin(), kRecordMagic.end(), buf.begin());
  buf[8] = 0x92;
  // Sealing appends after the 9 bytes already in place: 1 for the number, 2 for the binary header,
  // 5 of ciphertext and 16 of tag, which brings len from 9 to 33.
  SealBuffer out{buf, 9, 0};
  ASSERT_TRUE(own->encrypt(out, text("hello"), DataKind::Message).has_value());
  ASSERT_EQ(out.len, 33u);
  // Only the 12 header bytes are compared as text; what follows depends on the salt of this key.
  EXPECT_EQ(to_hex(ByteView(buf).first(12)), "49565241015a65709201c415");
  EXPECT_EQ(own->total_count(), 1u);
  // Counts the sealed part, 5 bytes of text plus the 16-byte tag, and not the header.
  EXPECT_EQ(own->total_bytes(), 21u);
  // Whoever knows the password and the salt opens it.
  DecryptionKey peer(derive_peer_key(alpha(), own->salt()));
  Bytes plain(33);
  auto n = peer.decrypt(ByteView(buf).first(33), 9, plain, DataKind::Message, true);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(plain[0], 'h');
}

TEST(CryptoKeys, SealingNeedsRoomForTheWholeSealedPart) {
  auto own = OwnKey::create(alpha());
  // The sealed part needs 1 + 2 + 5 + 16 = 24 bytes. The header and ciphertext would fit in 20,
  // the tag would not, and the call must then leave len and the totals as they were.
  Bytes buf(20);  // no room for the tag
  SealBuffer out{buf, 0, 0};
  EXPECT_EQ(own->encrypt(out, text("hello"), DataKind::Message).error().code, CryptoError::Code::UnexpectedEnd);
  EXPECT_EQ(out.len, 0u);
  EXPECT_EQ(own->total_count(), 0u);
  // The sequence number stays used: the next sealing carries 2.
  Bytes big(64);
  SealBuffer next{big, 0, 0};
  ASSERT_TRUE(own->encrypt(next, text("hello"), DataKind::Message).has_value());
  // Writing starts at offset 0 here, so the first byte is the sequence number itself. Number 1 is
  // skipped after the failure, which keeps its nonce from being used for a second sealing.
  EXPECT_EQ(big[0], 0x02);
}

TEST(CryptoKeys, OpeningRefusesMalformedAndTamperedRecords) {
  const Bytes good = hex(kHelloRecord);
  struct Case {
    const char* name;
    Bytes record;
    CryptoError::Code code;
  };
  // Offsets in the record: 0 to 7 magic, 8 array, 9 sequence number, 10 and 11 binary header, 12
  // to 16 ciphertext, 17 to 32 tag. Each value put in differs from the byte it replaces.
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  // The length byte 0f agrees with the 15 bytes added below, so the record is refused for being
  // shorter than a tag and not for a wrong length.
  Bytes short_bin = hex("49565241015a65709201c40f") ;  // bin of 15
  short_bin.resize(short_bin.size() + 15);
  const std::vector<Case> cases = {
      {"bin shorter than a tag", short_bin, CryptoError::Code::InvalidFormat},
      {"a byte after the bin", trailing, CryptoError::Code::InvalidFormat},
      {"str instead of bin", with(10, 0xd9), CryptoError::Code::InvalidFormat},
      {"negative sequence number", with(9, 0xff), CryptoError::Code::InvalidFormat},
      {"changed associated data", with(5, 'z'), CryptoError::Code::AuthenticationFailed},
      {"changed sequence number", with(9, 0x02), CryptoError::Code::AuthenticationFailed},
      {"changed ciphertext", with(13, 0x00), CryptoError::Code::AuthenticationFailed},
      {"changed tag", with(32, 0x00), CryptoError::Code::AuthenticationFailed},
  };
  for (const Case& c : cases) {
    // A new key for each case, because the good record opened at the end uses up number 1.
    DecryptionKey key(derive_peer_key(alpha(), counting_salt()));
    // The same buffer serves the refused record and the good one. The shortest record has 27
    // bytes, which gives 43, enough for the good one's 33.
    Bytes out(c.record.size() + 16);
    auto r = key.decrypt(c.record, 9, out, DataKind::Message, true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    // A refused record moves no window: the good one still opens.
    EXPECT_TRUE(key.decrypt(good, 9, out, DataKind::Message, true).has_value()) << c.name;
  }
}

TEST(CryptoErrors, DisplayTexts) {
  using C = CryptoError::Code;
  // The texts are compared literally, so any change of wording in the library must be made here
  // too. Of these errors, ApiFailed is the one that shows its number in the text.
  EXPECT_EQ(crypto_error(C::InvalidFormat).message(), "invalid format");
  EXPECT_EQ(crypto_error(C::UnexpectedEnd).message(), "unexpected end of data");
  EXPECT_EQ(crypto_error(C::ApiFailed, -50).message(), "ivra api failed with -50");
  EXPECT_EQ(crypto_error(C::RandomFailed).message(), "failed to get randomized value");
  EXPECT_EQ(crypto_error(C::AuthenticationFailed).message(), "data authentication failed");
  EXPECT_EQ(crypto_error(C::Replayed).message(), "data has been replayed, or is outside of the replay window");
  EXPECT_EQ(crypto_error(C::UnencryptedData).message(), "received unecrypted data in an encrypted room");
  EXPECT_EQ(crypto_error(C::EncryptedData).message(), "received encrypted data in an unencrypted room");
  EXPECT_EQ(crypto_error(C::MissingMasterKey).message(), "missing master key to decrypt data");
  EXPECT_EQ(crypto_error(C::MissingPeerKey).message(), "missing peer key to decrypt data");
}

// Each case: numbers that arrive in order, each with whether it is accepted.
struct WindowCase {
  const char* name;
  // How many numbers, counted back from the highest accepted, can still arrive late. With 0, a
  // number must be higher than every one accepted before.
  size_t length;
  // Order matters: each step also changes the window that the next one meets.
  std::vector<std::pair<uint32_t, bool>> steps;
};

TEST(AntiReplay, WindowCases) {
  std::vector<std::pair<uint32_t, bool>> in_order;
  for (uint32_t s = 1; s <= 10; ++s) in_order.emplace_back(s, true);
  // Joins two step lists, so the case with the base can begin with 1 to 10 in order and go on from
  // there.
  auto then = [](std::vector<std::pair<uint32_t, bool>> a, std::vector<std::pair<uint32_t, bool>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The lowest number still open is the highest minus 32 plus 1. After 40 that is 9, so 8 is
  // refused and 9 accepted; after 70 it is 39, so 38 is refused and 39 accepted. Inside the window
  // a number is accepted once.
  const std::vector<WindowCase> cases = {
      {"0 is refused by a fresh window", 32, {{0, false}, {1, true}, {1, false}}},
      {"a slide keeps the last 32", 32, {{1, true}, {40, true}, {8, false}, {9, true}, {9, false}, {39, true}}},
      {"far ahead forgets the window and not the number", 32, {{1, true}, {200, true}, {200, false}, {201, true}}},
      {"reordered within the window", 32, {{3, true}, {1, true}, {2, true}, {2, false}, {3, false}, {4, true}}},
      {"the base moves over what arrived", 32, then(in_order, {{70, true}, {50, true}, {50, false}, {38, false}, {39, true}})},
      {"ordered kinds only increase", 0, {{0, false}, {1, true}, {1, false}, {5, true}, {3, false}, {6, true}}},
  };
  for (const WindowCase& c : cases) {
    AntiReplay w(c.length);
    // is_replay() both answers and records the number, so it is called exactly once per step;
    // asking twice would turn an accepted number into a replay.
    for (auto [s, accepted] : c.steps) EXPECT_EQ(!w.is_replay(s), accepted) << c.name << ", number " << s;
  }
  // After 1..10 and 70 the base is 39.
  AntiReplay w(32);
  for (uint32_t s = 1; s <= 10; ++s) (void)w.is_replay(s);
  // With no gaps, the base is the next number expected: 1 to 10 have arrived, so it is 11.
  EXPECT_EQ(w.base(), 11u);
  (void)w.is_replay(70);
  EXPECT_EQ(w.base(), 39u);
}

TEST(CryptoKeys, OpensEveryEncodingOfTheSequenceNumberAndLength) {
  // This side writes the shortest forms; a peer may write any form that holds the values.
  const char* sequences[] = {"05", "cc 05", "cd 00 05", "ce 00 00 00 05", "cf 00 00 00 00 00 00 00 05", "d0 05",
                             "d2 00 00 00 05"};
  // The value 0x15 is 21, in the 8, 16 and 32-bit forms of the binary header.
  const char* lengths[] = {"c4 15", "c5 00 15", "c6 00 00 00 15"};  // 5 bytes and the tag
  for (const char* seq : sequences) {
    for (const char* len : lengths) {
      Bytes record(kRecordMagic.begin(), kRecordMagic.end());
      record.push_back(0x92);
      for (const char* part : {seq, len}) {
        const Bytes b = hex(part);
        record.insert(record.end(), b.begin(), b.end());
      }
      // Everything before this offset is the associated data. It covers the header bytes as
      // written, so each encoding gives a different tag even though number and plaintext stay the
      // same.
      const size_t at = record.size();
      const ByteView hello = text("hello");
      record.insert(record.end(), hello.begin(), hello.end());
      // The room for the tag is added before any span is taken, since growing the vector could
      // move its bytes and leave the spans dangling.
      record.resize(record.size() + kTagSize);
      AeadKey key = derive_peer_key(alpha(), counting_salt());
      // The nonce comes from the value 5 and not from its encoding, so the opener gets the same
      // nonce from all seven forms.
      key.seal(make_nonce(5, DataKind::Message), ByteView(record).first(at), std::span(record).subspan(at, 5),
               std::span(record).subspan(at + 5).first<kTagSize>());

      // Every combination carries number 5, so a shared opener would refuse the second one as a
      // replay.
      DecryptionKey opener(derive_peer_key(alpha(), counting_salt()));
      Bytes out(record.size());
      auto n = opener.decrypt(record, 9, out, DataKind::Message, true);
      ASSERT_TRUE(n.has_value()) << seq << " / " << len << ": " << n.error().message();
      EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(hello.begin(), hello.end()));

    }
  }
}

TEST(CryptoKeys, SealsTheSameAtEveryAlignmentInPlaceOrApart) {
  // A sealed datagram's ciphertext never starts at an aligned address, and messages are sealed in
  // place: every such sealing must give the bytes and tag of the library's plain call.
  std::array<uint8_t, kKeySize> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0xa0 + i);
  gcm_aes256_ctx reference;
  gcm_aes256_set_key(&reference, raw.data());
  AeadKey key(raw);
  // One nonce is used for all sealings so that results can be compared with the reference. Traffic
  // must never repeat one under the same key.
  const auto nonce = make_nonce(77, DataKind::Datagram);
  const Bytes ad = hex("00 01 01 91 92 03 10 81 06 93 ce 49 56 52 41");
  // The lengths sit on and around the 16-byte block and the 256-byte mark, with some that end
  // inside a block. Length 0 has no ciphertext, so only the tag is checked.
  for (size_t len : std::initializer_list<size_t>{0, 1, 15, 16, 93, 255, 256, 257, 512, 600, 1200}) {
    Bytes plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 7);
    alignas(16) static uint8_t want[1216];
    uint8_t want_tag[kTagSize];
    // The order is fixed by the library: setting the nonce starts a new message, associated data
    // comes before the text, and the digest is taken last.
    gcm_aes256_set_iv(&reference, nonce.size(), nonce.data());
    gcm_aes256_update(&reference, ad.size(), ad.data());
    gcm_aes256_encrypt(&reference, len, want, plain.data());
    gcm_aes256_digest(&reference, kTagSize, want_tag);
    const Bytes expected(want, want + len);
    // Sixteen offsets from an aligned start cover every position an address can have within a
    // 16-byte block.
    for (size_t offset = 0; offset < 16; ++offset) {
      for (bool in_place : {false, true}) {
        // Sized for the worst case: offset 15 plus 1200 bytes ends at 1215. The tag goes to its
        // own array, so it does not depend on the offset.
        alignas(16) static uint8_t out[1232 + kTagSize];
        std::span<uint8_t> place(out + offset, len);
        // The plaintext is copied in again for each round, because the previous sealing left
        // ciphertext in this static buffer.
        if (in_place) std::copy(plain.begin(), plain.end(), place.begin());
        std::array<uint8_t, kTagSize> tag{};
        key.seal(nonce, ad, in_place ? ByteView(place) : ByteView(plain), place, tag);
        ASSERT_EQ(Bytes(place.begin(), place.end()), expected) << len << " bytes at +" << offset << (in_place ? " in place" : "");
        ASSERT_EQ(to_hex(tag), to_hex(want_tag)) << len << " bytes at +" << offset;
        // And it opens again where it stands.
        Bytes opened(len);
        // The ciphertext is read at its shifted address while the plaintext goes to a separate
        // buffer, so opening is tested at each offset as well.
        ASSERT_TRUE(key.open(nonce, ad, place, tag, opened)) << len << " bytes at +" << offset;
        ASSERT_EQ(opened, plain);
      }
    }
  }
}
