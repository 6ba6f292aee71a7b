#pragma once
// Channels, channel masks and fixed-point positions, with the proximity rule that turns a sender's
// positions into the channels on which a receiver hears it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/base/expected.hpp"
#include "common/msgpack/msgpack.hpp"

namespace ivra {

using PeerId = uint32_t;
using Channel = uint8_t;
using ChannelMask = uint64_t;

inline constexpr Channel kMaxChannel = 63;
inline constexpr size_t kMaxPositions = 12;
inline constexpr ChannelMask kAllChannels = ~ChannelMask{0};
inline constexpr const char* kInvalidChannelText = "invalid channel";

struct InvalidChannelError {
  std::string_view message() const { return kInvalidChannelText; }
};

inline expected<Channel, InvalidChannelError> make_channel(uint64_t v) {
  if (v > kMaxChannel) return unexpected(InvalidChannelError{});
  return static_cast<Channel>(v);
}

// Why a float coordinate could not become a fixed-point one.
struct PositionError {
  std::string_view message() const { return "position coordinates must be finite numbers"; }
};

struct Position {
  // Coordinates times 16 (4 fractional bits), two's complement.
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  Channel channel = 0;

  // Float coordinates rounded to the nearest 1/16, ties to even; out-of-range values wrap.
  // NaN and infinities are refused.
  static expected<Position, PositionError> from_floats(Channel channel, float x, float y, float z);
  static Position origin(Channel channel) { return Position{0, 0, 0, channel}; }

  // Squared Euclidean distance as fixed point with 4 fractional bits, saturating.
  int32_t squared_distance_to(const Position& other) const;

  bool operator==(const Position&) const = default;
};

// Raw fixed-point value of a finite float (see Position::from_floats).
int32_t to_fixed(float v);
// A raw fixed-point value as a float, rounded to nearest.
inline float from_fixed(int32_t raw) { return static_cast<float>(raw) / 16.0f; }

// Squared distances at or below this raw value (1.5) are in range.
inline constexpr int32_t kProximityRaw = 24;

// The channels of `sender` that are in range of the receiver's own positions (`own` sorted by
// channel; a channel without an own position compares with the origin).
ChannelMask proximity_mask(std::span<const Position> sender, std::span<const Position> own);

// Room RPC forms: {"x": {"bits": raw}, "y": …, "z": …, "channel": c}.
void write_position(msgpack::Writer& w, const Position& p);
msgpack::ReadResult<Position> read_position(msgpack::Reader& r);
nlohmann::json position_to_json(const Position& p);
// Fails with a description for a malformed object; "invalid channel" for a channel above 63.
expected<Position, std::string> position_from_json(const nlohmann::json& j);

}  // namespace ivra
