/*
 * Turns decoded server events into JSON and checks outgoing calls, passing the payloads of both
 * through one filter. On the way it keeps the hello held by the shared join state current, so that
 * a later connection announces the latest room, user data and default channel mask. Inspecting an
 * event rewrites its fields in place, converts the whole value last, and also yields a join result
 * for "Joined". Stored user data is always the unfiltered form, because every path that sends it
 * runs the filter again.
 */
#include "client/room_events.hpp"

#include <algorithm>

#include "common/base/json.hpp"
#include "common/base/log.hpp"

namespace ivra::client {
namespace {

// Payloads that are exactly one MessagePack value arrive structured, anything else as bytes.
msgpack::Value unpack_payload(Bytes bytes) {
  if (auto v = msgpack::unpack_exact(bytes)) return std::move(*v);
  return msgpack::Value(std::move(bytes));
}

// A signed, floating-point or string value counts as missing, just like an absent key.
std::optional<PeerId> peer_id_field(const msgpack::Value& fields, std::string_view key) {
  const msgpack::Value* v = fields.find(key);
  if (!v || !std::holds_alternative<uint64_t>(v->v)) return std::nullopt;
  return v->integer_as<PeerId>();
}

// Replaces (or adds) a field of an event's map.
void set_field(msgpack::Value& fields, std::string_view key, msgpack::Value value) {
  if (msgpack::Value* v = fields.find(key)) {
    *v = std::move(value);
    return;
  }
  // The map pointer is used unchecked, so `fields` must be a map; inspect() establishes that
  // before any call.
  fields.map()->push_back({msgpack::Value(std::string(key)), std::move(value)});
}

// The join result a "Joined" event decides, if any: joined with its three fields; failed when the
// server names an own peer ID that is no peer ID (joined() must not report a made-up one); nothing
// when a field is missing or of another type.
std::optional<JoinResult> join_result_of(const msgpack::Value& fields) {
  const msgpack::Value* peer = fields.find("own_peer_id");
  const msgpack::Value* room = fields.find("room_id");
  const msgpack::Value* customer = fields.find("customer");
  if (!peer || !std::holds_alternative<uint64_t>(peer->v) || !room || !room->string() || !customer ||
      !customer->string())
    return std::nullopt;
  const uint64_t id = std::get<uint64_t>(peer->v);
  // 4294967295 still passes; 4294967296 would be cut to 0 by the cast below, so it becomes a
  // failed join instead.
  if (id > 0xffffffffu) {
    IVRA_WARN("server reported own peer id " + std::to_string(id) + ", which is not a 32-bit peer id");
    return JoinResult::failed("server reported an invalid own peer id " + std::to_string(id));
  }
  return JoinResult::joined(static_cast<PeerId>(id), *room->string(), *customer->string());
}

// The reason the filter gave for dropping a payload, at debug level; the event and call rules say
// what the drop means.
void log_drop(const char* what, const RpcFilter::Result& r) {
  if (!r) IVRA_DEBUG(std::string("filter dropped ") + what + ": " + r.error());
}

}  // namespace

const char* room_status_name(RoomStatus s) {
  switch (s) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  // Reached only for a value outside the enumerators. With no default case, compilers can warn
  // when a new status is left out of the switch.
  return "closed";
}

nlohmann::json status_event(const StatusMessage& status) {
  nlohmann::json event;
  // The message may quote what a server sent (a close reason), which need not be text.
  event["RoomStatusChanged"] = {{"message", status.message}, {"status", room_status_name(status.status)}};
  // Needed before anyone serializes the event: by default nlohmann's dump() throws on invalid
  // UTF-8.
  make_utf8(event);
  return event;
}

// The first entry's key selects the rule, and names without a rule go straight to the JSON
// conversion. `fields` refers into `event`, so replaced payloads show up in the result.
std::optional<RoomEvents::Inspected> RoomEvents::inspect(msgpack::Value event) {
  msgpack::Map* m = event.map();
  if (!m || m->empty() || !(*m)[0].key.string() || !(*m)[0].value.map()) {
    IVRA_DEBUG("dropped an event that is not a map of its name to its fields");
    return std::nullopt;
  }
  const std::string name = *(*m)[0].key.string();
  msgpack::Value& fields = (*m)[0].value;
  auto fail = [&](const std::string& why) -> std::optional<Inspected> {
    IVRA_INFO("dropped event " + name + ": " + why);
    return std::nullopt;
  };
  std::optional<JoinResult> join;
  if (name == "Joined") {
    const msgpack::Value* room = fields.find("room_id");
    join_->with_hello([&](api::HelloRoom& hello) {
      // A "Joined" without a usable room ID clears the stored one, so a stale room is not kept for
      // the next connection.
      if (room && room->string()) hello.room_id = *room->string();
      else hello.room_id.reset();
    });
    // 0 stands for "not known"; own_peer_id() reports it as nothing.
    own_peer_id_ = peer_id_field(fields, "own_peer_id").value_or(0);
    join = join_result_of(fields);
  } else if (name == "NewReconnectToken") {
    // A missing or non-text token leaves the stored one in place, and the event is still
    // delivered.
    if (const msgpack::Value* t = fields.find("token"); t && t->string()) join_->set_token(*t->string());
  } else if (name == "PeerJoined") {
    auto peer = peer_id_field(fields, "peer_id");
    if (!peer) return fail("invalid peer id");
    const msgpack::Value* ud = fields.find("user_data");
    if (ud && !ud->binary() && !ud->is_nil()) return fail("user_data must be binary");
    // The filter runs even when the peer brought no user data; it then sees empty bytes and may
    // supply some.
    Bytes bytes = ud && ud->binary() ? *ud->binary() : Bytes{};
    auto filtered = filter_->incoming_user_data(*peer, std::move(bytes));
    log_drop("user data", filtered);
    // A refusal blanks the data but keeps the event, since the peer has joined either way. In
    // "PeerChanged" the refusal drops the whole event.
    if (!filtered) {
      if (ud) set_field(fields, "user_data", msgpack::Value(Bytes{}));
    } else if (ud || !filtered->empty()) {
      set_field(fields, "user_data", unpack_payload(std::move(*filtered)));
    }
  } else if (name == "PeerChanged") {
    auto peer = peer_id_field(fields, "peer_id");
    if (!peer) return fail("invalid peer id");
    // A change that carries no user data skips the filter and is delivered as it came.
    if (const msgpack::Value* ud = fields.find("user_data")) {
      Bytes bytes = ud->binary() ? *ud->binary() : Bytes{};
      auto filtered = filter_->incoming_user_data(*peer, std::move(bytes));
      log_drop("user data", filtered);
      if (!filtered) return fail("filter dropped user_data");
      set_field(fields, "user_data", unpack_payload(std::move(*filtered)));
    }
  } else if (name == "MessageReceived") {
    auto sender = peer_id_field(fields, "sender_peer_id");
    if (!sender) return fail("invalid peer id");
    if (const msgpack::Value* msg = fields.find("message")) {
      if (!msg->binary()) return fail("message must be binary");
      auto filtered = filter_->incoming_message(*sender, *msg->binary());
      log_drop("message", filtered);
      if (!filtered) return fail("filter dropped message");
      set_field(fields, "message", unpack_payload(std::move(*filtered)));
    }
  }
  auto json = api::value_to_json(event);
  if (!json) {
    IVRA_WARN("dropped event " + name + ": it has no JSON form (" + json.error() + ")");
    return std::nullopt;
  }
  make_utf8(*json);  // server strings need not be text
  return Inspected{std::move(*json), std::move(join)};
}

expected<api::Call, std::string> RoomEvents::filter_outgoing(api::Call call) {
  if (auto* change = std::get_if<api::PeerChange>(&call.v); change && change->user_data) {
    Bytes packed = RoomJoinState::packed_user_data(*change->user_data);
    auto filtered = filter_->outgoing_user_data(packed);
    log_drop("own user data", filtered);
    if (!filtered) return unexpected(std::string("filter rejected user data"));
    // Stored only once the filter has accepted it, so a refused change leaves the earlier data for
    // the next connection. Storing the filtered bytes would filter them twice on a resend.
    join_->with_hello([&](api::HelloRoom& hello) { hello.user_data = api::UserData(std::move(packed)); });  // as before the filter
    change->user_data = api::UserData(std::move(*filtered));
  } else if (auto* masks = std::get_if<api::SetChannelMasks>(&call.v)) {
    // Only the stored copy is reduced to peer 0; the call goes out with all its masks. For
    // example, masks {0: 1, 7: 2} on an empty list store just {0: 1}, and a later {0:
    // kAllChannels} erases that entry again.
    join_->with_hello([&](api::HelloRoom& hello) {
      auto& stored = hello.channel_masks;
      if (masks->reset) stored.clear();
      for (auto [peer, mask] : masks->masks) {
        if (peer != 0) continue;  // peer IDs do not survive a reconnect
        auto it = std::find_if(stored.begin(), stored.end(), [](const api::PeerMask& e) { return e.first == 0; });
        if (it == stored.end()) stored.emplace_back(0, mask);
        else if (mask == kAllChannels) stored.erase(it);
        else it->second = mask;
      }
    });
  } else if (auto* send = std::get_if<api::SendMessage>(&call.v)) {
    // Messages are not remembered in the hello, so a rejected one leaves no trace beyond the
    // error.
    auto filtered = filter_->outgoing_message(RoomJoinState::packed_user_data(send->message));
    log_drop("own message", filtered);
    if (!filtered) return unexpected(std::string("filter rejected message"));
    send->message = api::UserData(std::move(*filtered));
  }
  return call;
}

RpcFilter::Result RoomEvents::outgoing_user_data() {
  // Takes the packed bytes out first, so the filter runs after with_hello() has returned.
  Bytes user_data = join_->with_hello([](const api::HelloRoom& h) { return RoomJoinState::packed_user_data(h.user_data); });
  auto filtered = filter_->outgoing_user_data(std::move(user_data));
  log_drop("own user data", filtered);
  return filtered;
}

ChannelMask RoomEvents::media_mask(std::span<const Position> positions) const {
  ChannelMask mask = join_->with_hello([&](const api::HelloRoom& hello) { return proximity_mask(positions, hello.positions); });
  // A sender on channels 0 and 3 with no match gets 1 | 8 = 9; one without positions keeps mask 0.
  if (mask == 0)
    for (const Position& p : positions) mask |= ChannelMask{1} << p.channel;
  return mask;
}

}  // namespace ivra::client
