// The reliable socket stream codec: lengths and payload pieces, fed whole and a byte at a time.
#include <gtest/gtest.h>

#include <variant>

#include "common/protocol/socket_stream.hpp"
#include "hex.hpp"

using namespace ivra;
using namespace ivra::api;
using testing_support::hex;
using testing_support::to_hex;

namespace {

// Everything the decoder yields for `bytes`, fed whole or a byte at a time; the payload pieces of
// each message are joined. Stops at the first error (reported as `error`).
struct Decoded {
  std::vector<uint64_t> lengths;
  std::vector<Bytes> messages;
  bool error = false;
};
Decoded decode(const Bytes& bytes, bool bytewise) {
  SocketStreamDecoder d;
  Decoded out;
  // Empties the decoder after each feed. `next()` has three outcomes: a false outer result is an
  // error, an empty inner optional means more bytes are needed, and otherwise there is a header or
  // a payload piece.
  auto drain = [&] {
    for (;;) {
      auto item = d.next();
      if (!item) {
        out.error = true;
        return;
      }
      if (!*item) return;
      if (auto* h = std::get_if<SocketStreamHeader>(&**item)) {
        out.lengths.push_back(h->length);
        // The entry is made at the header, so a message of length 0 still counts, and `back()`
        // below is valid because a header precedes its data.
        out.messages.emplace_back();
      } else {
        const Bytes& b = std::get<SocketStreamData>(**item).bytes;
        EXPECT_FALSE(b.empty());
        out.messages.back().insert(out.messages.back().end(), b.begin(), b.end());
      }
    }
  };
  if (bytewise) {
    // Draining after every byte makes the decoder stop and resume at each possible split, inside a
    // length as well as inside a payload.
    for (uint8_t b : bytes) {
      d.feed(ByteView(&b, 1));
      drain();
      if (out.error) break;
    }
  } else {
    d.feed(ByteView(bytes));
    drain();
  }
  return out;
}

// Bytes run 1, 8, 15 and so on modulo 256. As 7 is odd, no value repeats within 256 bytes, so a
// lost or shifted byte shows up in a comparison.
Bytes message_of(size_t n) {
  Bytes m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}

}  // namespace

TEST(SocketStream, HeadersUseTheShortestUnsignedForm) {
  // Lengths sit on both sides of the form changes: 127 fits the single byte 7f, while 128 needs
  // the marker cc and one more byte.
  const struct {
    uint64_t length;
    const char* wire;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {300, "cd012c"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {10485760, "ce00a00000"},
      {uint64_t{1} << 32, "cf0000000100000000"},
  };
  for (const auto& c : cases) {
    Bytes out;
    SocketStreamEncoder::encode(SocketStreamHeader{c.length}, out);
    EXPECT_EQ(to_hex(out), c.wire) << c.length;
    for (bool bytewise : {false, true}) {
      // Only the header is fed, so a length with no payload behind it must decode without an
      // error.
      const Decoded d = decode(out, bytewise);
      ASSERT_FALSE(d.error);
      ASSERT_EQ(d.lengths, std::vector<uint64_t>{c.length}) << c.wire << " bytewise " << bytewise;
    }
  }
}

TEST(SocketStream, MessagesAreCutIntoPiecesOfAtMost4096Bytes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{300}, size_t{4096}, size_t{4097}, size_t{3 * 4096 + 5}}) {
    const Bytes message = message_of(n);
    std::vector<size_t> pieces;
    Bytes wire;
    SocketStreamEncoder::encode_message(message, [&](ByteView piece) {
      pieces.push_back(piece.size());
      wire.insert(wire.end(), piece.begin(), piece.end());
    });
    Bytes header;
    SocketStreamEncoder::encode_header(n, header);
    // The header travels as a piece of its own, which is why the payload sum starts at index 1.
    ASSERT_EQ(pieces.front(), header.size());
    size_t payload = 0;
    for (size_t i = 1; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i], SocketStreamEncoder::kMaxPiece);
      EXPECT_GT(pieces[i], 0u);
      payload += pieces[i];
    }
    EXPECT_EQ(payload, n);
    // One header plus the payload rounded up to whole pieces: 0 bytes give 1, 4096 give 2, 4097
    // give 3 and 12293 give 5.
    EXPECT_EQ(pieces.size(), 1 + (n + 4095) / 4096);
    if (n == 300) {
      EXPECT_EQ(to_hex(ByteView(wire).first(3)), "cd012c");
    }
  }
}

TEST(SocketStream, SeveralMessagesInOneStreamDecodeInOrder) {
  // The empty messages put two headers back to back, and 4097 needs two payload pieces that must
  // be joined again.
  const std::vector<size_t> sizes = {0, 1, 300, 0, 4097, 127, 128};
  Bytes wire;
  for (size_t n : sizes) SocketStreamEncoder::encode_message(message_of(n), [&](ByteView p) { wire.insert(wire.end(), p.begin(), p.end()); });
  for (bool bytewise : {false, true}) {
    const Decoded d = decode(wire, bytewise);
    ASSERT_FALSE(d.error);
    ASSERT_EQ(d.messages.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(d.lengths[i], sizes[i]);
      EXPECT_EQ(d.messages[i], message_of(sizes[i])) << i << " bytewise " << bytewise;
    }
  }
}

TEST(SocketStream, SignedLengthsAreReadWhenNotNegativeAndOtherMarkersFail) {
  // Signed markers d0 to d3 are followed by 1, 2, 4 or 8 big-endian bytes, so d10100 is 0x0100, or
  // 256.
  const struct {
    const char* wire;
    bool ok;
    uint64_t length;
  } cases[] = {
      {"d005", true, 5},
      {"d10100", true, 256},
      {"d200000002", true, 2},
      {"d30000000000000003", true, 3},
      {"d0ff", false, 0},           // -1
      {"d38000000000000000", false, 0},
      {"ff", false, 0},             // negative fixint
      {"c0", false, 0},             // nil
      {"a3616263", false, 0},       // a string
      {"c403616263", false, 0},     // a binary
      {"c1", false, 0},             // reserved
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      const Decoded d = decode(hex(c.wire), bytewise);
      EXPECT_EQ(d.error, !c.ok) << c.wire;
      if (c.ok) {
        ASSERT_EQ(d.lengths, std::vector<uint64_t>{c.length}) << c.wire;
      } else {
        // The error must come instead of a header, not after one.
        EXPECT_TRUE(d.lengths.empty()) << c.wire;
      }
    }
  }
}

TEST(SocketStream, AnIncompleteLengthWaitsAndAnErrorSticks) {
  SocketStreamDecoder d;
  // The marker ce needs four length bytes and only two are here, so the result is empty rather
  // than an error.
  d.feed(hex("ce 00 00"));
  auto r = d.next();
  ASSERT_TRUE(r && !*r);
  // 01 00 completes the length 0x00000100, and aa is already the first payload byte.
  d.feed(hex("01 00 aa"));
  r = d.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<SocketStreamHeader>(**r).length, 256u);
  r = d.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<SocketStreamData>(**r).bytes, hex("aa"));
  // One of the 256 payload bytes has been handed out.
  EXPECT_EQ(d.expected_bytes(), 255u);

  SocketStreamDecoder bad;
  bad.feed(hex("c0 00"));
  EXPECT_FALSE(bad.next());
  // On a fresh decoder 00 would be a valid empty message; after the nil marker it must still fail.
  bad.feed(hex("00"));
  EXPECT_FALSE(bad.next());
}
