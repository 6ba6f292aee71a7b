// Reads arbitrary bytes as the events of a joined room and the calls its user makes, run through
// the room's event rules with a payload filter whose every decision (pass, drop, reverse, cut the
// first byte) comes from the input. Checks that every event handed on is a JSON value whose
// strings are all text (its printed form parses back equal), that a "Joined" result matches the own peer ID, that a call is refused exactly when the
// filter dropped its payload, and that a datagram's channel mask names only the sender's channels.
//
// Input: 4 bytes of filter decisions (2 bits per hook call, in turn), the own positions and a
// sender's positions (a count byte, then 13 bytes each: x, y, z, channel), then MessagePack
// values, each used as an event and, through its JSON form, as a call.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "client/connection_pool.hpp"
#include "client/join_state.hpp"
#include "client/room_events.hpp"
#include "common/base/json.hpp"

using namespace ivra;
using namespace ivra::client;

namespace {

class InputFilter final : public RpcFilter {
 public:
  explicit InputFilter(uint32_t decisions) : decisions_(decisions) {}

  Result outgoing_user_data(Bytes d) override { return apply(std::move(d)); }
  Result incoming_user_data(PeerId, Bytes d) override { return apply(std::move(d)); }
  Result outgoing_message(Bytes d) override { return apply(std::move(d)); }
  Result incoming_message(PeerId, Bytes d) override { return apply(std::move(d)); }

  uint32_t drops = 0;

 private:
  Result apply(Bytes d) {
    const uint32_t decision = (decisions_ >> (2 * (calls_++ % 16))) & 3;
    switch (decision) {
      case 1: ++drops; return unexpected(std::string("dropped by the input"));
      case 2: std::reverse(d.begin(), d.end()); break;
      case 3: if (!d.empty()) d.erase(d.begin()); break;
      default: break;
    }
    return d;
  }

  uint32_t decisions_;
  uint32_t calls_ = 0;
};

std::shared_ptr<ConnectionPool> pool() {
  static std::shared_ptr<ConnectionPool> p = [] {
    auto created = ConnectionPool::create();
    if (!created) abort();
    return *created;
  }();
  return p;
}

// A count byte and up to 3 positions of 13 bytes; channels are kept in range.
std::vector<Position> take_positions(const uint8_t*& p, const uint8_t* end) {
  std::vector<Position> out;
  if (p == end) return out;
  const size_t n = *p++ % 4;
  for (size_t i = 0; i < n && end - p >= 13; ++i, p += 13) {
    Position pos;
    std::memcpy(&pos.x, p, 4);
    std::memcpy(&pos.y, p + 4, 4);
    std::memcpy(&pos.z, p + 8, 4);
    pos.channel = static_cast<Channel>(p[12] % (kMaxChannel + 1));
    out.push_back(pos);
  }
  return out;
}

void check_event(RoomEvents& events, msgpack::Value event) {
  auto inspected = events.inspect(std::move(event));
  if (!inspected) return;
  std::string text;
  try {
    text = inspected->json.dump();  // the strict printer throws on a string that is not UTF-8
  } catch (const nlohmann::json::exception&) {
    abort();
  }
  auto back = parse_json(text);
  if (!back || *back != inspected->json) abort();
  if (inspected->join && inspected->join->state == JoinResult::State::Joined &&
      inspected->join->own_peer_id != events.own_peer_id().value_or(0))
    abort();
}

void check_call(RoomEvents& events, InputFilter& filter, const msgpack::Value& value) {
  auto json = api::value_to_json(value);
  if (!json) return;
  make_utf8(*json);
  auto call = api::call_from_value(*json);
  if (!call) return;
  const uint32_t drops = filter.drops;
  auto out = events.filter_outgoing(std::move(*call));
  if (out.has_value() != (filter.drops == drops)) abort();
  if (!out) return;
  // What passed the filter leaves as the filter's bytes.
  if (auto* change = std::get_if<api::PeerChange>(&out->v); change && change->user_data && !change->user_data->bytes())
    abort();
  if (auto* send = std::get_if<api::SendMessage>(&out->v); send && !send->message.bytes()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t decisions;
  std::memcpy(&decisions, data, 4);
  const uint8_t* p = data + 4;
  const uint8_t* const end = data + size;

  api::HelloRoom hello;
  hello.token = "token";
  hello.positions = take_positions(p, end);
  const std::vector<Position> sender = take_positions(p, end);
  auto filter = std::make_shared<InputFilter>(decisions);
  RoomEvents events(RoomJoinState::create(pool(), std::nullopt, std::move(hello)), filter);

  ChannelMask named = 0;
  for (const Position& s : sender) named |= ChannelMask{1} << s.channel;
  const ChannelMask mask = events.media_mask(sender);
  if ((mask & ~named) != 0 || (mask == 0) != sender.empty()) abort();

  msgpack::Reader r(ByteView(p, static_cast<size_t>(end - p)));
  while (!r.at_end()) {
    auto v = msgpack::read_value(r);
    if (!v) break;
    check_call(events, *filter, *v);
    check_event(events, std::move(*v));
  }
  (void)events.outgoing_user_data();
  return 0;
}
