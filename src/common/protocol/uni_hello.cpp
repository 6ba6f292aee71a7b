#include "common/protocol/uni_hello.hpp"

#include <string_view>

#include "common/base/limits.hpp"
#include "common/msgpack/msgpack.hpp"

namespace ivra::api {

void UniHelloReader::feed(ByteView chunk) {
  if (done_) return;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

void UniHelloReader::fail(std::string reason) {
  if (failure_.empty()) failure_ = reason.empty() ? "stream read failed" : std::move(reason);
  finished_ = true;
}

UniHelloReader::Outcome UniHelloReader::poll() {
  if (done_) return Pending{};
  auto give_up = [&](std::string why, bool too_large = false) -> Outcome {
    done_ = true;
    buffer_.clear();
    return Failed{std::move(why), too_large};
  };

  // 1. One whole MessagePack value: skip over it without building it, as the stream decoder does,
  //    resuming where the last poll stopped.
  if (scan_ < buffer_.size()) {
    msgpack::Reader r(ByteView(buffer_).subspan(scan_));
    auto skipped = r.skip_values(pending_);
    if (!skipped && !(skipped.error().kind == msgpack::ReadError::Kind::Io &&
                      std::string_view(skipped.error().text) == msgpack::text::kFillWhole))
      return give_up(skipped.error().text);
    scan_ += r.position();
  }
  if (pending_ > 0 || scan_ > buffer_.size()) {
    // A hello is small: a value still incomplete at the limit, or known to pass it, is refused,
    // not buffered further.
    if (buffer_.size() >= limits::kUniHello || scan_ > limits::kUniHello) return give_up("hello too large", true);
    if (!finished_) return Pending{};
    return give_up(failure_.empty() ? msgpack::text::kFillWhole : failure_);
  }
  const size_t hello_size = scan_;
  if (hello_size > limits::kUniHello) return give_up("hello too large", true);

  // 2. The hello itself; everything after it belongs to the stream's reader.
  auto hello = read_uni_hello(ByteView{buffer_.data(), hello_size});
  if (!hello) return give_up(hello.error().message);
  Done out;
  out.hello = *hello;
  out.rest.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(hello_size), buffer_.end());
  out.finished = finished_;
  done_ = true;
  buffer_.clear();
  return out;
}

}  // namespace ivra::api
