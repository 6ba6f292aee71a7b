/*
 * Works out how long to wait before the next connect attempt and whether there should be one at
 * all.
 */
#include "client/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace ivra::client {

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now, float r) {
  const auto elapsed = now > next_ ? now - next_ : Clock::duration::zero();
  const float seconds = std::chrono::duration<float>(elapsed).count();
  const float quiet_f = std::floor(seconds / 5.0f);
  const uint64_t quiet = quiet_f >= 1.8e19f ? UINT64_MAX : static_cast<uint64_t>(quiet_f);
  // The tier rises by one per call, up to 6, less one per full 5 s since the last delay ran out:
  // from tier 4, 12 s of quiet gives 5 - 2 = 3, so 200 ms before the spread.
  const uint64_t raised = std::min<uint64_t>(tier_ + 1, 6);
  tier_ = raised > quiet ? raised - quiet : 0;
  const auto base = std::chrono::duration<double>(kTiers[tier_]);
  const auto delay = std::chrono::duration_cast<Clock::duration>(base * (0.9 + 0.2 * static_cast<double>(r)));
  next_ = now + delay;
  return delay;
}

bool should_retry(const ConnectFailure& f, bool reconnecting) {
  if (reconnecting) return f.rejections <= 2;
  return f.rejections == 0 && f.attempts < 3;
}

}  // namespace ivra::client
