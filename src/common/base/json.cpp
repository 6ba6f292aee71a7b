#include "common/base/json.hpp"

namespace ivra {

bool json_depth_within(std::string_view text, uint32_t max_depth) {
  uint32_t open = 0;  // containers around the current position
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': case ',': case ':':
        continue;
      case ']': case '}':
        if (open > 0) --open;
        continue;
      default:
        // Anything else starts (or continues) a value at this depth.
        if (open > max_depth) return false;
        if (c == '[' || c == '{') ++open;
        else if (c == '"') in_string = true;
    }
  }
  return true;
}

expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  if (!json_depth_within(text)) return unexpected(std::string(kJsonTooDeep));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) return j;
  try {
    [[maybe_unused]] nlohmann::json again = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {  // parse_error, or out_of_range for a number too large
    return unexpected(std::string(e.what()));
  }
  return unexpected(std::string("invalid JSON"));
}

}  // namespace ivra
