#pragma once
// QPACK field sections (RFC 9204) with the static table only: the encoder writes static references
// and raw literals (no dynamic table, no Huffman), the decoder refuses dynamic references and
// reads Huffman-coded literals.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"

namespace ivra::h3 {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
inline constexpr size_t kStaticTableSize = 99;
// RFC 9204 Appendix A.
extern const std::array<StaticEntry, kStaticTableSize> kStaticTable;

// The six pseudo-headers, in their fixed order. Values are bytes (no character-set check).
struct PseudoHeaders {
  std::optional<std::string> method;     // ":method"
  std::optional<std::string> scheme;     // ":scheme"
  std::optional<std::string> authority;  // ":authority"
  std::optional<std::string> path;       // ":path"
  std::optional<std::string> protocol;   // ":protocol"
  std::optional<std::string> status;     // ":status"

  // Calls f(name, value) for each present pseudo-header in the fixed order.
  template <class F>
  void for_each(F&& f) const {
    if (method) f(std::string_view(":method"), std::string_view(*method));
    if (scheme) f(std::string_view(":scheme"), std::string_view(*scheme));
    if (authority) f(std::string_view(":authority"), std::string_view(*authority));
    if (path) f(std::string_view(":path"), std::string_view(*path));
    if (protocol) f(std::string_view(":protocol"), std::string_view(*protocol));
    if (status) f(std::string_view(":status"), std::string_view(*status));
  }
  bool operator==(const PseudoHeaders&) const = default;
};

// Regular headers in order of arrival; a repeated name keeps all its values.
struct HeaderMap {
  std::vector<std::pair<std::string, std::string>> entries;

  void append(std::string name, std::string value) { entries.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`.
  const std::string* get(std::string_view name) const;
  size_t size() const { return entries.size(); }
  bool operator==(const HeaderMap&) const = default;
};

// A decoded or to-be-encoded field section.
struct Headers {
  PseudoHeaders pseudo;
  HeaderMap fields;
  bool operator==(const Headers&) const = default;
};

struct QpackError {
  enum class Kind : uint8_t {
    Malformed,
    UnexpectedEnd,
    NotSupported,  // dynamic-table references and post-base forms
    RepeatedPseudoHeader,
    InvalidHeaderName,
    InvalidHeaderValue,
    TooLarge,  // the decoded section exceeds limits::kH3FieldSection
  };
  Kind kind = Kind::Malformed;

  std::string_view message() const;
  bool operator==(const QpackError&) const = default;
};

// Appends the field section: prefix 0x00 0x00, then for each field (pseudo-headers first) an
// indexed static line, a literal with a static name reference, or a literal with a literal name.
void encode_headers(const Headers& headers, Bytes& out);
// Bytes encode_headers appends, computed without writing.
size_t encoded_headers_size(const Headers& headers);

// Reads a whole field section.
class HeadersDecoder {
 public:
  static expected<Headers, QpackError> decode(ByteView section);
};

// RFC 7541 §5.1 prefix integers, exposed for tests and for other header forms.
void write_prefix_int(Bytes& out, uint8_t first_bits, int prefix_bits, uint64_t value);
size_t prefix_int_size(int prefix_bits, uint64_t value);

// The lowest static-table index whose name and value match, else whose name matches.
struct StaticMatch {
  size_t index = 0;
  bool value_matches = false;
};
std::optional<StaticMatch> find_static(std::string_view name, std::string_view value);

}  // namespace ivra::h3
