/*
 * Runs the HTTP/3 layer against literal bytes and the tables in h3_vectors.hpp, from single
 * Huffman codes up to whole streams. Helpers turn hex text into bytes and decoded headers into
 * comparable lists. The stream tests follow one pattern: feed bytes into a reader, handler or
 * acceptor, optionally mark the end with finish, then read or poll for the outcome. Many inputs
 * are given both in one piece and a byte at a time, because the outcome must not depend on how the
 * bytes were split. The fixture near the end shares one stream tracker between its acceptors, so
 * open streams and limit changes can be counted across a test.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base/limits.hpp"
#include "common/protocol/api.hpp"
#include "common/h3/control.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/huffman.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/settings.hpp"
#include "common/h3/uni_streams.hpp"
#include "h3_vectors.hpp"

using namespace ivra;
using namespace ivra::h3;
using namespace h3_vectors;

// Readable failure output.
namespace ivra::h3 {
// GoogleTest finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of the types they print. Moved into the anonymous namespace below, they would no
// longer be picked up and failures would fall back to the default output.
void PrintTo(const FrameError& e, std::ostream* os) { *os << e.message() << " (needed " << e.needed << ")"; }
void PrintTo(const Frame& f, std::ostream* os) { *os << f.describe(); }
void PrintTo(const ConnectionClose& c, std::ostream* os) {
  *os << "close 0x" << std::hex << code_value(c.code) << std::dec << " \"" << c.reason << "\"";
}
}  // namespace ivra::h3

namespace {

// Pairs up hex digits and skips every other character, so "80ffd277" and "80 ff d2 77" give the
// same four bytes. Upper-case digits count as other characters and vanish silently, so the tables
// must use lower case. A digit left without a partner at the end is dropped.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  // Holds the upper half of the current byte; -1 means none is waiting. It outlives skipped
  // characters, so a space between two digits of a pair does no harm.
  int hi = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Copies the parts into one buffer. Callers pass views of temporaries, which live until the end of
// the full expression containing the call, long enough for this copy but not for keeping the
// views.
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Uses EXPECT rather than ASSERT because the fatal macros need a function returning void. After a
// refused encode the test therefore goes on with whatever is in the buffer, and a later comparison
// may fail as well.
Bytes encode(const Frame& f) {
  Bytes out;
  EXPECT_TRUE(f.encode(out));
  return out;
}

// Flattens headers to one list with the pseudo-headers first, in the order for_each visits them,
// then the regular fields as stored. Comparing such lists checks order and repeats as well as
// content.
std::vector<std::pair<std::string, std::string>> all_fields(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  h.pseudo.for_each([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
  for (const auto& [n, v] : h.fields.entries) out.emplace_back(n, v);
  return out;
}

std::vector<std::pair<std::string, std::string>> as_strings(const SectionVector& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [n, val] : v.fields) out.emplace_back(n, val);
  return out;
}

// Sorts a vector's fields into pseudo-header slots and regular fields. A pseudo-header's position
// is lost on the way, and a second one of the same name overwrites the first. Re-encoding can thus
// match the vector's block only if the vector lists its pseudo-headers in the encoder's own order,
// ahead of the regular fields. A name without a slot, even one starting with a colon, is appended
// as a regular field.
Headers to_headers(const SectionVector& v) {
  Headers h;
  for (const auto& [n, val] : v.fields) {
    std::optional<std::string>* slot = nullptr;
    if (n == ":method") slot = &h.pseudo.method;
    if (n == ":scheme") slot = &h.pseudo.scheme;
    if (n == ":authority") slot = &h.pseudo.authority;
    if (n == ":path") slot = &h.pseudo.path;
    if (n == ":protocol") slot = &h.pseudo.protocol;
    if (n == ":status") slot = &h.pseudo.status;
    if (slot) *slot = std::string(val);
    else h.fields.append(std::string(n), std::string(val));
  }
  return h;
}

// Feeds `bytes` one at a time and collects every frame or error the reader gives, then the end.
struct ReadLog {
  std::vector<Frame> frames;
  std::vector<FrameError> errors;
  // Set only when the reader reports a proper end; it stays false when the stream stops inside a
  // frame, which shows up in errors instead.
  bool end = false;
};
// Reads after every single byte, so each possible split inside a type, length or payload is tried.
// Frames must come out once and errors must not be reported early or twice.
ReadLog read_byte_by_byte(ByteView bytes) {
  ReadLog log;
  FrameReader r;
  auto drain = [&] {
    for (;;) {
      auto out = r.read();
      if (!out) {
        log.errors.push_back(out.error());
        if (r.finished()) return;  // an error at the end repeats
        // Going round again relies on the reader having consumed the bad frame. If an error left
        // its bytes in place before the end of the stream, this loop would never leave.
        continue;
      }
      if (auto* f = std::get_if<Frame>(&*out)) {
        log.frames.push_back(std::move(*f));
        continue;
      }
      // Two outcomes are left here, the end of the stream and a request for more data. Both stop
      // the draining, but only the first is recorded.
      if (std::holds_alternative<EndOfStream>(*out)) log.end = true;
      return;
    }
  };
  for (uint8_t b : bytes) {
    r.feed(ByteView(&b, 1));
    drain();
  }
  r.finish();
  drain();
  return log;
}

// Builds a Settings value by writing each identifier and value as varints and decoding the result.
// The pairs must form a valid payload, with no known identifier repeated, because the result is
// dereferenced without a check.
Settings settings_from(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  Bytes payload;
  for (auto [id, v] : pairs) {
    (void)varint::append(payload, id);
    (void)varint::append(payload, v);
  }
  return *Settings::decode_payload(payload);
}

}  // namespace

// ---------------------------------------------------------------- Huffman

TEST(H3Huffman, Rfc7541Examples) {
  // RFC 7541 C.4 (requests) and C.6 (responses).
  const struct {
    const char* code;
    const char* text;
  } cases[] = {
      {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
      {"a8eb 1064 9cbf", "no-cache"},
      {"25a8 49e9 5ba9 7d7f", "custom-key"},
      {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
      {"6402", "302"},
      {"aec3 771a 4b", "private"},
      {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
      {"", ""},
  };
  // A refused code compares unequal to the text, so it fails here without being dereferenced. The
  // last case requires empty input to decode to an empty text rather than to an error.
  for (const auto& c : cases) EXPECT_EQ(huffman_decode(hex_bytes(c.code)), std::string(c.text)) << c.text;
}

// The character at position 16 of each text is printed to tell the vectors apart. The size check
// guards against a shortened table, which would otherwise pass with some byte values untried.
TEST(H3Huffman, EveryByteValueMatchesLsQpack) {
  ASSERT_EQ(std::size(kHuffmanVectors), 256u);
  for (const auto& v : kHuffmanVectors) {
    auto text = huffman_decode(v.code);
    ASSERT_TRUE(text) << static_cast<int>(v.text[16]);
    EXPECT_EQ(*text, v.text) << static_cast<int>(v.text[16]);
  }
}

// Padding may be at most seven bits, all of them ones. The third case is 30 one-bits and two
// zero-bits; in the fourth the last two bits are ones and would be valid padding, so there the
// end-of-string symbol itself has to be the reason for refusal.
TEST(H3Huffman, BrokenCodesAreRefused) {
  const char* cases[] = {
      "f1e3 c2e5 f23a 6ba0 ab90 f4ff ff",  // eight bits of padding
      "f1e3 c2e5 f23a 6ba0 ab90 f4fe",     // padding with a zero bit
      "ffff fffc",                          // the end-of-string symbol, 30 one-bits
      "ffff ffff",                          // end-of-string symbol, then padding
      "00",                                 // '0' (00000) then 000: not padding
      "ff",                                 // eight one-bits: too much padding
  };
  for (const char* c : cases) EXPECT_FALSE(huffman_decode(hex_bytes(c))) << c;
  EXPECT_EQ(huffman_decode(hex_bytes("07")), "0");  // '0' then three one-bits of padding
}

// ---------------------------------------------------------------- QPACK

TEST(H3Qpack, StaticTableMatchesLsQpack) {
  // Equal sizes make sure no static entry lacks a vector, provided the vectors' indexes differ.
  ASSERT_EQ(std::size(kStaticVectors), kStaticTableSize);
  for (const auto& v : kStaticVectors) {
    EXPECT_EQ(kStaticTable[v.index].name, v.name) << v.index;
    EXPECT_EQ(kStaticTable[v.index].value, v.value) << v.index;
  }
  // These checks are written by hand and do not depend on the vector file. Index 98 is the last
  // entry; the decoding tests use 99 as the first invalid one.
  EXPECT_EQ(kStaticTable[0].name, ":authority");
  EXPECT_EQ(kStaticTable[17].value, "GET");
  EXPECT_EQ(kStaticTable[25].value, "200");
  EXPECT_EQ(kStaticTable[98].value, "sameorigin");
}

TEST(H3Qpack, EncoderWritesStaticReferencesAndRawLiterals) {
  for (const auto& v : kEncoderVectors) {
    const Headers h = to_headers(v);
    Bytes out{0xee};  // appends after what is there
    encode_headers(h, out);
    // The byte 0xee must survive in front: the encoder appends and does not clear its output. The
    // size function on the next line counts the block alone, without bytes that were there before.
    EXPECT_EQ(out, cat({Bytes{0xee}, v.block}));
    EXPECT_EQ(encoded_headers_size(h), v.block.size());
    auto back = HeadersDecoder::decode(v.block);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);
  }
}

// The fields are set in a different order from the one expected, so the order must come from the
// encoder. The codec also accepts :method and :status in one section; it does not judge whether
// the combination makes sense as a request or response.
TEST(H3Qpack, PseudoHeadersGoFirstInFixedOrder) {
  Headers h;
  h.fields.append("origin", "null");
  h.pseudo.protocol = "webtransport";
  h.pseudo.method = "CONNECT";
  h.pseudo.status = "200";
  Bytes out;
  encode_headers(h, out);
  auto back = HeadersDecoder::decode(out);
  ASSERT_TRUE(back);
  const std::vector<std::pair<std::string, std::string>> want{
      {":method", "CONNECT"}, {":protocol", "webtransport"}, {":status", "200"}, {"origin", "null"}};
  EXPECT_EQ(all_fields(*back), want);
}

TEST(H3Qpack, DecodesLsQpackSections) {
  for (const auto& v : kSectionVectors) {
    auto h = HeadersDecoder::decode(v.block);
    ASSERT_TRUE(h) << h.error().message();
    // The flattened list puts pseudo-headers in visiting order, so this comparison holds only for
    // vectors that list them the same way.
    EXPECT_EQ(all_fields(*h), as_strings(v));
  }
}

TEST(H3Qpack, LongValueLengthUsesContinuationBytes) {
  const std::string value(300, 'v');
  Headers h;
  h.fields.append("x-long", value);
  Bytes out;
  encode_headers(h, out);
  // 0x26 "x-long", then the value length 300 as 0x7f 0xad 0x01.
  ASSERT_GE(out.size(), 12u);
  // Offset 9 is two section prefix bytes, the byte 0x26 and six name bytes. The length has a 7-bit
  // prefix, which 300 fills with 127, leaving 173. Its low seven bits are 45, written with the
  // continuation bit as 0xad, and 173 >> 7 leaves the final 0x01.
  EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 12), (Bytes{0x7f, 0xad, 0x01}));
  auto back = HeadersDecoder::decode(out);
  ASSERT_TRUE(back);
  ASSERT_NE(back->fields.get("x-long"), nullptr);
  EXPECT_EQ(back->fields.get("x-long")->size(), 300u);

  // Prefix integers: a value at the prefix maximum needs a zero continuation byte.
  EXPECT_EQ(prefix_int_size(7, 126), 1u);
  EXPECT_EQ(prefix_int_size(7, 127), 2u);
  Bytes b;
  // With four prefix bits the maximum is 15, so the first byte is 0x40 | 0x0f = 0x4f and the rest,
  // 15 - 15 = 0, still needs a byte. Leaving it out would make a decoder take the next byte of the
  // section as part of the number.
  write_prefix_int(b, 0x40, 4, 15);
  EXPECT_EQ(b, (Bytes{0x4f, 0x00}));
}

TEST(H3Qpack, RepeatedNamesKeepAllValues) {
  Headers h;
  h.fields.append("x-a", "1");
  h.fields.append("x-a", "2");
  Bytes out;
  encode_headers(h, out);
  auto back = HeadersDecoder::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields.size(), 2u);
  // Looking up a repeated name gives the first value, while size counts every entry. Code that
  // needs all values has to walk the entries.
  EXPECT_EQ(*back->fields.get("x-a"), "1");
}

// Each input starts with the two prefix bytes, except where the prefix itself is the subject, and
// breaks one rule. The kind matters as much as the refusal: input that stops early is
// UnexpectedEnd, dynamic table use is NotSupported, and an impossible index or code is Malformed.
TEST(H3Qpack, DecodingErrors) {
  using K = QpackError::Kind;
  const std::string nine_continuations = "00 00 ff ff ff ff ff ff ff ff ff 01";  // index: 9 bytes with the top bit
  // The index cases reach 99 in two ways. In "ff 24" the 6-bit prefix is full, so 63 + 0x24 (36) =
  // 99; in "5f 54" the 4-bit prefix is full, so 15 + 0x54 (84) = 99. The byte d9 is 0xc0 | 25, the
  // static line ":status: 200". In "c1 51 01 2f" the indexed :path and the literal one are both
  // "/", so a repeat is refused even when the values agree.
  const struct {
    const char* name;
    std::string hex;
    K kind;
  } cases[] = {
      {"empty section", "", K::UnexpectedEnd},
      {"one prefix byte", "00", K::UnexpectedEnd},
      {"required insert count", "02 00", K::NotSupported},
      {"dynamic indexed line", "00 00 80", K::NotSupported},
      {"dynamic name reference", "00 00 40 01 61", K::NotSupported},
      {"post-base name reference", "00 00 10 01 61", K::NotSupported},
      {"post-base indexed", "00 00 00", K::NotSupported},
      {"static index 99", "00 00 ff 24", K::Malformed},
      {"name reference index 99", "00 00 5f 54 01 61", K::Malformed},
      {"too many continuation bytes", nine_continuations, K::Malformed},
      {"integer cut short", "00 00 ff 80", K::UnexpectedEnd},
      {"value longer than section", "00 00 51 05 2f 61", K::UnexpectedEnd},
      {"literal name longer than section", "00 00 23 61 62", K::UnexpectedEnd},
      {"missing value", "00 00 21 61", K::UnexpectedEnd},
      {"bad huffman padding", "00 00 51 81 00", K::Malformed},
      {"value with a control byte", "00 00 51 02 2f 01", K::InvalidHeaderValue},
      {"value with DEL", "00 00 51 01 7f", K::InvalidHeaderValue},
      {"pseudo-header value with LF", "00 00 50 01 0a", K::InvalidHeaderValue},
      {"upper-case name", "00 00 22 58 61 01 31", K::InvalidHeaderName},
      {"empty name", "00 00 20 01 31", K::InvalidHeaderName},
      {"name with a space", "00 00 23 61 20 62 01 31", K::InvalidHeaderName},
      {"unknown pseudo-header", "00 00 24 3a 66 6f 6f 01 31", K::Malformed},
      {"repeated :status", "00 00 d9 d9", K::RepeatedPseudoHeader},
      {"repeated :path by literal", "00 00 c1 51 01 2f", K::RepeatedPseudoHeader},
  };
  for (const auto& c : cases) {
    auto r = HeadersDecoder::decode(hex_bytes(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
  // Allowed bytes: tab, and everything from 0x80 up; the delta base is not examined.
  auto ok = HeadersDecoder::decode(hex_bytes("00 ff 51 03 09 80 ff"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pseudo.path, std::string("\t\x80\xff"));
}

// These texts are also embedded in frame errors, such as "failed parsing headers(not supported)",
// so changing one here means changing the expectations of the frame tests too.
TEST(H3Qpack, ErrorTexts) {
  using K = QpackError::Kind;
  EXPECT_EQ(QpackError{K::Malformed}.message(), "malformed");
  EXPECT_EQ(QpackError{K::UnexpectedEnd}.message(), "unexpected end");
  EXPECT_EQ(QpackError{K::NotSupported}.message(), "not supported");
  EXPECT_EQ(QpackError{K::RepeatedPseudoHeader}.message(), "repeated pseudo-header");
  EXPECT_EQ(QpackError{K::InvalidHeaderName}.message(), "invalid HTTP header name");
  EXPECT_EQ(QpackError{K::InvalidHeaderValue}.message(), "failed to parse header value");
}

// ---------------------------------------------------------------- settings

TEST(H3Settings, AioquicFramesDecode) {
  for (const auto& v : kSettingsVectors) {
    FrameReader r;
    r.feed(ByteView(v.frame));
    auto out = r.read();
    ASSERT_TRUE(out);
    const Frame* f = std::get_if<Frame>(&*out);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->is<Settings>());
    // The expected value goes through the same payload decoder, but from the known pairs only. The
    // comparison therefore shows that whatever else the frame carries leaves no trace in the
    // result.
    EXPECT_EQ(*f->get_if<Settings>(), settings_from(v.known));
  }
  // Without unknown identifiers the encoder writes the same bytes as aioquic.
  EXPECT_EQ(encode(Frame{settings_from(kSettingsVectors[1].known)}), kSettingsVectors[1].frame);
}

// The fields are assigned out of order, and the output still runs 0x01, 0x33, 0xc671706a. The
// value 64 is one more than a one-byte varint can hold, so it becomes 0x40 0x40. Fields left at
// their default write nothing.
TEST(H3Settings, EncodesPresentFieldsInOrder) {
  Settings s;
  s.webtransport_max_sessions = 3;
  s.qpack_max_table_capacity = 64;
  s.h3_datagram = 1;
  Bytes out;
  ASSERT_TRUE(s.encode_payload(out));
  EXPECT_EQ(out, (Bytes{0x01, 0x40, 0x40, 0x33, 0x01, 0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x03}));
  EXPECT_EQ(*s.payload_size(), out.size());
  EXPECT_EQ(*Settings::decode_payload(out), s);

  // An out-of-range value must be found before the first byte is written. A payload or frame
  // header left half-written would shift everything that follows it in the stream.
  Settings too_big;
  too_big.max_field_section_size = varint::kMax + 1;
  Bytes untouched;
  EXPECT_FALSE(too_big.encode_payload(untouched));
  EXPECT_TRUE(untouched.empty());
  EXPECT_FALSE(Frame{too_big}.encode(untouched));
  EXPECT_TRUE(untouched.empty());
}

// The second case repeats 0x33 with another setting in between and a value of 0, so the repeat has
// to be detected by identifier and not by neighbour or by a non-zero field. The third prints
// 0xffd277, the decoded number, although four bytes 80 ff d2 77 were sent. In "33 40" the value
// announces two bytes and has one; in "80 ff" the identifier itself is cut.
TEST(H3Settings, DecodingErrors) {
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"33 01 33 01", "0x33 was repeated"},
      {"33 01 08 01 33 00", "0x33 was repeated"},
      {"80 ff d2 77 01 80 ff d2 77 01", "0xffd277 was repeated"},
      {"33", "invalid format"},
      {"33 40", "invalid format"},
      {"80 ff", "invalid format"},
  };
  for (const auto& c : cases) {
    auto r = Settings::decode_payload(hex_bytes(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Unknown identifiers, even repeated, are skipped; a known one with value 0 still counts once.
  auto ok = Settings::decode_payload(hex_bytes("21 05 21 06 33 00"));
  ASSERT_TRUE(ok);
  // An identifier sent with value 0 decodes to the same Settings as one not sent at all, so the
  // two cannot be told apart afterwards.
  EXPECT_EQ(*ok, Settings{});
}

// ---------------------------------------------------------------- frames

TEST(H3Frame, RoundTripsFedByteByByte) {
  Headers connect;
  connect.pseudo.method = "CONNECT";
  connect.pseudo.scheme = "https";
  connect.pseudo.authority = ".";
  connect.pseudo.path = "/?api-version=v2";
  connect.pseudo.protocol = "webtransport";
  connect.fields.append("origin", "null");
  Settings all;
  // Every field gets a different value, so two fields swapped in the encoder or decoder would not
  // cancel out unnoticed. The last one is the largest varint and needs all eight bytes.
  all.qpack_max_table_capacity = 1;
  all.max_field_section_size = 2;
  all.qpack_blocked_streams = 3;
  all.enable_connect_protocol = 4;
  all.h3_datagram = 5;
  all.h3_datagram_draft4 = 6;
  all.enable_webtransport_draft4 = 7;
  all.webtransport_max_sessions = varint::kMax;
  // The reserved types follow 0x1f * N + 0x21: N = 0 gives 0x21 in one byte, N = 1 gives 0x40, the
  // first value needing two, and N = 1000 gives 31033, which needs four. The 70-byte payload
  // likewise pushes a length past the one-byte range of 63.
  const Frame frames[] = {
      Frame{DataFrame{}},
      Frame{DataFrame{Bytes(70, 0xab)}},
      Frame{all},
      Frame{Settings{}},
      Frame{connect},
      Frame{ReservedFrame{0x21, Bytes{1, 2, 3}}},
      Frame{ReservedFrame{0x40, {}}},
      Frame{ReservedFrame{0x1f * 1000 + 0x21, Bytes(5, 0)}},
      Frame{WebTransportBidiStream{0}},
      Frame{WebTransportBidiStream{varint::kMax}},
  };
  Bytes stream;
  for (const Frame& f : frames) {
    const Bytes one = encode(f);
    auto log = read_byte_by_byte(one);
    ASSERT_EQ(log.frames.size(), 1u) << f.describe();
    EXPECT_EQ(log.frames[0], f);
    EXPECT_TRUE(log.errors.empty());
    EXPECT_TRUE(log.end);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  // All of them back to back, once in one piece and once a byte at a time.
  FrameReader whole;
  whole.feed(ByteView(stream));
  // The end is marked before the first read. All buffered frames must still come out, in order,
  // before the end is reported.
  whole.finish();
  for (const Frame& f : frames) {
    auto out = whole.read();
    ASSERT_TRUE(out);
    ASSERT_TRUE(std::holds_alternative<Frame>(*out));
    EXPECT_EQ(std::get<Frame>(*out), f);
  }
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(*whole.read()));
  auto log = read_byte_by_byte(stream);
  EXPECT_EQ(log.frames.size(), std::size(frames));
}

// Type 0x41 is 65, too large for a one-byte varint, hence 0x40 0x41; the session ID follows with
// no length between. The response is type 0x01, length 3, two zero prefix bytes and 0xd9, the
// static line for status 200.
TEST(H3Frame, KnownEncodings) {
  EXPECT_EQ(encode(Frame{WebTransportBidiStream{0}}), (Bytes{0x40, 0x41, 0x00}));
  EXPECT_EQ(encode(Frame{DataFrame{Bytes{7}}}), (Bytes{0x00, 0x01, 0x07}));
  EXPECT_EQ(encode(Frame{ReservedFrame{0x40, Bytes{}}}), (Bytes{0x40, 0x40, 0x00}));
  Headers h;
  h.pseudo.status = "200";
  EXPECT_EQ(encode(Frame{h}), (Bytes{0x01, 0x03, 0x00, 0x00, 0xd9}));
  // The CONNECT request of the WebTransport session as one HEADERS frame.
  const SectionVector& connect = kEncoderVectors[std::size(kEncoderVectors) - 1];
  Bytes want;
  (void)varint::append(want, 0x01);
  (void)varint::append(want, connect.block.size());
  want.insert(want.end(), connect.block.begin(), connect.block.end());
  EXPECT_EQ(encode(Frame{to_headers(connect)}), want);
}

TEST(H3Frame, EncodingRefusesValuesOutOfRange) {
  // The byte already in the buffer makes both kinds of damage visible: a partial append and a
  // cleared output.
  Bytes out{9};
  // The outer parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_FALSE((Frame{ReservedFrame{varint::kMax + 1, {}}}.encode(out)));
  EXPECT_FALSE(Frame{WebTransportBidiStream{varint::kMax + 1}}.encode(out));
  EXPECT_EQ(out, Bytes{9});
}

// The count covers the part being read, not the whole frame. For "00 80 00" the four-byte length
// has two bytes, so 2 is reported although the payload size is still unknown. For "00 05 01 02"
// the length is known and 5 - 2 = 3 are missing.
TEST(H3Frame, IncompleteCountsMissingBytesAndConsumesNothing) {
  const struct {
    const char* hex;
    uint64_t needed;
  } cases[] = {
      {"", 1},
      {"40", 1},              // two-byte type, one byte missing
      {"00", 1},              // no length
      {"00 80 00", 2},        // four-byte length, two missing
      {"00 05 01 02", 3},     // payload 3 short
      {"40 41", 1},           // stream signal without session id
      {"40 41 c0 00", 6},     // eight-byte session id
      {"07 02 00", 1},        // unknown type: still waits for its payload
  };
  for (const auto& c : cases) {
    BufferChain chain;
    chain.push(ByteView(hex_bytes(c.hex)));
    auto cursor = chain.cursor();
    auto r = Frame::decode(cursor);
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error(), FrameError::incomplete(c.needed)) << c.hex;
    EXPECT_EQ(r.error().message(), "not enough data in buffer");
    // The cursor must be back at the start, so that the caller can decode the same frame again
    // from its type once more bytes have arrived.
    EXPECT_EQ(cursor.position(), 0u);
  }
}

TEST(H3Frame, ErrorsConsumeTheFrameAndReadingGoesOn) {
  // GOAWAY, a SETTINGS with 0x33 twice, a HEADERS with a dynamic reference, a HEADERS with a
  // 0x02 prefix, CANCEL_PUSH with a long id, a two-byte unknown type; each followed by DATA.
  const Bytes data = hex_bytes("00 01 aa");
  const struct {
    const char* hex;
    const char* text;
  } cases[] = {
      {"07 01 00", "unknown frame of type 0x07"},
      {"04 04 33 01 33 01", "failed parsing settings(0x33 was repeated)"},
      {"04 01 33", "failed parsing settings(invalid format)"},
      {"01 03 00 00 80", "failed parsing headers(not supported)"},
      {"01 02 02 00", "failed parsing headers(not supported)"},
      {"01 03 00 00 24", "failed parsing headers(unexpected end)"},
      {"01 06 00 00 22 3a 61 00", "failed parsing headers(malformed)"},
      {"03 04 80 00 00 01", "unknown frame of type 0x03"},
      {"0d 01 00", "unknown frame of type 0x0d"},
      {"7f ff 00", "unknown frame of type 0x3fff"},
      {"80 00 ab cd 00", "unknown frame of type 0xabcd"},
  };
  // One error per case is expected even though the reader is asked after every byte. The payload
  // "00 00 24" promises a four-byte name and has none left; it gives "unexpected end" although the
  // marker's bytes follow, because a header section may not read past its frame. For 7f ff the top
  // two bits are the varint's size, which leaves type 0x3fff.
  for (const auto& c : cases) {
    auto log = read_byte_by_byte(cat({hex_bytes(c.hex), data}));
    ASSERT_EQ(log.errors.size(), 1u) << c.hex;
    EXPECT_EQ(log.errors[0].message(), c.text);
    ASSERT_EQ(log.frames.size(), 1u) << c.hex;
    EXPECT_EQ(log.frames[0], Frame{DataFrame{Bytes{0xaa}}});
    EXPECT_TRUE(log.end);
  }
}

TEST(H3Frame, StreamEndInsideAFrameIsIncomplete) {
  FrameReader r;
  EXPECT_TRUE(std::holds_alternative<NeedMoreData>(*r.read()));
  r.feed(ByteView(hex_bytes("00 03 01")));
  EXPECT_TRUE(std::holds_alternative<NeedMoreData>(*r.read()));
  // The three buffered bytes stay the same; finish alone turns the answer from a request for more
  // data into an error. A stream that ends with nothing buffered, as in the second half, ends
  // normally.
  r.finish();
  auto out = r.read();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, FrameError::Kind::Incomplete);

  FrameReader empty;
  empty.finish();
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(*empty.read()));
}

TEST(H3Frame, StreamSignalHandsOverTheRest) {
  // A WebTransport bidirectional stream: the signal, then application bytes that are not frames.
  FrameReader r;
  r.feed(ByteView(hex_bytes("40 41 00 81 a4 50")));
  auto out = r.read();
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<Frame>(*out), Frame{WebTransportBidiStream{0}});
  // The caller has to take these bytes instead of reading again, since another read would start
  // parsing 0x81 as a frame type. Taking them also empties the reader.
  EXPECT_EQ(r.take_buffered(), hex_bytes("81 a4 50"));
  EXPECT_EQ(r.buffered(), 0u);

  // After a CONNECT answer, the bytes behind the HEADERS frame stay for the session.
  FrameReader answer;
  answer.feed(ByteView(hex_bytes("01 03 00 00 d9 05")));
  auto h = answer.read();
  ASSERT_TRUE(h);
  EXPECT_EQ(std::get<Frame>(*h).get_if<Headers>()->pseudo.status, std::string("200"));
  EXPECT_EQ(answer.take_buffered(), Bytes{0x05});
}

// ---------------------------------------------------------------- control streams

TEST(H3Control, ClientControlStreamBytes) {
  // Type 0x00, SETTINGS: (0x08, 1), (0x33, 1), (0xffd277, 1), (0x2b603742, 1), (0xc671706a, 1).
  const Bytes want = hex_bytes("00 04 17 08 01 33 01 80ffd277 01 ab603742 01 c0000000c671706a 01");
  // The length 0x17 is 23 and covers the pairs as 2 + 2 + 5 + 5 + 9 bytes. The identifier
  // 0x2b603742 appears as ab603742 because the top two bits of a varint hold its size.
  EXPECT_EQ(client_control_stream_bytes(), want);
  EXPECT_EQ(client_control_stream_bytes(), kClientControlStream);  // aioquic's encoding
  EXPECT_EQ(control_stream_open_failed(),
            (ConnectionClose{ErrorCode::StreamCreationError, "unable to create control stream"}));
  EXPECT_EQ(control_stream_write_failed(),
            (ConnectionClose{ErrorCode::GeneralProtocolError, "unable to send settings over control"}));
}

// The handler has two phases. Until a valid SETTINGS frame arrives, a different frame, a broken
// one or the end of the stream gives SettingsError. Afterwards a frame of the wrong type gives
// FrameUnexpected, one that cannot be decoded gives FrameError, and a clean end gives
// ClosedCriticalStream. Settings that decode but set neither datagram identifier to exactly 1
// close with MissingSettings.
TEST(H3Control, ServerControlStreamRules) {
  const std::string settings = "04 02 33 01";        // h3_datagram = 1
  const std::string draft4 = "04 05 80 ff d2 77 01";  // h3_datagram_draft4 = 1 only
  // The hex starts at the first frame, without the stream type, which the acceptor removes before
  // the handler sees any bytes.
  const struct {
    const char* name;
    std::string hex;
    bool finish;
    std::optional<ConnectionClose> close;
  } cases[] = {
      {"settings, stream open", settings, false, std::nullopt},
      {"draft-4 datagram setting is enough", draft4, false, std::nullopt},
      {"reserved frames are ignored", settings + "21 01 00 40 00 " + "7f ff ff ff 00", false, std::nullopt},
      {"partial frame waits", settings + "00 05 01", false, std::nullopt},
      {"stream ends after settings", settings, true, ConnectionClose{ErrorCode::ClosedCriticalStream, "control stream closed"}},
      {"stream ends before any frame", "", true,
       ConnectionClose{ErrorCode::SettingsError, "first frame must be a valid settings frame"}},
      {"first frame is DATA", "00 00", false,
       ConnectionClose{ErrorCode::SettingsError, "first frame must be a valid settings frame"}},
      {"first frame is reserved", "21 00 " + settings, false,
       ConnectionClose{ErrorCode::SettingsError, "first frame must be a valid settings frame"}},
      {"first settings repeat 0x33", "04 04 33 01 33 01", false,
       ConnectionClose{ErrorCode::SettingsError, "first frame must be a valid settings frame"}},
      {"first frame cut by the end", "04 02 33", true,
       ConnectionClose{ErrorCode::SettingsError, "first frame must be a valid settings frame"}},
      {"datagrams not enabled", "04 02 08 01", false,
       ConnectionClose{ErrorCode::MissingSettings, "datagrams must be enabled"}},
      {"datagram setting other than 1", "04 02 33 02", false,
       ConnectionClose{ErrorCode::MissingSettings, "datagrams must be enabled"}},
      {"GOAWAY", settings + "07 01 00", false,
       ConnectionClose{ErrorCode::FrameUnexpected, "received unknown frame in control stream"}},
      {"MAX_PUSH_ID", settings + "0d 01 00", false,
       ConnectionClose{ErrorCode::FrameUnexpected, "received unknown frame in control stream"}},
      {"second SETTINGS", settings + settings, false,
       ConnectionClose{ErrorCode::FrameUnexpected, "received forbidden frame in control stream"}},
      {"DATA", settings + "00 01 aa", false,
       ConnectionClose{ErrorCode::FrameUnexpected, "received forbidden frame in control stream"}},
      {"HEADERS", settings + "01 03 00 00 d9", false,
       ConnectionClose{ErrorCode::FrameUnexpected, "received forbidden frame in control stream"}},
      {"stream signal", settings + "40 41 00", false,
       ConnectionClose{ErrorCode::FrameUnexpected, "received forbidden frame in control stream"}},
      {"undecodable HEADERS", settings + "01 03 00 00 80", false,
       ConnectionClose{ErrorCode::FrameError, "unexpected error"}},
      {"second SETTINGS undecodable", settings + "04 01 33", false,
       ConnectionClose{ErrorCode::FrameError, "unexpected error"}},
      {"stream ends inside a frame", settings + "00 05 01", true,
       ConnectionClose{ErrorCode::FrameError, "unexpected error"}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = hex_bytes(c.hex);
    // In one piece.
    ControlStreamHandler whole;
    whole.feed(ByteView(bytes));
    if (c.finish) whole.finish();
    // A single poll works through everything buffered, so a close caused by the second frame
    // already shows up in the first call.
    EXPECT_EQ(whole.poll(), c.close) << c.name;
    EXPECT_EQ(whole.poll(), std::nullopt) << c.name;  // a close is reported once
    // A byte at a time, polling after each.
    ControlStreamHandler bytewise;
    std::optional<ConnectionClose> got;
    for (uint8_t b : bytes) {
      bytewise.feed(ByteView(&b, 1));
      // Bytes keep coming after a close, as in the case where a whole SETTINGS frame follows a
      // reserved one. The handler must stay silent then, since a different second close would
      // replace the first one here and fail the comparison.
      if (auto cl = bytewise.poll()) got = cl;
    }
    if (c.finish) {
      bytewise.finish();
      if (auto cl = bytewise.poll()) got = cl;
    }
    EXPECT_EQ(got, c.close) << c.name << " (byte by byte)";
  }
}

// The draft-4 identifier alone satisfies the datagram rule, and h3_datagram stays 0: the handler
// stores what the peer sent and does not merge the two fields.
TEST(H3Control, RemembersPeerSettings) {
  ControlStreamHandler h;
  h.feed(ByteView(hex_bytes("04 07 80 ff d2 77 01 08 01")));
  EXPECT_EQ(h.poll(), std::nullopt);
  ASSERT_TRUE(h.peer_settings());
  EXPECT_EQ(h.peer_settings()->h3_datagram_draft4, 1u);
  EXPECT_EQ(h.peer_settings()->enable_connect_protocol, 1u);
  EXPECT_EQ(h.peer_settings()->h3_datagram, 0u);
  EXPECT_FALSE(h.closed());
}

// ---------------------------------------------------------------- unidirectional streams

namespace {

// Serializes a hello as a client application would send it behind the session ID. To the acceptor
// these are opaque bytes.
Bytes uni_hello(const api::HelloSocket& s) {
  Bytes out;
  ByteSink sink(out);
  msgpack::Writer w(sink);
  api::write_uni_hello(w, s);
  return out;
}

struct H3Acceptor : ::testing::Test {
  // Each limit the tracker reports, in order. Declared before the tracker, it is destroyed after
  // it, so a callback during teardown still has a vector to write to.
  std::vector<uint32_t> applied;
  std::shared_ptr<OpenUniStreamTracker> tracker =
      OpenUniStreamTracker::create([this](uint32_t limit) { applied.push_back(limit); });
  UniStreamAcceptor acceptor{tracker};

  // Feeds the whole stream at once (or a byte at a time, polling after each byte) and returns the
  // first action other than Pending and KeepOpen, or the last one.
  UniStreamAction run(PendingUniStream& s, ByteView bytes, bool finish, bool bytewise) {
    UniStreamAction last = uni::Pending{};
    auto settle = [&]() -> bool {
      last = acceptor.poll(s);
      // KeepOpen does not settle a stream: a QPACK encoder stream gives it after the type byte
      // 0x02 but must be stopped when data follows. Returning early would hide that second step.
      return !std::holds_alternative<uni::Pending>(last) && !std::holds_alternative<uni::KeepOpen>(last);
    };
    if (bytewise) {
      for (uint8_t b : bytes) {
        s.feed(ByteView(&b, 1));
        if (settle()) return last;
      }
    } else {
      s.feed(bytes);
      if (settle()) return last;
    }
    if (finish) {
      s.finish();
      settle();
    }
    return last;
  }
};

}  // namespace

TEST_F(H3Acceptor, ClassifiesByStreamType) {
  const api::HelloSocket good{SocketAddress::make(7, 3, false), 2, -5};
  const struct {
    const char* name;
    Bytes bytes;
    bool finish;
    // The numbers follow the order of the alternatives in UniStreamAction, so reordering that
    // variant means renumbering this table.
    size_t action;  // index into UniStreamAction
  } cases[] = {
      {"ends before its type", {}, true, 1},
      {"ends inside its type", {0x40}, true, 1},
      {"grease type 0x21", {0x21, 0x01}, false, 1},
      {"unknown type 0x04", {0x04}, false, 1},
      {"push", {0x01, 0x00}, false, 5},
      {"QPACK encoder stream, quiet", {0x02}, false, 2},
      {"QPACK decoder stream, ended quietly", {0x03}, true, 1},
      {"QPACK encoder stream with data", {0x02, 0x3f}, false, 5},
      {"control", {0x00, 0x04}, false, 3},
      {"webtransport, session 0", cat({Bytes{0x40, 0x54, 0x00}, uni_hello(good), Bytes{0x05, 1, 2}}), false, 4},
      {"webtransport, ends in the session id", {0x40, 0x54, 0x80, 0x00}, true, 1},
      // What follows the session ID is the application's: handed over as it is.
      {"webtransport, ends right after the session id", {0x40, 0x54, 0x00}, true, 4},
      {"webtransport, reserved marker", {0x40, 0x54, 0x00, 0xc1}, false, 4},
  };
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      UniStreamAcceptor fresh{tracker};  // a control stream per case
      acceptor = std::move(fresh);
      PendingUniStream s;
      // For a WebTransport stream the action owns the guard that counts it as open. It is
      // destroyed at the end of each round, which is what brings the tracker back to zero after
      // the loops.
      auto action = run(s, c.bytes, c.finish, bytewise);
      EXPECT_EQ(action.index(), c.action) << c.name << (bytewise ? " (byte by byte)" : "");
      if (auto* stop = std::get_if<StopStream>(&action)) {
        // A push stream and data on a QPACK stream are both stopped, but with different codes:
        // StreamCreationError for the first, InternalError for the second.
        const bool push = c.bytes[0] == 0x01;
        EXPECT_EQ(stop->code, push ? ErrorCode::StreamCreationError : ErrorCode::InternalError) << c.name;
      }
      // A spent stream stays quiet.
      if (!std::holds_alternative<uni::KeepOpen>(action)) {
        EXPECT_TRUE(std::holds_alternative<uni::Pending>(acceptor.poll(s))) << c.name;
      }
    }
  }
  EXPECT_EQ(tracker->open(), 0u);  // every WebTransport stream above was dropped again
}

TEST_F(H3Acceptor, ControlStreamFrameAboveTheLimitClosesWithExcessiveLoad) {
  // A grease frame that announces one byte more than is buffered for a frame: refused as soon as
  // its header is read, before its payload arrives.
  Bytes bytes{0x00, 0x04, 0x02, 0x33, 0x01};  // control type, SETTINGS (h3 datagram = 1)
  (void)varint::append(bytes, 0x21);
  (void)varint::append(bytes, limits::kH3FramePayload + 1);
  PendingUniStream s;
  auto a = run(s, bytes, false, false);
  auto* control = std::get_if<uni::ControlStream>(&a);
  ASSERT_TRUE(control);
  // The acceptor only looked at the type byte; the SETTINGS frame and the oversized header were
  // passed to the handler, so the close comes from polling the handler.
  auto close = control->handler.poll();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, ErrorCode::ExcessiveLoad);
  // At the limit the frame is still waited for.
  ControlStreamHandler at_limit;
  Bytes ok{0x04, 0x02, 0x33, 0x01};
  (void)varint::append(ok, 0x21);
  (void)varint::append(ok, limits::kH3FramePayload);
  at_limit.feed(ByteView(ok));
  EXPECT_EQ(at_limit.poll(), std::nullopt);
}

// Only the type and length are fed, never a payload. HEADERS has its own limit, and the other
// types share the frame payload limit. A length equal to the limit still asks for more data, and
// one more is refused. The error carries the frame type, so the caller can tell which frame was
// too large.
TEST(H3Frames, LengthsAboveTheLimitsAreRefusedBeforeThePayload) {
  const struct {
    uint64_t type;
    uint64_t length;
    bool refused;
  } cases[] = {
      {frame_type::kHeaders, limits::kH3FieldSection, false},
      {frame_type::kHeaders, limits::kH3FieldSection + 1, true},
      {frame_type::kData, limits::kH3FramePayload, false},
      {frame_type::kData, limits::kH3FramePayload + 1, true},
      {frame_type::kSettings, uint64_t{1} << 40, true},
      {0x21, limits::kH3FramePayload + 1, true},
      {0x07, limits::kH3FramePayload + 1, true},  // GOAWAY: skipping it would need it whole
  };
  for (const auto& c : cases) {
    Bytes header;
    (void)varint::append(header, c.type);
    (void)varint::append(header, c.length);
    FrameReader r;
    r.feed(ByteView(header));
    auto out = r.read();
    if (c.refused) {
      ASSERT_FALSE(out.has_value()) << c.type << " " << c.length;
      EXPECT_EQ(out.error().kind, FrameError::Kind::TooLarge);
      EXPECT_EQ(out.error().type, c.type);
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(std::holds_alternative<NeedMoreData>(*out));
    }
  }
}

TEST(H3Qpack, DecodedSectionAboveTheLimitIsRefused) {
  // One byte per line (static index 31, "accept-encoding: gzip, deflate, br") expands to a whole
  // counted line; a regular field may repeat.
  const StaticEntry& e = kStaticTable[31];
  ASSERT_EQ(e.name, "accept-encoding");
  Bytes section{0x00, 0x00};
  // Each line counts as name, value and 32 bytes more: 15 + 17 + 32 = 64 for this entry. The loop
  // adds as many lines as fit, so one further line goes over the limit. What is limited is the
  // decoded size, while the encoded section grows by a single byte per line.
  const size_t line = e.name.size() + e.value.size() + 32;
  for (size_t i = 0; i < limits::kH3FieldSection / line; ++i) section.push_back(0xc0 | 31);
  EXPECT_TRUE(HeadersDecoder::decode(section).has_value());
  section.push_back(0xc0 | 31);
  auto r = HeadersDecoder::decode(section);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, QpackError::Kind::TooLarge);
}

TEST_F(H3Acceptor, WebTransportStreamIsHandedOverAfterItsSessionId) {
  const Bytes bytes = cat({Bytes{0x40, 0x54, 0x04}, Bytes{0x81, 0xa6, 0x03, 'a', 'b', 'c'}});
  for (bool bytewise : {false, true}) {
    PendingUniStream s;
    UniStreamAction action;
    if (bytewise) {
      // The run stops at the first deciding action, here right after the session ID. The remaining
      // bytes and the end are never fed in this variant, which is why the buffer is empty and
      // finished is false below.
      action = run(s, bytes, true, true);
    } else {
      // Everything, the end included, arrived before the first poll.
      s.feed(bytes);
      s.finish();
      action = acceptor.poll(s);
    }
    auto* in = std::get_if<IncomingUniStream>(&action);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->session_id, 4u);  // as sent; not compared with the session's
    if (bytewise) {
      // Handed over as soon as the session ID is complete; the rest comes from the stream.
      EXPECT_TRUE(in->buffered.empty());
      EXPECT_FALSE(in->finished);
    } else {
      EXPECT_EQ(in->buffered, (Bytes{0x81, 0xa6, 0x03, 'a', 'b', 'c'}));
      EXPECT_TRUE(in->finished);
    }
    EXPECT_EQ(tracker->open(), 1u);
    // Releasing the guard lowers the count at once, while the stream object itself still exists.
    in->guard.release();
    EXPECT_EQ(tracker->open(), 0u);
  }
}

TEST_F(H3Acceptor, OnlyOneControlStream) {
  PendingUniStream first, second;
  first.feed(ByteView(hex_bytes("00 04 02 33 01")));
  auto a = acceptor.poll(first);
  auto* control = std::get_if<uni::ControlStream>(&a);
  ASSERT_TRUE(control);
  // The bytes after the type went to the handler.
  EXPECT_EQ(control->handler.poll(), std::nullopt);
  EXPECT_TRUE(control->handler.peer_settings());
  EXPECT_TRUE(acceptor.has_control_stream());

  // The type byte alone is enough for the refusal. It closes the whole connection, unlike a push
  // stream, where only the stream is stopped.
  second.feed(ByteView(Bytes{0x00}));
  auto b = acceptor.poll(second);
  ASSERT_TRUE(std::holds_alternative<ConnectionClose>(b));
  EXPECT_EQ(std::get<ConnectionClose>(b),
            (ConnectionClose{ErrorCode::StreamCreationError, "multiple control streams per connection"}));
}

TEST_F(H3Acceptor, FailedReadDropsTheStream) {
  PendingUniStream s;
  s.feed(ByteView(Bytes{0x40}));
  EXPECT_TRUE(std::holds_alternative<uni::Pending>(acceptor.poll(s)));
  // The byte 0x40 is half of a two-byte type, so the stream was still waiting. The failure must
  // end that wait, since no more bytes will come to complete the type.
  s.fail("stream reset by peer");
  EXPECT_TRUE(std::holds_alternative<uni::Drop>(acceptor.poll(s)));
}

// The tracker starts with a limit of 20 and adjusts it by the number of free streams, limit minus
// open. The steps below sit on both sides of each threshold, so an off-by-one in either comparison
// changes the recorded list.
TEST_F(H3Acceptor, StreamCreditFollowsOpenStreams) {
  const Bytes bytes = cat({Bytes{0x40, 0x54, 0x00}, uni_hello({SocketAddress::make(1, 1, false), 0, 0})});
  std::vector<IncomingUniStream> open;
  auto accept_one = [&] {
    PendingUniStream s;
    auto a = run(s, bytes, false, false);
    ASSERT_TRUE(std::holds_alternative<IncomingUniStream>(a));
    // Moving the stream into the vector keeps its guard alive. If it were left in the local
    // action, it would stop counting as open when the lambda returns.
    open.push_back(std::move(std::get<IncomingUniStream>(a)));
  };
  // Nine open leave 20 - 9 = 11 free, one too many for a raise.
  for (int i = 0; i < 9; ++i) accept_one();
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(tracker->limit(), 20u);
  accept_one();  // ten open: 10 free left, the limit rises
  EXPECT_EQ(applied, (std::vector<uint32_t>{30}));
  // At a limit of 30 the nineteenth stream leaves 11 free and changes nothing; the twentieth
  // leaves 10 and raises the limit to 40.
  for (int i = 0; i < 10; ++i) accept_one();  // twenty open
  EXPECT_EQ(applied, (std::vector<uint32_t>{30, 40}));
  EXPECT_EQ(tracker->open(), 20u);
  // Dropping: the limit falls by 20 once more than 29 are free.
  while (open.size() > 11) open.pop_back();
  EXPECT_EQ(applied, (std::vector<uint32_t>{30, 40}));
  // Eleven open left 40 - 11 = 29 free, still within bounds. After the fall to 20, ten open leave
  // 10 free again, yet no raise follows: a raise comes with accepting a stream, not with dropping
  // one.
  open.pop_back();  // ten open, 30 free
  EXPECT_EQ(applied, (std::vector<uint32_t>{30, 40, 20}));
  EXPECT_EQ(tracker->limit(), 20u);
  open.clear();
  EXPECT_EQ(tracker->open(), 0u);
  EXPECT_EQ(tracker->limit(), 20u);
  // However many streams a peer keeps open, the credit stops at its ceiling.
  for (size_t i = 0; i < 2 * limits::kPeerUniStreamsMax; ++i) accept_one();
  // Twice the ceiling has been accepted by now, so the tracker goes on counting streams beyond its
  // limit; it is the credit that stops growing.
  EXPECT_EQ(tracker->limit(), limits::kPeerUniStreamsMax);
  EXPECT_EQ(applied.back(), limits::kPeerUniStreamsMax);
}

// The guard does not keep its tracker alive: once the inner block drops the last owner, it no
// longer holds anything, and releasing it does nothing. That lets a stream object outlive the
// connection's bookkeeping. The tracker also works without a callback here.
TEST(H3UniStreams, GuardOutlivingItsTrackerIsHarmless) {
  OpenUniStreamGuard guard;
  {
    auto tracker = OpenUniStreamTracker::create(nullptr);
    guard = OpenUniStreamGuard::accept(tracker);
    EXPECT_EQ(tracker->open(), 1u);
    // Moving hands over the claim and leaves the source empty, so the stream is not released
    // twice. The claim then goes back to the outer guard, which has to outlive the block.
    OpenUniStreamGuard moved = std::move(guard);
    EXPECT_FALSE(guard.holds());
    EXPECT_TRUE(moved.holds());
    guard = std::move(moved);
  }
  EXPECT_FALSE(guard.holds());
  guard.release();
}
