#include "crypto/keys.hpp"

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

AeadKey::AeadKey(std::span<const uint8_t, kKeySize> key) : ctx_(new gcm_aes256_ctx) {
  gcm_aes256_set_key(ctx_.get(), key.data());
}

AeadKey::~AeadKey() = default;

void AeadKey::seal(std::span<const uint8_t, kNonceSize> nonce, ByteView ad, std::span<uint8_t> data,
                   std::span<uint8_t, kTagSize> tag) {
  gcm_aes256_set_iv(ctx_.get(), nonce.size(), nonce.data());
  gcm_aes256_update(ctx_.get(), ad.size(), ad.data());
  gcm_aes256_encrypt(ctx_.get(), data.size(), data.data(), data.data());
  gcm_aes256_digest(ctx_.get(), tag.size(), tag.data());
}

bool AeadKey::open(std::span<const uint8_t, kNonceSize> nonce, ByteView ad, ByteView ciphertext, ByteView tag,
                   std::span<uint8_t> out) {
  gcm_aes256_set_iv(ctx_.get(), nonce.size(), nonce.data());
  gcm_aes256_update(ctx_.get(), ad.size(), ad.data());
  gcm_aes256_decrypt(ctx_.get(), ciphertext.size(), out.data(), ciphertext.data());
  std::array<uint8_t, kTagSize> expected_tag;
  gcm_aes256_digest(ctx_.get(), expected_tag.size(), expected_tag.data());
  if (tag.size() != kTagSize || !memeql_sec(expected_tag.data(), tag.data(), kTagSize)) {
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
  std::array<uint8_t, kNonceSize> n{};
  for (int i = 0; i < 4; ++i) n[static_cast<size_t>(i)] = static_cast<uint8_t>(sequence_number >> (8 * i));
  n[5] = static_cast<uint8_t>(static_cast<uint8_t>(kind) + 1);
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
  ByteSink sink(out.buf.subspan(out.len));
  msgpack::Writer w(sink);
  w.uint(seq).bin_header(static_cast<uint32_t>(sealed_len));
  const size_t head = sink.size();
  if (!w.ok() || out.buf.size() - out.len - head < sealed_len) return unexpected(crypto_error(CryptoError::Code::UnexpectedEnd));
  const size_t at = out.len + head;
  std::span<uint8_t> data = out.buf.subspan(at, plaintext.size());
  if (!plaintext.empty()) std::memmove(data.data(), plaintext.data(), plaintext.size());
  const auto nonce = make_nonce(seq, kind);
  key_.seal(nonce, ByteView(out.buf).subspan(out.record_start, at - out.record_start), data,
            out.buf.subspan(at + plaintext.size()).first<kTagSize>());
  out.len = at + sealed_len;
  ++total_count_;
  total_bytes_ += sealed_len;
  return {};
}

expected<size_t, CryptoError> DecryptionKey::decrypt(ByteView record, size_t offset, std::span<uint8_t> out,
                                                     DataKind kind, bool check_replay) {
  const auto invalid = unexpected(crypto_error(CryptoError::Code::InvalidFormat));
  if (offset > record.size()) return invalid;
  msgpack::Reader r(record.subspan(offset));
  auto seq = r.integer_as<uint32_t>();
  if (!seq) return invalid;
  auto len = r.bin_header();
  if (!len || *len < kTagSize || *len != r.rest().size()) return invalid;
  const size_t at = offset + r.position();
  const size_t plain = *len - kTagSize;
  if (out.size() < plain) return unexpected(crypto_error(CryptoError::Code::UnexpectedEnd));
  const auto nonce = make_nonce(*seq, kind);
  if (!key_.open(nonce, record.first(at), record.subspan(at, plain), record.subspan(at + plain), out.first(plain)))
    return unexpected(crypto_error(CryptoError::Code::AuthenticationFailed));
  if (check_replay && windows_[static_cast<size_t>(kind)].is_replay(*seq)) {
    wipe(out.data(), plain);
    return unexpected(crypto_error(CryptoError::Code::Replayed));
  }
  return plain;
}

}  // namespace ivra::crypto
