// Token and access key parsing on arbitrary text, with the properties that must hold on success:
// base64 decoding is canonical, a parsed access key re-encodes to its text, and a payload signed
// by us parses back to the same claims it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/base64.hpp"
#include "common/protocol/token.hpp"

using namespace ivra;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const token::AccessKey& fixed_key() {
  static const token::AccessKey key = *token::AccessKey::parse("AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c");
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  // Canonical base64 in both alphabets.
  if (auto decoded = base64::decode(text)) {
    const std::string again = base64::encode(*decoded);
    check(again == text || (again.size() > text.size() && again.starts_with(text)));  // padding optional
  }
  if (auto decoded = base64::decode_url(text)) check(base64::encode_url(*decoded) == text);

  // Access keys: a parsed key's text is the canonical encoding of 33 bytes.
  if (auto key = token::AccessKey::parse(text)) {
    check(text.size() == 44 && key->key_id.size() == 12);
    check(token::AccessKey::from_random(std::span<const uint8_t, 31>(base64::decode(text)->data() + 1, 31)) == text);
  }

  // Tokens: whatever parses must be usable by the connect manager.
  if (auto parsed = token::Token::parse(text)) {
    check(parsed->text == text);
    check(parsed->claims.is_similar(parsed->claims));
    (void)parsed->claims.is_in_audience(token::Audience::Sfu, true);
    if (auto uri = parsed->claims.uri()) check(!uri->host.empty() && uri->text.starts_with("https://"));
  }

  // The input as a payload: signed and parsed back, its claims are read exactly as before.
  const std::string signed_token = token::Token::sign(fixed_key().key_id, fixed_key().key, bytes);
  const auto round_trip = token::Token::parse(signed_token);
  if (round_trip) {
    check(round_trip->header.alg == token::Algorithm::EdDSA && round_trip->header.kid == fixed_key().key_id);
    const std::string again = token::Token::sign(std::nullopt, token::SigningKey::none(), bytes);
    const auto unsigned_token = token::Token::parse(again);
    check(unsigned_token && unsigned_token->claims == round_trip->claims);
  } else {
    check(round_trip.error().kind == token::TokenError::Kind::Json);
  }
  return 0;
}
