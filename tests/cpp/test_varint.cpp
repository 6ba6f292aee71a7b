#include <gtest/gtest.h>

#include "common/h3/buffer_chain.hpp"
#include "common/h3/varint.hpp"
#include "h3_vectors.hpp"

using namespace ivra;

using namespace h3_vectors;

TEST(VarInt, Rfc9000Examples) {
  // RFC 9000 §A.1, including a two-byte encoding of 37 that is not the shortest form.
  const struct {
    Bytes in;
    uint64_t value;
  } cases[] = {
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0x7b, 0xbd}, 15293},
      {{0x25}, 37},
      {{0x40, 0x25}, 37},
  };
  for (const auto& c : cases) {
    auto d = varint::decode(c.in);
    ASSERT_TRUE(d) << c.value;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->length, c.in.size());
  }
  Bytes out;
  ASSERT_TRUE(varint::append(out, 37));
  EXPECT_EQ(out, Bytes{0x25});
}

TEST(VarInt, ShortestFormMatchesAioquic) {
  for (const auto& v : kVarIntVectors) {
    Bytes out;
    ASSERT_TRUE(varint::append(out, v.value));
    EXPECT_EQ(out, v.bytes) << v.value;
    EXPECT_EQ(varint::size(v.value), v.bytes.size());
    auto d = varint::decode(v.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, v.value);
    // Every proper prefix is incomplete, never a wrong value.
    for (size_t n = 0; n < v.bytes.size(); ++n) EXPECT_FALSE(varint::decode(ByteView(v.bytes).first(n)));
  }
}

TEST(VarInt, ValuesAboveTheRangeAreRefused) {
  Bytes out{0xaa};
  auto r = varint::append(out, varint::kMax + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "value too large for varint encoding");
  EXPECT_EQ(out, Bytes{0xaa});
  EXPECT_EQ(varint::size(~uint64_t{0}), 0u);
  uint8_t fixed[8];
  ByteSink sink{std::span<uint8_t>(fixed)};
  EXPECT_FALSE(varint::write(sink, varint::kMax + 1));
  EXPECT_TRUE(varint::write(sink, varint::kMax));
  EXPECT_FALSE(varint::write(sink, 0));  // full
}

TEST(VarInt, ParserTakesOneByteAtATime) {
  for (const auto& v : kVarIntVectors) {
    Bytes stream = v.bytes;
    stream.push_back(0x99);  // the next item on the stream stays unread
    varint::Parser p;
    size_t used = 0;
    for (uint8_t b : stream) {
      if (p.done()) break;
      used += p.feed(ByteView(&b, 1));
    }
    ASSERT_TRUE(p.done());
    EXPECT_EQ(p.value(), v.value);
    EXPECT_EQ(used, v.bytes.size());
  }
  varint::Parser p;
  const Bytes two{0x7b, 0xbd, 0x25};
  EXPECT_EQ(p.feed(ByteView(two).first(1)), 1u);
  EXPECT_TRUE(p.partial());
  EXPECT_EQ(p.feed(ByteView(two).subspan(1)), 1u);  // stops after the integer
  EXPECT_EQ(p.value(), 15293u);
}

TEST(BufferChain, CursorCrossesChunksAndConsumes) {
  BufferChain chain;
  Bytes big(5000, 0x11);  // kept as its own chunk; small pushes after it start a new one
  big[4999] = 0x40;       // first byte of a varint that continues in the next chunk
  chain.push(std::move(big));
  chain.push(Bytes{0x25});
  chain.push(ByteView(Bytes{1, 2, 3}));
  ASSERT_EQ(chain.size(), 5004u);

  auto c = chain.cursor();
  ASSERT_TRUE(c.skip(4999));
  EXPECT_EQ(c.read_varint(), 0x25u);
  Bytes scratch;
  auto view = c.read_view(3, scratch);
  ASSERT_TRUE(view);
  EXPECT_EQ(Bytes(view->begin(), view->end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_FALSE(c.read_u8());
  EXPECT_FALSE(c.skip(1));

  // A view across a chunk border is copied; within one chunk it is not.
  auto c2 = chain.cursor();
  c2.skip(4998);
  auto across = c2.read_view(3, scratch);
  ASSERT_TRUE(across);
  EXPECT_EQ(across->data(), scratch.data());
  EXPECT_EQ(Bytes(across->begin(), across->end()), (Bytes{0x11, 0x40, 0x25}));

  chain.consume(5000);
  EXPECT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain.take_all(), (Bytes{0x25, 1, 2, 3}));
  EXPECT_TRUE(chain.empty());
}

TEST(BufferChain, IncompleteVarintDoesNotMove) {
  BufferChain chain;
  chain.push(ByteView(Bytes{0x80, 0x01}));
  auto c = chain.cursor();
  EXPECT_EQ(c.peek_varint_length(), 4u);
  EXPECT_FALSE(c.read_varint());
  EXPECT_EQ(c.position(), 0u);
  chain.push(ByteView(Bytes{0x02, 0x03}));
  auto c2 = chain.cursor();
  EXPECT_EQ(c2.read_varint(), 0x010203u);
}
