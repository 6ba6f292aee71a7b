#pragma once
// Records of the room protocol: the hello and its answer, socket hellos, the client's calls.
// Records are MessagePack maps keyed by field name (readers also take arrays of the fields in
// order); enumerations are one-entry maps keyed by the variant name; absent optional fields and
// empty lists are left out.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/protocol/datagram.hpp"
#include "common/base/expected.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/position.hpp"

namespace ivra::api {

using Json = nlohmann::json;
using PeerMask = std::pair<PeerId, ChannelMask>;

// Raw bytes, or any MessagePack value; told apart by content.
struct UserData {
  std::variant<Bytes, msgpack::Value> data;

  UserData() = default;
  UserData(Bytes b) : data(std::move(b)) {}
  UserData(msgpack::Value v) : data(std::move(v)) {}

  const Bytes* bytes() const { return std::get_if<Bytes>(&data); }
  const msgpack::Value* value() const { return std::get_if<msgpack::Value>(&data); }
  bool is_empty_bytes() const { return bytes() && bytes()->empty(); }
  bool operator==(const UserData& o) const { return data == o.data; }
};

struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data;
  Json parameters = Json::object();
  std::vector<PeerMask> channel_masks;
  std::vector<Position> positions;
  std::vector<std::string> platform_identifiers;
};

// The server's answer to the hello.
struct BidiHelloResponse {
  bool ok = false;
  std::string message;  // "Rejected" only
};

struct HelloSocket {
  SocketAddress address;
  int32_t priority = 0;
  int32_t label = 0;
};

struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<Json> parameters;
};

struct Ping {
  uint64_t id = 0;
};
struct SetChannelMasks {
  std::vector<PeerMask> masks;
  bool reset = false;
};
struct SendMessage {
  std::vector<PeerId> peer_ids;
  UserData message;
};

// What the client sends to the room after the hello.
struct Call {
  std::variant<Ping, PeerChange, SetChannelMasks, SendMessage> v;
  std::string_view name() const;
};

// A record that could not be read; `message` describes why.
struct RecordError {
  std::string message;
};

// Writing (appends one value; a growing sink cannot fail, a fixed one reports the writer error).
void write_user_data(msgpack::Writer& w, const UserData& u);
void write_json(msgpack::Writer& w, const Json& j);
void write_hello_room(msgpack::Writer& w, const HelloRoom& h);  // {"Room": {...}}
void write_call(msgpack::Writer& w, const Call& c);
void write_uni_hello(msgpack::Writer& w, const HelloSocket& s);  // {"Socket": {...}}
void write_bidi_hello_response(msgpack::Writer& w, const BidiHelloResponse& r);

// Reading.
expected<BidiHelloResponse, RecordError> read_bidi_hello_response(ByteView bytes);
expected<HelloSocket, RecordError> read_uni_hello(ByteView bytes);
expected<HelloRoom, RecordError> read_hello_room(ByteView bytes);  // {"Room": {...}}
expected<Call, RecordError> read_call(ByteView bytes);
// A call as JSON text: {"Ping": {"id": 1}} and so on.
expected<Call, RecordError> call_from_json(std::string_view text);
// The same call given as a JSON value (what the bindings build from a Python dict).
expected<Call, RecordError> call_from_value(const Json& j);
Json call_to_json(const Call& c);

// MessagePack value <-> JSON. Binary becomes an array of byte values; integer map keys become
// strings; any other key, extension values, and a value whose JSON form nests deeper than JSON
// text may (kMaxNesting: binary adds a level) fail with a description.
expected<Json, std::string> value_to_json(const msgpack::Value& v);
msgpack::Value json_to_value(const Json& j);

}  // namespace ivra::api
