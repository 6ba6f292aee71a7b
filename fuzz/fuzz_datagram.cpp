// Reads arbitrary bytes as a datagram (with prefix) and, when it reads, writes it back and reads
// the copy: the copy must read to the same values.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/protocol/datagram.hpp"

using namespace ivra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = parse_datagram({data, size});
  if (!d) return 0;
  const Position own[] = {Position::origin(0), Position{16, 0, 0, 5}};
  (void)proximity_mask(d->header.media.positions(), own);
  if (d->kind() == DatagramKind::Unknown) return 0;
  uint8_t buf[2048];
  ByteSink sink(buf);
  if (!d->serialize(sink)) return 0;
  auto again = Datagram::parse({buf, sink.size()});
  if (!again || again->kind() != d->kind()) abort();
  if (again->header.media.peer_id != d->header.media.peer_id) abort();
  if (d->kind() == DatagramKind::Audio &&
      (again->audio.payload.size() != d->audio.payload.size() || again->audio.time_point != d->audio.time_point))
    abort();
  return 0;
}
