/*
 * Checks both Base64 alphabets in three ways: known pairs are run in both directions, malformed
 * texts are matched against the exact error, and short URL-form texts are tried exhaustively.
 * Together they pin the decoders to accepting one spelling per value, apart from optional padding
 * in the standard form.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base/base64.hpp"

using namespace ivra;

namespace {
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(Base64, Rfc4648Vectors) {
  // The last row reaches the two symbols that differ between the alphabets: its bytes split into
  // the 6-bit values 62, 63, 62, 63, giving "+/+/" or "-_-_".
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    const Bytes plain = bytes_of(c.plain);
    EXPECT_EQ(base64::encode(plain), c.standard) << c.plain;
    EXPECT_EQ(base64::encode_url(plain), c.url) << c.plain;
    EXPECT_EQ(base64::decode(c.standard).value(), plain) << c.standard;
    EXPECT_EQ(base64::decode_url(c.url).value(), plain) << c.url;
    // Padding is optional in the standard form.
    EXPECT_EQ(base64::decode(std::string(c.standard).substr(0, std::string(c.url).size())).value(), plain);
  }
}

TEST(Base64, MalformedTextIsRefusedWithItsPlace) {
  using Kind = base64::DecodeError::Kind;
  // A length error carries the text's length as its offset, and a padding error the place of the
  // first '='. A last symbol is refused when its unused low bits are not zero: in "Zh==" the 'h'
  // is 33 (100001), and one byte needs only its top two bits, whereas 'g' is 32 (100000) and
  // passes.
  struct Case {
    const char* text;
    bool url;
    Kind kind;
    size_t offset;
    const char* message;
  } cases[] = {
      {"Zm9v\n", false, Kind::InvalidSymbol, 4, "invalid symbol 0x0a at offset 4"},
      {"Zm9v ", false, Kind::InvalidSymbol, 4, "invalid symbol 0x20 at offset 4"},
      {"Zm=v", false, Kind::InvalidSymbol, 2, "invalid symbol '=' at offset 2"},
      {"Z", false, Kind::InvalidLength, 1, "invalid input length 1"},
      {"Zm9vY", false, Kind::InvalidLength, 5, "invalid input length 5"},
      {"Zg=", false, Kind::InvalidPadding, 2, "invalid padding at offset 2"},
      {"Zg===", false, Kind::InvalidPadding, 2, "invalid padding at offset 2"},
      {"Zm8==", false, Kind::InvalidPadding, 3, "invalid padding at offset 3"},
      {"Zm9v=", false, Kind::InvalidPadding, 4, "invalid padding at offset 4"},
      {"====", false, Kind::InvalidPadding, 0, "invalid padding at offset 0"},
      {"Zh==", false, Kind::InvalidLastSymbol, 1, "invalid last symbol 'h' at offset 1"},
      {"Zm9=", false, Kind::InvalidLastSymbol, 2, "invalid last symbol '9' at offset 2"},
      {"-_8", false, Kind::InvalidSymbol, 0, "invalid symbol '-' at offset 0"},
      {"+/8", true, Kind::InvalidSymbol, 0, "invalid symbol '+' at offset 0"},
      {"Zg==", true, Kind::InvalidPadding, 2, "invalid padding at offset 2"},
      {"Zh", true, Kind::InvalidLastSymbol, 1, "invalid last symbol 'h' at offset 1"},
      {"Zm9vY", true, Kind::InvalidLength, 5, "invalid input length 5"},
      {"Zm\xc3\xa9", true, Kind::InvalidSymbol, 2, "invalid symbol 0xc3 at offset 2"},
  };
  for (const auto& c : cases) {
    const auto r = c.url ? base64::decode_url(c.text) : base64::decode(c.text);
    // This must stop the test on failure, since the checks below read error(), which exists only
    // when decoding failed.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().offset, c.offset) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Every short text that decodes re-encodes to itself: no two texts decode to the same bytes.
TEST(Base64, DecodingIsCanonical) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t accepted = 0;
  // Lengths 2 and 3 are the partial groups that leave spare bits: 12 bits for one byte, 18 bits
  // for two.
  for (size_t length = 2; length <= 3; ++length) {
    std::string text(length, 'A');
    const size_t total = length == 2 ? 64 * 64 : 64 * 64 * 64;
    for (size_t n = 0; n < total; ++n) {
      size_t v = n;
      // Writes n in base 64 with the lowest digit first, so n = 64 gives "AB" and each text comes
      // up once.
      for (size_t i = 0; i < length; ++i, v /= 64) text[i] = alphabet[v % 64];
      const auto r = base64::decode_url(text);
      if (!r) continue;
      ++accepted;
      ASSERT_EQ(base64::encode_url(*r), text);
    }
  }
  // Exactly one text per 1-byte and per 2-byte value.
  EXPECT_EQ(accepted, 256u + 65536u);
}
