#pragma once
// Random numbers from the operating system's secure source.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ivra {

// Fills `out` from the operating system's cryptographically secure source; false on failure.
bool secure_random(std::span<uint8_t> out);

// A float in [0, 1) from the secure source.
float random_f32();

// Linear congruential generator modulo 2^31: x' = (x * 20501397 + c) mod 2^31 with an odd
// increment c. Effect IDs come from one process-wide instance.
class MCG31 {
 public:
  MCG31(uint64_t first_draw, uint64_t second_draw)
      : c_(static_cast<uint32_t>(first_draw >> 32) | 1u), x_(static_cast<uint32_t>(second_draw >> 33)) {}
  uint32_t next() {
    x_ = static_cast<uint32_t>((uint64_t{x_} * 20501397u + c_) & 0x7fffffffu);
    return x_;
  }

 private:
  uint32_t c_;
  uint32_t x_;
};

// The next value of the process-wide generator (seeded from the secure source on first use) that
// is not 0: 1..=2^31-1. Thread-safe.
uint32_t next_effect_id();

}  // namespace ivra
