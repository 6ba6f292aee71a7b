#pragma once
// The key schedule and the one sealing operation of the end-to-end cipher: the master key from
// the password (PBKDF2-HMAC-SHA-256), each sender's AES-256-GCM key from the master key and the
// sender's salt, the nonce rule, sealing with every preceding byte of the record as associated
// data, opening with the replay windows. Key material is wiped from memory when dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "crypto/anti_replay.hpp"
#include "crypto/crypto_error.hpp"

struct gcm_aes256_ctx;

namespace ivra::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSaltSize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
// Iterations of the password derivation and of the derivation of a sender key.
inline constexpr uint32_t kMasterKeyIterations = 600000;
inline constexpr uint32_t kSenderKeyIterations = 600;
// The fixed salt of the password derivation. Every peer of a room must use the same one, so the
// master key depends on the password alone (the per-sender salts make the sealing keys unique).
inline constexpr std::string_view kMasterKeySalt = "velt_sparo_dune_quirkz";

using Salt = std::array<uint8_t, kSaltSize>;

// What is sealed; its index separates the nonces of the three kinds under one key.
enum class DataKind : uint8_t { Datagram = 0, UserData = 1, Message = 2 };
inline constexpr size_t kDataKinds = 3;

// Writes `count` bytes of zero over `p` in a way the compiler keeps.
void wipe(void* p, size_t count);

// The 32-byte key derived from the room password. Shared by reference; never printed.
class MasterKey {
 public:
  // PBKDF2-HMAC-SHA-256 over the password bytes with the fixed salt, 600000 iterations.
  static MasterKey generate(ByteView password);
  ~MasterKey() { wipe(bytes_.data(), bytes_.size()); }
  MasterKey(const MasterKey& o) : bytes_(o.bytes_) {}
  MasterKey& operator=(const MasterKey&) = delete;

  bool operator==(const MasterKey& o) const;
  // Only for deriving keys; never log or show these.
  std::span<const uint8_t, kKeySize> bytes() const { return bytes_; }

 private:
  MasterKey() = default;
  std::array<uint8_t, kKeySize> bytes_{};
};

// An AES-256-GCM key with its round keys and GHASH key kept, so sealing derives nothing.
// Move-only; the schedule is wiped when the key is dropped.
class AeadKey {
 public:
  explicit AeadKey(std::span<const uint8_t, kKeySize> key);
  ~AeadKey();
  AeadKey(AeadKey&&) noexcept = default;
  AeadKey& operator=(AeadKey&&) noexcept = default;

  // Encrypts `in` into `out` (the same bytes, or bytes apart from them) and writes the tag.
  void seal(std::span<const uint8_t, kNonceSize> nonce, ByteView ad, ByteView in, std::span<uint8_t> out,
            std::span<uint8_t, kTagSize> tag);
  // Encrypts `data` in place.
  void seal(std::span<const uint8_t, kNonceSize> nonce, ByteView ad, std::span<uint8_t> data,
            std::span<uint8_t, kTagSize> tag) {
    seal(nonce, ad, data, data, tag);
  }
  // Decrypts `ciphertext` into `out` (same length) and checks the tag; on a bad tag `out` is wiped
  // and false returned.
  bool open(std::span<const uint8_t, kNonceSize> nonce, ByteView ad, ByteView ciphertext, ByteView tag,
            std::span<uint8_t> out);

 private:
  struct Wipe {
    void operator()(gcm_aes256_ctx* ctx) const;
  };
  std::unique_ptr<gcm_aes256_ctx, Wipe> ctx_;
};

// The sealing key of a sender: PBKDF2-HMAC-SHA-256 with the master key as the password and the
// sender's salt, 600 iterations.
AeadKey derive_peer_key(const MasterKey& master, std::span<const uint8_t, kSaltSize> salt);

