/*
 * Reads and signs three-part tokens (header, claims and signature in URL-safe base64, joined by
 * dots) and handles the access keys that sign them. Token::parse splits the text and passes each
 * of the first two parts through read_part, which decodes base64, parses JSON and applies a schema
 * reader; TOKEN_READ returns the first error met. On the key side, AccessKey::parse checks the key
 * text, derives an Ed25519 SigningKey from its random bytes and names it with key_id_of.
 * Token::sign then takes such a key with a ready-made payload.
 */
#include "common/protocol/token.hpp"

#include <algorithm>
#include <utility>

#include <gnutls/gnutls.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <nlohmann/json.hpp>

#include "common/base/base64.hpp"
#include "common/base/random.hpp"

namespace ivra::token {
namespace {

using json = nlohmann::json;

// Errors of the schema reader: the JSON reader's description of the fault.
template <class T>
using Read = expected<T, std::string>;

// Stores the value of `expr` (an expected) in `target`, or returns its error.
#define TOKEN_READ(target, expr)                                         \
  do {                                                                   \
    auto token_read_ = (expr);                                           \
    if (!token_read_) return unexpected(std::move(token_read_).error()); \
    target = std::move(*token_read_);                                    \
  } while (0)

// Each entry is the CRC of one byte, taken from the highest bit down with polynomial 0x31. Entry 1
// shows it: seven shifts bring the bit to 0x80, and the eighth pushes it out and leaves 0x31.
constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto r = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) r = static_cast<uint8_t>((r & 0x80) ? (r << 1) ^ 0x31 : r << 1);
    table[static_cast<size_t>(i)] = r;
  }
  return table;
}
constexpr auto kCrc8Table = make_crc8_table();

// gnutls_memset is used because a plain memset on memory that is not read again may be optimised
// away, leaving key bytes behind.
void wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) gnutls_memset(bytes.data(), 0, bytes.size());
}

TokenError not_formatted() { return {TokenError::Kind::NotFormatted, {}}; }

// --- JSON schema reading --------------------------------------------------------------------

std::string type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "bytes";
    case json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const json& v, std::string_view expected_what, std::string_view key) {
  return "invalid type: " + type_of(v) + ", expected " + std::string(expected_what) + " at key \"" +
         std::string(key) + "\"";
}

// The same text covers a wrong single value and a wrong array element, so the error does not tell
// which element failed.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum OneOrMany";

Read<std::string> read_string(const json& v, std::string_view key) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string", key));
  return v.get<std::string>();
}

Read<int64_t> read_i64(const json& v, std::string_view key) {
  // The JSON library counts unsigned numbers as integers too, and parsing stores non-negative ones
  // as unsigned. This line therefore takes the signed ones, and the next branch checks the rest
  // against the int64 limit.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64 at key \"" +
                      std::string(key) + "\"");
  }
  return unexpected(invalid_type(v, "i64", key));
}

Read<uint32_t> read_u32(const json& v, std::string_view key) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(v.get<uint64_t>());
  // Integers that get here are negative or above the 32-bit range and are reported as a bad value;
  // anything else, such as 1.0 or a string, is reported as a bad type.
  if (v.is_number_integer()) {
    return unexpected("invalid value: " + type_of(v) + ", expected u32 at key \"" + std::string(key) + "\"");
  }
  return unexpected(invalid_type(v, "u32", key));
}

Read<std::vector<std::string>> read_strings(const json& v, std::string_view key) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence", key));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    TOKEN_READ(s, read_string(e, key));
    out.push_back(std::move(s));
  }
  return out;
}

// An empty result means no match rather than an error; read_one_or_many turns it into one.
std::optional<Subject> subject_of(const json& v) {
  if (v.is_string() && v.get_ref<const std::string&>() == "connect") return Subject::Connect;
  return std::nullopt;
}

std::optional<Audience> audience_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "sfu") return Audience::Sfu;
  if (s == "gateway") return Audience::Gateway;
  return std::nullopt;
}

