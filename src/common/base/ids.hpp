#pragma once
// Process-wide identifiers.
#include <atomic>
#include <cstdint>

namespace ivra {

// Numbers rooms, pools, connection attempts and sockets; starts at 1.
inline uint32_t next_id() {
  static std::atomic<uint32_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace ivra
