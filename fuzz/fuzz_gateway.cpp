// Reads arbitrary bytes as the gateway's answer: the JSON parse, then the JSON-RPC reading into a
// token or an error. Checks that the nesting pre-check agrees with the parser on well-formed
// text (it accepts exactly the values no deeper than the limit, so the parser never gets a text
// it would recurse on without bound), and that an accepted value prints and parses back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/gateway.hpp"
#include "common/base/json.hpp"

using namespace ivra;
using Json = nlohmann::json;

namespace {

// The most containers around any value of `root`, counted without recursion.
uint32_t nesting(const Json& root) {
  uint32_t deepest = 0;
  std::vector<std::pair<const Json*, uint32_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    if (v->is_structured())
      for (const Json& e : *v) todo.emplace_back(&e, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);

  // The parser alone builds its value without recursion, so it can judge any depth. It stops at
  // a NUL byte where the nesting check reads on (refusing more, never less), so the two agree
  // exactly only on text without one.
  const Json plain = Json::parse(text, nullptr, false);
  if (!plain.is_discarded() && text.find('\0') == std::string_view::npos) {
    const uint32_t depth = nesting(plain);
    if (!json_depth_within(text, depth)) abort();
    if (depth > 0 && json_depth_within(text, depth - 1)) abort();
    if ((depth <= kMaxNesting) != parsed.has_value()) abort();
  } else if (parsed && plain.is_discarded()) {
    abort();
  }
  if (!parsed) return 0;
  if (*parsed != plain) abort();

  const std::string printed = parsed->dump();
  auto again = parse_json(printed);
  if (!again || *again != *parsed) abort();

  auto token = client::gateway::parse_response(*parsed);
  if (token) {
    // Only an answer without "error" and with a string at "result" -> "token" gives a token.
    const Json& v = *parsed;
    if (v.contains("error") || v.at("result").at("token") != *token) abort();
  } else if (token.error().kind != client::GatewayError::Kind::Rejected &&
             token.error().kind != client::GatewayError::Kind::InvalidResponse) {
    abort();
  } else {
    (void)token.error().message();
  }
  return 0;
}
