#include "client/room_session.hpp"

#include "client/sockets/socket.hpp"
#include "common/base/limits.hpp"
#include "common/base/log.hpp"

namespace ivra::client {

void RoomSession::attach(const Session& session) {
  const auto remote = session.connection->remote_endpoint();
  {
    std::lock_guard lock(lock_);
    if (ended_) return;
    webtransport_ = session.webtransport;
    room_stream_ = session.room.stream_id;
    server_address_ = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  changed_.notify();
}

void RoomSession::end() {
  std::map<std::pair<SocketType, uint64_t>, std::shared_ptr<Socket>> table;
  std::shared_ptr<transport::WebTransportSession> webtransport;
  {
    std::lock_guard lock(lock_);
    ended_ = true;
    table.swap(table_);  // the sockets refer to the session: the table must not outlive it
    webtransport.swap(webtransport_);  // nor its connection a socket that the application still holds
    server_address_.clear();
    room_stream_ = -1;
  }
  table.clear();
  webtransport.reset();
  incoming_.clear();
  wake_ = nullptr;
  changed_.notify();
  // Once the pool's thread has ended, the context destroys the children's frames itself.
  if (!executor_.closed()) children_.cancel();
}

asio::awaitable<std::shared_ptr<transport::WebTransportSession>> RoomSession::wait_session() {
  auto keep = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (webtransport_ || ended_) co_return webtransport_;
    }
    co_await changed_.wait();
  }
}

void RoomSession::deliver(Incoming item) {
  if (ended()) return;
  incoming_.push_back(std::move(item));
  if (wake_) wake_();
}

std::optional<RoomSession::Incoming> RoomSession::next_incoming() {
  if (incoming_.empty()) return std::nullopt;
  Incoming item = std::move(incoming_.front());
  incoming_.pop_front();
  return item;
}

void RoomSession::send_voice(const Bytes& d) {
  const auto c = connection();
  if (!c) return;
  if (auto sent = c->send_datagram(d); !sent && !oversize_reported_ && d.size() > c->max_datagram_size()) {
    oversize_reported_ = true;
    IVRA_WARN("voice datagram of " + std::to_string(d.size()) + " bytes dropped: the connection carries at most " +
              std::to_string(c->max_datagram_size()) + " bytes per datagram");
  }
}

bool RoomSession::spawn(asio::awaitable<void> task) {
  return executor_.post([self = shared_from_this(), task = std::move(task)]() mutable {
    self->children_.spawn(self->executor_.get(), std::move(task));
  });
}

std::shared_ptr<transport::WebTransportSession> RoomSession::webtransport() const {
  std::lock_guard lock(lock_);
  return webtransport_;
}

std::shared_ptr<transport::QuicConnection> RoomSession::connection() const {
  std::lock_guard lock(lock_);
  return webtransport_ ? webtransport_->connection() : nullptr;
}

std::string RoomSession::server_address() const {
  std::lock_guard lock(lock_);
  return server_address_;
}

int64_t RoomSession::room_stream() const {
  std::lock_guard lock(lock_);
  return room_stream_;
}

bool RoomSession::ended() const {
  std::lock_guard lock(lock_);
  return ended_;
}

std::shared_ptr<Socket> RoomSession::find(SocketType kind, SocketAddress key) const {
  std::lock_guard lock(lock_);
  auto it = table_.find({kind, key.raw()});
  return it == table_.end() ? nullptr : it->second;
}

void RoomSession::insert(const std::shared_ptr<Socket>& socket) {
  std::shared_ptr<Socket> replaced;
  std::lock_guard lock(lock_);
  if (ended_) return;
  auto& entry = table_[{socket->kind(), socket_key(socket->address()).raw()}];
  replaced = std::move(entry);  // released after the lock (its destructor may take other locks)
  entry = socket;
}

size_t RoomSession::size() const {
  std::lock_guard lock(lock_);
  return table_.size();
}

DatagramOutlet::~DatagramOutlet() {
  // The session went before its waiting datagrams were handed over.
  for (auto& [datagram, dropped] : waiting_) ++*dropped;
}

void DatagramOutlet::send(std::shared_ptr<transport::QuicConnection> connection, Bytes datagram, const Counter& dropped) {
  {
    std::lock_guard lock(lock_);
    if (waiting_.size() >= limits::kDatagramOutbox) {
      ++*dropped;
      return;
    }
    waiting_.emplace_back(std::move(datagram), dropped);
    if (posted_) return;
    posted_ = true;
  }
  // Held weakly, like a writer's wake-up: a session released meanwhile leaves nothing to hand over.
  const bool posted = executor_.post([weak = weak_from_this(), c = std::move(connection)] {
    if (auto self = weak.lock()) self->drain(c);
  });
  if (posted) return;
  // The pool thread has ended: nothing will hand these over.
  std::lock_guard lock(lock_);
  for (auto& [waiting, counter] : waiting_) ++*counter;
  waiting_.clear();
  posted_ = false;
}

void DatagramOutlet::drain(const std::shared_ptr<transport::QuicConnection>& connection) {
  std::deque<std::pair<Bytes, Counter>> batch;
  {
    std::lock_guard lock(lock_);
    batch.swap(waiting_);
    posted_ = false;
  }
  for (auto& [datagram, dropped] : batch)
    if (!connection->send_datagram(datagram)) ++*dropped;
}

}  // namespace ivra::client
