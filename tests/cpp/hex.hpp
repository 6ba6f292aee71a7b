#pragma once
// Bytes from a hex text such as "00 01 ce"; characters other than hex digits are ignored.
#include <cctype>
#include <string>
#include <string_view>

#include "common/base/bytes.hpp"

namespace ivra::testing_support {

inline Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case hex text without separators: "0001ce".
inline std::string to_hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

}  // namespace ivra::testing_support
