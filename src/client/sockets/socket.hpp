#pragma once
// Peer sockets: message channels between this client and one remote peer of the same room,
// relayed by the voice server. A reliable socket sends on a QUIC unidirectional stream of its own
// (opened by a writer task on the first send); an unreliable one sends each message as one socket
// datagram. Sockets belong to the room session that was current when they were made: once the
// room has moved on to another session, they refuse to send.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/connection_pool.hpp"
#include "client/room_session.hpp"
#include "client/wakeups.hpp"
#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/protocol/datagram.hpp"
#include "transport/webtransport.hpp"

namespace ivra::client {


struct SocketError {
  enum class Kind {
    TooLarge,  // "message can be at most {} bytes long"
    Closed,    // "socket closed"
  };
  Kind kind = Kind::Closed;
  uint64_t max = 0;  // TooLarge
  std::string message() const;
};

// A snapshot of a socket's state.
struct SocketInformation {
  uint64_t unsent_bytes = 0;  // always 0 for unreliable sockets
  PeerId remote_peer_id = 0;
  int32_t priority = 0;
  int32_t label = 0;
  SocketType kind = SocketType::Reliable;
  bool inbound = false;  // the remote peer opened it
  // Unreliable: messages that send() took but that never left, because the room was still
  // connecting or the connection could not take them (its outbox was full, or it closed
  // meanwhile). Always 0 for reliable sockets.
  uint64_t dropped_messages = 0;
};

// Where traffic arriving with `address` is looked up in the socket table: a reply (flag set) finds
// the outbound socket by its port alone, other traffic the remote peer's socket by (peer, port).
SocketAddress traffic_key(SocketAddress address);
// The table key of a socket with its own `address`: the key of the traffic it receives, which
// carries the opposite reply flag.
inline SocketAddress socket_key(SocketAddress address) { return traffic_key(address.set_is_reply(!address.is_reply())); }

class RoomSockets;

class Socket {
 public:
  virtual ~Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual SocketType kind() const = 0;
  // Never blocks: a reliable message is queued, an unreliable one handed to the connection.
  virtual expected<void, SocketError> send(ByteView data) = 0;
  // Reliable: no more messages; the queued ones still go out, then the stream is finished.
  // Unreliable: no more sends.
  virtual void close() = 0;
  virtual SocketInformation information() const = 0;

  uint32_t id() const { return id_; }
  SocketAddress address() const { return address_; }
  PeerId remote_peer_id() const { return address_.remote_peer_id(); }
  bool is_inbound() const { return address_.is_reply(); }
  int32_t priority() const { return priority_; }
  int32_t label() const { return label_; }
  const std::shared_ptr<RoomSession>& session() const { return session_; }

  // A reference for the application (the binding's socket and message objects). The socket table
  // and the stream readers hold sockets too, so the application's references are counted apart:
  // when the last one to an outbound socket goes, the socket closes. A reliable one still writes
  // what it has queued and then finishes its stream. An inbound socket stays open, since it shows
  // up again with the next message from its peer.
  static std::shared_ptr<Socket> for_application(std::shared_ptr<Socket> socket);

 protected:
  Socket(std::weak_ptr<RoomSockets> room, std::shared_ptr<RoomSession> session, SocketAddress address, int32_t priority,
         int32_t label);
  // The room while it lives and is still on this socket's session, which has not ended; otherwise
  // nothing (Closed).
  std::shared_ptr<RoomSockets> current_room() const;

  std::weak_ptr<RoomSockets> room_;
  std::shared_ptr<RoomSession> session_;
  SocketAddress address_;
  int32_t priority_ = 0;
  int32_t label_ = 0;
  uint32_t id_ = 0;

 private:
  std::atomic<uint64_t> application_references_{0};
};

// The messages of one reliable socket on their way to its writer task.
struct WriterQueue : std::enable_shared_from_this<WriterQueue> {
  explicit WriterQueue(PoolExecutor executor) : executor(std::move(executor)) {}
  // Any thread: wakes the writer on the pool thread.
  void wake();

  PoolExecutor executor;
  std::mutex lock;
  std::deque<Bytes> messages;
  bool closed = false;       // the sending end is released: drain, then finish the stream
  bool ended = false;        // the writer is gone: nothing is taken any more
  bool wake_posted = false;
  Wakeups changed;  // pool thread only
};

class ReliableSocket final : public Socket {
 public:
  ReliableSocket(std::weak_ptr<RoomSockets> room, std::shared_ptr<RoomSession> session, SocketAddress address,
                 int32_t priority, int32_t label);
  ~ReliableSocket() override;

  SocketType kind() const override { return SocketType::Reliable; }
  expected<void, SocketError> send(ByteView data) override;
  void close() override;
  SocketInformation information() const override;

 private:
  std::shared_ptr<std::atomic<uint64_t>> unsent_ = std::make_shared<std::atomic<uint64_t>>(0);
  mutable std::mutex writer_lock_;
  bool closed_ = false;
  std::shared_ptr<WriterQueue> queue_;  // made by the first send, which starts the writer
};

class UnreliableSocket final : public Socket {
 public:
  UnreliableSocket(std::weak_ptr<RoomSockets> room, std::shared_ptr<RoomSession> session, SocketAddress address,
                   int32_t priority, int32_t label)
      : Socket(std::move(room), std::move(session), address, priority, label) {}

  SocketType kind() const override { return SocketType::Unreliable; }
  expected<void, SocketError> send(ByteView data) override;
  void close() override { closed_ = true; }
  SocketInformation information() const override;

 private:
  std::atomic<bool> closed_{false};
  DatagramOutlet::Counter dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace ivra::client
