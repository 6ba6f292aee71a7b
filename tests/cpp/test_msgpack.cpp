#include <gtest/gtest.h>

#include "hex.hpp"

#include <functional>
#include <string>

#include "common/msgpack/msgpack.hpp"

using namespace ivra;
using namespace ivra::msgpack;

namespace {
using testing_support::hex;

template <class F>
Bytes written(F&& f) {
  Bytes out;
  ByteSink sink(out);
  Writer w(sink);
  f(w);
  EXPECT_TRUE(w.ok());
  return out;
}
}  // namespace

TEST(MsgPackWriter, ShortestForms) {
  struct Case {
    int64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},          {127, "7f"},          {128, "cc 80"},          {255, "cc ff"},     {256, "cd 01 00"},
      {65535, "cd ff ff"}, {65536, "ce 00 01 00 00"}, {-1, "ff"},        {-32, "e0"},        {-33, "d0 df"},
      {-128, "d0 80"},    {-129, "d1 ff 7f"},   {-32768, "d1 80 00"},   {-32769, "d2 ff ff 7f ff"},
      {INT64_MIN, "d3 80 00 00 00 00 00 00 00"}, {4294967296, "cf 00 00 00 01 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(written([&](Writer& w) { w.sint(c.value); }), hex(c.bytes)) << c.value;
  EXPECT_EQ(written([](Writer& w) { w.uint32_fixed(1); }), hex("ce 00 00 00 01"));
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(31, 'a')); })[0], 0xbf);
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(32, 'a')); })[0], 0xd9);
  EXPECT_EQ(written([](Writer& w) { w.bin(Bytes(3, 1)); }), hex("c4 03 01 01 01"));
  EXPECT_EQ(written([](Writer& w) { w.bin(Bytes(256, 0)); }).size(), 259u);
  EXPECT_EQ(written([](Writer& w) { w.array_header(15).array_header(16).map_header(15).map_header(70000); }),
            hex("9f dc 00 10 8f df 00 01 11 70"));
}

TEST(MsgPackWriter, FixedBufferOverflowSticks) {
  uint8_t buf[4];
  ByteSink sink(buf);
  Writer w(sink);
  w.uint(1).uint32_fixed(2);  // the second does not fit
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error()->message(), "error while writing multi-byte MessagePack value");
  EXPECT_EQ(sink.size(), 1u);

  uint8_t small[3];
  ByteSink sink2(small);
  Writer w2(sink2);
  w2.bin(Bytes(4, 0));  // header fits, payload does not
  ASSERT_FALSE(w2.ok());
  EXPECT_EQ(w2.error()->message(), "failed to write whole buffer");
  EXPECT_EQ(w2.error()->kind, WriteError::Kind::Io);
}

TEST(MsgPackWriter, RefusesLengthsAboveFourGiB) {
  // A length of 2^32 has no MessagePack form: the writer must refuse it, not wrap it to 0. The data
  // is never read, so a small buffer stands for the long one.
  const uint8_t byte = 0;
  const ByteView huge(&byte, size_t{1} << 32);
  const std::function<void(Writer&)> writes[] = {
      [&](Writer& w) { w.bin(huge); },
      [&](Writer& w) { w.str(std::string_view(reinterpret_cast<const char*>(&byte), size_t{1} << 32)); },
      [&](Writer& w) { w.ext(1, huge); },
      [&](Writer& w) { w.array_header_of(size_t{1} << 32); },
      [&](Writer& w) { w.map_header_of(size_t{1} << 32); },
  };
  for (const auto& write : writes) {
    Bytes out;
    ByteSink sink(out);
    Writer w(sink);
    write(w);
    w.nil();  // the error sticks
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error()->kind, WriteError::Kind::TooLong);
    EXPECT_EQ(w.error()->message(), text::kTooLong);
    EXPECT_TRUE(out.empty());
  }
  // The largest count that fits still writes its 32-bit form.
  EXPECT_EQ(written([](Writer& w) { w.array_header_of(0xffffffff); }), hex("dd ff ff ff ff"));
}

