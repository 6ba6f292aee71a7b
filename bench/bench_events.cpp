// The cost of handing one server event from the room core to the bindings, as a JSON value (what
// the room does) against printing it to text and parsing that twice (the cipher's and the
// bindings' parse, which the event path did before). The MessagePack read and the conversion to
// Python are the same on both sides and left out. The counter parses_per_event is the number of
// JSON text parses on the way.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base/json.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"

using namespace ivra;

namespace {

msgpack::MapEntry entry(std::string key, msgpack::Value v) { return {msgpack::Value(std::move(key)), std::move(v)}; }

// A "PeerJoined" as the room hands it on: the peer's user data already unpacked into a map.
msgpack::Value peer_joined() {
  msgpack::Map user_data{entry("name", msgpack::Value(std::string("Ada Lovelace"))),
                         entry("avatar", msgpack::Value(std::string("https://example.com/avatars/ada.png"))),
                         entry("team", msgpack::Value(uint64_t{3})), entry("muted", msgpack::Value(false)),
                         entry("volume", msgpack::Value(0.75))};
  msgpack::Array tags{msgpack::Value(std::string("speaker")), msgpack::Value(std::string("moderator"))};
  msgpack::Map fields{entry("peer_id", msgpack::Value(uint64_t{42})), entry("user_data", msgpack::Value(std::move(user_data))),
                      entry("tags", msgpack::Value(std::move(tags))), entry("parameters", msgpack::Value(msgpack::Map{}))};
  msgpack::Map event{entry("PeerJoined", msgpack::Value(std::move(fields)))};
  return msgpack::Value(std::move(event));
}

void BM_EventHandOverAsText(benchmark::State& state) {
  const msgpack::Value event = peer_joined();
  for (auto _ : state) {
    auto json = api::value_to_json(event);
    const std::string text = json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto cipher_view = nlohmann::json::parse(text, nullptr, false);  // the cipher's parse
    auto bindings_view = parse_json(text);                           // the bindings' parse
    benchmark::DoNotOptimize(cipher_view);
    benchmark::DoNotOptimize(bindings_view);
  }
  state.counters["parses_per_event"] = 2;
}
BENCHMARK(BM_EventHandOverAsText);

void BM_EventHandOverAsValue(benchmark::State& state) {
  const msgpack::Value event = peer_joined();
  for (auto _ : state) {
    auto json = api::value_to_json(event);
    make_utf8(*json);
    benchmark::DoNotOptimize(json);
  }
  state.counters["parses_per_event"] = 0;
}
BENCHMARK(BM_EventHandOverAsValue);

}  // namespace
