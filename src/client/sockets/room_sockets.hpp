#pragma once
// The sockets of one room: the port counter, the current (or coming) room session with its socket
// table, and what arrives for sockets on a session: streams that start with a socket hello and
// socket datagrams.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/connection_pool.hpp"
#include "client/room_session.hpp"
#include "client/sockets/backlog.hpp"
#include "client/sockets/socket.hpp"
#include "common/base/limits.hpp"

namespace ivra::client {

class RoomSockets : public std::enable_shared_from_this<RoomSockets> {
 public:
  // The budgets of the room's socket backlog (tests make them small).
  static std::shared_ptr<RoomSockets> create(const std::shared_ptr<ConnectionPool>& pool,
                                             uint64_t unread_limit = limits::kSocketUnread,
                                             uint64_t assembling_limit = limits::kSocketAssembling);

  // Creating an outbound socket (any thread). The port counter starts at 1 and advances on every
  // call, whether or not the creation then succeeds; ports above SocketAddress::kMaxPort fail. An
  // unreliable socket refuses a negative priority or label (its datagrams cannot carry them).
  static constexpr const char* kNoPortsLeft = "no socket ports left on this room";
  static constexpr const char* kNotConnected = "failed to create socket; the room is not connected";
  expected<std::shared_ptr<Socket>, std::string> create_socket(SocketType kind, PeerId remote, int32_t priority,
                                                               int32_t label);
  // The port the next creation takes (tests set it near the end of the range).
  void set_next_port(uint64_t port);

  // Any thread: the room session that new sockets are bound to, and whether the pool still runs
  // (not shut down).
  std::shared_ptr<RoomSession> current_session() const;
  bool pool_running() const { return !executor_.stopping(); }
  const std::shared_ptr<SocketBacklog>& backlog() const { return backlog_; }

  // Pool thread, the room's runner: the current room session is up; the session ended (or the
  // room stops): it ends and, unless `final`, a new one takes its place.
  void attach(const Session& session);
  void session_ended(bool final);

  // Pool thread, the room's worker. A received message goes to `emit` with the socket it arrived on.
  using Emit = std::function<void(std::shared_ptr<Socket>, Bytes, SocketReceipt)>;
  // A stream that starts with a socket hello: finds or makes its socket and reads its messages in
  // a child task of the session, until the stream ends, cannot be decoded or the session ends.
  void on_new_uni_stream(const std::shared_ptr<RoomSession>& session, IncomingSocketStream stream, Emit emit);
  // A socket datagram (its header and payload).
  void recv_datagram(const std::shared_ptr<RoomSession>& session, const SocketHeader& header, ByteView payload,
                     const Emit& emit);

 private:
  RoomSockets() = default;

  PoolExecutor executor_;
  std::shared_ptr<SocketBacklog> backlog_;
  mutable std::mutex lock_;
  uint64_t next_port_ = 1;
  std::shared_ptr<RoomSession> session_;
};

}  // namespace ivra::client
