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

// make_utf8 gives what printing with replacement and parsing again gave (the path events took
// before they stayed values), for strings and keys alike.
TEST(JsonText, InvalidUtf8IsReplacedAsThePrinterReplacesIt) {
  const std::string cases[] = {
      "plain", "",
      "caf\xc3\xa9", "\xf0\x9f\x8e\xa4",          // valid two- and four-byte forms
      "a\xff" "b", "\xc0\xaf",                     // a byte that never starts a form; an overlong '/'
      "\xe2\x82" "a", "\xe2\x82",                  // a form cut short, in the middle and at the end
      "\xed\xa0\x80", "\xf4\x90\x80\x80",          // a surrogate; past U+10FFFF
      "\xf0\x80\x80", "\x80\x80",                  // an invalid second byte; lone continuation bytes
      "quote\"\\\n\x01\xfe",                       // escapes next to a bad byte
  };
  for (const std::string& s : cases) {
    nlohmann::json value = {{"k" + s, {s, {{"inner", s}}}}};
    const std::string printed = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const nlohmann::json before = nlohmann::json::parse(printed);
    bool strict = true;
    try {
      (void)nlohmann::json(s).dump();
    } catch (const nlohmann::json::type_error&) {
      strict = false;
    }
    EXPECT_EQ(is_utf8(s), strict) << testing::PrintToString(s);
    make_utf8(value);
    EXPECT_EQ(value, before) << testing::PrintToString(s);
    EXPECT_NO_THROW((void)value.dump()) << testing::PrintToString(s);  // the strict printer takes it
  }
  // Keys that become equal keep the later value in key order, as the parser did.
  nlohmann::json keys = {{"a\xfe", 1}, {"a\xff", 2}};
  make_utf8(keys);
  EXPECT_EQ(keys, nlohmann::json({{"a\xef\xbf\xbd", 2}}));
  // Deep values are walked without recursion.
  nlohmann::json deep = "\xff";
  for (int i = 0; i < 20000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  make_utf8(deep);
  const nlohmann::json* leaf = &deep;
  while (leaf->is_array()) leaf = &(*leaf)[0];
  EXPECT_EQ(*leaf, "\xef\xbf\xbd");
}
