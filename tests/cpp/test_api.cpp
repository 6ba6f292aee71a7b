/*
 * Checks the API records in their MessagePack and JSON forms. Packed vectors go from hex through a
 * reader into a record and back through the matching writer, and the result is compared with the
 * original hex, so a change in field order or integer width shows up as well as a wrong value.
 * Hand-made inputs then pin the exact error texts for malformed records and calls. The last tests
 * cover how MessagePack values turn into JSON, including the nesting limit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/base/json.hpp"
#include "common/protocol/api.hpp"
#include "hex.hpp"

using namespace ivra;
using namespace ivra::api;
using testing_support::to_hex;

namespace {
// Takes two digits per byte, so "81a4" gives 0x81, 0xa4. A lone last digit is dropped without
// notice, and std::stoi throws where a pair does not start with a hex digit.
Bytes from_hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
// Runs `f` on a fresh writer and returns the bytes it produced. The writer reaches `out` through
// the sink, so both must be done with before `out` is returned; callers pass generic lambdas
// because they need not name the writer's type.
template <class F>
Bytes written(F&& f) {
  Bytes out;
  ByteSink sink(out);
  msgpack::Writer w(sink);
  f(w);
  return out;
}

// Vectors packed by the independent Python msgpack package (tests/vectors/make_records.py).
const Json& vectors() {
  // Parsed once, on the first call, and shared by the tests in the process. The path starts at the
  // source directory, so the working directory does not matter.
  static const Json v = [] {
    std::ifstream in(std::string(IVRA_SOURCE_DIR) + "/tests/vectors/records.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
  }();
  return v;
}

// JSON has no binary type, so the fixture wraps raw bytes as an object with the key "$bytes";
// anything else becomes an ordinary value.
UserData user_data_from_fixture(const Json& j) {
  if (j.is_object() && j.contains("$bytes")) return UserData(j["$bytes"].get<Bytes>());
  return UserData(json_to_value(j));
}
}  // namespace

TEST(ApiRecords, CallsMatchIndependentPacker) {
  // An empty list would let the loop below pass without checking a single call.
  ASSERT_FALSE(vectors()["calls"].empty());
  for (const auto& v : vectors()["calls"]) {
    auto call = call_from_json(v["json"].dump());
    // Has to be an ASSERT: it leaves the test before `*call` is read from a failed result.
    ASSERT_TRUE(call.has_value()) << v["json"].dump() << ": " << call.error().message;
    EXPECT_EQ(to_hex(written([&](auto& w) { write_call(w, *call); })), v["msgpack"].get<std::string>()) << v["json"].dump();
    // Reads the independent packer's bytes, not those written above, so a mistake shared by writer
    // and reader cannot cancel itself out.
    auto back = read_call(from_hex(v["msgpack"]));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(call_to_json(*back), v["json"]);
  }
}

TEST(ApiRecords, HellosMatchIndependentPacker) {
  for (const auto& v : vectors()["hellos"]) {
    const Json& f = v["fields"];
    HelloRoom h;
    h.token = f["token"];
    // Fields absent from the fixture stay unset here, since the writer's output must match a
    // record that was packed without them.
    if (f.contains("room_id")) h.room_id = f["room_id"].get<std::string>();
    if (f.contains("user_data")) h.user_data = user_data_from_fixture(f["user_data"]);
    if (f.contains("parameters")) h.parameters = f["parameters"];
    if (f.contains("channel_masks"))
      for (const auto& p : f["channel_masks"]) h.channel_masks.emplace_back(p[0], p[1]);
    if (f.contains("positions"))
      for (const auto& p : f["positions"]) h.positions.push_back(*position_from_json(p));
    if (f.contains("platform_identifiers")) h.platform_identifiers = f["platform_identifiers"];
    EXPECT_EQ(to_hex(written([&](auto& w) { write_hello_room(w, h); })), v["msgpack"].get<std::string>()) << v["name"];
    auto back = read_hello_room(from_hex(v["msgpack"]));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->token, h.token);
    EXPECT_EQ(back->user_data, h.user_data);
    EXPECT_EQ(back->positions, h.positions);
    EXPECT_EQ(back->channel_masks, h.channel_masks);
    EXPECT_EQ(back->parameters, h.parameters);
  }
}

TEST(ApiRecords, ResponsesAndSocketHellos) {
  for (const auto& v : vectors()["responses"]) {
    // Starts from the packed bytes, as there is no JSON form to build the record from; writing it
    // again must give the same bytes.
    auto r = read_bidi_hello_response(from_hex(v["msgpack"]));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(to_hex(written([&](auto& w) { write_bidi_hello_response(w, *r); })), v["msgpack"].get<std::string>());
  }
  for (const auto& v : vectors()["uni_hellos"]) {
    auto s = read_uni_hello(from_hex(v["msgpack"]));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(to_hex(written([&](auto& w) { write_uni_hello(w, *s); })), v["msgpack"].get<std::string>());
  }
  // Records written as arrays of their fields are read too; unknown map keys are ignored.
  auto arr = read_bidi_hello_response(from_hex("81a852656a6563746564" "91a3626164"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->message, "bad");
  auto extra = read_uni_hello(from_hex("81a6536f636b6574" "84a3787878c0a76164647265737322a87072696f7269747903a56c6162656c07"));
  ASSERT_TRUE(extra.has_value()) << extra.error().message;
  EXPECT_EQ(extra->address.raw(), 34u);
}

TEST(ApiRecords, ReadErrors) {
  struct Case {
    const char* hex;
    const char* error;
  } responses[] = {
      {"81a54d6179626580", "unknown variant `Maybe`, expected `Ok` or `Rejected`"},
      {"81a852656a656374656480", "missing field `message`"},
      {"a24f6b", "invalid type: unit variant `Ok`, expected a variant with content"},
      {"c1", "reserved MessagePack marker 0xc1"},
  };
  for (const auto& c : responses) {
    auto r = read_bidi_hello_response(from_hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The variant that opens a room hello is refused here, and the message names the one a uni hello
  // accepts.
  auto uni = read_uni_hello(from_hex("81a4526f6f6d80"));
  ASSERT_FALSE(uni.has_value());
  EXPECT_EQ(uni.error().message, "unknown variant `Room`, expected `Socket`");
}

// Calls in MessagePack that have no JSON form fail as values: strings that are not UTF-8 (the JSON
// printer throws on them), wherever they sit, and extension values.
TEST(ApiRecords, CallReadErrors) {
  struct Case {
    const char* what;
    // Adjacent literals join into one hex string; where a case is split, the first part holds the
    // call's variant name and the second its fields.
    const char* hex;
    const char* error;
  } cases[] = {
      {"value", "81ab53656e644d657373616765" "82a8706565725f69647390a76d657373616765a1ff",
       "MessagePack string is not valid UTF-8"},
      {"field name", "81a450696e67" "82a2696401a1c302", "MessagePack string is not valid UTF-8"},
      {"variant name", "81a1fe80", "MessagePack string is not valid UTF-8"},
      {"extension", "81a450696e67" "81a26964d40100", "MessagePack extension values have no JSON form"},
  };
  for (const auto& c : cases) {
    auto r = read_call(from_hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  auto ping = read_call(from_hex("81a450696e67" "82a2696401a2c3a902"));  // a UTF-8 field name is fine
  ASSERT_TRUE(ping.has_value());
  // The unknown field is skipped and does not disturb the `id` read beside it.
  EXPECT_EQ(std::get<Ping>(ping->v).id, 1u);
}

TEST(ApiRecords, CallsFromJsonText) {
  // The mask case with 4294967296 is 2^32, one more than 32 unsigned bits hold; it must be refused
  // with a range error, not wrapped round to peer 0.
  struct Case {
    const char* text;
    const char* error;  // nullptr when accepted
  } cases[] = {
      {R"({"Ping":{"id":1}})", nullptr},
      {R"({"Ping":{"id":1,"extra":2}})", nullptr},
      {R"("Ping")", "invalid type: unit variant `Ping`, expected a variant with content"},
      {R"({"Ping":{}})", "missing field `id`"},
      {R"({"Ping":{"id":-1}})", "invalid value: integer out of range for field `id`"},
      {R"({"Jump":{}})", "unknown variant `Jump`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"},
      {R"({"SetChannelMasks":{"masks":[[1,2]]}})", "missing field `reset`"},
      {R"({"SetChannelMasks":{"masks":[[4294967296,2]],"reset":true}})", "invalid value: integer out of range for field `peer id`"},
      {R"({"SendMessage":{"peer_ids":[1]}})", "missing field `message`"},
      {R"({"Ping":{"id":1},"Pong":{}})", "invalid length 2, expected map with a single key"},
      {R"([1,2])", "invalid type: sequence, expected enum Call"},
  };
  for (const auto& c : cases) {
    auto r = call_from_json(c.text);
    // Compares both ways, so a bad text that is accepted fails just as a good one that is refused.
    EXPECT_EQ(r.has_value(), c.error == nullptr) << c.text;
    if (!r && c.error) {
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Text that is not JSON at all must come back as an error value; its wording is not pinned.
  EXPECT_FALSE(call_from_json("{").has_value());
}

// Unset user data and an empty map are different things on the wire: unset leaves the key out and
// the record's map has one entry (81), while an empty map is written out and makes it two (82).
TEST(ApiRecords, HelloUserDataPresence) {
  HelloRoom h;
  h.token = "t";
  EXPECT_EQ(to_hex(written([&](auto& w) { write_hello_room(w, h); })), "81a4526f6f6d81a5746f6b656ea174");
  h.user_data = UserData(msgpack::Value(msgpack::Map{}));
  EXPECT_EQ(to_hex(written([&](auto& w) { write_hello_room(w, h); })),
            "81a4526f6f6d82a5746f6b656ea174a9757365725f6461746180");
}

TEST(ApiRecords, ValueToJson) {
  // Entries go in as 7, "b", "a" and come out sorted by key, with the integer key turned into the
  // string "7". Nil and NaN both end as null, as JSON has no NaN.
  msgpack::Map m;
  m.push_back({msgpack::Value(uint64_t{7}), msgpack::Value(Bytes{1, 2})});
  m.push_back({msgpack::Value(std::string("b")), msgpack::Value(msgpack::Nil{})});
  m.push_back({msgpack::Value(std::string("a")), msgpack::Value(std::numeric_limits<double>::quiet_NaN())});
  auto j = value_to_json(msgpack::Value(m));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->dump(), R"({"7":[1,2],"a":null,"b":null})");
  // A boolean key, unlike an integer one, is not turned into a string, so the whole conversion
  // fails.
  msgpack::Map bad;
  bad.push_back({msgpack::Value(true), msgpack::Value(uint64_t{1})});
  EXPECT_EQ(value_to_json(msgpack::Value(bad)).error(), "key must be a string");
}

// Every JSON form that value_to_json gives must be text that parse_json takes back: binary turns
// into an array, one level deeper than the value itself, so the deepest readable binary is refused.
TEST(ApiRecords, ValueToJsonNesting) {
  // Wraps `inner` in `depth` arrays from the inside out: depth 2 around x gives [[x]]. Depth 0
  // returns it unchanged.
  const auto nested = [](uint32_t depth, msgpack::Value inner) {
    for (uint32_t i = 0; i < depth; ++i) {
      msgpack::Array a;
      a.push_back(std::move(inner));  // not an initializer list, which would copy every level
      inner = msgpack::Value(std::move(a));
    }
    return inner;
  };
  // The rule behind the cases is that no value may lie inside more than kMaxNesting arrays. Bytes
  // under kMaxNesting - 1 arrays fit, because their own array is the last one allowed. Under
  // kMaxNesting arrays an empty binary still fits, but a single byte would lie one level too deep.
  // One array more and even the empty binary is refused.
  struct Case {
    uint32_t depth;
    Bytes bytes;
    bool converts;
  } cases[] = {
      {ivra::kMaxNesting - 1, {1, 2}, true},
      {ivra::kMaxNesting, {}, true},
      {ivra::kMaxNesting, {1}, false},
      {ivra::kMaxNesting + 1, {}, false},
  };
  for (const auto& c : cases) {
    auto j = value_to_json(nested(c.depth, msgpack::Value(c.bytes)));
    // Stops the test on a mismatch, so the branches below see the outcome the case expects.
    ASSERT_EQ(j.has_value(), c.converts) << c.depth << " " << c.bytes.size();
    if (j) {
      // Ties the two limits together: if the converter allowed more depth than the parser, this
      // text would not read back.
      EXPECT_TRUE(ivra::parse_json(j->dump()).has_value()) << c.depth;
    } else {
      EXPECT_EQ(j.error(), ivra::kJsonTooDeep);
    }
  }
}