TEST(MsgPackReader, IntegerRangesAndErrors) {
  struct Case {
    const char* bytes;
    bool ok;
    uint32_t value;
    const char* error;
  } cases[] = {
      {"05", true, 5, nullptr},
      {"cc 05", true, 5, nullptr},
      {"d2 00 00 00 05", true, 5, nullptr},
      {"cf 00 00 00 00 ff ff ff ff", true, 0xffffffff, nullptr},
      {"cf 00 00 00 01 00 00 00 00", false, 0, "out of range integral type conversion attempted"},
      {"d2 ff ff ff ff", false, 0, "out of range integral type conversion attempted"},
      {"ff", false, 0, "out of range integral type conversion attempted"},
      {"", false, 0, "failed to read MessagePack marker"},
      {"cd 01", false, 0, "failed to read MessagePack data"},
      {"c0", false, 0, "the type decoded isn't match with the expected one"},
      {"a1 61", false, 0, "the type decoded isn't match with the expected one"},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    Reader r(b);
    auto v = r.integer_as<uint32_t>();
    ASSERT_EQ(v.has_value(), c.ok) << c.bytes;
    if (c.ok) EXPECT_EQ(*v, c.value);
    else EXPECT_EQ(v.error().message(), c.error) << c.bytes;
  }
}

TEST(MsgPackSkip, PassesExactlyOneValue) {
  struct Case {
    const char* bytes;
    size_t end;  // position after the skip
  } cases[] = {
      {"00", 1},
      {"c0", 1},
      {"82 01 02 a1 61 93 01 02 03", 9},
      {"dc 00 02 c3 c2", 5},
      {"de 00 01 01 02", 5},
      {"d9 03 61 62 63", 5},
      {"c6 00 00 00 02 aa bb", 7},
      {"d4 01 02", 3},
      {"d8 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 18},
      {"c7 02 05 aa bb", 5},
      {"cb 00 00 00 00 00 00 00 00", 9},
      {"ca 00 00 00 00", 5},
      {"91 81 a1 6b 90 ff", 5},   // the trailing byte is not taken
      {"d9 0a 61 62 63", 12},     // passes payload by position only
      {"cf", 9},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    Reader r(b);
    ASSERT_TRUE(r.skip().has_value()) << c.bytes;
    EXPECT_EQ(r.position(), c.end) << c.bytes;
  }
  const char* bad[] = {"", "92 01", "dc 00", "c1", "91 c1"};
  for (const char* s : bad) {
    Bytes b = hex(s);
    Reader r(b);
    EXPECT_FALSE(r.skip().has_value()) << s;
  }
  Bytes reserved = hex("c1");
  Reader r(reserved);
  EXPECT_EQ(r.skip().error().kind, ReadError::Kind::ValueRead);
  Bytes truncated = hex("dc 00");
  Reader r2(truncated);
  EXPECT_EQ(r2.skip().error().message(), "failed to fill whole buffer");
}

TEST(MsgPackValue, RoundTripAndDepthLimit) {
  Bytes b = hex("84 a1 61 93 01 ff d0 80 a1 62 c4 02 aa bb a1 63 ca 3f 80 00 00 a1 64 d4 05 07");
  Reader r(b);
  auto v = read_value(r);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(pack(*v), b);
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->array()->at(1).integer_as<int32_t>(), -1);
  EXPECT_EQ(std::get<Ext>(v->find("d")->v).type, 5);

  Bytes deep(1024, 0x91);
  deep.push_back(0x00);
  EXPECT_TRUE(unpack_exact(deep).has_value());  // the leaf sits inside 1024 arrays
  deep.insert(deep.begin(), 0x91);
  EXPECT_FALSE(unpack_exact(deep).has_value());
  EXPECT_FALSE(unpack_exact(hex("01 02")).has_value());
  // Lengths that promise more than the input holds fail without reserving memory for them.
  EXPECT_FALSE(unpack_exact(hex("dd ff ff ff ff")).has_value());
  EXPECT_FALSE(unpack_exact(hex("df ff ff ff ff")).has_value());
}

TEST(MsgPackBytesDecoder, CutsStreamIntoValues) {
  BytesDecoder d;
  // Two messages in one chunk.
  d.feed(hex("81 a4 50 69 6e 67 81 a2 69 64 05 c3"));
  auto a = d.next();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, hex("81 a4 50 69 6e 67 81 a2 69 64 05"));
  auto b = d.next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, hex("c3"));
  auto none = d.next();
  ASSERT_TRUE(none && !*none);

  // A str 8 announcing 10 bytes waits for them.
  d.feed(hex("d9 0a 61 62 63"));
  auto wait = d.next();
  ASSERT_TRUE(wait && !*wait);
  d.feed(hex("64 65 66 67 68 69 6a"));
  auto whole = d.next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), 12u);

  // The reserved marker ends the stream.
  d.feed(hex("c1"));
  EXPECT_FALSE(d.next().has_value());
}

