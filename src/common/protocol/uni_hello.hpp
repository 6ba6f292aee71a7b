#pragma once
// The hello at the start of a WebTransport unidirectional stream: one MessagePack value
// ({"Socket": {...}}) of at most limits::kUniHello bytes, then the stream's own bytes. Sans-I/O:
// feed what the stream delivers after its session ID, then poll.
#include <string>
#include <variant>

#include "common/base/bytes.hpp"
#include "common/base/limits.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"

namespace ivra::api {

class UniHelloReader {
 public:
  struct Pending {};  // feed more bytes (or the end) and poll again
  struct Done {
    HelloSocket hello;
    Bytes rest;             // bytes after the hello, already received
    bool finished = false;  // the stream already ended after `rest`
  };
  struct Failed {
    std::string reason;
    bool too_large = false;  // no hello within limits::kUniHello bytes
  };
  using Outcome = std::variant<Pending, Done, Failed>;

  void feed(ByteView chunk);
  // The stream ended.
  void finish() { finished_ = true; }
  // Reading the stream failed (reset by the peer, connection error); `reason` is reported.
  void fail(std::string reason);

  // Done and Failed are final: later polls return Pending and feeds are ignored.
  Outcome poll();

 private:
  msgpack::BytesDecoder decoder_{limits::kUniHello};
  bool finished_ = false;
  bool done_ = false;
  std::string failure_;
};

}  // namespace ivra::api
