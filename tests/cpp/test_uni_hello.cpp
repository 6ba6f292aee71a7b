// The socket hello at the start of a WebTransport unidirectional stream, fed whole and a byte at a
// time.
#include <gtest/gtest.h>

#include <variant>

#include "common/base/limits.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/uni_hello.hpp"
#include "hex.hpp"

using namespace ivra;
using namespace ivra::api;
using Reader = UniHelloReader;

namespace {

Bytes hello_bytes(const HelloSocket& s) {
  Bytes out;
  ByteSink sink(out);
  msgpack::Writer w(sink);
  write_uni_hello(w, s);
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Feeds `bytes` (whole, or a byte at a time polling after each) and then the end if asked; returns
// the first outcome other than Pending, or the last one.
Reader::Outcome run(Reader& r, const Bytes& bytes, bool finish, bool bytewise) {
  Reader::Outcome last = Reader::Pending{};
  if (bytewise) {
    for (uint8_t b : bytes) {
      r.feed(ByteView(&b, 1));
      last = r.poll();
      if (!std::holds_alternative<Reader::Pending>(last)) return last;
    }
  } else {
    // Everything, the end included, arrives before the first poll.
    r.feed(bytes);
    if (finish) r.finish();
    return r.poll();
  }
  if (finish) {
    r.finish();
    last = r.poll();
  }
  return last;
}

}  // namespace

TEST(UniHello, ReadsTheHelloAndHandsOverTheRest) {
  const HelloSocket hello{SocketAddress::make(0x1234, 77, true), -1, 9};
  const Bytes bytes = cat(hello_bytes(hello), Bytes{0x03, 'a', 'b', 'c'});
  for (bool bytewise : {false, true}) {
    Reader r;
    auto out = run(r, bytes, true, bytewise);
    auto* done = std::get_if<Reader::Done>(&out);
    ASSERT_TRUE(done) << bytewise;
    EXPECT_EQ(done->hello.address, hello.address);
    EXPECT_EQ(done->hello.priority, -1);
    EXPECT_EQ(done->hello.label, 9);
    if (bytewise) {
      // The hello completes before the rest arrives; the rest then comes from the stream.
      EXPECT_TRUE(done->rest.empty());
      EXPECT_FALSE(done->finished);
    } else {
      EXPECT_EQ(done->rest, (Bytes{0x03, 'a', 'b', 'c'}));
      EXPECT_TRUE(done->finished);
    }
    // Final: nothing more comes out.
    r.feed(Bytes{1, 2, 3});
    EXPECT_TRUE(std::holds_alternative<Reader::Pending>(r.poll()));
  }
}

TEST(UniHello, RefusesWhatIsNotAHello) {
  const Bytes good = hello_bytes({SocketAddress::make(7, 3, false), 2, -5});
  // A string value longer than the limit: incomplete when the limit is reached.
  Bytes long_str{0xdb};
  for (uint32_t n = static_cast<uint32_t>(limits::kUniHello) + 10, k = 0; k < 4; ++k)
    long_str.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
  long_str.resize(long_str.size() + limits::kUniHello + 10, 'x');
  const struct {
    const char* name;
    Bytes bytes;
    bool too_large;
  } cases[] = {
      {"ends inside the hello", Bytes(good.begin(), good.begin() + 5), false},
      {"ends before the hello", {}, false},
      {"reserved marker", {0xc1}, false},
      {"another record", testing_support::hex("81 a4 52 6f 6f 6d 80"), false},
      {"longer than the limit", long_str, true},
      {"announces more than the limit, ends early", Bytes(long_str.begin(), long_str.begin() + 5), true},
  };
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      Reader r;
      auto out = run(r, c.bytes, true, bytewise);
      auto* failed = std::get_if<Reader::Failed>(&out);
      ASSERT_TRUE(failed) << c.name << (bytewise ? " (byte by byte)" : "");
      EXPECT_EQ(failed->too_large, c.too_large) << c.name;
      EXPECT_FALSE(failed->reason.empty()) << c.name;
    }
  }
}

// A length that passes the limit is refused as soon as it is read, before its bytes arrive.
TEST(UniHello, RefusesAnnouncedSizeAtOnce) {
  Reader r;
  r.feed(testing_support::hex("92 c6 00 01 00 00"));  // an array whose first element is a 64 KiB bin
  auto out = r.poll();
  ASSERT_TRUE(std::holds_alternative<Reader::Failed>(out));
  EXPECT_TRUE(std::get<Reader::Failed>(out).too_large);
}

TEST(UniHello, ReadFailureIsReported) {
  Reader r;
  r.feed(Bytes{0x81});
  EXPECT_TRUE(std::holds_alternative<Reader::Pending>(r.poll()));
  r.fail("stream reset by peer");
  auto out = r.poll();
  ASSERT_TRUE(std::holds_alternative<Reader::Failed>(out));
  EXPECT_EQ(std::get<Reader::Failed>(out).reason, "stream reset by peer");
}
