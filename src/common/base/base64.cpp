/*
 * Converts bytes to base64 text and back, with one encoder and one decoder shared by both
 * alphabets; the public functions at the end pick the table and the padding rule. Decoding strips
 * the padding, checks every remaining symbol, then the length and the padding count, and only then
 * builds bytes, so the bit arithmetic works on valid symbols alone. A failure carries its kind and
 * position, which message() turns into text.
 */
#include "common/base/base64.hpp"

#include <array>

namespace ivra::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol value of each byte, -1 outside the alphabet.
constexpr std::array<int8_t, 256> reverse(const char* alphabet) {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlSafeReverse = reverse(kUrlSafe);

std::string encode_with(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8. Unpadded output
  // may end up shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += alphabet[group >> 6 & 63];
    out += alphabet[group & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, placed at the top of the 24-bit group with zeros below. One byte
  // gives two symbols and two "=", two bytes give three symbols and one "=".
  uint32_t group = uint32_t{data[i]} << 16;
  if (rest == 2) group |= uint32_t{data[i + 1]} << 8;
  out += alphabet[group >> 18 & 63];
  out += alphabet[group >> 12 & 63];
  if (rest == 2) out += alphabet[group >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

expected<Bytes, DecodeError> decode_with(std::string_view text, const std::array<int8_t, 256>& table,
                                         bool padding_allowed) {
  using Kind = DecodeError::Kind;
  size_t data_len = text.size();
  if (padding_allowed) {
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  }
  // This pass must come before value() is used: a -1 from the table, cast to unsigned, would set
  // all bits of the group.
  for (size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (table[c] >= 0) continue;
    // Padding is only ever the tail of the standard form.
    const Kind kind = (c == '=' && !padding_allowed) ? Kind::InvalidPadding : Kind::InvalidSymbol;
    return unexpected(DecodeError{kind, i, c});
  }
  const size_t rest = data_len % 4;
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (rest == 1) return unexpected(DecodeError{Kind::InvalidLength, text.size(), 0});
  const size_t padding = text.size() - data_len;
  // "TWE=" has three symbols and needs exactly one "="; "TWFu=" is refused because its group is
  // already full. Text with no padding passes.
  if (padding != 0 && (rest == 0 || padding != 4 - rest)) {
    return unexpected(DecodeError{Kind::InvalidPadding, data_len, '='});
  }

  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  auto value = [&](size_t i) { return static_cast<uint32_t>(table[static_cast<uint8_t>(text[i])]); };
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    out.push_back(static_cast<uint8_t>(group >> 16));
    out.push_back(static_cast<uint8_t>(group >> 8));
    out.push_back(static_cast<uint8_t>(group));
  }
  if (rest == 0) return out;
  // A partial group: 2 symbols carry one byte (4 spare bits), 3 symbols two bytes (2 spare bits).
  uint32_t group = value(i) << 18 | value(i + 1) << 12;
  if (rest == 3) group |= value(i + 2) << 6;
  // The mask covers everything below the decoded bytes. "TQ==" gives 0x4d with zero bits below it,
  // while "TR==" leaves a 1 there and is refused, as it would decode to the same byte.
  const uint32_t spare = rest == 2 ? 0x00ffffu : 0x0000ffu;
  if (group & spare) {
    const size_t last = i + rest - 1;
    return unexpected(DecodeError{Kind::InvalidLastSymbol, last, static_cast<uint8_t>(text[last])});
  }
  out.push_back(static_cast<uint8_t>(group >> 16));
  if (rest == 3) out.push_back(static_cast<uint8_t>(group >> 8));
  return out;
}

std::string describe(uint8_t symbol) {
  // Space, control characters and bytes from 0x7f up are shown in hex, so they stay visible in the
  // message.
  if (symbol > 0x20 && symbol < 0x7f) return std::string{'\'', static_cast<char>(symbol), '\''};
  constexpr char kHex[] = "0123456789abcdef";
  return std::string{'0', 'x', kHex[symbol >> 4], kHex[symbol & 15]};
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "invalid symbol " + describe(symbol) + " at offset " + std::to_string(offset);
    case Kind::InvalidLength: return "invalid input length " + std::to_string(offset);
    case Kind::InvalidLastSymbol:
      return "invalid last symbol " + describe(symbol) + " at offset " + std::to_string(offset);
    case Kind::InvalidPadding: return "invalid padding at offset " + std::to_string(offset);
  }
  // Reached only when kind holds a value outside the enumerators.
  return "invalid base64";
}

std::string encode(ByteView data) { return encode_with(data, kStandard, true); }
std::string encode_url(ByteView data) { return encode_with(data, kUrlSafe, false); }

expected<Bytes, DecodeError> decode(std::string_view text) { return decode_with(text, kStandardReverse, true); }
expected<Bytes, DecodeError> decode_url(std::string_view text) {
  return decode_with(text, kUrlSafeReverse, false);
}

}  // namespace ivra::base64
