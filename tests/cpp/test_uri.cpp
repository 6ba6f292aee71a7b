/*
 * Runs Uri::parse over two tables of texts. Accepted https addresses are compared part by part,
 * and malformed texts must give an empty result. The failing text is printed with most checks,
 * since the loops would otherwise not tell which row broke.
 */
#include <gtest/gtest.h>

#include "common/base/uri.hpp"

using namespace ivra;

TEST(Uri, ServerAddresses) {
  struct Case {
    const char* text;
    const char* host;
    // Empty when the text names no port; parse does not fill in a default for the scheme.
    std::optional<uint16_t> port;
    const char* path_and_query;
    // The part before '?', or "/" when nothing is left: "?q" gives "/".
    const char* path;
  } cases[] = {
      {"https://sfu.example.com", "sfu.example.com", std::nullopt, "", "/"},
      {"https://sfu.example.com:4433", "sfu.example.com", 4433, "", "/"},
      {"https://sfu.example.com:0443/", "sfu.example.com", 443, "/", "/"},
      {"https://10.0.0.7:65535/room/1?x=1&y=%2F", "10.0.0.7", 65535, "/room/1?x=1&y=%2F", "/room/1"},
      {"https://[::1]:4433/a", "::1", 4433, "/a", "/a"},
      {"https://[2001:db8::7]", "2001:db8::7", std::nullopt, "", "/"},
      {"https://host?q", "host", std::nullopt, "?q", "/"},
      {"https://my-host_1.~x", "my-host_1.~x", std::nullopt, "", "/"},
  };
  for (const auto& c : cases) {
    const auto uri = Uri::parse(c.text);
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(uri.has_value()) << c.text;
    EXPECT_EQ(uri->text, c.text);
    EXPECT_EQ(uri->scheme, "https");
    EXPECT_EQ(uri->host, c.host) << c.text;
    EXPECT_EQ(uri->port, c.port) << c.text;
    EXPECT_EQ(uri->path_and_query, c.path_and_query) << c.text;
    EXPECT_EQ(uri->path(), c.path) << c.text;
  }
  EXPECT_EQ(Uri::parse("https://h")->port_or(4433), 4433);
}

TEST(Uri, InvalidTextsAreRefused) {
  for (const char* text : {
           "", "https://", "https:///path", "https//host", "://host", "1https://host", "https://host:",
           "https://host:65536", "https://host:-1", "https://host:44a", "https://host:123456",
           "https://user@host", "https://host name", "https://host/a b", "https://host/#frag",
           "https://host/%zz", "https://host/%4", "https://[::1", "https://[zz]", "https://[::1]x",
           "https://::1", "https://host\n", "https://h\xc3\xa9st", "https://host/\"q\"", "https://host/{x}",
       }) {
    // The port rows meet the accepted ones at the limit: 65535 parses above, 65536 does not.
    EXPECT_FALSE(Uri::parse(text).has_value()) << text;
  }
}
