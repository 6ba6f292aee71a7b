/*
 * Converts float coordinates to fixed point, works out which channels a receiver hears from
 * squared distances, and carries positions through MessagePack and JSON. Non-finite floats are
 * refused before to_fixed sees them, and proximity_mask builds on squared_distance_to. Both
 * readers fill a local Position and return it only once x, y, z and channel are present, so a
 * failed read yields no partial result.
 */
#include "common/protocol/position.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace ivra {

// The float's value is m * 2^(e - 150), so times 16 it is m * 2^(e - 146). For 1.5, e is 127 and m
// is 0xc00000; shifting right by 19 gives 24.
int32_t to_fixed(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const int e = static_cast<int>((bits >> 23) & 0xff);
  if (e == 0) return 0;  // zero and subnormals are far below 1/32
  const uint32_t m = (bits & 0x7fffff) | 0x800000;
  const int shift = e - 146;
  uint32_t raw;
  if (shift >= 0) {
    // Keep the low 32 bits of m * 2^shift.
    raw = shift >= 32 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(m) << shift);
  } else {
    const int s = -shift;
    // m is below 2^24, so dividing by 2^25 or more leaves less than half a unit, which rounds to
    // 0.
    if (s > 24) return 0;
    uint32_t q = m >> s;
    const uint32_t rem = m & ((uint32_t{1} << s) - 1);
    const uint32_t half = uint32_t{1} << (s - 1);
    // A tie goes to the even neighbour: 0.09375 is 1.5 units and becomes 2, while 0.03125 is half
    // a unit and stays 0.
    if (rem > half || (rem == half && (q & 1))) ++q;
    raw = q;
  }
  if (bits >> 31) raw = 0u - raw;
  return static_cast<int32_t>(raw);
}

expected<Position, PositionError> Position::from_floats(Channel channel, float x, float y, float z) {
  // to_fixed would shift the bits of a NaN or infinity out to 0, which would pass for a real
  // coordinate.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return unexpected(PositionError{});
  return Position{to_fixed(x), to_fixed(y), to_fixed(z), channel};
}

