/*
 * Checks the wire form of datagrams in both directions: fixed byte vectors, position entries,
 * malformed input, tolerated variations, socket addresses and fixed-size buffers. Expected bytes
 * are hex strings that can be read as MessagePack. parse_datagram takes the bytes with their
 * leading 00, while serialize and Datagram::parse work without it, so write_with_prefix puts that
 * byte in front itself. A parsed payload points into the input, which therefore has to outlive any
 * look at the payload.
 */
#include <gtest/gtest.h>

#include "hex.hpp"

#include <string>

#include "common/protocol/datagram.hpp"

using namespace ivra;

namespace {
using testing_support::hex;

const Bytes kPayload = {0xAA, 0xBB, 0xCC};

// The payload refers to kPayload, which lives for the whole run, so the datagram can be returned
// by value and still be serialized later.
Datagram audio(bool eos) {
  Datagram d;
  d.header.kind = DatagramKind::Audio;
  const Position origin = Position::origin(0);
  d.header.media.set_positions({&origin, 1});
  d.audio = AudioContent{1, 1800, eos, kPayload, 7};
  return d;
}

Bytes write_with_prefix(const Datagram& d) {
  // The sink has to append behind the byte already in out; starting at the front would overwrite
  // the prefix.
  Bytes out = {0x00};
  ByteSink sink(out);
  EXPECT_TRUE(d.serialize(sink).has_value());
  return out;
}

// In order: 00 prefix, 01 audio kind, 00 peer id, 91 90 one position at the origin of channel 0
// with all its fields left out, 84 a map of four pairs. Keys 1, 2, 4 and 5 hold sequence number,
// time point (0x708 = 1800), payload and ssrc.
const char* kAudioVector = "00 01 00 91 90 84 01 CE 00 00 00 01 02 CE 00 00 07 08 04 C4 03 AA BB CC 05 CE 00 00 00 07";
}  // namespace

TEST(Datagram, AudioVectorsByteForByte) {
  EXPECT_EQ(write_with_prefix(audio(false)), hex(kAudioVector));
  // Key 3 is written only at the end of a spurt, so the map marker grows from 84 to 85 and 03 C3
  // (true) appears before key 4.
  EXPECT_EQ(write_with_prefix(audio(true)),
            hex("00 01 00 91 90 85 01 CE 00 00 00 01 02 CE 00 00 07 08 03 C3 04 C4 03 AA BB CC 05 CE 00 00 00 07"));

  const Bytes bytes = hex(kAudioVector);  // the parsed datagram refers into these bytes
  auto parsed = parse_datagram(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind(), DatagramKind::Audio);
  EXPECT_EQ(parsed->header.media.peer_id, 0u);
  ASSERT_EQ(parsed->header.media.count, 1);
  EXPECT_EQ(parsed->audio.sequence_number, 1u);
  EXPECT_EQ(parsed->audio.time_point, 1800u);
  EXPECT_EQ(parsed->audio.ssrc_id, 7u);
  EXPECT_FALSE(parsed->audio.is_end_of_spurt);
  EXPECT_EQ(Bytes(parsed->audio.payload.begin(), parsed->audio.payload.end()), kPayload);
}

TEST(Datagram, PositionEntriesDropTrailingZeros) {
  // An entry is an array of channel, x, y, z, cut after its last nonzero field. Position{0, -16,
  // 0, 5} gives 93 05 00 f0: the zero x has to stay because y follows it, while the zero z goes.
  // Integers take their shortest form here, so -200 becomes d1 ff 38.
  struct Case {
    Position p;
    const char* bytes;
  } cases[] = {
      {Position{0, 0, 0, 0}, "90"},
      {Position{0, 0, 0, 5}, "91 05"},
      {Position{16, 0, 0, 5}, "92 05 10"},
      {Position{0, -16, 0, 5}, "93 05 00 f0"},
      {Position{0, 0, -24, 2}, "94 02 00 00 E8"},
      {Position{-200, 70000, 0, 63}, "93 3f d1 ff 38 ce 00 01 11 70"},
  };
  for (const auto& c : cases) {
    DatagramHeader h;
    h.kind = DatagramKind::MediaOnly;
    h.media.peer_id = 300;
    h.media.set_positions({&c.p, 1});
    Bytes out;
    ByteSink sink(out);
    ASSERT_TRUE(h.serialize(sink).has_value());
    EXPECT_EQ(out, [&] {
      Bytes e = hex("00 cd 01 2c 91");
      Bytes tail = hex(c.bytes);
      e.insert(e.end(), tail.begin(), tail.end());
      return e;
    }());
    auto back = Datagram::parse(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->header.media.positions()[0], c.p);
  }
}