std::optional<std::string> string_of(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// One value, or an array whose every element is such a value.
template <class T, class One>
Read<OneOrMany<T>> read_one_or_many(const json& v, One one) {
  // The single form is tried first and the two forms stay distinct in the result: "a" gives one
  // value, [\"a\"] a vector of one. An empty array is accepted and gives an empty vector.
  if (auto single = one(v)) return OneOrMany<T>{std::move(*single)};
  if (v.is_array()) {
    std::vector<T> many;
    many.reserve(v.size());
    for (const auto& e : v) {
      auto item = one(e);
      if (!item) return unexpected(std::string(kNoVariant));
      many.push_back(std::move(*item));
    }
    return OneOrMany<T>{std::move(many)};
  }
  return unexpected(std::string(kNoVariant));
}

// The value at `key`, or nullptr when the key is absent or null.
const json* field(const json& object, const char* key) {
  // Optional fields go through here, so an explicit null counts as absent. The required fields are
  // looked up directly with find, where null is present and fails as a wrong type.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T, class Reader>
Read<std::optional<T>> optional_field(const json& object, const char* key, Reader reader) {
  const json* v = field(object, key);
  if (!v) return std::optional<T>{};
  std::optional<T> value;
  TOKEN_READ(value, reader(*v));
  return value;
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

Read<json> parse_json(ByteView bytes) {
  // Parsing errors arrive as exceptions and are turned into a returned error here, so that the
  // schema readers need no handlers of their own.
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string_view what = e.what();
    if (const size_t tag_end = what.find("] "); what.starts_with('[') && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    return unexpected(std::string(what));
  }
}

Read<Header> read_header(const json& v) {
  if (!v.is_object()) return unexpected("invalid type: " + type_of(v) + ", expected struct Header");
  Header header;
  // The algorithm is required and its name must match exactly, including case. Header fields other
  // than alg and kid are ignored.
  const auto alg = v.find("alg");
  if (alg == v.end()) return unexpected(missing("alg"));
  if (!alg->is_string()) return unexpected(invalid_type(*alg, "a string", "alg"));
  const auto& name = alg->get_ref<const std::string&>();
  if (name == "EdDSA") {
    header.alg = Algorithm::EdDSA;
  } else if (name == "none") {
    header.alg = Algorithm::None;
  } else {
    return unexpected("unknown variant `" + name + "`, expected `none` or `EdDSA`");
  }
  TOKEN_READ(header.kid,
             optional_field<std::string>(v, "kid", [](const json& x) { return read_string(x, "kid"); }));
  return header;
}

Read<Claims> read_claims(const json& v) {
  if (!v.is_object()) return unexpected("invalid type: " + type_of(v) + ", expected struct Claims");
  Claims c;
  // Both helpers return a reader that captures the key pointer by value. The pointer must outlive
  // the reader, which holds here since the keys are string literals.
  auto text = [](const char* key) { return [key](const json& x) { return read_string(x, key); }; };
  auto time = [](const char* key) { return [key](const json& x) { return read_i64(x, key); }; };

  // Only uid and rid are required. Fields are read in this order and the first bad one decides the
  // error. The times are read as plain integers and not compared with a clock.
  const auto uid = v.find("uid");
  if (uid == v.end()) return unexpected(missing("uid"));
  TOKEN_READ(c.uid, read_string(*uid, "uid"));
  TOKEN_READ(c.cid, optional_field<std::string>(v, "cid", text("cid")));
  const auto rid = v.find("rid");
  if (rid == v.end()) return unexpected(missing("rid"));
  TOKEN_READ(c.rid, read_one_or_many<std::string>(*rid, string_of));
  TOKEN_READ(c.nsp, optional_field<std::string>(v, "nsp", text("nsp")));
  TOKEN_READ(c.adr, optional_field<std::string>(v, "adr", text("adr")));
  TOKEN_READ(c.ups, optional_field<std::string>(v, "ups", text("ups")));
  TOKEN_READ(c.sub, optional_field<OneOrMany<Subject>>(
                        v, "sub", [](const json& x) { return read_one_or_many<Subject>(x, subject_of); }));
  TOKEN_READ(c.aud, optional_field<OneOrMany<Audience>>(
                        v, "aud", [](const json& x) { return read_one_or_many<Audience>(x, audience_of); }));
  TOKEN_READ(c.exp, optional_field<int64_t>(v, "exp", time("exp")));
  TOKEN_READ(c.nbf, optional_field<int64_t>(v, "nbf", time("nbf")));
  TOKEN_READ(c.tgs, optional_field<std::vector<std::string>>(
                        v, "tgs", [](const json& x) { return read_strings(x, "tgs"); }));
  TOKEN_READ(c.tsp, optional_field<int64_t>(v, "tsp", time("tsp")));
  TOKEN_READ(c.pid, optional_field<uint32_t>(v, "pid", [](const json& x) { return read_u32(x, "pid"); }));
  return c;
}

// Decodes one URL-safe base64 part of a token and reads it with `reader`.
template <class Reader>
auto read_part(std::string_view part, Reader reader)
    -> expected<typename std::invoke_result_t<Reader, const json&>::value_type, TokenError> {
  // The failing stage sets the error kind: undecodable text gives Base64, while malformed JSON and
  // JSON of the wrong shape both give Json, with the detail telling them apart.
  auto bytes = base64::decode_url(part);
  if (!bytes) return unexpected(TokenError{TokenError::Kind::Base64, bytes.error().message()});
  auto value = parse_json(*bytes);
  if (!value) return unexpected(TokenError{TokenError::Kind::Json, std::move(value).error()});
  auto out = reader(*value);
  if (!out) return unexpected(TokenError{TokenError::Kind::Json, std::move(out).error()});
  return std::move(*out);
}

}  // namespace

std::string TokenError::message() const {
  switch (kind) {
    case Kind::NotFormatted: return "token is not formatted correctly";
    case Kind::Base64: return "token contains invalid base64 encoding (" + detail + ")";
    case Kind::Json: return "token contains invalid json (" + detail + ")";
    case Kind::UnsupportedAlgorithm: return "algorithm used for signing the token is not supported";
    case Kind::NoRandomness: return "unable to source randomness";
  }
  return detail;
}

uint8_t crc8(ByteView data) {
  // Starting from 0xff instead of 0 makes leading zero bytes change the result. Empty data gives
  // 0xff, and the single byte 0xff gives table entry 0, which is 0.
  uint8_t r = 0xff;
  for (uint8_t b : data) r = kCrc8Table[r ^ b];
  return r;
}

std::string_view algorithm_name(Algorithm algorithm) {
  // These names must stay the ones read_header accepts, since Token::sign writes them into the
  // header. Any algorithm other than EdDSA is written as none.
  return algorithm == Algorithm::EdDSA ? "EdDSA" : "none";
}

// --- keys ------------------------------------------------------------------------------------

SigningKey SigningKey::ed25519(std::span<const uint8_t, kSeedSize> seed) {
  SigningKey key;
  key.algorithm_ = Algorithm::EdDSA;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  // The public key is derived once and kept, because public_key() returns it and signing needs it
  // along with the seed.
  ed25519_sha512_public_key(key.public_key_.data(), key.seed_.data());
  return key;
}

// Clears the seed when the key goes away; the public key is not secret and is left as it is.
SigningKey::~SigningKey() { wipe(seed_); }

expected<PublicKey, TokenError> SigningKey::public_key() const {
  if (algorithm_ != Algorithm::EdDSA) return unexpected(TokenError{TokenError::Kind::UnsupportedAlgorithm, {}});
  return public_key_;
}

expected<Signature, TokenError> SigningKey::sign(ByteView message) const {
  // A key without EdDSA yields an error, not an empty signature; Token::sign relies on this to
  // leave the last part empty.
  if (algorithm_ != Algorithm::EdDSA) return unexpected(TokenError{TokenError::Kind::UnsupportedAlgorithm, {}});
  Signature signature{};
  ed25519_sha512_sign(public_key_.data(), seed_.data(), message.size(), message.data(), signature.data());
  return signature;
}

std::string key_id_of(const PublicKey& public_key) {
  std::array<uint8_t, SHA512_DIGEST_SIZE> digest{};
  sha512_ctx ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, public_key.size(), public_key.data());
  sha512_digest(&ctx, digest.size(), digest.data());
  std::array<uint8_t, 9> id{};
  id[0] = AccessKey::kVersion;
  // Folds the 64 digest bytes into 8 by XOR: digest bytes 0, 8, 16 and so on up to 56 all meet in
  // id[1]. With the version byte in front the id has 9 bytes, which base64 encodes to 12
  // characters without padding.
  for (size_t i = 0; i < digest.size(); ++i) id[1 + i % 8] ^= digest[i];
  return base64::encode(id);
}

std::string AccessKey::from_random(std::span<const uint8_t, kRandomSize> random) {
  std::array<uint8_t, kSize> raw{};
  raw[0] = kVersion;
  std::copy(random.begin(), random.end(), raw.begin() + 1);
  // The checksum covers only the random bytes, not the version byte, and parse computes it over
  // the same range. Changing one side alone would make new keys unreadable.
  raw[kSize - 1] = crc8(random);
  std::string text = base64::encode(raw);
  wipe(raw);
  return text;
}

expected<std::string, TokenError> AccessKey::create() {
  std::array<uint8_t, kRandomSize> random{};
  if (!secure_random(random)) return unexpected(TokenError{TokenError::Kind::NoRandomness, {}});
  std::string text = from_random(random);
  // The buffer is wiped once the text exists, but the returned text still carries the same secret
  // bytes.
  wipe(random);
  return text;
}

expected<AccessKey, TokenError> AccessKey::parse(std::string_view text) {
  auto raw = base64::decode(text);
  if (!raw) return unexpected(TokenError{TokenError::Kind::Base64, raw.error().message()});
  const Bytes& b = *raw;
  // The size test has to come first: the later terms index the first and last byte and are skipped
  // when the length is wrong.
  const bool valid = b.size() == kSize && b[0] == kVersion &&
                     b[kSize - 1] == crc8(ByteView(b).subspan(1, kRandomSize));
  if (!valid) {
    wipe(*raw);
    return unexpected(not_formatted());
  }
  // b refers to the decoded bytes in raw, so the seed must be copied into the key before they are
  // wiped. The seed is the first kSeedSize bytes after the version.
  SigningKey key = SigningKey::ed25519(std::span<const uint8_t, kSeedSize>(b.data() + 1, kSeedSize));
  wipe(*raw);
  // The braces evaluate from left to right, so the id is computed before key is moved from.
  // public_key() cannot fail here, because ed25519 sets the algorithm it requires.
  return AccessKey{key_id_of(*key.public_key()), std::move(key)};
}

// --- claims ----------------------------------------------------------------------------------

bool Claims::is_in_audience(Audience audience, bool default_value) const {
  // The default applies only when the claim is absent. An empty list is present and matches no
  // audience.
  if (!aud) return default_value;
  if (const auto* one = std::get_if<Audience>(&*aud)) return *one == audience;
  const auto& many = std::get<std::vector<Audience>>(*aud);
  return std::find(many.begin(), many.end(), audience) != many.end();
}

std::optional<Uri> Claims::uri() const {
  if (!adr) return std::nullopt;
  return Uri::parse("https://" + *adr);
}

bool Claims::is_similar(const Claims& o) const {
  // exp, nbf, tsp and pid are left out, so two tokens that differ only in their times still count
  // as similar. Lists compare in order, and a single value differs from a list holding just that
  // value.
  return uid == o.uid && cid == o.cid && rid == o.rid && nsp == o.nsp && adr == o.adr && ups == o.ups &&
         sub == o.sub && aud == o.aud && tgs == o.tgs;
}

// --- tokens ----------------------------------------------------------------------------------

std::string Token::sign(std::optional<std::string_view> kid, const SigningKey& key, ByteView payload) {
  // The header is assembled by hand, which fixes its field order and spacing. The kid goes through
  // the JSON writer, which adds the quotes and escapes special characters.
  std::string header = "{\"alg\":\"" + std::string(algorithm_name(key.algorithm())) + "\"";
  if (kid) {
    // A key id that is not UTF-8 is written with replacement characters rather than failing.
    header += ",\"kid\":" + json(std::string(*kid)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  header += '}';
  std::string token = base64::encode_url(ByteView(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  token += '.';
  token += base64::encode_url(payload);
  // The signature covers the encoded header, the first dot and the encoded payload. The second dot
  // must be added afterwards, or it would become part of the signed bytes.
  const auto signature = key.sign(ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  token += '.';
  if (signature) token += base64::encode_url(*signature);  // "none" has an empty signature
  return token;
}

expected<Token, TokenError> Token::parse(std::string_view text) {
  const size_t first = text.find('.');
  const size_t last = text.rfind('.');
  // Text with no dot or just one is refused; with one dot, find and rfind return the same
  // position.
  if (first == std::string_view::npos || first == last) return unexpected(not_formatted());
  Token token;
  TOKEN_READ(token.header, read_part(text.substr(0, first), read_header));
  // The middle part lies between the first and last dot: for aa.bbb.c these are at 2 and 6, giving
  // 3 characters from position 3. The part after the last dot is not decoded here and is kept only
  // within text.
  TOKEN_READ(token.claims, read_part(text.substr(first + 1, last - first - 1), read_claims));
  token.text = std::string(text);
  return token;
}

#undef TOKEN_READ

}  // namespace ivra::token
