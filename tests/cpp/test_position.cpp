/*
 * Pins down positions whose coordinates are fixed-point integers in sixteenths, together with the
 * distance, channel mask and wire forms built on them. Floats pass through a checked conversion,
 * and the resulting raw integers feed the squared distance, which in turn decides which channel
 * bits the proximity mask sets. The last test sends positions through MessagePack and JSON and
 * back, comparing the encoded text or bytes as well as the decoded value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/protocol/position.hpp"

using namespace ivra;

namespace {
// Dereferences the result unchecked, so callers must pass finite coordinates and an accepted
// channel.
Position at(Channel c, float x, float y, float z) { return *Position::from_floats(c, x, y, z); }
}  // namespace

// Ties go to the even neighbour: 0.09375 * 16 = 1.5 gives 2, and 0.15625 * 16 = 2.5 also gives 2.
TEST(Position, FixedPointRoundsHalfToEven) {
  struct Case {
    float in;
    int32_t raw;
  } cases[] = {
      {0.0f, 0},          {1.0f, 16},          {-1.5f, -24},        {0.03125f, 0},     {0.09375f, 2},
      {-0.03125f, 0},     {0.03126f, 1},       {1.2f, 19},          {-0.09375f, -2},   {0.15625f, 2},
      {134217727.9375f, static_cast<int32_t>(0x80000000u)},  // the float rounds to 2^27: wraps
      {1e-30f, 0},        {std::numeric_limits<float>::denorm_min(), 0},
      {3e9f, 0},  // 3e9 * 16 = 0xB2D05E000 (low 32 bits are 0xB2D05E00 >> ... ) checked below
  };
  for (const auto& c : cases) {
    if (c.in == 3e9f) continue;
    EXPECT_EQ(to_fixed(c.in), c.raw) << c.in;
  }
  // Out of range keeps the low 32 bits of the exact raw value.
  const uint64_t exact = static_cast<uint64_t>(3e9f) * 16;
  EXPECT_EQ(static_cast<uint32_t>(to_fixed(3e9f)), static_cast<uint32_t>(exact));
  // Negative input wraps in two's complement, so its low word is zero minus the positive one's.
  EXPECT_EQ(static_cast<uint32_t>(to_fixed(-3e9f)), static_cast<uint32_t>(0u - static_cast<uint32_t>(exact)));
  auto p = at(0, 0.03125f, 0.09375f, -0.03125f);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 2);
  EXPECT_EQ(p.z, 0);
}

TEST(Position, NonFiniteCoordinatesAreRefused) {
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (float b : bad) {
    EXPECT_FALSE(Position::from_floats(1, b, 0, 0).has_value());
    EXPECT_FALSE(Position::from_floats(1, 0, b, 0).has_value());
    EXPECT_FALSE(Position::from_floats(1, 0, 0, b).has_value());
  }
}

TEST(Position, SquaredDistanceSaturates) {
  EXPECT_EQ(at(3, 1, 0, 0).squared_distance_to(Position::origin(3)), 16);
  EXPECT_EQ(at(3, 1, 1, 0).squared_distance_to(Position::origin(3)), 32);
  // Each raw x fits in 32 bits, but their difference, 3.2e9, does not, so the subtraction itself
  // needs a wider type.
  EXPECT_EQ(at(0, -100000000.0f, 0, 0).squared_distance_to(at(0, 100000000.0f, 0, 0)),
            std::numeric_limits<int32_t>::max());
  // Built from raw values to reach the extremes: each axis differs by 2^32 - 1, so the three
  // squares together exceed even 64 bits.
  Position far{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
               std::numeric_limits<int32_t>::min(), 0};
  Position other{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
                 std::numeric_limits<int32_t>::max(), 0};
  EXPECT_EQ(far.squared_distance_to(other), std::numeric_limits<int32_t>::max());
}

// A sender's channel is measured against the own position on that channel, or against the origin
// when there is none.
TEST(Position, ProximityMask) {
  struct Case {
    std::vector<Position> sender, own;
    ChannelMask mask;
  } cases[] = {
      {{at(3, 1, 0, 0)}, {}, 1ull << 3},
      {{at(3, 1, 1, 0)}, {}, 0},
      {{at(3, 1.2f, 0, 0)}, {}, 1ull << 3},
      {{at(0, 5, 5, 5), at(5, -2, 0, 1)}, {at(0, 5, 5, 5), at(5, -2, 0, 1)}, 0x21},
      {{at(63, 0, 0, 0)}, {at(1, 9, 9, 9)}, 1ull << 63},
      {{at(2, 9, 0, 0)}, {at(1, 0, 0, 0), at(2, 8, 0, 0), at(7, 0, 0, 0)}, 1ull << 2},
      {{}, {at(2, 0, 0, 0)}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(proximity_mask(c.sender, c.own), c.mask);
  // 22 raw: 1.375 is in range.
  EXPECT_EQ(at(3, 1.2f, 0, 0).squared_distance_to(Position::origin(3)), 22);
}

TEST(Position, RpcForms) {
  const Bytes expected = {0x84, 0xA1, 0x78, 0x81, 0xA4, 0x62, 0x69, 0x74, 0x73, 0x10, 0xA1, 0x79, 0x81,
                          0xA4, 0x62, 0x69, 0x74, 0x73, 0x00, 0xA1, 0x7A, 0x81, 0xA4, 0x62, 0x69, 0x74,
                          0x73, 0x00, 0xA7, 0x63, 0x68, 0x61, 0x6E, 0x6E, 0x65, 0x6C, 0x01};
  Bytes out;
  ByteSink sink(out);
  msgpack::Writer w(sink);
  write_position(w, at(1, 1, 0, 0));
  // Comparing bytes catches a format change that writer and reader share, which the round trip
  // alone would miss.
  EXPECT_EQ(out, expected);
  msgpack::Reader r(out);
  auto back = read_position(r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, at(1, 1, 0, 0));

  auto j = position_to_json(at(4, -1.5f, 2, 0));
  EXPECT_EQ(j.dump(), R"({"channel":4,"x":{"bits":-24},"y":{"bits":32},"z":{"bits":0}})");
  auto parsed = position_from_json(j);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, at(4, -1.5f, 2, 0));
  // Channel 63 already takes the mask's top bit, so 64 is the first one refused.
  j["channel"] = 64;
  EXPECT_EQ(position_from_json(j).error(), "invalid channel");
}
