/*
 * Draws random bytes from GnuTLS, and uses them for random floats and to seed one shared, locked
 * generator of nonzero ids.
 */
#include "common/base/random.hpp"

#include <mutex>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace ivra {

bool secure_random(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()) == 0;
}

namespace {
uint64_t draw_u64() {
  uint64_t v = 0;
  secure_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}
}  // namespace

// Keeps the top 24 bits, which a float holds exactly, so the result runs from 0 to
// 16777215/16777216 and never rounds up to 1.
float random_f32() { return static_cast<float>(draw_u64() >> 40) * (1.0f / 16777216.0f); }

uint32_t next_effect_id() {
  static std::mutex lock;
  static MCG31 generator = [] {
    const uint64_t first = draw_u64();
    return MCG31(first, draw_u64());
  }();
  std::lock_guard guard(lock);
  uint32_t id;
  do id = generator.next();
  while (id == 0);
  return id;
}

}  // namespace ivra
