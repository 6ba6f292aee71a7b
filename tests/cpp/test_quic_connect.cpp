// Connecting: the address order, and a race whose attempts end with it (by cancellation), whether
// it ends by its deadline or because its caller stopped waiting.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>

#include "transport/quic_connect.hpp"

using namespace ivra;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(QuicConnect, FamiliesAlternateStartingWithIpv4) {
  using asio::ip::make_address;
  using E = asio::ip::udp::endpoint;
  const E a6(make_address("::1"), 1), b6(make_address("::2"), 1), a4(make_address("127.0.0.1"), 1),
      b4(make_address("127.0.0.2"), 1);
  EXPECT_EQ(transport::alternate_families({a6, b6, a4, b4}), (std::vector<E>{a4, b6, b4, a6}));
  EXPECT_EQ(transport::alternate_families({a6, b6, a4}), (std::vector<E>{a4, b6, a6}));
  EXPECT_EQ(transport::alternate_families({a4}), (std::vector<E>{a4}));
  EXPECT_EQ(transport::alternate_families({a6, b6}), (std::vector<E>{a6, b6}));
}

// A server that takes the packets and never answers keeps an attempt in its handshake (whose own
// time-out is off: the caller bounds the connect). When the race is over, nothing of it may keep
// running: the io_context runs out of work instead of retransmitting for the idle time-out.
TEST(QuicConnect, AnEndedRaceLeavesNoAttemptRunning) {
  struct Case {
    const char* name;
    bool by_deadline;  // else the caller stops waiting (its `||` cancels the connect)
  } cases[] = {{"deadline", true}, {"caller cancels", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = silent.local_endpoint().port();
    std::optional<std::string> outcome;
    auto run = [&]() -> asio::awaitable<void> {
      if (c.by_deadline) {
        auto r = co_await transport::quic_connect("127.0.0.1", port, {}, std::chrono::steady_clock::now() + 200ms);
        outcome = r ? "connected" : r.error().message();
      } else {
        asio::steady_timer give_up(io, 200ms);
        auto r = co_await (transport::quic_connect("127.0.0.1", port, {}) || give_up.async_wait(asio::use_awaitable));
        outcome = r.index() == 1 ? "gave up" : "connect ended first";
      }
    };
    asio::co_spawn(io, run(), asio::detached);
    const auto t0 = std::chrono::steady_clock::now();
    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "work left after the race";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.by_deadline ? "timed out" : "gave up");
    // The attempt reached the silent server, so the race had something to end.
    asio::error_code ec;
    EXPECT_GT(silent.available(ec), 0u);
  }
}
