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

}  // namespace ivra