TEST(Datagram, ReadErrors) {
  // Kind and text are both checked because they vary independently: 01 00 and 02 01 00 are both
  // cut short and share a text, but the first lacks the position array (ValueRead) and the second
  // a number (NumValueRead). Some cases sit just past a limit, such as channel 0x40 = 64, where 63
  // is still valid.
  struct Case {
    const char* without_prefix;
    DeserializationError::Kind kind;
    const char* text;
  } cases[] = {
      {"", DeserializationError::Kind::ValueRead, "failed to read MessagePack marker"},
      {"c0", DeserializationError::Kind::ValueRead, "the type decoded isn't match with the expected one"},
      {"00 00 90 00", DeserializationError::Kind::Invalid, "trailing bytes"},
      {"00 00 91 91 40", DeserializationError::Kind::InvalidChannel, "invalid channel"},
      {"00 00 91 95 01 00 00 00 00", DeserializationError::Kind::Invalid, "only 3d position supported"},
      {"00 00 9d 90 90 90 90 90 90 90 90 90 90 90 90 90", DeserializationError::Kind::Invalid, "too many channels"},
      {"00 d2 ff ff ff ff 90", DeserializationError::Kind::NumValueRead, "out of range integral type conversion attempted"},
      {"01 00 90 81 04 c4 09 aa", DeserializationError::Kind::Io, "failed to fill whole buffer"},
      {"01 00 90 81 c0 00", DeserializationError::Kind::ValueRead, "the type decoded isn't match with the expected one"},
      {"01 00 90 81 03 01", DeserializationError::Kind::ValueRead, "the type decoded isn't match with the expected one"},
      {"01 00 90 81 04 a1 61", DeserializationError::Kind::ValueRead, "the type decoded isn't match with the expected one"},
      {"02 cf 00 20 00 00 00 00 00 00 00 00", DeserializationError::Kind::NumValueRead, "out of range integral type conversion attempted"},
      {"02 01 ce ff ff ff ff 00", DeserializationError::Kind::NumValueRead, "out of range integral type conversion attempted"},
      {"02 01 00", DeserializationError::Kind::NumValueRead, "failed to read MessagePack marker"},
      {"01 00", DeserializationError::Kind::ValueRead, "failed to read MessagePack marker"},
  };
  for (const auto& c : cases) {
    auto r = Datagram::parse(hex(c.without_prefix));
    ASSERT_FALSE(r.has_value()) << c.without_prefix;
    EXPECT_EQ(r.error().kind, c.kind) << c.without_prefix;
    EXPECT_EQ(r.error().message(), c.text) << c.without_prefix;
  }
}

