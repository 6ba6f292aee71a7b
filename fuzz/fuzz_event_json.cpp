// Reads arbitrary bytes as one server event value and converts it to the JSON text that events
// travel as (strings that are not UTF-8 printed with replacement characters), then parses that
// text as the receiving side does. A value that converts must give text that parses; when its
// strings are all UTF-8 (nothing was replaced, so distinct keys stay distinct) the parsed value
// must also print back to the same text and convert back through MessagePack to the same JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/json.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"

using namespace ivra;

namespace {

std::string print(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Whether every string and key is UTF-8: the strict printer refuses anything else.
bool valid_utf8(const nlohmann::json& j) {
  try {
    (void)j.dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  msgpack::Reader r(ByteView(data, size));
  auto value = msgpack::read_value(r);
  if (!value) return 0;
  auto json = api::value_to_json(*value);
  if (!json) return 0;
  const std::string text = print(*json);
  auto back = parse_json(text);
  if (!back) abort();
  if (!valid_utf8(*json)) return 0;
  if (print(*back) != text) abort();
  auto again = api::value_to_json(api::json_to_value(*back));
  if (!again || *again != *back) abort();
  // The MessagePack form of the JSON value reads back as the same value.
  const Bytes packed = msgpack::pack(api::json_to_value(*back));
  auto unpacked = msgpack::unpack_exact(packed);
  if (!unpacked || *unpacked != api::json_to_value(*back)) abort();
  return 0;
}
