#pragma once
// Rules for values that this client writes into HTTP headers.
#include <string_view>

namespace ivra::http {

// Whether `value` can be sent as a header value: visible ASCII (0x20..0x7e) or tab only.
inline bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace ivra::http