// Every way of cutting a stream in two gives the same values: the scan resumes inside lengths,
// payloads and containers alike.
TEST(MsgPackBytesDecoder, AnyCutGivesSameValues) {
  const std::vector<Bytes> values = {
      hex("dd 00 00 00 03 c4 02 aa bb d9 03 61 62 63 c7 02 05 01 02"),  // array 32: bin 8, str 8, ext 8
      hex("df 00 00 00 01 a1 6b 92 d6 07 01 02 03 04 cb 00 00 00 00 00 00 00 00"),  // map 32 with a fixext 4
      hex("c6 00 00 00 04 01 02 03 04"),                                        // bin 32
      hex("93 90 80 c0"),                                                       // empty containers, nil
      hex("d8 01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"),             // fixext 16
  };
  Bytes stream;
  for (const Bytes& v : values) stream.insert(stream.end(), v.begin(), v.end());
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    BytesDecoder d;
    std::vector<Bytes> got;
    for (ByteView piece : {ByteView(stream).first(cut), ByteView(stream).subspan(cut)}) {
      d.feed(piece);
      for (;;) {
        auto m = d.next();
        ASSERT_TRUE(m.has_value()) << "cut " << cut;
        if (!*m) break;
        got.push_back(**m);
      }
    }
    EXPECT_EQ(got, values) << "cut " << cut;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

// A value longer than the decoder's limit ends the stream as soon as its length is known, before
// its bytes are held; one exactly at the limit passes.
TEST(MsgPackBytesDecoder, RefusesValueAboveLimit) {
  struct Case {
    const char* what;
    Bytes first;    // fed first
    bool refused;   // refused after the first piece already
  };
  const Case cases[] = {
      {"bin 32 announcing 1 MiB", hex("c6 00 10 00 00"), true},
      {"str 16 announcing 95 bytes (98 in all)", hex("da 00 5f"), true},
      {"str 16 announcing 94 bytes", hex("da 00 5e"), false},
      {"array 32 of 1000 nils, first 10 given", hex("dd 00 00 03 e8 c0 c0 c0 c0 c0 c0 c0 c0 c0 c0"), false},
  };
  for (const Case& c : cases) {
    BytesDecoder d(97);
    d.feed(c.first);
    auto m = d.next();
    if (c.refused) {
      ASSERT_FALSE(m.has_value()) << c.what;
      EXPECT_EQ(m.error().message(), text::kValueTooLarge) << c.what;
    } else {
      ASSERT_TRUE(m.has_value() && !*m) << c.what;
    }
  }
  // The array grows past the limit nil by nil: refused once its scan passes 97 bytes.
  BytesDecoder d(97);
  d.feed(hex("dd 00 00 03 e8"));
  size_t nils = 0;
  for (;;) {
    const uint8_t nil = 0xc0;
    d.feed(ByteView(&nil, 1));
    ++nils;
    auto m = d.next();
    if (!m) break;
    ASSERT_FALSE(*m);
  }
  EXPECT_EQ(nils, 93u);  // 5 header bytes + 93 nils = 98 > 97
  // Exactly 97 bytes: a str 16 of 94 bytes.
  BytesDecoder exact(97);
  Bytes at_limit = hex("da 00 5e");
  at_limit.resize(97, 0x61);
  exact.feed(at_limit);
  auto whole = exact.next();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->size(), 97u);
}

TEST(MsgPackBytesDecoder, OneByteAtATime) {
  const Bytes stream = hex("81 af 53 65 74 43 68 61 6e 6e 65 6c 4d 61 73 6b 73 82 a5 6d 61 73 6b 73 91 92 07 21 a5 72 65 73 65 74 c3"
                           "93 c4 02 aa bb de 00 01 01 02 cb 00 00 00 00 00 00 00 00");
  BytesDecoder d;
  std::vector<Bytes> got;
  for (uint8_t byte : stream) {
    d.feed(ByteView(&byte, 1));
    for (;;) {
      auto m = d.next();
      ASSERT_TRUE(m.has_value());
      if (!*m) break;
      got.push_back(**m);
    }
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 35u);
  EXPECT_EQ(d.buffered(), 0u);
}
