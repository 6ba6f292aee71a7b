#pragma once
// Absolute URIs with an authority, "scheme://host[:port][/path][?query]" (RFC 3986), as a server
// address is written. Parsing is strict: a URI that this accepts has a usable host, a port that
// fits 16 bits and a path and query made only of the characters RFC 3986 allows there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ivra {

struct Uri {
  std::string text;            // the whole URI as parsed
  std::string scheme;          // e.g. "https"
  std::string host;            // a name, an IPv4 address, or an IPv6 address without its brackets
  std::optional<uint16_t> port;
  std::string path_and_query;  // from the first "/" or "?" after the authority; may be empty

  // Parses `text`; nothing if it is not such a URI. User information ("user@") and fragments
  // ("#...") are refused: a server address never carries them.
  static std::optional<Uri> parse(std::string_view text);

  // The path without the query; "/" when the URI has none.
  std::string_view path() const;
  uint16_t port_or(uint16_t fallback) const { return port.value_or(fallback); }

  bool operator==(const Uri&) const = default;
};

}  // namespace ivra