// The nonce of a sealing: sequence number (little-endian), 0x00, kind index + 1, six zeros.
std::array<uint8_t, kNonceSize> make_nonce(uint32_t sequence_number, DataKind kind);

// The length of a sequence number and a bin header of `sealed` bytes in their shortest forms.
inline size_t usual_head_size(uint64_t seq, uint64_t sealed) {
  const size_t seq_size = seq < 0x80 ? 1 : seq <= 0xff ? 2 : seq <= 0xffff ? 3 : 5;
  const size_t bin_size = sealed <= 0xff ? 2 : sealed <= 0xffff ? 3 : 5;
  return seq_size + bin_size;
}

// A fixed output buffer being filled: `len` bytes written so far, the sealed record (and so its
// associated data) starting at `record_start`.
struct SealBuffer {
  std::span<uint8_t> buf;
  size_t len = 0;
  size_t record_start = 0;
};

// The key this peer seals with.
class OwnKey {
 public:
  // Draws a salt and derives the key; "failed to get randomized value" when the random source fails.
  static expected<OwnKey, CryptoError> create(const MasterKey& master);

  // Appends the next sequence number of `kind`, the bin header, the sealed plaintext and the tag to
  // `out`; the associated data is every byte of the record before the plaintext. Fails with
  // "unexpected end of data" when the buffer cannot take it all (the sequence number stays used).
  expected<void, CryptoError> encrypt(SealBuffer& out, ByteView plaintext, DataKind kind);
  // The length of the sequence number and bin header that the next encrypt of `plain` bytes of
  // `kind` writes. A plaintext placed that far past `out.len` is sealed where it stands.
  size_t head_size(size_t plain, DataKind kind) const {
    return usual_head_size(uint64_t{sequence_numbers_[static_cast<size_t>(kind)]} + 1, uint64_t{plain} + kTagSize);
  }

  const Salt& salt() const { return salt_; }
  uint64_t total_count() const { return total_count_; }
  uint64_t total_bytes() const { return total_bytes_; }

 private:
  OwnKey(const Salt& salt, AeadKey key) : salt_(salt), key_(std::move(key)) {}

  Salt salt_;
  AeadKey key_;
  uint64_t total_count_ = 0;
  uint64_t total_bytes_ = 0;
  std::array<uint32_t, kDataKinds> sequence_numbers_{};
};

// The key of one remote sender and its replay windows.
class DecryptionKey {
 public:
  explicit DecryptionKey(AeadKey key) : key_(std::move(key)) {}

  // Opens the sealed part of `record` that begins at `offset` (sequence number, then a bin of
  // ciphertext and tag that ends exactly at the end of `record`); the associated data is every byte
  // of `record` before the ciphertext. Writes the plaintext into `out` (at least as long as the
  // record) and returns its length. The replay window is consulted only after a valid tag, and
  // only when `check_replay`.
  expected<size_t, CryptoError> decrypt(ByteView record, size_t offset, std::span<uint8_t> out, DataKind kind,
                                        bool check_replay);

  const AntiReplay& window(DataKind kind) const { return windows_[static_cast<size_t>(kind)]; }

 private:
  struct Sealed {
    uint32_t sequence = 0;
    size_t at = 0;     // where the ciphertext begins in the record
    size_t plain = 0;  // its length without the tag
  };
  // False when the record is malformed there.
  static bool locate(ByteView record, size_t offset, Sealed& s);
  // Opens the sealed part of `record` located as `s` into `out` (which may be the ciphertext
  // itself), then asks the window. The parts go in registers: a struct passed through memory
  // is read back whole after its fields were stored one by one, which stalls.
  expected<void, CryptoError> open(uint32_t sequence, size_t at, size_t plain, ByteView record, std::span<uint8_t> out,
                                   DataKind kind, bool check_replay);

  AeadKey key_;
  std::array<AntiReplay, kDataKinds> windows_{AntiReplay(32), AntiReplay(0), AntiReplay(0)};
};

}  // namespace ivra::crypto
