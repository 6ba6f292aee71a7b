#pragma once
// A room: one membership of this client in one voice room. The room keeps what survives a
// reconnect (the hello, the back-off, the event sink); a runner task on the pool thread connects,
// runs a worker over each session and reconnects with a tiered back-off until the room closes.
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
#include <variant>

#include "client/connection_pool.hpp"
#include "client/join_state.hpp"
#include "common/protocol/api.hpp"
#include "common/base/bytes.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/base/uri.hpp"

namespace ivra::client {

enum class RoomStatus { Joining, Joined, Closed };
const char* room_status_name(RoomStatus s);  // "joining", "joined", "closed"

// What a room delivers to its event sink, in the order things happen on the pool thread.
struct StatusMessage {
  RoomStatus status;
  std::string message;
};
struct RpcMessage {
  std::string json;  // one server event as JSON text
};
struct MediaMessage {
  PeerId peer_id = 0;
  uint32_t ssrc_id = 0;  // of the audio content, 0 for other kinds
  ChannelMask channel_mask = 0;
  Bytes datagram;  // the whole datagram, prefix included
};
using DownstreamMessage = std::variant<StatusMessage, RpcMessage, MediaMessage>;
// Called on the pool thread, one message at a time; must not block.
using Downstream = std::function<void(DownstreamMessage&&)>;

// Payload hooks of a room; nothing means "drop".
class RpcFilter {
 public:
  virtual ~RpcFilter() = default;
  virtual std::optional<Bytes> outgoing_user_data(Bytes data) = 0;
  virtual std::optional<Bytes> incoming_user_data(PeerId peer, Bytes data) = 0;
  virtual std::optional<Bytes> outgoing_message(Bytes data) = 0;
  virtual std::optional<Bytes> incoming_message(PeerId sender, Bytes data) = 0;
};

class NoFilter final : public RpcFilter {
 public:
  std::optional<Bytes> outgoing_user_data(Bytes d) override { return d; }
  std::optional<Bytes> incoming_user_data(PeerId, Bytes d) override { return d; }
  std::optional<Bytes> outgoing_message(Bytes d) override { return d; }
  std::optional<Bytes> incoming_message(PeerId, Bytes d) override { return d; }
};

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

// Reconnect delays: 0, 100 ms, 200 ms, 200 ms, 500 ms, 1 s, 2 s; every 5 s without an attempt
// lowers the tier by one. Time and randomness are parameters, so long waits test in no time.
class TieredBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTiers[] = {std::chrono::milliseconds(0),   std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                                                         std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(2000)};
  explicit TieredBackoff(Clock::time_point created) : next_(created - std::chrono::seconds(5)) {}
  // `r` in [0, 1) spreads the delay by ±10 %.
  Clock::duration get_delay(Clock::time_point now, float r);
  uint64_t tier() const { return tier_; }

 private:
  uint64_t tier_ = 0;
  Clock::time_point next_;
};

// The outcome of one connect attempt, as the runner needs it.
struct ConnectFailure {
  std::string message;
  uint64_t attempts = 0;
  uint64_t rejections = 0;
};

// Retry rule of the runner: first cycles retry network failures up to three attempts, reconnects
// retry up to two refusals and network failures without limit.
bool should_retry(const ConnectFailure& f, bool reconnecting);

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

  // Commands; they never wait and are dropped once the runner has ended.
  void close();
  void send_rpc(std::string json);
  void resend_user_data();
  bool is_closed() const { return closed_.load(); }

  std::optional<PeerId> own_peer_id() const {
    const PeerId p = own_peer_id_.load();
    return p ? std::optional<PeerId>(p) : std::nullopt;
  }
  // The current session's server, or nothing.
  std::optional<std::string> server_address() const;
  std::optional<transport::QuicStats> stats() const;

  // Records the datagram's positions in the hello and sends it on the current session (dropped
  // when there is none). Any thread.
  void send_datagram(Bytes datagram);

  // Event inspection of one server event (exposed for tests): updates the hello and own peer ID
  // and runs the filter. Nothing when the event is dropped (the reason is logged).
  std::optional<std::string> inspect_event(msgpack::Value event);
  // The outgoing filter of one parsed call; an error text drops the call.
  expected<api::Call, std::string> filter_outgoing(api::Call call);

 private:
  struct Command {
    enum class Kind { SendRpc, ResendUserData, Close } kind;
    std::string json;
  };
  // Shared by the room (which posts) and the runner (which waits).
  struct Inbox {
    explicit Inbox(const asio::any_io_executor& ex) : changed(ex) {}
    std::deque<Command> commands;
    bool room_gone = false;
    transport::Signal changed;
  };
  struct ActiveSession {
    std::shared_ptr<transport::QuicConnection> connection;
    uint64_t session_id = 0;
    int64_t room_stream = -1;
    std::string server_address;
  };

  Room() = default;
  void post_command(Command c);
  static asio::awaitable<void> run(std::weak_ptr<Room> weak, std::shared_ptr<Inbox> inbox,
                                   std::shared_ptr<RpcFilter> filter, std::shared_ptr<Downstream> sink,
                                   ConnectCycleFactory connect);
  static asio::awaitable<RoomError> work(std::weak_ptr<Room> weak, std::shared_ptr<Inbox> inbox, Session session,
                                         std::shared_ptr<Downstream> sink);
  expected<void, RoomError> recv_rpc(ByteView message, Downstream& sink);
  expected<void, RoomError> recv_datagram(Bytes datagram, Downstream& sink);

  uint32_t id_ = 0;
  std::shared_ptr<RoomJoinState> join_;
  std::shared_ptr<RpcFilter> filter_;
  std::shared_ptr<Inbox> inbox_;
  std::atomic<bool> closed_{false};
  std::atomic<PeerId> own_peer_id_{0};
  mutable std::mutex session_lock_;
  std::shared_ptr<ActiveSession> session_;
  std::mutex backoff_lock_;
  TieredBackoff backoff_{TieredBackoff::Clock::now()};
  // Where deliveries go; the runner holds it only while the room lives.
  std::shared_ptr<Downstream> sink_;
};

}  // namespace ivra::client
