#include <gtest/gtest.h>

#include <string>

#include "common/base/json.hpp"

using namespace ivra;

namespace {
// `depth` arrays around a 0, optionally empty innermost.
std::string nested(size_t depth, bool leaf = true) {
  return std::string(depth, '[') + (leaf ? "0" : "") + std::string(depth, ']');
}
}  // namespace

TEST(JsonDepth, CountsContainersAroundTheDeepestValue) {
  struct Case {
    std::string text;
    uint32_t max;
    bool within;
  } cases[] = {
      {"0", 0, true},
      {"[]", 0, true},               // the empty array itself sits at depth 0
      {"[0]", 0, false},             // its element at depth 1
      {"[0]", 1, true},
      {R"({"a": {"b": 1}})", 1, false},
      {R"({"a": {"b": 1}})", 2, true},
      {R"(["[[[[", "]]]]\"[[["])", 1, true},  // brackets inside strings and escaped quotes do not count
      {R"({"k\\": [[1]]})", 2, false},        // an escaped backslash ends before the quote
      {nested(1024), 1024, true},
      {nested(1025, false), 1024, true},      // an empty container at depth 1024
      {nested(1025), 1024, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.text.substr(0, 40);
}

TEST(JsonDepth, ParseRefusesDeepTextBeforeParsing) {
  EXPECT_EQ(parse_json(nested(20000)).error(), kJsonTooDeep);
  EXPECT_TRUE(parse_json(nested(1024)).has_value());
  EXPECT_NE(parse_json("{\"a\":").error().find("parse error"), std::string::npos);
}

// Every malformed text is an error value, whichever exception the parser reports it with.
TEST(JsonParse, ErrorsAreValues) {
  struct Case {
    const char* text;
    const char* error;  // a part of the message
  } cases[] = {
      {"{\"a\":", "parse error"},
      {"[1.5e400]", "number overflow parsing '1.5e400'"},
      {"{\"result\": -1e99999}", "number overflow"},
      {"\"\xff\"", "invalid string"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
  }
}
