#include "crypto/keys.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <gnutls/gnutls.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

#include "common/base/random.hpp"
#include "common/msgpack/msgpack.hpp"

namespace ivra::crypto {

void wipe(void* p, size_t count) {
  if (count) gnutls_memset(p, 0, count);
}

MasterKey MasterKey::generate(ByteView password) {
  MasterKey k;
  pbkdf2_hmac_sha256(password.size(), password.data(), kMasterKeyIterations, kMasterKeySalt.size(),
                     reinterpret_cast<const uint8_t*>(kMasterKeySalt.data()), k.bytes_.size(), k.bytes_.data());
  return k;
}

bool MasterKey::operator==(const MasterKey& o) const { return memeql_sec(bytes_.data(), o.bytes_.data(), kKeySize) != 0; }

void AeadKey::Wipe::operator()(gcm_aes256_ctx* ctx) const {
  wipe(ctx, sizeof *ctx);
  delete ctx;
}

namespace {

// Sealing encrypts into bytes aligned to this, or else piece by piece through a buffer that is.
constexpr size_t kEncryptAlignment = 16;
constexpr size_t kEncryptPiece = 256;
static_assert(kEncryptPiece % GCM_BLOCK_SIZE == 0);

// Copies `n` bytes with the C library's memcpy. A copy whose length the compiler can bound (by
// the piece size) is inlined as a string instruction, which starts slowly enough to cost more than
// sealing into an aligned piece saves; hiding the bound keeps the library's call.
void copy_unbounded(uint8_t* to, const uint8_t* from, size_t n) {
  asm("" : "+r"(n));
  std::memcpy(to, from, n);
}

// Compares two tags in time that does not depend on where they differ: a word at a time, as the
// byte loop of the library's own comparison costs more than the rest of opening a short datagram.
bool tags_equal(const uint8_t* a, const uint8_t* b) {
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The sequence number and bin header in the forms this side writes (a fixint or uint 8/16/32,
// then a bin 8 or 16), read without the general reader: their values and the length of both.
// False for any other form.
bool usual_head(ByteView b, uint32_t& seq, size_t& len, size_t& head) {
  const size_t n = b.size();
  size_t at = 0;
  if (n >= 1 && b[0] < 0x80) {
    seq = b[0];
    at = 1;
  } else if (n >= 2 && b[0] == 0xcc) {
    seq = b[1];
    at = 2;
  } else if (n >= 3 && b[0] == 0xcd) {
    seq = uint32_t{b[1]} << 8 | b[2];
    at = 3;
  } else if (n >= 5 && b[0] == 0xce) {
    seq = uint32_t{b[1]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 8 | b[4];
    at = 5;
  } else {
    return false;
  }
  if (n - at >= 2 && b[at] == 0xc4) {
    len = b[at + 1];
    head = at + 2;
  } else if (n - at >= 3 && b[at] == 0xc5) {
    len = size_t{b[at + 1]} << 8 | b[at + 2];
    head = at + 3;
  } else {
    return false;
  }
  return true;
}

// Writes the sequence number and the bin header of `sealed` bytes in their shortest forms, as the
// MessagePack writer chooses them (usual_head_size bytes).
void put_usual_head(uint8_t* p, uint32_t seq, uint32_t sealed) {
  if (seq < 0x80) {
    *p++ = static_cast<uint8_t>(seq);
  } else if (seq <= 0xff) {
    *p++ = 0xcc;
    *p++ = static_cast<uint8_t>(seq);
  } else if (seq <= 0xffff) {
    *p++ = 0xcd;
    store_be<uint16_t>(p, static_cast<uint16_t>(seq));
    p += 2;
  } else {
    *p++ = 0xce;
    store_be<uint32_t>(p, seq);
    p += 4;
  }
  if (sealed <= 0xff) {
    p[0] = 0xc4;
    p[1] = static_cast<uint8_t>(sealed);
  } else if (sealed <= 0xffff) {
    p[0] = 0xc5;
    store_be<uint16_t>(p + 1, static_cast<uint16_t>(sealed));
  } else {
    p[0] = 0xc6;
    store_be<uint32_t>(p + 1, sealed);
  }
}

}  // namespace

AeadKey::AeadKey(std::span<const uint8_t, kKeySize> key) : ctx_(new gcm_aes256_ctx) {
  gcm_aes256_set_key(ctx_.get(), key.data());
}

AeadKey::~AeadKey() = default;

void AeadKey::seal(std::span<const uint8_t, kNonceSize> nonce, ByteView ad, ByteView in, std::span<uint8_t> out,
                   std::span<uint8_t, kTagSize> tag) {
  gcm_aes256_set_iv(ctx_.get(), nonce.size(), nonce.data());
  gcm_aes256_update(ctx_.get(), ad.size(), ad.data());
  if (reinterpret_cast<uintptr_t>(out.data()) % kEncryptAlignment == 0 && out.data() != in.data()) {
    gcm_aes256_encrypt(ctx_.get(), in.size(), out.data(), in.data());
  } else {
    // The library encrypts into bytes at an unaligned address (a sealed datagram's ciphertext
    // always is) or onto the plaintext itself by a slower way than into an aligned buffer and a
    // copy from there. The buffer holds only ciphertext; every piece but the last is a whole
    // number of blocks, as the library requires.
    alignas(kEncryptAlignment) uint8_t piece[kEncryptPiece];
    for (size_t done = 0; done < in.size();) {
      const size_t n = std::min(kEncryptPiece, in.size() - done);
      gcm_aes256_encrypt(ctx_.get(), n, piece, in.data() + done);
      copy_unbounded(out.data() + done, piece, n);
      done += n;
    }
  }
  gcm_aes256_digest(ctx_.get(), tag.size(), tag.data());
}

bool AeadKey::open(std::span<const uint8_t, kNonceSize> nonce, ByteView ad, ByteView ciphertext, ByteView tag,
                   std::span<uint8_t> out) {
  gcm_aes256_set_iv(ctx_.get(), nonce.size(), nonce.data());
  gcm_aes256_update(ctx_.get(), ad.size(), ad.data());
  gcm_aes256_decrypt(ctx_.get(), ciphertext.size(), out.data(), ciphertext.data());
  std::array<uint8_t, kTagSize> expected_tag;
  gcm_aes256_digest(ctx_.get(), expected_tag.size(), expected_tag.data());
  if (tag.size() != kTagSize || !tags_equal(expected_tag.data(), tag.data())) {
    wipe(out.data(), ciphertext.size());
    return false;
  }
  return true;
}

AeadKey derive_peer_key(const MasterKey& master, std::span<const uint8_t, kSaltSize> salt) {
  std::array<uint8_t, kKeySize> raw;
  pbkdf2_hmac_sha256(master.bytes().size(), master.bytes().data(), kSenderKeyIterations, salt.size(), salt.data(),
                     raw.size(), raw.data());
  AeadKey key(raw);
  wipe(raw.data(), raw.size());
  return key;
}

std::array<uint8_t, kNonceSize> make_nonce(uint32_t sequence_number, DataKind kind) {
  // Bytes 0-3 the sequence number (little-endian), byte 5 the kind plus one: one little-endian
  // word, stored whole (the cipher reads the nonce back at once, and a read of bytes stored one by
  // one waits for all of them).
  uint64_t low = uint64_t{sequence_number} | uint64_t{static_cast<uint8_t>(static_cast<uint8_t>(kind) + 1)} << 40;
  if constexpr (std::endian::native == std::endian::big) low = __builtin_bswap64(low);
  std::array<uint8_t, kNonceSize> n{};
  std::memcpy(n.data(), &low, sizeof low);
  return n;
}

expected<OwnKey, CryptoError> OwnKey::create(const MasterKey& master) {
  Salt salt;
  if (!secure_random(salt)) return unexpected(crypto_error(CryptoError::Code::RandomFailed));
  return OwnKey(salt, derive_peer_key(master, salt));
}

expected<void, CryptoError> OwnKey::encrypt(SealBuffer& out, ByteView plaintext, DataKind kind) {
  uint32_t& seq = sequence_numbers_[static_cast<size_t>(kind)];
  // A nonce must never repeat under one key: the last number ends the key's use for this kind
  // (re-keying starts long before).
  if (seq == UINT32_MAX) return unexpected(crypto_error(CryptoError::Code::ApiFailed, GNUTLS_E_INVALID_REQUEST));
  ++seq;
  const size_t sealed_len = plaintext.size() + kTagSize;
  if (sealed_len > UINT32_MAX || out.len > out.buf.size()) return unexpected(crypto_error(CryptoError::Code::UnexpectedEnd));
  const size_t head = usual_head_size(seq, sealed_len);
  if (out.buf.size() - out.len < head + sealed_len) return unexpected(crypto_error(CryptoError::Code::UnexpectedEnd));
  put_usual_head(out.buf.data() + out.len, seq, static_cast<uint32_t>(sealed_len));
  const size_t at = out.len + head;
  std::span<uint8_t> data = out.buf.subspan(at, plaintext.size());
  // The cipher reads from the plaintext where it stands, unless it overlaps its place in part.
  const auto from = reinterpret_cast<uintptr_t>(plaintext.data()), to = reinterpret_cast<uintptr_t>(data.data());
  const bool apart = from + plaintext.size() <= to || to + data.size() <= from;
  if (!plaintext.empty() && !apart && data.data() != plaintext.data()) {
    std::memmove(data.data(), plaintext.data(), plaintext.size());
    plaintext = data;
  }
  const auto nonce = make_nonce(seq, kind);
  key_.seal(nonce, ByteView(out.buf).subspan(out.record_start, at - out.record_start), plaintext, data,
            out.buf.subspan(at + plaintext.size()).first<kTagSize>());
  out.len = at + sealed_len;
  ++total_count_;
  total_bytes_ += sealed_len;
  return {};
}

bool DecryptionKey::locate(ByteView record, size_t offset, Sealed& s) {
  if (offset > record.size()) return false;
  uint32_t seq = 0;
  size_t len = 0, head = 0;
  if (!usual_head(record.subspan(offset), seq, len, head)) {
    // Any other encoding of the two.
    msgpack::Reader r(record.subspan(offset));
    auto any_seq = r.integer_as<uint32_t>();
    if (!any_seq) return false;
    auto any_len = r.bin_header();
    if (!any_len) return false;
    seq = *any_seq;
    len = *any_len;
    head = r.position();
  }
  if (len < kTagSize || len != record.size() - offset - head) return false;
  s = Sealed{seq, offset + head, len - kTagSize};
  return true;
}

// Inlined into decrypt, its only caller, on the path of every opened datagram.
inline expected<void, CryptoError> DecryptionKey::open(uint32_t sequence, size_t at, size_t plain, ByteView record,
                                                       std::span<uint8_t> out, DataKind kind, bool check_replay) {
  const auto nonce = make_nonce(sequence, kind);
  if (!key_.open(nonce, record.first(at), record.subspan(at, plain), record.subspan(at + plain), out.first(plain)))
    return unexpected(crypto_error(CryptoError::Code::AuthenticationFailed));
  if (check_replay && windows_[static_cast<size_t>(kind)].is_replay(sequence)) {
    wipe(out.data(), plain);
    return unexpected(crypto_error(CryptoError::Code::Replayed));
  }
  return {};
}

expected<size_t, CryptoError> DecryptionKey::decrypt(ByteView record, size_t offset, std::span<uint8_t> out,
                                                     DataKind kind, bool check_replay) {
  Sealed s;
  if (!locate(record, offset, s)) return unexpected(crypto_error(CryptoError::Code::InvalidFormat));
  const auto [sequence, at, plain] = s;
  if (out.size() < plain) return unexpected(crypto_error(CryptoError::Code::UnexpectedEnd));
  IVRA_TRY(open(sequence, at, plain, record, out, kind, check_replay));
  return plain;
}

}  // namespace ivra::crypto