TEST(Datagram, AcceptedVariations) {
  // Extra bytes after the audio map are not examined; an unknown key's nested map is skipped;
  // a later key overwrites an earlier one; a uint 8 peer id is accepted.
  auto r = Datagram::parse(hex("01 cc 05 90 84 09 81 a1 6b 92 01 02 01 ce 00 00 00 02 01 03 04 c4 01 aa ff ff"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.media.peer_id, 5u);
  EXPECT_EQ(r->audio.sequence_number, 3u);
  // hex() returned a temporary that is gone by now, so the payload may be asked for its size but
  // not for its bytes.
  EXPECT_EQ(r->audio.payload.size(), 1u);

  // Unknown kinds keep the media header when one can be read, and are not an error otherwise.
  auto u = Datagram::parse(hex("07 05 91 91 03 ff"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->kind(), DatagramKind::Unknown);
  EXPECT_TRUE(u->header.has_media);
  EXPECT_EQ(u->header.media.peer_id, 5u);
  // c1 is no valid MessagePack marker, so no media header can be read; the unknown kind alone
  // still makes this a success.
  auto u2 = Datagram::parse(hex("7f c1"));
  ASSERT_TRUE(u2.has_value());
  EXPECT_FALSE(u2->header.has_media);

  // Missing keys leave their fields at zero.
  auto m = Datagram::parse(hex("01 00 90 80"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->audio.ssrc_id, 0u);
  EXPECT_TRUE(m->audio.payload.empty());
}

TEST(Datagram, SocketDatagrams) {
  EXPECT_EQ(SocketAddress::make(1, 1, false).raw(), 34u);
  struct Case {
    PeerId peer;
    uint32_t port;
    bool reply;
  } cases[] = {{0, 0, false}, {0xffffffff, SocketAddress::kMaxPort, true}, {0x12345678, 0xabcde, false}, {7, 3, true}};
  for (const auto& c : cases) {
    auto a = SocketAddress::make(c.peer, c.port, c.reply);
    EXPECT_LT(a.raw(), SocketAddress::kLimit);
    EXPECT_EQ(a.remote_peer_id(), c.peer);
    EXPECT_EQ(a.port(), c.port);
    EXPECT_EQ(a.is_reply(), c.reply);
    EXPECT_EQ(a.set_is_reply(!c.reply).is_reply(), !c.reply);
    EXPECT_EQ(a.set_is_reply(!c.reply).remote_peer_id(), c.peer);
  }
  // Of 64 set bits the low 53 remain, and bit 0, the reply flag, is cleared: 2^53 - 1 - 1.
  EXPECT_EQ(SocketAddress{~uint64_t{0}}.set_is_reply(false).raw(), (uint64_t{1} << 53) - 2);

  Datagram d;
  d.header.kind = DatagramKind::Socket;
  d.header.has_media = false;
  d.header.socket = SocketHeader{SocketAddress::make(1, 1, false), 3, 200};
  const Bytes payload = {1, 2, 3};
  d.socket_payload = payload;
  Bytes out;
  ByteSink sink(out);
  ASSERT_TRUE(d.serialize(sink).has_value());
  // After kind 02 come address 34 (22), priority 3 and label 200 (cc c8), then the payload with
  // neither marker nor length: it runs to the end of the datagram.
  EXPECT_EQ(out, hex("02 22 03 cc c8 01 02 03"));
  auto back = Datagram::parse(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header.socket.address.raw(), 34u);
  EXPECT_EQ(back->header.socket.label, 200);
  EXPECT_EQ(Bytes(back->socket_payload.begin(), back->socket_payload.end()), payload);

  d.header.socket.priority = -1;
  Bytes refused;
  ByteSink sink2(refused);
  EXPECT_FALSE(d.serialize(sink2).has_value());
}

TEST(Datagram, FixedBufferWrites) {
  const Datagram d = audio(false);
  // 29 is the length of kAudioVector less its prefix, so the write has to succeed with no byte to
  // spare.
  uint8_t exact[29];
  ByteSink fits(exact);
  ASSERT_TRUE(d.serialize(fits).has_value());
  const Bytes vector = hex(kAudioVector);
  EXPECT_EQ(Bytes(exact, exact + 29), Bytes(vector.begin() + 1, vector.end()));

  Datagram big = audio(false);
  const Bytes payload(1270, 0x55);
  big.audio.payload = payload;
  uint8_t small[100];
  ByteSink too_small(small);
  auto r = big.serialize(too_small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to write whole buffer");

  DatagramHeader unknown;
  unknown.kind = DatagramKind::Unknown;
  Bytes out;
  ByteSink sink(out);
  EXPECT_EQ(unknown.serialize(sink).error().message(), "unsupported");
}
