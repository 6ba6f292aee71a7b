#include "common/h3/huffman.hpp"

#include <array>
#include <cstdint>

namespace ivra::h3 {
namespace {

constexpr int kMinLength = 5;
constexpr int kMaxLength = 30;
constexpr int kEos = 256;

// Code length in bits of every symbol, 256 being the end-of-string symbol. The code is canonical:
// codes of one length are consecutive numbers in symbol order, each length continuing where the
// shorter ones stopped, so the lengths define every code.
constexpr std::array<uint8_t, 257> kLengths{
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0x00
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 0x10
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // 0x20
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // 0x30
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // 0x40
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 0x50
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // 0x60
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 0x70
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 0x80
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 0x90
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 0xa0
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 0xb0
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 0xc0
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 0xd0
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 0xe0
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 0xf0
    30,                                                              // end of string
};

// Canonical decoding tables: for each length, the first code, how many codes have it, and where
// its symbols start in the symbols sorted by (length, symbol).
struct Tables {
  std::array<uint32_t, kMaxLength + 1> first{};
  std::array<uint32_t, kMaxLength + 1> count{};
  std::array<uint16_t, kMaxLength + 1> offset{};
  std::array<uint16_t, 257> symbols{};
  uint64_t kraft = 0;  // sum of 2^(30 - length); 2^30 for a complete code
};

constexpr Tables build() {
  Tables t;
  for (uint8_t len : kLengths) {
    ++t.count[len];
    t.kraft += uint64_t{1} << (kMaxLength - len);
  }
  uint32_t code = 0;
  uint16_t at = 0;
  for (int len = 1; len <= kMaxLength; ++len) {
    t.first[len] = code;
    t.offset[len] = at;
    for (int s = 0; s < 257; ++s)
      if (kLengths[s] == len) t.symbols[at++] = static_cast<uint16_t>(s);
    code = (code + t.count[len]) << 1;
  }
  return t;
}

constexpr Tables kTables = build();

constexpr uint32_t code_of(int symbol) {
  const int len = kLengths[symbol];
  uint32_t i = 0;
  while (kTables.symbols[kTables.offset[len] + i] != symbol) ++i;
  return kTables.first[len] + i;
}

// The table is a complete prefix code, and a few codes from RFC 7541 Appendix B.
static_assert(kTables.kraft == uint64_t{1} << kMaxLength);
static_assert(kTables.count[1] + kTables.count[2] + kTables.count[3] + kTables.count[4] == 0);
static_assert(code_of('0') == 0x0 && code_of('a') == 0x3 && code_of('t') == 0x9);
static_assert(code_of(' ') == 0x14 && code_of('%') == 0x15 && code_of(':') == 0x5c);
static_assert(code_of(0) == 0x1ff8 && code_of(10) == 0x3ffffffc && code_of(255) == 0x3ffffee);
static_assert(code_of(kEos) == 0x3fffffff);

}  // namespace

std::optional<std::string> huffman_decode(ByteView in) {
  std::string out;
  out.reserve(in.size() * 8 / 5);  // the shortest code has five bits
  uint64_t acc = 0;  // pending bits in the low `bits` bits
  int bits = 0;
  for (uint8_t byte : in) {
    acc = (acc << 8) | byte;
    bits += 8;
    // Emit every symbol whose whole code is pending; codes are prefix-free, so the shortest
    // length that names a code is the symbol.
    for (;;) {
      bool emitted = false;
      for (int len = kMinLength; len <= kMaxLength && len <= bits; ++len) {
        const uint32_t code = static_cast<uint32_t>(acc >> (bits - len)) & ((uint32_t{1} << len) - 1);
        const uint32_t rank = code - kTables.first[len];
        if (rank >= kTables.count[len]) continue;
        const uint16_t symbol = kTables.symbols[kTables.offset[len] + rank];
        if (symbol == kEos) return std::nullopt;
        out.push_back(static_cast<char>(symbol));
        bits -= len;
        acc &= (uint64_t{1} << bits) - 1;
        emitted = true;
        break;
      }
      if (!emitted) break;
    }
  }
  // What is left must be padding: fewer than eight bits, all ones.
  if (bits > 7) return std::nullopt;
  const uint64_t ones = (uint64_t{1} << bits) - 1;
  if ((acc & ones) != ones) return std::nullopt;
  return out;
}

}  // namespace ivra::h3
