#include "common/protocol/uni_hello.hpp"

#include <string_view>

#include "common/base/limits.hpp"
#include "common/msgpack/msgpack.hpp"

namespace ivra::api {

void UniHelloReader::feed(ByteView chunk) {
  if (done_) return;
  decoder_.feed(chunk);
}

void UniHelloReader::fail(std::string reason) {
  if (failure_.empty()) failure_ = reason.empty() ? "stream read failed" : std::move(reason);
  finished_ = true;
}

UniHelloReader::Outcome UniHelloReader::poll() {
  if (done_) return Pending{};
  auto give_up = [&](std::string why, bool too_large = false) -> Outcome {
    done_ = true;
    decoder_ = msgpack::BytesDecoder(limits::kUniHello);
    return Failed{std::move(why), too_large};
  };

  // 1. One whole MessagePack value, cut off by the stream decoder (which refuses one known to pass
  //    the hello limit).
  auto value = decoder_.next();
  if (!value) {
    if (std::string_view(value.error().text) == msgpack::text::kValueTooLarge) return give_up("hello too large", true);
    return give_up(value.error().text);
  }
  if (!*value) {
    // A hello is small: a value still incomplete at the limit is refused, not buffered further.
    if (decoder_.buffered() >= limits::kUniHello) return give_up("hello too large", true);
    if (!finished_) return Pending{};
    return give_up(failure_.empty() ? msgpack::text::kFillWhole : failure_);
  }

  // 2. The hello itself; everything after it belongs to the stream's reader.
  auto hello = read_uni_hello(**value);
  if (!hello) return give_up(hello.error().message);
  Done out;
  out.hello = *hello;
  out.rest = decoder_.take_buffered();
  out.finished = finished_;
  done_ = true;
  return out;
}

}  // namespace ivra::api
