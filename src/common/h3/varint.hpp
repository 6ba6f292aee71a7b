#pragma once
// QUIC variable-length integers: a two-bit length prefix (1, 2, 4 or 8 bytes), big-endian, values
// up to 2^62 - 1. Every HTTP/3 frame type, length, stream type and setting is one; so are the
// session prefixes of WebTransport datagrams and streams.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"

namespace ivra {

// A value above varint::kMax cannot be encoded.
struct VarIntBoundsExceeded {
  std::string_view message() const { return "value too large for varint encoding"; }
  bool operator==(const VarIntBoundsExceeded&) const = default;
};

namespace varint {

inline constexpr uint64_t kMax = (uint64_t{1} << 62) - 1;
// The longest encoding.
inline constexpr size_t kMaxSize = 8;

// Length of the shortest encoding of `v`, 0 when `v` exceeds kMax.
constexpr size_t size(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMax) return 8;
  return 0;
}

// Length of an encoding, from its first byte.
constexpr size_t length_from_first(uint8_t first) { return size_t{1} << (first >> 6); }

// Writes the shortest encoding of `v` into out[0..size(v)); `v` must not exceed kMax.
void write_unchecked(uint8_t* out, uint64_t v);
// Appends the shortest encoding of `v`.
expected<void, VarIntBoundsExceeded> append(Bytes& out, uint64_t v);
// Writes the shortest encoding into a sink; false when `v` exceeds kMax or the sink is full.
bool write(ByteSink& out, uint64_t v);

struct Decoded {
  uint64_t value = 0;
  size_t length = 0;  // bytes the encoding took
  bool operator==(const Decoded&) const = default;
};
// Decodes the integer at the start of `in`; nothing when `in` holds only part of it (or nothing).
// Non-shortest encodings are accepted, as the protocol requires.
std::optional<Decoded> decode(ByteView in);

// Reads one integer from bytes that arrive in pieces (a stream read), without buffering them
// elsewhere: feed() takes bytes until the integer is complete.
class Parser {
 public:
  // Takes bytes from the front of `in` up to the end of the integer; returns how many it took.
  size_t feed(ByteView in);
  bool done() const noexcept { return need_ != 0 && have_ == need_; }
  // True once some but not all bytes of the integer arrived.
  bool partial() const noexcept { return have_ != 0 && have_ != need_; }
  // The integer, once done().
  uint64_t value() const noexcept { return value_; }
  void reset() noexcept { *this = Parser{}; }

 private:
  uint64_t value_ = 0;
  uint8_t need_ = 0;  // 0 until the first byte arrived
  uint8_t have_ = 0;
};

}  // namespace varint
}  // namespace ivra
