/*
 * Checks token signing and parsing, access key handling and the queries on parsed claims, mostly
 * by comparing results with fixed texts and exact error messages. An access key text is parsed
 * into a key id and a signing key; those two and a payload are signed into a three-part token,
 * which is then parsed back into header and claims. Tests of the parser alone skip signing and
 * assemble tokens from JSON with a constant third part. The fixed key constants and the sample
 * claims are shared by several tests, so changing one value means changing each text derived from
 * it. Tests keep no state between them and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <nettle/eddsa.h>

#include "common/base/base64.hpp"
#include "common/protocol/token.hpp"

using namespace ivra;
using namespace ivra::token;

namespace {

// Reads two digits at a time, so "72" gives the single byte 0x72 and an empty string gives no
// bytes. The bound i + 1 < size leaves out an unpaired last digit, and std::stoi throws if a pair
// does not start with a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// The view borrows the characters, so the string behind it must outlive the use. A temporary is
// fine as an argument within one expression, but not for a view that is stored.
ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string url(std::string_view s) { return base64::encode_url(view(s)); }
// The last part is the same for every token, whatever the header and claims are. That works
// because Token::parse does not look at it; such a token would be no use for testing a signature.
std::string make_token(std::string_view header, std::string_view claims) {
  return url(header) + "." + url(claims) + ".c2ln";
}
constexpr const char* kEdDsaHeader = R"({"alg":"EdDSA"})";

// Bytes 1..=31 of the access key are 0x01..0x1f; the reference values come from an independent
// CRC-8, SHA-512 and Ed25519 implementation.
constexpr const char* kKnownAccessKey = "AQUHUbGUKupVVZoATZ5WMpSNHuFZTQVQCVoiPjupSh5t";
// Written as encode_url returns it: 32 bytes take 43 symbols without padding, and the alphabet has
// '-' where the access key's alphabet has '+'.
constexpr const char* kKnownPublicKey = "0E8ADa08-FjT08hcFCWxo8XE9qOZE2U7kXKDmSQO9oA";
constexpr const char* kKnownKeyId = "AeOybGAz08Hw";

// Fixed input in place of random bytes: r[0] is 1, r[1] is 2 and so on. The known key constants
// above hold only for this sequence.
std::array<uint8_t, AccessKey::kRandomSize> known_random() {
  std::array<uint8_t, AccessKey::kRandomSize> r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i + 1);
  return r;
}

// Holds the same values as the JSON text in ParseReadsEveryClaim, which compares the parsed claims
// with this object, so the two must change together. ClaimsSimilarity also starts from it and
// relies on every optional claim being set, since some of its changes clear one.
Claims base_claims() {
  Claims c;
  c.uid = "alice";
  c.cid = "customer";
  c.rid = std::string("lobby");
  c.nsp = "ns";
  c.adr = "sfu.example.com:4433";
  c.ups = "up";
  c.sub = OneOrMany<Subject>{Subject::Connect};
  c.aud = OneOrMany<Audience>{std::vector{Audience::Sfu, Audience::Gateway}};
  c.exp = 1700000000;
  c.nbf = 1600000000;
  c.tgs = std::vector<std::string>{"a", "b"};
  c.tsp = 1650000000;
  c.pid = 7;
  return c;
}

}  // namespace

// "123456789" is the customary input for CRC check values. The empty input exposes what the
// function returns when no byte is processed, 0xFF here, which a check with data alone would not
// show separately.
TEST(Token, Crc8CheckValue) {
  EXPECT_EQ(crc8(view("123456789")), 0xF7);
  EXPECT_EQ(crc8({}), 0xFF);
}

// Goes from seed to public key to signature, comparing each with its reference, once for an empty
// message and once for a message of one byte. A key without an algorithm must report an error for
// both operations instead of returning an empty key or signature.
TEST(Token, Ed25519MatchesRfc8032) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const Bytes seed = from_hex(c.seed);
    // A span of fixed extent needs exactly kSeedSize bytes behind the pointer, which the 64 hex
    // digits of each seed supply. A shorter seed in the table would make it read past the vector.
    const auto key = SigningKey::ed25519(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize));
    const auto pub = key.public_key().value();
    EXPECT_EQ(Bytes(pub.begin(), pub.end()), from_hex(c.public_key));
    const auto sig = key.sign(from_hex(c.message)).value();
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), from_hex(c.signature));
  }
  const auto none = SigningKey::none();
  EXPECT_EQ(none.public_key().error().message(), "algorithm used for signing the token is not supported");
  EXPECT_EQ(none.sign(view("x")).error().kind, TokenError::Kind::UnsupportedAlgorithm);
}

// from_random is the deterministic way to build a key, so its text can be compared with a
// constant. Parsing that text must then give the expected key id and public key, which ties both
// directions to the same reference.
TEST(AccessKey, KnownRandomBytesGiveKnownKeys) {
  const std::string text = AccessKey::from_random(known_random());
  EXPECT_EQ(text, kKnownAccessKey);
  const auto key = AccessKey::parse(text).value();
  EXPECT_EQ(key.key_id, kKnownKeyId);
  EXPECT_EQ(key.key.algorithm(), Algorithm::EdDSA);
  EXPECT_EQ(base64::encode_url(key.key.public_key().value()), kKnownPublicKey);
}

// Only the shape can be checked for random keys. 33 bytes encode to 44 symbols without padding,
// and the leading version byte 1 has six zero top bits, which base64 writes as 'A'.
TEST(AccessKey, CreatedKeysParse) {
  const std::string a = AccessKey::create().value();
  const std::string b = AccessKey::create().value();
  EXPECT_NE(a, b);
  for (const auto& text : {a, b}) {
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text[0], 'A');
    const auto key = AccessKey::parse(text).value();
    EXPECT_EQ(key.key_id.size(), 12u);
    EXPECT_EQ(key.key_id[0], 'A');
  }
}

TEST(AccessKey, MalformedKeysAreRefused) {
  using Kind = TokenError::Kind;
  std::array<uint8_t, 33> wrong_version{};
  wrong_version[0] = 2;
  // The check byte covers bytes 1 to 31 and not the version in byte 0. It is correct here, so the
  // version is the only reason left to refuse this key.
  wrong_version[32] = crc8(ByteView(wrong_version).subspan(1, 31));
  std::array<uint8_t, 33> wrong_check{};
  wrong_check[0] = 1;
  // Flipping the lowest bit of the right value guarantees a wrong check byte, whatever the CRC of
  // these bytes is.
  wrong_check[32] = static_cast<uint8_t>(crc8(ByteView(wrong_check).subspan(1, 31)) ^ 1);
  std::array<uint8_t, 32> short_key{};
  short_key[0] = 1;
  const std::string known = kKnownAccessKey;
  // Symbols outside the alphabet and misplaced padding are Base64 errors with an offset. Nothing
  // is trimmed: the known key has 44 symbols, so an appended newline is reported at offset 44 and
  // a leading space at offset 0. Text that decodes but has the wrong length, version or check byte
  // is NotFormatted; adding "AAAA", for example, gives 36 bytes instead of 33.
  struct Case {
    std::string text;
    Kind kind;
    const char* message;
  } cases[] = {
      {known + "\n", Kind::Base64, "token contains invalid base64 encoding (invalid symbol 0x0a at offset 44)"},
      {known + " ", Kind::Base64, "token contains invalid base64 encoding (invalid symbol 0x20 at offset 44)"},
      {" " + known, Kind::Base64, "token contains invalid base64 encoding (invalid symbol 0x20 at offset 0)"},
      {known + "=", Kind::Base64, "token contains invalid base64 encoding (invalid padding at offset 44)"},
      {"", Kind::NotFormatted, "token is not formatted correctly"},
      {base64::encode(wrong_version), Kind::NotFormatted, "token is not formatted correctly"},
      {base64::encode(wrong_check), Kind::NotFormatted, "token is not formatted correctly"},
      {base64::encode(short_key), Kind::NotFormatted, "token is not formatted correctly"},
      {known + "AAAA", Kind::NotFormatted, "token is not formatted correctly"},
  };
  for (const auto& c : cases) {
    const auto r = AccessKey::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// One changed symbol alters at most 6 adjacent bits of bytes 0..=31, a burst that CRC-8 always
// detects; symbols 42 and 43 also touch the check byte itself and are left out.
TEST(AccessKey, EveryChangedSymbolIsDetected) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string known = kKnownAccessKey;
  // 42 symbols carry 252 bits, which stay within the 256 bits of bytes 0 to 31. Symbol 42 would
  // cover bits 252 to 257 and so reach into byte 32.
  for (size_t i = 0; i < 42; ++i) {
    for (char c : alphabet) {
      // Putting the same symbol back gives the valid key, which parses. The other 63 symbols all
      // remain valid base64, so the error has to be NotFormatted and not Base64.
      if (c == known[i]) continue;
      std::string text = known;
      text[i] = c;
      const auto r = AccessKey::parse(text);
      ASSERT_FALSE(r.has_value()) << text;
      ASSERT_EQ(r.error().kind, TokenError::Kind::NotFormatted) << text;
    }
  }
}

// Cuts the token at its first and last dot and checks each part on its own, then parses the whole.
// The header is compared as encoded text, so the order of "alg" and "kid" and the absence of
// spaces matter as well.
TEST(Token, SignWritesHeaderPayloadAndSignature) {
  const auto key = AccessKey::parse(kKnownAccessKey).value();
  const std::string payload = R"({"uid":"alice","rid":"lobby"})";
  const std::string token = Token::sign(key.key_id, key.key, view(payload));
  const size_t first = token.find('.');
  const size_t last = token.rfind('.');
  EXPECT_EQ(token.substr(0, first), url(std::string(R"({"alg":"EdDSA","kid":")") + kKnownKeyId + "\"}"));
  EXPECT_EQ(token.substr(first + 1, last - first - 1), url(payload));
  const std::string signature = token.substr(last + 1);
  // 64 signature bytes take 86 symbols without padding. This stops the test before the raw pointer
  // below is handed to a function that reads 64 bytes.
  ASSERT_EQ(signature.size(), 86u);
  const auto raw = base64::decode_url(signature).value();
  const auto pub = key.key.public_key().value();
  // Verifies with nettle directly, not through the code under test. The signed message is the
  // first `last` bytes of the token: header, dot and payload in their encoded form, without the
  // dot before the signature. The call returns 1 for a valid signature.
  EXPECT_EQ(ed25519_sha512_verify(pub.data(), last, reinterpret_cast<const uint8_t*>(token.data()), raw.data()), 1);
  // Deterministic signatures: the same key and payload give the same token.
  EXPECT_EQ(Token::sign(key.key_id, key.key, view(payload)), token);

  const auto parsed = Token::parse(token).value();
  EXPECT_EQ(parsed.header.alg, Algorithm::EdDSA);
  EXPECT_EQ(parsed.header.kid, kKnownKeyId);
  EXPECT_EQ(parsed.claims.uid, "alice");
  EXPECT_EQ(parsed.text, token);
}

TEST(Token, SignEdgeCases) {
  const auto key = AccessKey::parse(kKnownAccessKey).value();
  // An empty payload leaves the middle part empty.
  const std::string empty = Token::sign(key.key_id, key.key, {});
  // With nothing between them, the two separating dots become neighbours.
  EXPECT_NE(empty.find(".."), std::string::npos);
  // "none" signs nothing; no key id leaves out "kid".
  EXPECT_EQ(Token::sign(std::nullopt, SigningKey::none(), view("x")), url(R"({"alg":"none"})") + "." + url("x") + ".");
  // A key id with characters that JSON escapes survives the round trip.
  const std::string kid = "a\"b\\c\n\x01/\xc3\xa9";
  const std::string token = Token::sign(kid, key.key, view(R"({"uid":"u","rid":["r"]})"));
  const auto parsed = Token::parse(token).value();
  EXPECT_EQ(parsed.header.kid, kid);
  // Invalid UTF-8 in a key id cannot make signing fail.
  const auto odd = Token::parse(Token::sign("\xff", key.key, view(R"({"uid":"u","rid":"r"})")));
  // The byte 0xff never occurs in valid UTF-8. It comes back as EF BF BD, the encoding of the
  // replacement character U+FFFD, so this key id does not survive the round trip unchanged.
  EXPECT_EQ(odd.value().header.kid, "\xef\xbf\xbd");
}

TEST(Token, ParseReadsEveryClaim) {
  const std::string claims = R"({"uid":"alice","cid":"customer","rid":"lobby","nsp":"ns","adr":"sfu.example.com:4433",
    "ups":"up","sub":"connect","aud":["sfu","gateway"],"exp":1700000000,"nbf":1600000000,"tgs":["a","b"],
    "tsp":1650000000,"pid":7,"xyz":{"ignored":[1,2]}})";
  // "typ" in the header and "xyz" in the claims are unknown names; they must be skipped without an
  // error and leave no trace in the parsed result.
  const auto token = Token::parse(make_token(R"({"alg":"EdDSA","kid":"k","typ":"JWT"})", claims)).value();
  EXPECT_EQ(token.header, (Header{Algorithm::EdDSA, "k"}));
  EXPECT_EQ(token.claims, base_claims());

  // Null reads as absent; the only required claims are "uid" and "rid".
  const auto minimal = Token::parse(make_token(R"({"alg":"none","kid":null})",
                                               R"({"uid":"","rid":[],"cid":null,"aud":null,"pid":null})"))
                           .value();
  EXPECT_EQ(minimal.header, (Header{Algorithm::None, std::nullopt}));
  // An empty list is a value of its own, so it satisfies the required "rid", just as an empty
  // string satisfies "uid".
  EXPECT_EQ(minimal.claims.rid, (OneOrMany<std::string>{std::vector<std::string>{}}));
  EXPECT_FALSE(minimal.claims.cid || minimal.claims.aud || minimal.claims.pid || minimal.claims.exp);
}

TEST(Token, ParseErrors) {
  using Kind = TokenError::Kind;
  const std::string ok_claims = R"({"uid":"u","rid":"r"})";
  // Pairs the claims with a valid header so that the failure can come only from the claims. The
  // header cases do the opposite and use ok_claims.
  auto claims_token = [](std::string_view claims) { return make_token(kEdDsaHeader, claims); };
  // Offsets count from the start of the part being decoded, not of the token: the padding in
  // ".e30=." is at offset 3. The number cases sit just outside the range: 4294967296 is one above
  // the largest u32 and 9223372036854775808 one above the largest i64.
  struct Case {
    std::string text;
    Kind kind;
    std::string message;  // exact, or a part of it for the JSON reader's parse errors
  } cases[] = {
      {"", Kind::NotFormatted, "token is not formatted correctly"},
      {"abc", Kind::NotFormatted, "token is not formatted correctly"},
      {"a.b", Kind::NotFormatted, "token is not formatted correctly"},
      {"e*.e30.", Kind::Base64, "token contains invalid base64 encoding (invalid symbol '*' at offset 1)"},
      {url(kEdDsaHeader) + ".e30=.", Kind::Base64, "token contains invalid base64 encoding (invalid padding at offset 3)"},
      // Two dots inside: the claims part runs from the first to the last dot.
      {url(kEdDsaHeader) + "." + url(ok_claims) + ".x.y", Kind::Base64, "token contains invalid base64 encoding (invalid symbol '.'"},
      {make_token("{", ok_claims), Kind::Json, "token contains invalid json (parse error at line 1, column 2"},
      {make_token(R"({"alg":"EdDSA"} x)", ok_claims), Kind::Json, "token contains invalid json (parse error"},
      {make_token(R"({"alg":"HS256"})", ok_claims), Kind::Json, "token contains invalid json (unknown variant `HS256`, expected `none` or `EdDSA`)"},
      {make_token(R"({"kid":"k"})", ok_claims), Kind::Json, "token contains invalid json (missing field `alg`)"},
      {make_token(R"({"alg":"EdDSA","kid":5})", ok_claims), Kind::Json, "token contains invalid json (invalid type: integer `5`, expected a string at key \"kid\")"},
      {make_token(R"(["EdDSA"])", ok_claims), Kind::Json, "token contains invalid json (invalid type: sequence, expected struct Header)"},
      {claims_token(""), Kind::Json, "token contains invalid json (parse error"},
      {claims_token("null"), Kind::Json, "token contains invalid json (invalid type: null, expected struct Claims)"},
      {claims_token(R"({"rid":"r"})"), Kind::Json, "token contains invalid json (missing field `uid`)"},
      {claims_token(R"({"uid":"u"})"), Kind::Json, "token contains invalid json (missing field `rid`)"},
      {claims_token(R"({"uid":null,"rid":"r"})"), Kind::Json, "token contains invalid json (invalid type: null, expected a string at key \"uid\")"},
      {claims_token(R"({"uid":"u","rid":5})"), Kind::Json, "token contains invalid json (data did not match any variant of untagged enum OneOrMany)"},
      {claims_token(R"({"uid":"u","rid":["a",1]})"), Kind::Json, "token contains invalid json (data did not match any variant of untagged enum OneOrMany)"},
      {claims_token(R"({"uid":"u","rid":"r","aud":"other"})"), Kind::Json, "token contains invalid json (data did not match any variant of untagged enum OneOrMany)"},
      {claims_token(R"({"uid":"u","rid":"r","aud":["sfu","SFU"]})"), Kind::Json, "token contains invalid json (data did not match any variant of untagged enum OneOrMany)"},
      {claims_token(R"({"uid":"u","rid":"r","sub":"join"})"), Kind::Json, "token contains invalid json (data did not match any variant of untagged enum OneOrMany)"},
      {claims_token(R"({"uid":"u","rid":"r","exp":1.5})"), Kind::Json, "token contains invalid json (invalid type: floating point, expected i64 at key \"exp\")"},
      {claims_token(R"({"uid":"u","rid":"r","nbf":"1"})"), Kind::Json, "token contains invalid json (invalid type: string, expected i64 at key \"nbf\")"},
      {claims_token(R"({"uid":"u","rid":"r","tsp":9223372036854775808})"), Kind::Json, "token contains invalid json (invalid value: integer `9223372036854775808`, expected i64 at key \"tsp\")"},
      {claims_token(R"({"uid":"u","rid":"r","pid":-1})"), Kind::Json, "token contains invalid json (invalid value: integer `-1`, expected u32 at key \"pid\")"},
      {claims_token(R"({"uid":"u","rid":"r","pid":4294967296})"), Kind::Json, "token contains invalid json (invalid value: integer `4294967296`, expected u32 at key \"pid\")"},
      {claims_token(R"({"uid":"u","rid":"r","tgs":"a"})"), Kind::Json, "token contains invalid json (invalid type: string, expected a sequence at key \"tgs\")"},
      {claims_token(R"({"uid":"u","rid":"r","adr":true})"), Kind::Json, "token contains invalid json (invalid type: boolean `true`, expected a string at key \"adr\")"},
      {claims_token("{\"uid\":\"\xff\",\"rid\":\"r\"}"), Kind::Json, "token contains invalid json (parse error"},
  };
  for (const auto& c : cases) {
    const auto r = Token::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    // Comparing only the beginning lets the table leave out the wording and position that the JSON
    // reader adds to its parse errors. The full text is printed on failure to show the difference.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.text << "\n" << r.error().message();
  }
}

// The accepting counterpart of ParseErrors. Repeated and empty audience lists pass, and the
// numbers are the largest that fit: 4294967295 for u32 and 9223372036854775807 for i64. An "exp"
// of -1 also passes, since parsing checks the type of a time and does not compare it with the
// clock.
TEST(Token, AcceptedAudiencesAndLimits) {
  for (const char* claims : {
           R"({"uid":"u","rid":"r","aud":"sfu"})", R"({"uid":"u","rid":"r","aud":"gateway"})",
           R"({"uid":"u","rid":"r","aud":["gateway","sfu","sfu"]})", R"({"uid":"u","rid":"r","aud":[]})",
           R"({"uid":"u","rid":"r","sub":["connect"],"pid":4294967295,"exp":-1,"tsp":9223372036854775807})",
       }) {
    EXPECT_TRUE(Token::parse(make_token(kEdDsaHeader, claims)).has_value()) << claims;
  }
  // The signature part is neither decoded nor checked.
  EXPECT_TRUE(Token::parse(url(kEdDsaHeader) + "." + url(R"({"uid":"u","rid":"r"})") + ".!!not base64!!").has_value());
}

// Hostile nesting in an ignored claim must neither overflow the stack nor be refused.
TEST(Token, DeeplyNestedJsonIsRead) {
  // 200000 nested arrays would cost a recursive reader one stack frame or more per level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto token = Token::parse(make_token(kEdDsaHeader, R"({"uid":"u","rid":"r","xyz":)" + deep + "}"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->claims.uid, "u");
  // The same value under a claim that is read must end in the ordinary type error, because an
  // array of arrays is neither a string nor a list of strings.
  const auto bad = Token::parse(make_token(kEdDsaHeader, R"({"uid":"u","rid":)" + deep + "}"));
  EXPECT_EQ(bad.error().message(), "token contains invalid json (data did not match any variant of untagged enum OneOrMany)");
}

TEST(Token, ClaimsAudience) {
  struct Case {
    std::optional<OneOrMany<Audience>> aud;
    bool sfu, gateway;  // with default false
  } cases[] = {
      {std::nullopt, false, false},
      {OneOrMany<Audience>{Audience::Sfu}, true, false},
      {OneOrMany<Audience>{Audience::Gateway}, false, true},
      {OneOrMany<Audience>{std::vector{Audience::Gateway, Audience::Sfu}}, true, true},
      {OneOrMany<Audience>{std::vector<Audience>{}}, false, false},
  };
  for (const auto& c : cases) {
    Claims claims;
    claims.aud = c.aud;
    EXPECT_EQ(claims.is_in_audience(Audience::Sfu, false), c.sfu);
    EXPECT_EQ(claims.is_in_audience(Audience::Gateway, false), c.gateway);
    // The default only answers for a token without audience.
    EXPECT_EQ(claims.is_in_audience(Audience::Sfu, true), c.aud ? c.sfu : true);
  }
}

TEST(Token, ClaimsUri) {
  Claims c;
  EXPECT_FALSE(c.uri().has_value());
  c.adr = "sfu.example.com:4433/v2";
  const auto uri = c.uri().value();
  EXPECT_EQ(uri.text, "https://sfu.example.com:4433/v2");
  EXPECT_EQ(uri.host, "sfu.example.com");
  EXPECT_EQ(uri.port, 4433);
  EXPECT_EQ(uri.path(), "/v2");
  for (const char* bad : {"", "host:99999", "user@host", "host name", "https://host"}) {
    c.adr = bad;
    EXPECT_FALSE(c.uri().has_value()) << bad;
  }
}

TEST(Token, ClaimsSimilarity) {
  const Claims base = base_claims();
  EXPECT_TRUE(base.is_similar(base));
  // Time claims and the peer id do not matter.
  Claims later = base;
  later.exp = 1;
  later.nbf = std::nullopt;
  later.tsp = 2;
  later.pid = std::nullopt;
  EXPECT_TRUE(base.is_similar(later));
  EXPECT_TRUE(later.is_similar(base));

  // Lambdas without captures convert to plain function pointers, so one array can hold them all.
  // Each touches a single claim. The audience entry only swaps the order of the list, which
  // already counts as a difference.
  void (*changes[])(Claims&) = {
      [](Claims& c) { c.uid = "bob"; },
      [](Claims& c) { c.cid = std::nullopt; },
      [](Claims& c) { c.rid = std::vector<std::string>{"lobby"}; },  // one vs. an array of one
      [](Claims& c) { c.nsp = "other"; },
      [](Claims& c) { c.adr = "sfu2.example.com"; },
      [](Claims& c) { c.ups = std::nullopt; },
      [](Claims& c) { c.sub = std::nullopt; },
      [](Claims& c) { c.sub = OneOrMany<Subject>{std::vector{Subject::Connect}}; },
      [](Claims& c) { c.aud = OneOrMany<Audience>{std::vector{Audience::Gateway, Audience::Sfu}}; },
      [](Claims& c) { c.tgs = std::vector<std::string>{"a"}; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy for every change, so that exactly one claim differs and an earlier change
    // cannot hide that a later one goes unnoticed.
    Claims other = base;
    changes[i](other);
    EXPECT_FALSE(base.is_similar(other)) << i;
    // Asked from both sides, because a comparison that skips claims absent on one side could pass
    // in one direction only.
    EXPECT_FALSE(other.is_similar(base)) << i;
  }
}
