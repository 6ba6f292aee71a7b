#include "client/sockets/socket.hpp"

#include "client/sockets/room_sockets.hpp"
#include "common/base/ids.hpp"
#include "common/base/limits.hpp"
#include "common/base/log.hpp"
#include "common/h3/codes.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"
#include "common/protocol/socket_stream.hpp"

namespace ivra::client {
namespace {

// Gives back the unsent count of every message the writer will not write.
void abandon(WriterQueue& q, std::atomic<uint64_t>& unsent) {
  std::deque<Bytes> dropped;
  {
    std::lock_guard lock(q.lock);
    q.ended = true;
    dropped.swap(q.messages);
  }
  for (const Bytes& m : dropped) unsent -= m.size();
}

// The writer of one reliable socket, a child of its room session started by the first send: waits
// for the session, opens the stream, writes the stream header and the hello, then each queued
// message, and finishes the stream once the queue is closed and drained. However it ends (the
// session's end cancels it), what it did not write is given back.
asio::awaitable<void> run_writer(std::shared_ptr<WriterQueue> q, std::shared_ptr<RoomSession> owner,
                                 std::shared_ptr<std::atomic<uint64_t>> unsent, api::HelloSocket hello) {
  struct GiveBack {
    WriterQueue& q;
    std::atomic<uint64_t>& unsent;
    ~GiveBack() { abandon(q, unsent); }  // nothing is left after a finished stream
  } give_back{*q, *unsent};
  auto session = co_await owner->wait_session();
  if (!session) {
    IVRA_DEBUG("socket writer: the session ended before the socket's stream was opened");
    abandon(*q, *unsent);
    co_return;
  }
  const std::shared_ptr<transport::QuicConnection> c = session->connection();
  // 1. The stream with its WebTransport head, then the priority and the hello.
  auto stream = co_await session->open_uni_stream();
  if (!stream) {
    abandon(*q, *unsent);
    co_return;
  }
  Bytes head;
  ByteSink sink(head);
  msgpack::Writer w(sink);
  api::write_uni_hello(w, hello);
  c->set_priority(*stream, hello.priority);
  if (!w.ok() || !c->send(*stream, head)) {
    abandon(*q, *unsent);
    co_return;
  }
  // 2. The messages in order; each is handed to the stream whole before the next.
  for (;;) {
    Bytes message;
    bool have = false;
    bool finish = false;
    {
      std::lock_guard lock(q->lock);
      if (!q->messages.empty()) {
        message = std::move(q->messages.front());
        q->messages.pop_front();
        have = true;
      } else if (q->closed) {
        finish = q->ended = true;
      }
    }
    const bool gone = owner->ended() || c->is_closed();
    if (have) {
      bool ok = !gone;
      if (ok) {
        api::SocketStreamEncoder::encode_message(message, [&](ByteView piece) {
          if (ok && !c->send(*stream, piece)) ok = false;
        });
      }
      *unsent -= message.size();
      if (!ok) {
        abandon(*q, *unsent);
        co_return;
      }
      continue;
    }
    if (finish) {
      (void)c->send(*stream, {}, true);
      co_return;
    }
    if (gone) {
      abandon(*q, *unsent);
      co_return;
    }
    // Nothing queued: wait for a send, the close, or the end of the session.
    co_await q->changed.wait();
  }
}

}  // namespace

std::string SocketError::message() const {
  if (kind == Kind::TooLarge) return "message can be at most " + std::to_string(max) + " bytes long";
  return "socket closed";
}

SocketAddress traffic_key(SocketAddress address) {
  if (address.is_reply()) return SocketAddress::make(0, address.port(), true);
  return address;
}

// ---- Socket ----

Socket::Socket(std::weak_ptr<RoomSockets> room, std::shared_ptr<RoomSession> session, SocketAddress address,
               int32_t priority, int32_t label)
    : room_(std::move(room)), session_(std::move(session)), address_(address), priority_(priority), label_(label),
      id_(next_id()) {}

std::shared_ptr<Socket> Socket::for_application(std::shared_ptr<Socket> socket) {
  if (!socket) return nullptr;
  Socket* raw = socket.get();
  raw->application_references_.fetch_add(1, std::memory_order_relaxed);
  // The reference shares the socket's lifetime and counts itself out when its last copy goes.
  return std::shared_ptr<Socket>(raw, [held = std::move(socket)](Socket* s) mutable {
    if (s->application_references_.fetch_sub(1, std::memory_order_acq_rel) == 1 && !s->is_inbound()) s->close();
    held.reset();
  });
}

std::shared_ptr<RoomSockets> Socket::current_room() const {
  auto room = room_.lock();
  if (!room || session_->ended() || room->current_session() != session_) return nullptr;
  return room;
}

void WriterQueue::wake() {
  {
    std::lock_guard guard(lock);
    if (wake_posted) return;
    wake_posted = true;
  }
  // The step holds the queue weakly: a writer that already ended and a released socket leave
  // nobody to wake, and the queue may be gone by the time the step runs (a strong hold would
  // also tie the queue and the pool's runtime in a cycle while the step waits).
  executor.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock);
      self->wake_posted = false;
    }
    self->changed.notify();
  });
}

