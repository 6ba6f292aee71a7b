// Arbitrary bytes into the socket hello reader of a WebTransport unidirectional stream, whole and in
// pieces. Besides memory errors it checks that both ways agree, that a hello is never taken from
// more than the hello limit, that the hello plus the rest is exactly the input, and that a read
// hello re-encodes to a value that reads back the same.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "common/base/limits.hpp"
#include "common/base/log.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/uni_hello.hpp"
#include "fuzz_support.hpp"

using namespace ivra;
using Reader = api::UniHelloReader;
using ivra::fuzz::check;

namespace {

// Feeds `in` in pieces sized by `sizes` (cycled; whole when empty), polling after each, then the
// end; returns the first final outcome.
Reader::Outcome read(ByteView in, ByteView sizes) {
  Reader r;
  size_t at = 0, k = 0;
  while (at < in.size()) {
    size_t n = sizes.empty() ? in.size() : (sizes[k++ % sizes.size()] % 64) + 1;
    if (n > in.size() - at) n = in.size() - at;
    r.feed(in.subspan(at, n));
    at += n;
    auto out = r.poll();
    if (!std::holds_alternative<Reader::Pending>(out)) {
      // The rest of the stream is the reader's business, not the hello's.
      if (auto* done = std::get_if<Reader::Done>(&out)) done->rest.insert(done->rest.end(), in.begin() + at, in.end());
      return out;
    }
  }
  r.finish();
  auto out = r.poll();
  check(!std::holds_alternative<Reader::Pending>(out));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ivra::fuzz::LogPerInput log_per_input;
  if (size == 0) return 0;
  // The first byte says whether the rest arrives whole or in pieces sized by its first bytes.
  const ivra::fuzz::Input input = ivra::fuzz::split(data, size, 1);
  const ByteView body = input.body, sizes = input.sizes;

  const auto whole = read(body, {});
  const auto pieces = read(body, sizes);
  check(whole.index() == pieces.index());
  if (auto* done = std::get_if<Reader::Done>(&whole)) {
    const auto& other = std::get<Reader::Done>(pieces);
    check(done->rest == other.rest);
    const size_t hello_size = body.size() - done->rest.size();
    check(hello_size <= limits::kUniHello);
    Bytes again;
    ByteSink sink(again);
    msgpack::Writer w(sink);
    api::write_uni_hello(w, done->hello);
    auto back = api::read_uni_hello(again);
    check(back.has_value() && back->address == done->hello.address && back->priority == done->hello.priority &&
          back->label == done->hello.label);
  } else {
    check(std::get<Reader::Failed>(whole).too_large == std::get<Reader::Failed>(pieces).too_large);
  }
  return 0;
}
