/*
 * Cuts an absolute URI into scheme, host, optional port and path with query, and returns nothing
 * when a piece breaks its rules. The parser works from left to right: the first colon ends the
 * scheme, and the next "/", "?" or "#" ends the authority. Small character tests and the escape
 * check decide what a piece may hold. Pieces are stored as written, so percent escapes stay
 * encoded.
 */
#include "common/base/uri.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ivra {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Checks that every character of `s` is allowed by `allowed` or is a complete "%XX" escape.
template <class Allowed>
bool all_of_or_escaped(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside `s`: "%41" has size 3 and passes, "%4" has size 2 and
      // fails because 0 + 2 >= 2.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<uint16_t> parse_port(std::string_view s) {
  // The five-digit cap keeps `value` at or below 99999, so it cannot overflow before the range
  // check. "00080" gives 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<Uri> Uri::parse(std::string_view text) {
  Uri uri;
  uri.text = std::string(text);

  // Scheme, then "//" and the authority up to the path, query or fragment.
  const size_t colon = text.find(':');
  // "example.com:443" gets past this test, since dots are legal in a scheme, and fails below for
  // lack of "//".
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::nullopt;
  uri.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // substr throws when its start is npos, so an authority that runs to the end of the text needs
  // its own case.
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // Host: a bracketed IPv6 literal or a registered name / IPv4 address.
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string literal(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
    uri.host = literal;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // A second colon lands in the port text and fails there, so "fe80::1" without brackets is
    // refused.
    const size_t port_colon = authority.find(':');
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
    if (host.empty() ||
        !all_of_or_escaped(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); })) {
      return std::nullopt;
    }
    uri.host = std::string(host);
  }
  // The flag keeps a missing port apart from a bad one: "host" leaves `port` empty, "host:" is
  // refused.
  if (has_port) {
    uri.port = parse_port(port_text);
    if (!uri.port) return std::nullopt;
  }

  // Path and query; a fragment is refused.
  if (!all_of_or_escaped(tail, [](char c) {
        return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?';
      })) {
    return std::nullopt;
  }
  uri.path_and_query = std::string(tail);
  return uri;
}

// The view usually points into path_and_query, so it must not be used after the Uri changes or is
// destroyed. A stored "?a=1" has nothing before the "?" and gives "/".
std::string_view Uri::path() const {
  std::string_view p = path_and_query;
  p = p.substr(0, p.find('?'));
  return p.empty() ? std::string_view{"/"} : p;
}

}  // namespace ivra
