#pragma once
// When a room tries to connect again: the tiered back-off and the retry rule of its runner.
#include <chrono>
#include <cstdint>
#include <string>

namespace ivra::client {

// Reconnect delays: 0, 100 ms, 200 ms, 200 ms, 500 ms, 1 s, 2 s; every 5 s without an attempt
// lowers the tier by one. Time and randomness are parameters, so long waits test in no time.
class TieredBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTiers[] = {std::chrono::milliseconds(0),   std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                                                         std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(2000)};
  explicit TieredBackoff(Clock::time_point created) : next_(created - std::chrono::seconds(5)) {}
  // `r` in [0, 1) spreads the delay by ±10 %.
  Clock::duration get_delay(Clock::time_point now, float r);
  uint64_t tier() const { return tier_; }

 private:
  uint64_t tier_ = 0;
  Clock::time_point next_;
};

// The outcome of one connect attempt, as the runner needs it.
struct ConnectFailure {
  std::string message;
  uint64_t attempts = 0;
  uint64_t rejections = 0;
};

// Retry rule of the runner: first cycles retry network failures up to three attempts, reconnects
// retry up to two refusals and network failures without limit.
bool should_retry(const ConnectFailure& f, bool reconnecting);

}  // namespace ivra::client
