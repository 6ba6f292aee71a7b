// Feeds arbitrary bytes to the stream decoder in chunks of varying size; every value it splits
// off must skip exactly and read as a whole value, and nothing may be lost or duplicated.
#include <cstdint>
#include <cstdlib>

#include "common/msgpack/msgpack.hpp"

using namespace ivra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  msgpack::BytesDecoder dec;
  size_t fed = 0, taken = 0;
  size_t chunk = 1 + data[0] % 7;
  for (size_t i = 1; i < size; i += chunk) {
    const size_t n = std::min(chunk, size - i);
    dec.feed({data + i, n});
    fed += n;
    for (;;) {
      auto m = dec.next();
      if (!m) return 0;  // the stream ended with an error
      if (!*m) break;
      const Bytes& msg = **m;
      taken += msg.size();
      msgpack::Reader r(msg);
      if (!r.skip() || r.position() != msg.size()) abort();
      (void)msgpack::unpack_exact(msg);
    }
  }
  if (taken + dec.buffered() != fed) abort();
  return 0;
}
