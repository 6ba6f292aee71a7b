#pragma once
// The room's rules for what passes through it while it runs: inspection of the server's events
// (own peer ID, room ID, reconnect token, the join result), the payload filter on incoming events
// and outgoing calls, the bookkeeping of what must survive a reconnect, and the channel mask of a
// received datagram. No I/O: the worker feeds it one item at a time on the pool thread.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/downstream.hpp"
#include "client/join_result.hpp"
#include "client/join_state.hpp"
#include "common/base/expected.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"

namespace ivra::client {

// The event a status change is delivered as, next to the server's events:
// {"RoomStatusChanged": {"message": ..., "status": "joining" | "joined" | "closed"}}.
nlohmann::json status_event(const StatusMessage& status);

class RoomEvents {
 public:
  RoomEvents(std::shared_ptr<RoomJoinState> join, std::shared_ptr<RpcFilter> filter)
      : join_(std::move(join)), filter_(filter ? std::move(filter) : std::make_shared<NoFilter>()) {}

  // One inspected server event: its JSON value, and the join result it decides (a "Joined" event).
  struct Inspected {
    nlohmann::json json;
    std::optional<JoinResult> join;
  };
  // Updates the hello and the own peer ID and runs the filter. Nothing when the event is dropped
  // (the reason is logged).
  std::optional<Inspected> inspect(msgpack::Value event);
  // The outgoing filter of one parsed call; an error text drops the call.
  expected<api::Call, std::string> filter_outgoing(api::Call call);
  // The own user data for a ChangeSelf after a reconnect or a password change, filtered; the
  // filter's reason when it refuses it.
  RpcFilter::Result outgoing_user_data();
  // The mask a datagram from a sender at `positions` is delivered with: the proximity rule against
  // the own positions, or every channel the sender named when none is in range.
  ChannelMask media_mask(std::span<const Position> positions) const;

  std::optional<PeerId> own_peer_id() const {
    const PeerId p = own_peer_id_.load();
    return p ? std::optional<PeerId>(p) : std::nullopt;
  }
  RpcFilter& filter() { return *filter_; }
  const std::shared_ptr<RpcFilter>& filter_ptr() const { return filter_; }

 private:
  std::shared_ptr<RoomJoinState> join_;
  std::shared_ptr<RpcFilter> filter_;
  std::atomic<PeerId> own_peer_id_{0};
};

}  // namespace ivra::client
