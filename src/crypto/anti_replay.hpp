#pragma once
// A sliding window over 32-bit sequence numbers that refuses numbers already seen or too old.
// A window of length 0 only accepts numbers above every number accepted before (the ordered RPC
// stream); a datagram window remembers the last 32 numbers, so datagrams may arrive reordered.
#include <array>
#include <cstddef>
#include <cstdint>

namespace ivra::crypto {

class AntiReplay {
 public:
  static constexpr size_t kMaxLength = 32;
  // `length` is 0 or up to kMaxLength.
  explicit AntiReplay(size_t length) : n_(length > kMaxLength ? kMaxLength : length) {}

  // Whether `s` must be refused; when not, it is recorded. A refusal changes nothing.
  bool is_replay(uint32_t s);

  uint32_t base() const { return base_; }
  bool operator==(const AntiReplay&) const = default;

 private:
  // Clears the slot of the base and moves the base on by one.
  void step();

  std::array<uint8_t, kMaxLength> slots_{};
  size_t n_;
  size_t position_ = 0;  // slot of base_
  uint32_t base_ = 1;    // lowest number that can still be accepted
};

}  // namespace ivra::crypto
