#pragma once
// Byte sinks: a fixed caller buffer (no allocation, fails when full) or a growing vector; and the
// big-endian store the wire formats share.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ivra {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Writes `v` at `out` in network (big-endian) byte order, sizeof(T) bytes.
template <class T>
void store_be(uint8_t* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

class ByteSink {
 public:
  // Writes into `fixed` from its start; a write that does not fit fails and leaves the sink unchanged.
  explicit ByteSink(std::span<uint8_t> fixed) noexcept
      : data_(fixed.data()), cap_(fixed.size()), grow_(nullptr) {}
  // Appends to `grow`.
  explicit ByteSink(Bytes& grow) noexcept : grow_(&grow) {}

  bool put(const void* p, size_t n) {
    if (grow_) {
      const auto* b = static_cast<const uint8_t*>(p);
      grow_->insert(grow_->end(), b, b + n);
      return true;
    }
    if (n > cap_ - len_) return false;
    if (n) std::memcpy(data_ + len_, p, n);
    len_ += n;
    return true;
  }
  bool put_byte(uint8_t b) { return put(&b, 1); }

  // Bytes written through this sink (for a growing sink: the vector's size).
  size_t size() const noexcept { return grow_ ? grow_->size() : len_; }

 private:
  uint8_t* data_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  Bytes* grow_;
};

}  // namespace ivra
