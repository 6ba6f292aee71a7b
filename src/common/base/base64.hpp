#pragma once
// Base64 of RFC 4648: the standard alphabet ("+", "/") with "=" padding, and the URL-safe alphabet
// ("-", "_") without padding as used by token parts. Decoding is strict and canonical: every text
// decodes to exactly one byte string and every byte string has exactly one accepted text, so a
// decoded value re-encodes to the text it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"

namespace ivra::base64 {

struct DecodeError {
  enum class Kind {
    InvalidSymbol,      // a character outside the alphabet, or "=" before the end
    InvalidLength,      // a length that no encoding produces
    InvalidLastSymbol,  // the last symbol carries bits that are not zero
    InvalidPadding,     // padding of the wrong amount, or padding in the URL-safe form
  };
  Kind kind;
  size_t offset = 0;   // of the offending character (the text's length for InvalidLength)
  uint8_t symbol = 0;  // the offending character

  // The description of the fault, e.g. "invalid symbol 0x0a at offset 44".
  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string encode(ByteView data);
// URL-safe alphabet without padding (RFC 4648 section 5).
std::string encode_url(ByteView data);

// Standard alphabet. Padding is optional, but when present it must complete the last group
// exactly; the unused low bits of the last symbol must be zero. No whitespace is skipped.
expected<Bytes, DecodeError> decode(std::string_view text);
// URL-safe alphabet, no padding allowed; the unused low bits of the last symbol must be zero.
expected<Bytes, DecodeError> decode_url(std::string_view text);

}  // namespace ivra::base64
