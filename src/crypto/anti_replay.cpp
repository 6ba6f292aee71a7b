#include "crypto/anti_replay.hpp"

namespace ivra::crypto {

void AntiReplay::step() {
  slots_[position_] = 0;
  ++base_;
  if (++position_ == n_) position_ = 0;
}

bool AntiReplay::is_replay(uint32_t s) {
  if (s < base_) return true;  // seen, or too old
  uint32_t i = s - base_;
  if (i >= 2 * n_) {
    // Far ahead: forget the window. `s` itself is not recorded; a later copy is below the base.
    slots_.fill(0);
    base_ = s + 1;
    position_ = 0;
    return false;
  }
  if (i >= n_) {
    for (uint32_t k = 0; k < i - n_ + 1; ++k) step();
    i = static_cast<uint32_t>(n_ - 1);
  }
  size_t k = position_ + i;  // both below n_
  if (k >= n_) k -= n_;
  const bool seen = slots_[k] != 0;
  slots_[k] = 1;
  // The base moves over everything that has arrived in a row.
  while (slots_[position_]) step();
  return seen;
}

}  // namespace ivra::crypto
