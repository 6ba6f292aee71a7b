#pragma once
// Access keys, key ids and room tokens.
//
// An access key is 33 bytes written in standard base64 (44 characters): the version 1, 31 random
// bytes and a CRC-8 check byte over them. Bytes 1..=32 are the Ed25519 seed. The key id is the
// version 1 followed by the SHA-512 of the public key folded to 8 bytes, in standard base64.
// A room token is a compact JWT signed with EdDSA (pure Ed25519). The client only reads tokens:
// parsing checks neither the signature nor the time claims.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/base/uri.hpp"

namespace ivra::token {

struct TokenError {
  enum class Kind {
    NotFormatted,          // "token is not formatted correctly"
    Base64,                // "token contains invalid base64 encoding ({})"
    Json,                  // "token contains invalid json ({})"
    UnsupportedAlgorithm,  // "algorithm used for signing the token is not supported"
    NoRandomness,          // "unable to source randomness"
  };
  Kind kind;
  std::string detail;  // the decoder's or the JSON reader's description, for Base64 and Json

  std::string message() const;
  bool operator==(const TokenError&) const = default;
};

// CRC-8/NRSC-5: polynomial 0x31, initial value 0xFF, most significant bit first, no final XOR.
uint8_t crc8(ByteView data);

enum class Algorithm { None, EdDSA };
// "none" or "EdDSA".
std::string_view algorithm_name(Algorithm algorithm);

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using Signature = std::array<uint8_t, kSignatureSize>;

// An algorithm and, for EdDSA, the Ed25519 key pair. The seed is wiped when the key is destroyed.
class SigningKey {
 public:
  static SigningKey none() { return SigningKey(); }
  // The key pair of RFC 8032 from a 32-byte seed.
  static SigningKey ed25519(std::span<const uint8_t, kSeedSize> seed);

  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  Algorithm algorithm() const { return algorithm_; }
  // The Ed25519 public key; UnsupportedAlgorithm for "none".
  expected<PublicKey, TokenError> public_key() const;
  // Pure Ed25519 signature of `message`; UnsupportedAlgorithm for "none".
  expected<Signature, TokenError> sign(ByteView message) const;

 private:
  SigningKey() = default;

  Algorithm algorithm_ = Algorithm::None;
  std::array<uint8_t, kSeedSize> seed_{};
  PublicKey public_key_{};
};

// The key id text of a public key: standard base64 of 9 bytes, always 12 characters.
std::string key_id_of(const PublicKey& public_key);

struct AccessKey {
  static constexpr size_t kSize = 33;
  static constexpr size_t kRandomSize = 31;
  static constexpr uint8_t kVersion = 1;

  std::string key_id;
  SigningKey key;

  // A new access key text (44 characters) from the secure random source; NoRandomness if the
  // source fails.
  static expected<std::string, TokenError> create();
  // The access key text made from the given random bytes: version, the bytes, their CRC-8.
  static std::string from_random(std::span<const uint8_t, kRandomSize> random);
  // Reads an access key text: canonical standard base64 of 33 bytes with version 1 and a
  // matching check byte.
  static expected<AccessKey, TokenError> parse(std::string_view text);
};

template <class T>
using OneOrMany = std::variant<T, std::vector<T>>;

enum class Subject { Connect };        // "connect"
enum class Audience { Sfu, Gateway };  // "sfu", "gateway"

struct Header {
  Algorithm alg = Algorithm::None;
  std::optional<std::string> kid;

  bool operator==(const Header&) const = default;
};

// The claims of a room token. A JSON null reads as an absent optional claim.
struct Claims {
  std::string uid;
  std::optional<std::string> cid;
  OneOrMany<std::string> rid;
  std::optional<std::string> nsp;
  std::optional<std::string> adr;  // host[:port][/path] of the voice server
  std::optional<std::string> ups;
  std::optional<OneOrMany<Subject>> sub;
  std::optional<OneOrMany<Audience>> aud;
  std::optional<int64_t> exp;
  std::optional<int64_t> nbf;
  std::optional<std::vector<std::string>> tgs;
  std::optional<int64_t> tsp;
  std::optional<uint32_t> pid;  // a peer id

  // `default_value` when there is no "aud", else whether "aud" names `audience`.
  bool is_in_audience(Audience audience, bool default_value) const;
  // "https://" followed by "adr", if there is an "adr" and that makes a valid URI.
  std::optional<Uri> uri() const;
  // Whether both agree in everything but the time claims and "pid": a replacement token that is
  // similar to the current one brings nothing new.
  bool is_similar(const Claims& other) const;

  bool operator==(const Claims&) const = default;
};

struct Token {
  Header header;
  Claims claims;
  std::string text;

  // Writes a compact JWT: the header {"alg":...,"kid":...} (alg first, kid only when given), the
  // payload exactly as given, and the signature (empty for "none"), each URL-safe base64 without
  // padding and joined by dots.
  static std::string sign(std::optional<std::string_view> kid, const SigningKey& key, ByteView payload);
  // Reads the header and the claims of a compact JWT; the signature is neither decoded nor checked.
  static expected<Token, TokenError> parse(std::string_view text);
};

}  // namespace ivra::token
