#pragma once
// What a room needs to join, and to join again after a lost connection: the gateway URL, the
// pool whose thread runs the room, and the room hello behind its lock.
//
// The hello lock is held only for a copy, an update or a store, never across a wait. It is taken
// by the pool thread (runner, connect manager, event handling) and by Python threads (datagram
// sending, the room dump); no other lock of the room is taken while it is held.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/connection_pool.hpp"
#include "common/protocol/api.hpp"
#include "common/base/bytes.hpp"
#include "common/protocol/position.hpp"
#include "common/base/uri.hpp"
#include "transport/connect_error.hpp"

namespace ivra::client {

class RoomJoinState {
 public:
  // The join parameter that carries the certificate policy of a room's voice-server connections.
  // It is never sent to a server.
  static constexpr const char* kInternalParameter = "__internal";

  // Takes the hello as the join made it and normalises its positions (one per channel, sorted).
  // `pool` must not be null. Never fails.
  static std::shared_ptr<RoomJoinState> create(std::shared_ptr<ConnectionPool> pool, std::optional<Uri> gateway,
                                               api::HelloRoom hello);

  RoomJoinState(const RoomJoinState&) = delete;
  RoomJoinState& operator=(const RoomJoinState&) = delete;

  // Fixed for the life of the room; any thread.
  const std::optional<Uri>& gateway() const { return gateway_; }
  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

  // Runs `f(api::HelloRoom&)` with the hello lock held and returns its result: one short step
  // that must not wait or take another room lock.
  template <class F>
  auto with_hello(F&& f) {
    std::lock_guard lock(hello_lock_);
    return f(hello_);
  }
  template <class F>
  auto with_hello(F&& f) const {
    std::lock_guard lock(hello_lock_);
    return f(static_cast<const api::HelloRoom&>(hello_));
  }

  // A copy of the hello as it stands.
  api::HelloRoom hello() const;

  // The token that the next connect attempt presents.
  std::string token() const;
  // Replaces the token: after a gateway exchange, or from the server's "NewReconnectToken".
  void set_token(std::string token);

  // Start of a connection cycle: drops every channel-mask entry whose peer ID is not 0 (peer IDs
  // mean nothing before a join and after a reconnect) and returns the own user data as packed
  // MessagePack bytes, for the runner to pass through its outgoing filter.
  Bytes begin_connection_cycle();

  // The certificate policy from the join parameters: the "__internal" entry read as an object
  // whose "allow_invalid_certificates" and "allow_invalid_hostnames" are both booleans (other keys
  // are ignored). Nothing when the entry is absent or has another shape.
  std::optional<transport::ConnectOptions> connect_options() const;

  // The hello that a connect attempt sends: a copy with "__internal" removed from the parameters
  // and the user data replaced by `user_data` (the cycle's filtered bytes). The stored hello is
  // not changed.
  api::HelloRoom cleaned_up_hello(Bytes user_data) const;

  // Sorts positions by channel (stable) and keeps one entry per channel: the last one given.
  static void normalize_positions(std::vector<Position>& positions);
  // The user data as packed MessagePack bytes (bytes stay as they are; a value is packed).
  static Bytes packed_user_data(const api::UserData& user_data);

 private:
  RoomJoinState(std::shared_ptr<ConnectionPool> pool, std::optional<Uri> gateway, api::HelloRoom hello)
      : pool_(std::move(pool)), gateway_(std::move(gateway)), hello_(std::move(hello)) {}

  const std::shared_ptr<ConnectionPool> pool_;
  const std::optional<Uri> gateway_;
  mutable std::mutex hello_lock_;
  api::HelloRoom hello_;
};

}  // namespace ivra::client
