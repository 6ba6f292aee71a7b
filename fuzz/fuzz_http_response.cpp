// Arbitrary bytes as the gateway's HTTP/1.1 answer, whole and in pieces, optionally as the answer
// to CONNECT, then the end of the connection. Besides memory errors it checks that both ways
// agree, that the parser never takes more than it was given, that the body stays within its
// limit, and that a complete response stays complete when the connection ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/http_response.hpp"
#include "common/base/limits.hpp"
#include "fuzz_support.hpp"

using namespace ivra;
using ivra::fuzz::check;

namespace {

struct Result {
  bool ok = false;
  size_t used = 0;
  bool complete = false;
  int status = 0;
  std::string body;
  http::ResponseError error{http::ResponseError::Kind::Malformed, {}};
};

Result read(std::string_view in, ByteView sizes, bool head_only) {
  // Small limits, so that inputs reach them.
  http::ResponseParser p({512, 64, 1024}, head_only);
  Result r;
  size_t at = 0, k = 0;
  while (at < in.size() && !p.complete()) {
    size_t n = sizes.empty() ? in.size() : (sizes[k++ % sizes.size()] % 64) + 1;
    if (n > in.size() - at) n = in.size() - at;
    auto used = p.feed(in.substr(at, n));
    if (!used) {
      r.error = used.error();
      return r;
    }
    check(*used <= n);
    check(*used == n || p.complete());
    r.used += *used;
    at += n;
  }
  const bool complete_before = p.complete();
  if (auto done = p.finish(); !done) {
    check(!complete_before);
    r.error = done.error();
    return r;
  }
  check(p.complete());
  check(p.body().size() <= 1024);
  check(p.status() >= 200 && p.status() <= 599);
  r.ok = true;
  r.complete = complete_before;
  r.status = p.status();
  r.body = p.body();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ivra::fuzz::LogPerInput log_per_input;
  if (size == 0) return 0;
  // Bit 0 of the first byte: in pieces; bit 1: the answer to CONNECT.
  const ivra::fuzz::Input input = ivra::fuzz::split(data, size, 1);
  const std::string_view text(reinterpret_cast<const char*>(input.body.data()), input.body.size());
  const bool head_only = (input.mode & 2) != 0;
  const Result whole = read(text, {}, head_only);
  const Result pieces = read(text, input.sizes, head_only);
  check(whole.ok == pieces.ok);
  check(whole.error == pieces.error);
  if (whole.ok) {
    check(whole.used == pieces.used && whole.used <= text.size());
    check(whole.complete == pieces.complete && whole.status == pieces.status && whole.body == pieces.body);
  }
  return 0;
}
