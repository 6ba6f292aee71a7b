#include "common/base/json.hpp"

#include <vector>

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

namespace {

// `text`, known to be ill-formed, as the printer's replacing mode writes it, read back.
std::string replaced(const std::string& text) {
  const std::string printed = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(printed).get<std::string>();
}

}  // namespace

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The lead byte gives the length and the range of the first continuation byte (which rules
    // out overlong forms, surrogates and code points past U+10FFFF).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) length = 2;
    else if (c == 0xe0) length = 3, low = 0xa0;
    else if (c == 0xed) length = 3, high = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) length = 3;
    else if (c == 0xf0) length = 4, low = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) length = 4;
    else if (c == 0xf4) length = 4, high = 0x8f;
    else return false;
    if (static_cast<size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i < length; ++i)
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    p += length;
  }
  return true;
}

void make_utf8(nlohmann::json& value) {
  // Containers are walked with an explicit stack: values from outside may nest kMaxNesting deep.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (v.is_string()) {
      auto& s = v.get_ref<std::string&>();
      if (!is_utf8(s)) s = replaced(s);
    } else if (v.is_array()) {
      for (auto& e : v) pending.push_back(&e);
    } else if (v.is_object()) {
      bool keys_valid = true;
      for (const auto& [k, e] : v.items()) keys_valid = keys_valid && is_utf8(k);
      if (!keys_valid) {
        nlohmann::json fixed = nlohmann::json::object();
        for (auto& [k, e] : v.items()) fixed[is_utf8(k) ? k : replaced(k)] = std::move(e);
        v = std::move(fixed);
      }
      for (auto& [k, e] : v.items()) pending.push_back(&e);
    }
  }
}

}  // namespace ivra