// ---- ReliableSocket ----

ReliableSocket::ReliableSocket(std::weak_ptr<RoomSockets> room, std::shared_ptr<RoomSession> session, SocketAddress address,
                               int32_t priority, int32_t label)
    : Socket(std::move(room), std::move(session), address, priority, label) {}

ReliableSocket::~ReliableSocket() { close(); }

expected<void, SocketError> ReliableSocket::send(ByteView data) {
  if (data.size() > limits::kSocketMessage) return unexpected(SocketError{SocketError::Kind::TooLarge, limits::kSocketMessage});
  auto room = current_room();
  if (!room) return unexpected(SocketError{});
  *unsent_ += data.size();
  auto refuse = [&] {
    *unsent_ -= data.size();
    return unexpected(SocketError{});
  };
  std::lock_guard lock(writer_lock_);
  if (closed_) return refuse();
  if (!queue_) {
    if (!room->pool_running()) return refuse();
    queue_ = std::make_shared<WriterQueue>(session_->executor());
    api::HelloSocket hello{address_, priority_, label_};
    if (!session_->spawn(run_writer(queue_, session_, unsent_, hello))) {
      queue_.reset();  // the pool's thread has ended: there is no writer
      return refuse();
    }
  }
  {
    std::lock_guard qlock(queue_->lock);
    if (queue_->ended || queue_->closed) return refuse();
    queue_->messages.emplace_back(data.begin(), data.end());
  }
  queue_->wake();
  return {};
}

void ReliableSocket::close() {
  std::shared_ptr<WriterQueue> q;
  {
    std::lock_guard lock(writer_lock_);
    if (closed_) return;
    closed_ = true;
    q = queue_;
  }
  if (!q) return;
  {
    std::lock_guard qlock(q->lock);
    q->closed = true;
  }
  q->wake();
}

SocketInformation ReliableSocket::information() const {
  return SocketInformation{unsent_->load(), remote_peer_id(), priority_, label_, SocketType::Reliable, is_inbound(), 0};
}

// ---- UnreliableSocket ----

expected<void, SocketError> UnreliableSocket::send(ByteView data) {
  if (closed_) return unexpected(SocketError{});
  auto room = current_room();
  if (!room) return unexpected(SocketError{});
  auto session = session_->webtransport();
  if (!session) {  // still connecting: nothing is sent
    ++*dropped_;
    return {};
  }
  const auto& c = session->connection();
  const size_t max = c->published_max_datagram_size();
  if (c->published_closed() || max == 0) return unexpected(SocketError{});
  Bytes payload;
  Datagram d;
  d.header.kind = DatagramKind::Socket;
  d.header.has_media = false;
  d.header.socket = SocketHeader{address_, priority_, label_};
  d.socket_payload = data;
  ByteSink sink(payload);
  if (!d.serialize(sink)) return unexpected(SocketError{});
  Bytes out = session->datagram(payload);
  if (out.size() > max) return unexpected(SocketError{SocketError::Kind::TooLarge, max});
  if (!room->pool_running()) return unexpected(SocketError{});
  session_->outlet()->send(c, std::move(out), dropped_);
  return {};
}

SocketInformation UnreliableSocket::information() const {
  return SocketInformation{0, remote_peer_id(), priority_, label_, SocketType::Unreliable, is_inbound(),
                           dropped_->load()};
}

}  // namespace ivra::client
