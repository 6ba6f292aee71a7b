/*
 * Encodes and decodes QUIC variable-length integers, either whole from a buffer or, with Parser,
 * byte by byte across several reads.
 */
#include "common/h3/varint.hpp"

namespace ivra::varint {

void write_unchecked(uint8_t* out, uint64_t v) {
  const size_t n = size(v);
  // The length prefix takes the top two bits of the first byte: 00, 01, 10, 11 for 1, 2, 4, 8 bytes.
  const uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  // size() picks a length that leaves the top two bits free for the prefix: 300 is 01 2c in two
  // bytes and becomes 41 2c.
  out[0] |= prefix;
}

expected<void, VarIntBoundsExceeded> append(Bytes& out, uint64_t v) {
  const size_t n = size(v);
  if (n == 0) return unexpected(VarIntBoundsExceeded{});
  const size_t at = out.size();
  out.resize(at + n);
  write_unchecked(out.data() + at, v);
  return {};
}

bool write(ByteSink& out, uint64_t v) {
  const size_t n = size(v);
  if (n == 0) return false;
  uint8_t b[kMaxSize];
  write_unchecked(b, v);
  return out.put(b, n);
}

std::optional<Decoded> decode(ByteView in) {
  if (in.empty()) return std::nullopt;
  const size_t n = length_from_first(in[0]);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  // For 41 2c, the masked first byte gives 1, and 1 * 256 + 0x2c is 300.
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Decoded{v, n};
}

size_t Parser::feed(ByteView in) {
  size_t used = 0;
  // Bytes behind the integer stay with the caller; once done() holds, nothing more is taken until
  // reset().
  while (used < in.size() && !done()) {
    const uint8_t b = in[used++];
    if (need_ == 0) {
      need_ = static_cast<uint8_t>(length_from_first(b));
      value_ = b & 0x3f;
    } else {
      value_ = (value_ << 8) | b;
    }
    ++have_;
  }
  return used;
}

}  // namespace ivra::varint
