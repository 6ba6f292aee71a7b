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

}  // namespace ivra::testing_support
