#pragma once
// A room: one membership of this client in one voice room. The room keeps what survives a
// reconnect (the hello, the back-off, the event sink, the join result); a runner task on the pool
// thread connects, runs a worker over each session and reconnects with a tiered back-off until the
// room closes. The façade here is what other threads call; the runner (room_runner.cpp), the
// worker (room_worker.cpp) and the event rules (room_events.*) do the rest.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/backoff.hpp"
#include "client/connection_pool.hpp"
#include "client/downstream.hpp"
#include "client/join_result.hpp"
#include "client/join_state.hpp"
#include "client/room_events.hpp"
#include "client/sockets/room_sockets.hpp"
#include "client/wakeups.hpp"
#include "common/base/bytes.hpp"
#include "common/base/uri.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"

namespace ivra::client {

// Why a session or the room ended.
struct RoomError {
  enum class Kind {
    Abandoned,               // "room has been abandoned"
    Connect,                 // the connect failure's own message
    ConnectionLost,          // "connection lost"
    Requested,               // "room closed by user request"
    Gateway,                 // "gateway failed with ({})"
    Pool,                    // the pool error's own text
    Encode,                  // the MessagePack encoder's text
    Decode,                  // the MessagePack decoder's text
    Json,                    // the JSON parser's text
    UnpackedUserData,        // "user data not packed"
    FilterRejectedUserData,  // "filter rejected user data"
    Datagram,                // "invalid datagram ({})"
  };
  Kind kind;
  std::string detail;
  std::string message() const;
};

class Room;
// Opens a session for the room (the connect manager of one connection cycle). One per cycle;
// run() once per attempt.
class ConnectCycle {
 public:
  virtual ~ConnectCycle() = default;
  virtual asio::awaitable<expected<Session, ConnectFailure>> run() = 0;
};
// Makes the connect cycle of a room, given the room and its filtered user data.
using ConnectCycleFactory = std::function<std::unique_ptr<ConnectCycle>(std::shared_ptr<Room>, Bytes user_data)>;

class Room : public std::enable_shared_from_this<Room> {
 public:
  // Creates the room and starts its runner on the pool thread.
  static std::shared_ptr<Room> create(std::shared_ptr<ConnectionPool> pool, std::optional<Uri> gateway, api::HelloRoom hello,
                                      std::shared_ptr<RpcFilter> filter, Downstream sink, ConnectCycleFactory connect);
  ~Room();

  uint32_t id() const { return id_; }
  const std::optional<Uri>& gateway() const { return join_->gateway(); }
  const std::shared_ptr<ConnectionPool>& pool() const { return join_->pool(); }
  // The join state: gateway, pool and the hello that every connect attempt presents.
  const std::shared_ptr<RoomJoinState>& join_state() const { return join_; }
  // Runs `f` on the hello with its lock held (one short step).
  template <class F>
  auto with_hello(F&& f) {
    return join_->with_hello(std::forward<F>(f));
  }
  // The join result; it outlives the room, whose end it reports to waiters.
  const std::shared_ptr<JoinWatch>& join_watch() const { return join_watch_; }

  // Commands; they never wait and are dropped once the runner has ended. send_rpc checks the call
  // against the room schema first: the parser's message when it does not fit (nothing is queued).
  void close();
  expected<void, std::string> send_rpc(const nlohmann::json& call);
  void resend_user_data();
  bool is_closed() const { return closed_.load(); }

  std::optional<PeerId> own_peer_id() const { return events_->own_peer_id(); }
  // The current session's server, or nothing.
  std::optional<std::string> server_address() const;
  // The current session's connection figures, read on the pool thread (waits at most a second).
  std::optional<transport::QuicStats> stats() const;

  // Passes the (stamped) datagram through the filter, records its positions in the hello and
  // sends it on the current session (dropped when there is none, and when it is empty). The
  // filter's reason when it refuses the datagram. Any thread.
  expected<void, std::string> send_datagram(Bytes datagram);

  // The room's peer sockets: creation, the port counter, the socket table of the current session.
  const std::shared_ptr<RoomSockets>& sockets() const { return sockets_; }

  // Event inspection of one server event (exposed for tests); see RoomEvents::inspect.
  std::optional<nlohmann::json> inspect_event(msgpack::Value event);
  // The outgoing filter of one parsed call; an error text drops the call.
  expected<api::Call, std::string> filter_outgoing(api::Call call) { return events_->filter_outgoing(std::move(call)); }

 private:
  struct Command {
    enum class Kind { SendRpc, ResendUserData, Close } kind;
    api::Call call;  // SendRpc: parsed when it was queued
  };
  // Shared by the room (which posts) and the runner (which waits).
  struct Inbox {
    std::deque<Command> commands;
    Wakeups changed;
  };
  // Everything the runner and the worker use, shared with them so that it outlives the room: the
  // runner holds the room itself only weakly.
  struct Shared {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<RoomEvents> events;
    std::shared_ptr<JoinWatch> join_watch;
    std::shared_ptr<Downstream> sink;
    // The room's sockets, so that the runner ends their session however it ends, also when the
    // room is already gone (its own step may never run once the pool stops).
    std::shared_ptr<RoomSockets> sockets;
  };

  Room() = default;
  void post_command(Command c);
  // The runner (room_runner.cpp).
  static asio::awaitable<void> run(std::weak_ptr<Room> weak, Shared shared, ConnectCycleFactory connect);
  // The worker over one session (room_worker.cpp).
  static asio::awaitable<RoomError> work(std::weak_ptr<Room> weak, Shared shared, Session session);
  expected<void, RoomError> recv_rpc(ByteView message, const Shared& shared);
  expected<void, RoomError> recv_datagram(Bytes datagram, const Shared& shared, const std::shared_ptr<RoomSession>& session,
                                          const RoomSockets::Emit& emit);

  uint32_t id_ = 0;
  PoolExecutor executor_;
  std::shared_ptr<RoomJoinState> join_;
  std::shared_ptr<RoomEvents> events_;
  std::shared_ptr<JoinWatch> join_watch_;
  std::shared_ptr<Inbox> inbox_;
  // Bound to the runner's completion: the room's end cancels the runner (pool thread).
  std::shared_ptr<asio::cancellation_signal> runner_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<RoomSockets> sockets_;
  std::atomic<bool> closed_{false};
  mutable std::mutex session_lock_;
  std::shared_ptr<RoomSession> session_;  // the current session while it is up
  std::mutex backoff_lock_;
  TieredBackoff backoff_{TieredBackoff::Clock::now()};
};

}  // namespace ivra::client
