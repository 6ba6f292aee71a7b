#include <gtest/gtest.h>

#include "client/stamp.hpp"
#include "hex.hpp"

using namespace ivra;
using ivra::testing_support::hex;

// Datagrams (prefix 0x00, then kind and media header) and what stamping them gives.
TEST(Stamp, SenderZeroBecomesTheOwnPeerId) {
  struct Case {
    const char* datagram;
    std::optional<PeerId> own;
    const char* stamped;  // nullptr: unchanged
    const char* error = nullptr;
  } cases[] = {
      {"000100919103c4024142", 7, "000107919103c4024142"},          // audio: only the sender changes
      {"000000919103", 7, "000007919103"},                      // media only
      {"000100919103", 300, "0001cd012c919103"},                // a wider peer ID moves the rest
      {"800000000100919103", 7, "800000000107919103"},          // a four-byte prefix stays
      {"000107919103", 7, nullptr},                             // already the own peer ID
      {"000100919103", std::nullopt, nullptr},                  // not joined yet
      {"000200919103", 7, nullptr},                             // a socket datagram has no sender
      {"0001", 7, nullptr},                                     // a header it cannot read
      {"", 7, nullptr},
      {"40", 7, nullptr},                                       // shorter than its prefix
      {"000103919103", 7, nullptr, "datagram claims sender 3, but own peer id is 7"},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.datagram);
    auto out = client::stamp_own_peer_id(in, c.own);
    if (c.error) {
      ASSERT_FALSE(out.has_value()) << c.datagram;
      EXPECT_EQ(out.error(), c.error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.datagram << ": " << out.error();
    EXPECT_EQ(*out, c.stamped ? hex(c.stamped) : in) << c.datagram;
  }
}

TEST(Stamp, ARewrittenDatagramKeepsItsSpareCapacity) {
  Bytes in = hex("000100919103");
  in.reserve(in.size() + 40);
  auto out = client::stamp_own_peer_id(std::move(in), 300);
  ASSERT_TRUE(out.has_value());
  EXPECT_GE(out->capacity(), out->size() + 40);
}