// Squaring doubles the 4 fractional bits to 8, and the last shift drops them back to 4. A gap of
// 16 raw units on one axis gives 256 >> 4 = 16, which is 1.0.
int32_t Position::squared_distance_to(const Position& o) const {
  auto diff = [](int32_t a, int32_t b) {
    const int64_t d = static_cast<int64_t>(a) - b;
    return std::clamp<int64_t>(d, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  };
  const int64_t d[3] = {diff(x, o.x), diff(y, o.y), diff(z, o.z)};
  int64_t sum = 0;
  for (int64_t c : d) {
    // Each square is at most 2^62; only the sum can overflow.
    if (__builtin_add_overflow(sum, c * c, &sum)) {
      sum = std::numeric_limits<int64_t>::max();
      break;
    }
  }
  return static_cast<int32_t>(std::min<int64_t>(sum >> 4, std::numeric_limits<int32_t>::max()));
}

// The binary search relies on own being sorted by channel. When several sender positions share a
// channel, one in range sets the bit. On a single axis 19 raw units pass (361 >> 4 = 22) and 20 do
// not (400 >> 4 = 25).
ChannelMask proximity_mask(std::span<const Position> sender, std::span<const Position> own) {
  ChannelMask mask = 0;
  for (const Position& p : sender) {
    auto it = std::lower_bound(own.begin(), own.end(), p.channel,
                               [](const Position& a, Channel c) { return a.channel < c; });
    const Position ref = (it != own.end() && it->channel == p.channel) ? *it : Position::origin(p.channel);
    // A channel above 63 has no bit in the mask, and shifting by it would be undefined.
    if (p.squared_distance_to(ref) <= kProximityRaw && p.channel <= kMaxChannel) mask |= ChannelMask{1} << p.channel;
  }
  return mask;
}

void write_position(msgpack::Writer& w, const Position& p) {
  w.map_header(4);
  for (auto [key, raw] : {std::pair{"x", p.x}, std::pair{"y", p.y}, std::pair{"z", p.z}}) {
    w.str(key).map_header(1).str("bits").sint(raw);
  }
  w.str("channel").uint(p.channel);
}

namespace {
using msgpack::ReadError;
using msgpack::ReadResult;

constexpr const char* kMissingBits = "missing field `bits`";
constexpr const char* kMissingCoordinate = "missing field in position";
constexpr const char* kRecordShape = "invalid type: expected a record";

// A fixed-point coordinate: the record {"bits": raw} or the array [raw].
ReadResult<int32_t> read_fixed(msgpack::Reader& r) {
  auto pm = r.peek_marker();
  if (!pm) return unexpected(pm.error());
  std::optional<int32_t> bits;
  if ((*pm & 0xf0) == 0x90 || *pm == 0xdc || *pm == 0xdd) {
    auto n = r.array_header();
    if (!n) return unexpected(n.error());
    for (uint32_t i = 0; i < *n; ++i) {
      // Only the first element is the value; later ones are skipped so that the reader ends up
      // behind the whole array.
      if (i == 0) {
        auto v = r.integer_as<int32_t>();
        if (!v) return unexpected(v.error());
        bits = *v;
      } else if (auto s = r.skip(); !s) {
        return unexpected(s.error());
      }
    }
  } else {
    auto n = r.map_header();
    if (!n) return unexpected(n.error());
    for (uint32_t i = 0; i < *n; ++i) {
      auto k = r.str();
      if (!k) return unexpected(k.error());
      if (*k == "bits") {
        auto v = r.integer_as<int32_t>();
        if (!v) return unexpected(v.error());
        bits = *v;
      } else if (auto s = r.skip(); !s) {
        return unexpected(s.error());
      }
    }
  }
  if (!bits) return msgpack::read_error(ReadError::Kind::Invalid, kMissingBits);
  return *bits;
}
}  // namespace

ReadResult<Position> read_position(msgpack::Reader& r) {
  auto pm = r.peek_marker();
  if (!pm) return unexpected(pm.error());
  Position p;
  bool seen[4] = {};
  // Reads one field by index, 0 to 2 for x, y, z and 3 for the channel, so that the array and map
  // forms share the same checks.
  auto field = [&](int idx) -> ReadResult<void> {
    if (idx == 3) {
      auto c = r.integer_as<uint8_t>();
      if (!c) return unexpected(c.error());
      if (*c > kMaxChannel) return msgpack::read_error(ReadError::Kind::InvalidChannel, kInvalidChannelText);
      p.channel = *c;
    } else {
      auto v = read_fixed(r);
      if (!v) return unexpected(v.error());
      (idx == 0 ? p.x : idx == 1 ? p.y : p.z) = *v;
    }
    seen[idx] = true;
    return {};
  };
  if ((*pm & 0xf0) == 0x90 || *pm == 0xdc || *pm == 0xdd) {
    auto n = r.array_header();
    if (!n) return unexpected(n.error());
    for (uint32_t i = 0; i < *n; ++i) {
      if (i < 4) {
        if (auto f = field(static_cast<int>(i)); !f) return unexpected(f.error());
      } else if (auto s = r.skip(); !s) {
        return unexpected(s.error());
      }
    }
  } else if ((*pm & 0xf0) == 0x80 || *pm == 0xde || *pm == 0xdf) {
    auto n = r.map_header();
    if (!n) return unexpected(n.error());
    for (uint32_t i = 0; i < *n; ++i) {
      auto k = r.str();
      if (!k) return unexpected(k.error());
      int idx = *k == "x" ? 0 : *k == "y" ? 1 : *k == "z" ? 2 : *k == "channel" ? 3 : -1;
      if (idx >= 0) {
        if (auto f = field(idx); !f) return unexpected(f.error());
      } else if (auto s = r.skip(); !s) {
        return unexpected(s.error());
      }
    }
  } else {
    return msgpack::read_error(ReadError::Kind::ValueRead, kRecordShape);
  }
  // Catches short arrays and maps lacking a key. A repeated key is no error: the last value wins.
  if (!(seen[0] && seen[1] && seen[2] && seen[3]))
    return msgpack::read_error(ReadError::Kind::Invalid, kMissingCoordinate);
  return p;
}

nlohmann::json position_to_json(const Position& p) {
  return nlohmann::json{{"x", {{"bits", p.x}}}, {"y", {{"bits", p.y}}}, {"z", {{"bits", p.z}}}, {"channel", p.channel}};
}

expected<Position, std::string> position_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return unexpected(std::string("invalid type: expected a position object"));
  Position p;
  for (auto [key, out] : {std::pair{"x", &p.x}, std::pair{"y", &p.y}, std::pair{"z", &p.z}}) {
    auto it = j.find(key);
    if (it == j.end()) return unexpected("missing field `" + std::string(key) + "`");
    auto bits = it->is_object() ? it->find("bits") : it->end();
    if (!it->is_object() || bits == it->end()) return unexpected(std::string("missing field `bits`"));
    if (!bits->is_number_integer()) return unexpected(std::string("invalid type: `bits` must be an integer"));
    const int64_t v = bits->get<int64_t>();
    // The unsigned test is needed as well, because get<int64_t> wraps values above the int64
    // range: 2^64 - 1 arrives in v as -1 and would pass the first two comparisons.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max() ||
        (bits->is_number_unsigned() && bits->get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max())))
      return unexpected(std::string("invalid value: `bits` out of range for i32"));
    *out = static_cast<int32_t>(v);
  }
  auto c = j.find("channel");
  if (c == j.end()) return unexpected(std::string("missing field `channel`"));
  // Parsed non-negative numbers are stored as unsigned, but a JSON value built from a signed C++
  // integer is not, so both forms are accepted.
  if (!c->is_number_unsigned() && !(c->is_number_integer() && c->get<int64_t>() >= 0))
    return unexpected(std::string("invalid type: `channel` must be a non-negative integer"));
  auto ch = make_channel(c->get<uint64_t>());
  if (!ch) return unexpected(std::string(kInvalidChannelText));
  p.channel = *ch;
  return p;
}

}  // namespace ivra
