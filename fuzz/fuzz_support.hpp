#pragma once
// What the stream-parser fuzz targets share: a check that stops the run, the log set-up, and the
// split of an input into its mode byte, its body and the piece sizes for feeding it in pieces.
#include <cstddef>
#include <cstdint>

#include "common/base/bytes.hpp"
#include "common/base/log.hpp"

namespace ivra::fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every log line is formatted; the queue is emptied per input, as the module's drain would, so
// that libFuzzer's leak check does not see records held over from one input to the next.
struct LogPerInput {
  LogPerInput() { log::set_threshold(0); }
  ~LogPerInput() { (void)log::drain(); }
};

// An input: its first byte picks the mode; when `pieces_bit` is set in it, the rest arrives in
// pieces sized by the rest's first (up to 8) bytes, else whole (no sizes).
struct Input {
  uint8_t mode = 0;
  ByteView body;
  ByteView sizes;
};
inline Input split(const uint8_t* data, size_t size, uint8_t pieces_bit) {
  Input in;
  if (size == 0) return in;
  in.mode = data[0];
  in.body = ByteView(data, size).subspan(1);
  if (in.mode & pieces_bit) in.sizes = in.body.first(in.body.size() < 8 ? in.body.size() : 8);
  return in;
}

}  // namespace ivra::fuzz
