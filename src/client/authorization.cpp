/*
 * Turns an authorization, given as text or as a JSON value, into the hello that joins a room. Text
 * that parses as JSON goes on to the same reader that callers holding a JSON value use, so both
 * forms follow one set of rules. Only the token is required; an optional field that is absent or
 * null keeps its default. The first unacceptable field ends the read with an error, so a partly
 * filled hello never reaches the caller.
 */
#include "client/authorization.hpp"

#include "common/base/json.hpp"
#include "common/protocol/position.hpp"

namespace ivra::client {

expected<api::HelloRoom, std::string> parse_authorization(std::string_view text) {
  using Error = unexpected<std::string>;
  const std::string untagged = "data did not match any variant of untagged enum Authorization";
  api::HelloRoom h;
  // Too deep to be an authorization anyone meant; refused rather than taken as a token.
  if (!json_depth_within(text)) return Error(kJsonTooDeep);
  auto parsed = parse_json(text);
  // A bare token such as a.b.c fails to parse and lands here, while the text 123 is valid JSON,
  // goes on as a number and is refused.
  if (!parsed) {
    h.token = std::string(text);  // not JSON at all: the whole text is the token
    return h;
  }
  return authorization_from_value(*parsed);
}

expected<api::HelloRoom, std::string> authorization_from_value(const nlohmann::json& j) {
  using Error = unexpected<std::string>;
  const std::string untagged = "data did not match any variant of untagged enum Authorization";
  api::HelloRoom h;
  if (j.is_string()) {
    h.token = j.get<std::string>();
    return h;
  }
  if (!j.is_object()) return Error(untagged);
  auto token = j.find("token");
  if (token == j.end() || !token->is_string()) return Error(untagged);
  h.token = token->get<std::string>();
  if (auto r = j.find("room_id"); r != j.end() && !r->is_null()) {
    if (!r->is_string()) return Error("invalid type: `room_id` must be a string");
    h.room_id = r->get<std::string>();
  }
  // Any JSON kind is accepted here, so there is no type check; the value is stored as MessagePack
  // bytes.
  if (auto u = j.find("user_data"); u != j.end() && !u->is_null())
    h.user_data = api::UserData(msgpack::pack(api::json_to_value(*u)));
  if (auto p = j.find("parameters"); p != j.end() && !p->is_null()) {
    if (!p->is_object()) return Error("invalid type: `parameters` must be an object");
    h.parameters = *p;
  }
  if (auto m = j.find("channel_masks"); m != j.end() && !m->is_null()) {
    if (!m->is_array()) return Error("invalid type: `channel_masks` must be an array");
    for (const auto& pair : *m) {
      // The size is tested before the elements are read, and the range before the cast: peer id
      // 4294967295 passes, 4294967296 is refused, as are -1 and 1.0. A peer listed twice is kept
      // twice, in order.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned() ||
          pair[0].get<uint64_t>() > 0xffffffffu)
        return Error("invalid type: `channel_masks` entries must be [peer id, mask]");
      h.channel_masks.emplace_back(static_cast<PeerId>(pair[0].get<uint64_t>()), pair[1].get<uint64_t>());
    }
  }
  if (auto ps = j.find("positions"); ps != j.end() && !ps->is_null()) {
    if (!ps->is_array()) return Error("invalid type: `positions` must be an array");
    for (const auto& p : *ps) {
      auto pos = position_from_json(p);
      if (!pos) return Error(pos.error());
      h.positions.push_back(*pos);
    }
  }
  if (auto ids = j.find("platform_identifiers"); ids != j.end() && !ids->is_null()) {
    if (!ids->is_array()) return Error("invalid type: `platform_identifiers` must be an array");
    for (const auto& s : *ids) {
      if (!s.is_string()) return Error("invalid type: `platform_identifiers` must hold strings");
      h.platform_identifiers.push_back(s.get<std::string>());
    }
  }
  return h;
}

}  // namespace ivra::client
