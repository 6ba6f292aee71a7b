// Feeds arbitrary bytes as the room stream a server sends, cut into chunks of varying size: the
// first value is read as the answer to the hello, every later one as an event. Every value is
// also read as a client call, and a string event's text as a call in JSON. Failures must come back
// as values; an answer or call that reads must write and read back to the same record.
#include <cstdint>
#include <cstdlib>

#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"

using namespace ivra;

namespace {

Bytes packed_call(const api::Call& c) {
  Bytes out;
  ByteSink sink(out);
  msgpack::Writer w(sink);
  api::write_call(w, c);
  if (!w.ok()) abort();  // a growing sink cannot fail
  return out;
}

// A call that reads must survive a write and a second read unchanged.
void check_call(const api::Call& c) {
  const api::Json first = api::call_to_json(c);
  auto again = api::read_call(packed_call(c));
  if (!again || again->name() != c.name()) abort();
  if (api::call_to_json(*again) != first) abort();
}

void read_as_call(ByteView bytes) {
  if (auto c = api::read_call(bytes)) check_call(*c);
}

void read_answer(ByteView bytes) {
  auto answer = api::read_bidi_hello_response(bytes);
  if (!answer) return;
  Bytes out;
  ByteSink sink(out);
  msgpack::Writer w(sink);
  api::write_bidi_hello_response(w, *answer);
  auto again = api::read_bidi_hello_response(out);
  if (!again || again->ok != answer->ok || again->message != answer->message) abort();
}

void read_event(ByteView bytes) {
  msgpack::Reader r(bytes);
  auto v = msgpack::read_value(r);
  // The stream decoder cut exactly one value: one that reads ends where the cut was.
  if (v && r.position() != bytes.size()) abort();
  // A string may carry a call as JSON text.
  if (v && v->string())
    if (auto c = api::call_from_json(*v->string())) check_call(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  msgpack::BytesDecoder dec;
  bool answered = false;
  size_t i = 1;
  for (size_t step = 0; i < size; ++step) {
    // Chunk sizes follow the first byte's bits, so that a value is split in many ways.
    const size_t chunk = 1 + ((data[0] >> (step % 8)) & 1 ? 13 : 0) + step % 3;
    const size_t n = std::min(chunk, size - i);
    dec.feed({data + i, n});
    i += n;
    for (;;) {
      auto m = dec.next();
      if (!m) return 0;  // the stream ended with an error
      if (!*m) break;
      const Bytes& msg = **m;
      if (!answered) {
        read_answer(msg);
        answered = true;
      } else {
        read_event(msg);
      }
      read_as_call(msg);
    }
  }
  return 0;
}
