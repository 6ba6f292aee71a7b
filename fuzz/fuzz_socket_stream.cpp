// Arbitrary bytes into the reliable socket stream decoder (what a peer writes after the socket
// hello), whole, one byte at a time and, when the mode asks, in pieces sized by the input. Besides
// memory errors it checks that every way agrees on the messages, the error and where it stopped,
// that no payload piece is empty or runs past its message, that every byte fed is either yielded
// or still buffered, and that the decoded messages re-encode to a stream that decodes the same.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "common/protocol/socket_stream.hpp"
#include "fuzz_support.hpp"

using namespace ivra;
using api::SocketStreamDecoder;
using ivra::fuzz::check;

namespace {

// What the decoder made of a stream: each message's length and the payload bytes it got (pieces
// joined), whether it failed, and how many bytes it had taken when it stopped.
struct Transcript {
  std::vector<std::pair<uint64_t, Bytes>> messages;
  bool failed = false;
  size_t taken = 0;
  bool operator==(const Transcript&) const = default;
};

// Yields every item the buffered bytes make, checking the decoder's own counts on the way.
void drain(SocketStreamDecoder& d, Transcript& t) {
  for (;;) {
    const uint64_t expected = d.expected_bytes();
    const size_t buffered = d.buffered();
    auto item = d.next();
    if (!item) {
      t.failed = true;
      check(!d.next().has_value());  // a failed stream stays failed
      return;
    }
    if (!*item) {
      check(d.buffered() == buffered);
      return;
    }
    if (const auto* h = std::get_if<api::SocketStreamHeader>(&**item)) {
      check(expected == 0);
      check(d.expected_bytes() == h->length);
      t.messages.emplace_back(h->length, Bytes());
      t.taken += buffered - d.buffered();
    } else {
      const Bytes& bytes = std::get<api::SocketStreamData>(**item).bytes;
      check(!t.messages.empty() && !bytes.empty() && bytes.size() <= expected);
      check(d.expected_bytes() == expected - bytes.size());
      check(d.buffered() == buffered - bytes.size());
      Bytes& message = t.messages.back().second;
      message.insert(message.end(), bytes.begin(), bytes.end());
      t.taken += bytes.size();
    }
  }
}

// Feeds `in` in pieces of `piece(k)` bytes for the k-th piece (the whole input when it gives 0).
template <class Piece>
Transcript decode(ByteView in, Piece piece) {
  SocketStreamDecoder d;
  Transcript t;
  size_t at = 0;
  for (size_t k = 0; at < in.size() && !t.failed; ++k) {
    size_t n = piece(k);
    if (n == 0 || n > in.size() - at) n = in.size() - at;
    d.feed(in.subspan(at, n));
    at += n;
    drain(d, t);
  }
  if (!t.failed) check(t.taken + d.buffered() == in.size());
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ivra::fuzz::LogPerInput log_per_input;
  if (size == 0) return 0;
  // The first byte says whether a third reading takes pieces sized by the rest's first bytes.
  const ivra::fuzz::Input input = ivra::fuzz::split(data, size, 1);
  const ByteView body = input.body, sizes = input.sizes;

  const Transcript whole = decode(body, [](size_t) { return size_t{0}; });
  const Transcript bytewise = decode(body, [](size_t) { return size_t{1}; });
  check(whole == bytewise);
  if (!sizes.empty()) {
    const Transcript pieces = decode(body, [&](size_t k) { return size_t{sizes[k % sizes.size()]} % 64 + 1; });
    check(whole == pieces);
  }

  // The messages in the writer's own framing (shortest lengths) read back the same; the last one
  // may still be short of its length, and an input that failed is re-encoded up to the failure.
  Bytes again;
  for (const auto& [length, payload] : whole.messages) {
    api::SocketStreamEncoder::encode_header(length, again);
    again.insert(again.end(), payload.begin(), payload.end());
  }
  Transcript back = decode(again, [](size_t) { return size_t{0}; });
  check(!back.failed && back.messages == whole.messages);
  return 0;
}
