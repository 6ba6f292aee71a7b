#pragma once
// One session of a room, the single owner of what lives for it: made when the room starts
// connecting for it (sockets made meanwhile are bound to it and wait), attached once the connect
// attempt has produced the WebTransport session, ended when the worker stops or the room goes.
// It holds the WebTransport session and its connection, the room stream's ID, the server's
// address, the socket table, the datagram outlet of its sockets, and the children that run for it
// (the socket writers, the socket stream readers, and the acceptor and hello readers of the
// server's WebTransport streams), which its end cancels. The worker's own readers run beside the
// worker's loop and end with it (room_worker.cpp).
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/child_tasks.hpp"
#include "client/connection_pool.hpp"
#include "client/wakeups.hpp"
#include "common/base/bytes.hpp"
#include "common/protocol/api.hpp"
#include "common/protocol/datagram.hpp"
#include "transport/webtransport.hpp"

namespace ivra::client {

enum class SocketType : uint8_t { Reliable = 0, Unreliable = 1 };
class Socket;

// Socket datagrams on their way from the senders' threads to their session's connection on the
// pool thread, where one posted step hands over all that wait. It holds at most as many as the
// connection's own outbox; past that a datagram is dropped, and so is one that the connection
// refuses, each counted on its socket's drop counter.
class DatagramOutlet : public std::enable_shared_from_this<DatagramOutlet> {
 public:
  using Counter = std::shared_ptr<std::atomic<uint64_t>>;
  explicit DatagramOutlet(PoolExecutor executor) : executor_(std::move(executor)) {}
  ~DatagramOutlet();
  DatagramOutlet(const DatagramOutlet&) = delete;
  DatagramOutlet& operator=(const DatagramOutlet&) = delete;

  // Any thread; never blocks. All datagrams of one outlet go to the same connection (a session's).
  void send(std::shared_ptr<transport::QuicConnection> connection, Bytes datagram, const Counter& dropped);

 private:
  void drain(const std::shared_ptr<transport::QuicConnection>& connection);  // pool thread

  PoolExecutor executor_;
  std::mutex lock_;
  std::deque<std::pair<Bytes, Counter>> waiting_;
  bool posted_ = false;
};

// A WebTransport stream of the server whose socket hello was read: the stream continues with
// `buffered` and whatever QuicConnection::recv(stream_id) delivers after it.
struct IncomingSocketStream {
  int64_t stream_id = -1;
  uint64_t session_id = 0;  // as sent; not compared with the session's
  api::HelloSocket hello;
  Bytes buffered;                // bytes after the hello, already received
  bool finished = false;         // the stream already ended after `buffered`
  h3::OpenUniStreamGuard guard;  // counts the stream as open for the peer's stream credit
  transport::PeerStreamLease lease;  // keeps the stream's credit until the reader is done with it
};

// Incoming socket streams of a session, in the order their hellos arrived (pool thread). Bounded:
// while limits::kUniStreamInbox streams wait, further ones wait for room where their hellos were
// read (up to limits::kUniStreamsWaiting in all; past it they are refused with
// H3_REQUEST_REJECTED).
struct SocketStreamInbox {
  std::deque<IncomingSocketStream> streams;
  size_t waiting = 0;  // streams whose hellos were read, waiting for room in `streams`
  bool ended = false;  // the connection accepts no more streams, or the session ended
  Wakeups changed;
};

class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  explicit RoomSession(PoolExecutor executor)
      : executor_(std::move(executor)), outlet_(std::make_shared<DatagramOutlet>(executor_)) {}
  RoomSession(const RoomSession&) = delete;
  RoomSession& operator=(const RoomSession&) = delete;

  // Pool thread: the session is up (ignored once ended): it starts taking the server's
  // WebTransport streams and reading their socket hellos; or the session is over (it never came
  // up, or it ended). end() releases the WebTransport session, the connection, the socket table
  // and the socket streams not yet taken, wakes what waits for the session and cancels the
  // children that still run.
  void attach(const Session& session);
  void end();
  // Pool thread: the WebTransport session once attached; nothing when the session ends first.
  asio::awaitable<std::shared_ptr<transport::WebTransportSession>> wait_session();
  // Pool thread: the next stream whose socket hello was read, in the order the hellos arrived;
  // nothing once the connection accepts no more streams or the session ended. How many wait.
  asio::awaitable<std::optional<IncomingSocketStream>> accept_socket_stream();
  size_t pending_socket_streams() const { return inbox_->streams.size(); }
  // Pool thread: the session's children that the pool thread starts itself.
  ChildTasks& children() { return children_; }
  // What the session's readers hand to the room's worker, in arrival order, so that neither
  // source starves the other (pool thread).
  struct Incoming {
    enum class Kind { Rpc, Datagram, SocketStream, End } kind;
    Bytes bytes;                                                 // Rpc, Datagram
    std::optional<std::string> decode_error = {};                // End: the room stream's decoding error
    std::optional<IncomingSocketStream> stream = {};  // SocketStream
  };
  // Pool thread: `wake` runs after every delivery (the worker's wake-up); nothing is delivered
  // once the session ended.
  void on_incoming(std::function<void()> wake) { wake_ = std::move(wake); }
  void deliver(Incoming item);
  std::optional<Incoming> next_incoming();

  // Pool thread: a voice datagram, best effort: one that cannot be sent is lost like one lost on
  // the way; one that can never fit (an encoder bitrate too high for the path) is reported once.
  void send_voice(const Bytes& datagram);

  // Any thread: starts `task` as a child on the pool thread; false, and the task is destroyed,
  // once the pool's thread has ended.
  bool spawn(asio::awaitable<void> task);

  // Any thread; nothing (or -1, or empty) before the session is attached and after it ended.
  std::shared_ptr<transport::WebTransportSession> webtransport() const;
  std::shared_ptr<transport::QuicConnection> connection() const;
  std::string server_address() const;
  int64_t room_stream() const;
  bool ended() const;
  const PoolExecutor& executor() const { return executor_; }
  const std::shared_ptr<DatagramOutlet>& outlet() const { return outlet_; }

  // The socket table (any thread, under the session's lock).
  std::shared_ptr<Socket> find(SocketType kind, SocketAddress key) const;
  // Inserts under the socket's key, replacing a socket with the same key. Ignored once ended.
  void insert(const std::shared_ptr<Socket>& socket);
  size_t size() const;

 private:
  PoolExecutor executor_;
  std::shared_ptr<DatagramOutlet> outlet_;
  mutable std::mutex lock_;
  std::shared_ptr<transport::WebTransportSession> webtransport_;
  std::string server_address_;
  int64_t room_stream_ = -1;
  bool ended_ = false;
  std::map<std::pair<SocketType, uint64_t>, std::shared_ptr<Socket>> table_;
  bool oversize_reported_ = false;  // pool thread only
  std::deque<Incoming> incoming_;   // pool thread only
  std::function<void()> wake_;      // pool thread only
  Wakeups changed_;                 // pool thread only
  ChildTasks children_;             // pool thread only
  // Pool thread only; shared with the stream acceptor and the hello readers.
  std::shared_ptr<SocketStreamInbox> inbox_ = std::make_shared<SocketStreamInbox>();
};

}  // namespace ivra::client
