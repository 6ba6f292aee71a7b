#pragma once
// JSON text from outside (callers, servers, gateways) is parsed only through here, so that every
// parse has the same nesting limit as the MessagePack reader and nothing recurses without bound.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/expected.hpp"

namespace ivra {

// The deepest a value may sit: inside at most this many arrays and objects (the same rule as
// MessagePack values).
inline constexpr uint32_t kMaxNesting = 1024;

inline constexpr const char* kJsonTooDeep = "JSON value nested more than 1024 levels deep";

// Whether no value in `text` sits inside more than `max_depth` containers. Looks at brackets
// outside strings only, so it is exact for well-formed JSON; malformed text fails in the parser.
bool json_depth_within(std::string_view text, uint32_t max_depth = kMaxNesting);

// Parses `text`; the error is the parser's own text, or kJsonTooDeep.
expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text);
// Makes every string and object key inside `value` valid UTF-8: a string that is not keeps its
// valid parts and has each ill-formed sequence replaced by U+FFFD, exactly as the JSON printer's
// replacing mode writes it. Keys that become equal keep the value of the later one in key order.
// Values from outside (server events, MessagePack strings) pass through here before anything
// that needs text, such as Python's str, sees them.
void make_utf8(nlohmann::json& value);

}  // namespace ivra
