/*
 * Turns a Headers value into the bytes of a QPACK field section and back. Encoding runs one set of
 * templates over two sinks, one that appends bytes and one that counts them, so a computed size
 * and the written bytes come from the same code. Decoding moves a cursor over the section, picks
 * the form of a line from its first byte, undoes Huffman coding where a string is flagged, and
 * checks the line before storing it. The first error ends decoding and no partial result is
 * returned.
 */
#include "common/h3/qpack.hpp"

#include "common/base/limits.hpp"

#include "common/h3/huffman.hpp"

namespace ivra::h3 {

// The position of an entry is its index on the wire, so entries must not be moved, inserted or
// removed. Entries of one name are not always neighbours: ":status" fills 24 to 28 and again 63 to
// 71.
const std::array<StaticEntry, kStaticTableSize> kStaticTable{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

namespace {

using Kind = QpackError::Kind;

unexpected<QpackError> fail(Kind k) { return unexpected(QpackError{k}); }

// ---- encoding ----

// Counts bytes instead of writing them, so that the frame length is known before the frame.
struct CountingOut {
  size_t n = 0;
  void byte(uint8_t) { ++n; }
  void bytes(std::string_view s) { n += s.size(); }
};
// Appends to the caller's buffer, which is held by reference and must outlive this object.
struct BytesOut {
  Bytes& out;
  void byte(uint8_t b) { out.push_back(b); }
  void bytes(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
};

// The low prefix_bits of first_bits must be zero, because the value is ORed into them. With a
// 6-bit prefix after 0xc0, index 17 is the single byte 0xd1, while 63 no longer fits below the
// maximum and becomes 0xff 0x00.
template <class Out>
void put_prefix_int(Out& out, uint8_t first_bits, int prefix_bits, uint64_t value) {
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.byte(static_cast<uint8_t>(first_bits | value));
    return;
  }
  // A prefix of all ones tells the reader that more bytes follow, low seven bits first. A length
  // of 300 with a 7-bit prefix leaves 300 - 127 = 173 and is written as 0x7f 0xad 0x01.
  out.byte(static_cast<uint8_t>(first_bits | max));
  value -= max;
  while (value >= 0x80) {
    out.byte(static_cast<uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  // Written even when the remainder is zero: the reader expects a byte with a clear high bit after
  // a full prefix.
  out.byte(static_cast<uint8_t>(value));
}

// Tries the forms from the most to the least compact. ":method" with "GET" is the one byte 0xd1.
// ":method" with "PATCH" has a name match only, at index 15, so it becomes 0x5f 0x00, the length
// 0x05 and the five letters.
template <class Out>
void put_field(Out& out, std::string_view name, std::string_view value) {
  const auto match = find_static(name, value);
  if (match && match->value_matches) {
    // Indexed field line, static: 0b11 and a 6-bit-prefix index.
    put_prefix_int(out, 0xc0, 6, match->index);
    return;
  }
  if (match) {
    // Literal with a static name reference, N = 0: 0b0101 and a 4-bit-prefix index.
    put_prefix_int(out, 0x50, 4, match->index);
  } else {
    // Literal with a literal name, N = 0, H = 0: 0b0010 and a 3-bit-prefix length.
    put_prefix_int(out, 0x20, 3, name.size());
    out.bytes(name);
  }
  put_prefix_int(out, 0x00, 7, value.size());  // H = 0
  out.bytes(value);
}

template <class Out>
void put_section(Out& out, const Headers& h) {
  // Required Insert Count 0, Delta Base 0.
  out.byte(0x00);
  out.byte(0x00);
  h.pseudo.for_each([&](std::string_view n, std::string_view v) { put_field(out, n, v); });
  for (const auto& [n, v] : h.fields.entries) put_field(out, n, v);
}

// ---- decoding ----

constexpr int kMaxContinuationBytes = 9;

// Cursor over the encoded lines. The position only moves forward and stays within the input. The
// reading methods check what is left themselves, but peek does not, so its caller must test at_end
// first. The input is a view, so its bytes must outlive the reader.
class SectionReader {
 public:
  explicit SectionReader(ByteView in) : in_(in) {}
  bool at_end() const { return pos_ >= in_.size(); }
  uint8_t peek() const { return in_[pos_]; }

  // A prefix integer whose first byte is at the position.
  expected<uint64_t, QpackError> prefix_int(int prefix_bits) {
    if (at_end()) return fail(Kind::UnexpectedEnd);
    const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
    // The mask drops the form and flag bits that share the first byte with the number.
    uint64_t value = in_[pos_++] & max;
    if (value < max) return value;
    // Nine continuation bytes carry 63 bits, the last group shifted by 56, so the sum with a small
    // prefix still fits in 64 bits. If the ninth byte asks for yet another, the number is refused.
    for (int i = 0; i < kMaxContinuationBytes; ++i) {
      if (at_end()) return fail(Kind::UnexpectedEnd);
      const uint8_t b = in_[pos_++];
      value += uint64_t{b & 0x7fu} << (7 * i);
      if (!(b & 0x80)) return value;
    }
    return fail(Kind::Malformed);
  }

  // A string literal whose first byte (H flag just above a prefix_bits length) is at the position.
  expected<std::string, QpackError> string(int prefix_bits) {
    if (at_end()) return fail(Kind::UnexpectedEnd);
    // The flag shares a byte with the length, so it must be read before prefix_int moves past it.
    // It is 0x80 for a value (7-bit prefix) and 0x08 for a literal name (3-bit prefix).
    const bool huffman = in_[pos_] & (1u << prefix_bits);
    uint64_t length;
    IVRA_TRY_ASSIGN(length, prefix_int(prefix_bits));
    // Compared with the bytes left instead of being added to the position, so a huge length cannot
    // wrap around. Once this has passed, the casts to size_t lose nothing.
    if (length > in_.size() - pos_) return fail(Kind::UnexpectedEnd);
    const ByteView raw = in_.subspan(pos_, static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    if (!huffman) return std::string(raw.begin(), raw.end());
    auto decoded = huffman_decode(raw);
    if (!decoded) return fail(Kind::Malformed);
    return std::move(*decoded);
  }

  expected<const StaticEntry*, QpackError> static_entry(int prefix_bits) {
    uint64_t index;
    IVRA_TRY_ASSIGN(index, prefix_int(prefix_bits));
    // Continuation bytes let a short prefix name any number, so the range check is needed before
    // the lookup; 98 is the last valid index.
    if (index >= kStaticTableSize) return fail(Kind::Malformed);
    return &kStaticTable[static_cast<size_t>(index)];
  }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

// Control characters other than tab are refused, while an empty value and bytes from 0x80 up pass.
// The loop variable is unsigned because a signed char would make those high bytes negative and so
// less than 0x20.
bool valid_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// A token of lower-case letters, digits and !#$%&'*+-.^_`|~.
bool valid_lowercase_name(std::string_view n) {
  // Without this test an empty name would pass, since the loop would find nothing to refuse.
  if (n.empty()) return false;
  for (unsigned char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Gives the decoder one pointer for both the repeat test and the store. It is null for an unknown
// name and points into p otherwise.
std::optional<std::string>* pseudo_slot(PseudoHeaders& p, std::string_view name) {
  if (name == ":path") return &p.path;
  if (name == ":method") return &p.method;
  if (name == ":scheme") return &p.scheme;
  if (name == ":status") return &p.status;
  if (name == ":protocol") return &p.protocol;
  if (name == ":authority") return &p.authority;
  return nullptr;
}

}  // namespace

std::string_view QpackError::message() const {
  // Having no default lets a compiler warn when a new kind is not handled here; the return after
  // the switch serves values outside the enumeration.
  switch (kind) {
    case Kind::Malformed:
      return "malformed";
    case Kind::UnexpectedEnd:
      return "unexpected end";
    case Kind::NotSupported:
      return "not supported";
    case Kind::RepeatedPseudoHeader:
      return "repeated pseudo-header";
    case Kind::InvalidHeaderName:
      return "invalid HTTP header name";
    case Kind::InvalidHeaderValue:
      return "failed to parse header value";
    case Kind::TooLarge:
      return "header section too large";
  }
  return "malformed";
}

// The comparison is exact, so the name must be given in lower case to find a decoded field. The
// pointer refers into entries, and a later append may invalidate it; it is null when the name is
// absent.
const std::string* HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries)
    if (n == name) return &v;
  return nullptr;
}

void write_prefix_int(Bytes& out, uint8_t first_bits, int prefix_bits, uint64_t value) {
  BytesOut o{out};
  put_prefix_int(o, first_bits, prefix_bits, value);
}

// With a 6-bit prefix, 62 takes one byte, 63 to 190 take two and 191 takes three.
size_t prefix_int_size(int prefix_bits, uint64_t value) {
  CountingOut c;
  put_prefix_int(c, 0, prefix_bits, value);
  return c.n;
}

// An exact match ends the scan at once; a name match is only remembered, because a later entry may
// still match fully. ":status" with "200" gives index 25 with its value, and with "201" gives
// index 24 for the name alone.
std::optional<StaticMatch> find_static(std::string_view name, std::string_view value) {
  std::optional<StaticMatch> by_name;
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    if (kStaticTable[i].name != name) continue;
    if (kStaticTable[i].value == value) return StaticMatch{i, true};
    if (!by_name) by_name = StaticMatch{i, false};
  }
  return by_name;
}

void encode_headers(const Headers& headers, Bytes& out) {
  BytesOut o{out};
  put_section(o, headers);
}

size_t encoded_headers_size(const Headers& headers) {
  CountingOut c;
  put_section(c, headers);
  return c.n;
}

// The loop can end only between lines, since a line that is cut short fails inside the reader. A
// section of just the two prefix bytes gives empty Headers, so a caller that needs a certain
// pseudo-header must test for it.
expected<Headers, QpackError> HeadersDecoder::decode(ByteView section) {
  // Field-section prefix: Required Insert Count must be 0 without a dynamic table; Delta Base is
  // meaningless then and is not examined.
  if (section.size() < 2) return fail(Kind::UnexpectedEnd);
  if (section[0] != 0x00) return fail(Kind::NotSupported);
  SectionReader r(section.subspan(2));
  Headers out;
  // Static references expand one byte into a whole entry: the decoded size has its own limit,
  // counted as RFC 9114 counts a field section (name, value and 32 bytes per line).
  uint64_t decoded = 0;
  while (!r.at_end()) {
    // The highest set bit tells the forms apart, so the tests below must stay in this order. The
    // byte is only peeked at because its low bits begin the index or length read next. In 0xd1 the
    // top two bits mean an indexed static line and the low six give 17, ":method: GET".
    const uint8_t first = r.peek();
    std::string name, value;
    if (first & 0x80) {
      // 1T: indexed field line.
      if (!(first & 0x40)) return fail(Kind::NotSupported);
      const StaticEntry* e;
      IVRA_TRY_ASSIGN(e, r.static_entry(6));
      name = e->name;
      value = e->value;
    } else if (first & 0x40) {
      // 01NT: literal with a name reference.
      if (!(first & 0x10)) return fail(Kind::NotSupported);
      const StaticEntry* e;
      IVRA_TRY_ASSIGN(e, r.static_entry(4));
      name = e->name;
      IVRA_TRY_ASSIGN(value, r.string(7));
    } else if (first & 0x20) {
      // 001NH: literal name and value.
      IVRA_TRY_ASSIGN(name, r.string(3));
      IVRA_TRY_ASSIGN(value, r.string(7));
    } else {
      // 0001 and 0000: post-base forms refer to the dynamic table.
      return fail(Kind::NotSupported);
    }
    // Tested line by line, so decoding stops at the first line that passes the limit. The single
    // byte for ":method: GET" counts as 7 + 3 + 32 = 42.
    decoded += name.size() + value.size() + 32;
    if (decoded > limits::kH3FieldSection) return fail(Kind::TooLarge);
    if (!valid_value(value)) return fail(Kind::InvalidHeaderValue);
    if (!name.empty() && name[0] == ':') {
      auto* slot = pseudo_slot(out.pseudo, name);
      if (!slot) return fail(Kind::Malformed);
      // The test is for presence, not content, so a pseudo-header that came with an empty value
      // still makes the next one a repeat.
      if (*slot) return fail(Kind::RepeatedPseudoHeader);
      *slot = std::move(value);
    } else {
      if (!valid_lowercase_name(name)) return fail(Kind::InvalidHeaderName);
      out.fields.append(std::move(name), std::move(value));
    }
  }
  return out;
}

}  // namespace ivra::h3
