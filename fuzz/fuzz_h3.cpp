// Arbitrary bytes into the HTTP/3 layer: the frame reader (whole and in pieces) with the
// WebTransport stream signal, the server control-stream handler, the unidirectional stream
// classifier with the WebTransport type and session ID, the QPACK field-section decoder (with the
// dynamic-table references it refuses) and the Huffman decoder. Besides memory errors it checks
// that whatever decodes re-encodes to the same value and stays within the stated limits.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "common/base/limits.hpp"
#include "common/h3/control.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/huffman.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/base/log.hpp"
#include "common/h3/varint.hpp"
#include "fuzz_support.hpp"

using namespace ivra;
using namespace ivra::h3;
using ivra::fuzz::check;

namespace {

// Feeds `in` in pieces whose sizes come from `sizes` (cycled); 0 means one byte.
template <class Feed>
void feed_in_pieces(ByteView in, ByteView sizes, Feed&& feed) {
  size_t at = 0, k = 0;
  while (at < in.size()) {
    size_t n = sizes.empty() ? in.size() : (sizes[k++ % sizes.size()] % 16) + 1;
    if (n > in.size() - at) n = in.size() - at;
    feed(in.subspan(at, n));
    at += n;
  }
}

void round_trip(const Frame& f) {
  Bytes again;
  check(f.encode(again).has_value());
  BufferChain chain;
  chain.push(ByteView(again));
  auto c = chain.cursor();
  auto back = Frame::decode(c);
  check(back.has_value() && *back == f && c.remaining() == 0);
}

std::vector<Frame> read_frames(ByteView in, ByteView sizes) {
  std::vector<Frame> frames;
  FrameReader r;
  auto drain = [&] {
    for (int guard = 0; guard < 100000; ++guard) {
      auto out = r.read();
      if (!out) {
        if (r.finished()) return;
        continue;
      }
      if (auto* f = std::get_if<Frame>(&*out)) {
        frames.push_back(std::move(*f));
        continue;
      }
      return;
    }
    check(false);  // no progress
  };
  feed_in_pieces(in, sizes, [&](ByteView piece) {
    r.feed(piece);
    drain();
  });
  r.finish();
  drain();
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ivra::fuzz::LogPerInput log_per_input;
  if (size == 0) return 0;
  // The first byte picks the component (low three bits) and whether the rest arrives whole or
  // in pieces (bit 3); the pieces are sized by the first bytes of the rest.
  const ivra::fuzz::Input input = ivra::fuzz::split(data, size, 8);
  const ByteView body = input.body, sizes = input.sizes;

  switch (input.mode & 7) {
    case 0: {
      // Frames: in pieces and whole must agree; every decoded frame re-encodes to itself.
      const auto pieces = read_frames(body, sizes);
      const auto whole = read_frames(body, {});
      check(pieces == whole);
      for (const Frame& f : whole) {
        round_trip(f);
        if (const auto* d = f.get_if<DataFrame>()) check(d->payload.size() <= limits::kH3FramePayload);
        if (const auto* r = f.get_if<ReservedFrame>()) check(r->payload.size() <= limits::kH3FramePayload);
      }
      break;
    }
    case 1: {
      // The server's control stream: its end always closes the connection, exactly once.
      ControlStreamHandler h;
      int closes = 0;
      feed_in_pieces(body, sizes, [&](ByteView piece) {
        h.feed(piece);
        if (h.poll()) ++closes;
      });
      h.finish();
      if (h.poll()) ++closes;
      check(closes == 1);
      break;
    }
    case 2: {
      // A peer-opened unidirectional stream.
      auto tracker = OpenUniStreamTracker::create(nullptr);
      UniStreamAcceptor acceptor(tracker);
      {
        PendingUniStream s;
        UniStreamAction last;
        size_t fed = 0;
        bool handed_over = false;
        feed_in_pieces(body, sizes, [&](ByteView piece) {
          s.feed(piece);
          fed += piece.size();
          last = acceptor.poll(s);
          if (auto* in = std::get_if<IncomingUniStream>(&last)) {
            // Type and session ID, then exactly the bytes that followed them so far.
            const size_t header = varint::decode(body)->length + varint::decode(body.subspan(varint::decode(body)->length))->length;
            check(!handed_over && header + in->buffered.size() == fed && tracker->open() == 1);
            check(varint::decode(body)->value == static_cast<uint64_t>(StreamType::WebTransportUni));
            handed_over = true;
            in->guard.release();
          }
        });
        s.finish();
        last = acceptor.poll(s);
        if (auto* in = std::get_if<IncomingUniStream>(&last)) {
          check(!handed_over);
          in->guard.release();
        }
        if (auto* c = std::get_if<uni::ControlStream>(&last)) (void)c->handler.poll();
      }
      check(tracker->open() == 0);  // every accepted stream was dropped again
      break;
    }
    case 3:
      // A field section; what decodes re-encodes to the same headers.
      if (auto h = HeadersDecoder::decode(body)) {
        size_t counted = 0;
        h->pseudo.for_each([&](std::string_view n, std::string_view v) { counted += n.size() + v.size() + 32; });
        for (const auto& [n, v] : h->fields.entries) counted += n.size() + v.size() + 32;
        check(counted <= limits::kH3FieldSection);
        // No dynamic table: a section that decodes has Required Insert Count 0.
        check(body[0] == 0x00);
        Bytes again;
        encode_headers(*h, again);
        check(again.size() == encoded_headers_size(*h));
        auto back = HeadersDecoder::decode(again);
        check(back.has_value() && *back == *h);
      }
      break;
    default:
      (void)huffman_decode(body);
      if (auto d = varint::decode(body)) {
        Bytes again;
        check(varint::append(again, d->value).has_value());
        check(again.size() <= d->length && varint::decode(again)->value == d->value);
      }
      break;
  }
  return 0;
}
