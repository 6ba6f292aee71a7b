#include "client/room_session.hpp"

#include "client/sockets/socket.hpp"
#include "common/base/limits.hpp"
#include "common/base/log.hpp"
#include "common/h3/codes.hpp"
#include "common/protocol/uni_hello.hpp"

namespace ivra::client {
namespace {

// Hands one recv() result to the hello reader: the bytes, then how the stream ended.
void feed_chunk(api::UniHelloReader& reader, const transport::StreamChunk& chunk) {
  if (!chunk.data.empty()) reader.feed(chunk.data);
  if (chunk.error) {
    reader.fail(chunk.error->message());
  } else if (chunk.reset_code) {
    reader.fail("stream reset by peer");
  } else if (chunk.fin) {
    reader.finish();
  }
}

// A WebTransport stream of the server: reads its socket hello, then hands it to the inbox.
asio::awaitable<void> read_socket_hello(std::shared_ptr<transport::QuicConnection> c, transport::WtStream incoming,
                                        std::shared_ptr<SocketStreamInbox> inbox) {
  const int64_t id = incoming.id;
  api::UniHelloReader reader;
  reader.feed(incoming.head);
  if (incoming.finished) reader.finish();
  for (;;) {
    auto outcome = reader.poll();
    if (auto* failed = std::get_if<api::UniHelloReader::Failed>(&outcome)) {
      IVRA_WARN("reading hello for new uni stream failed: " + failed->reason);
      const auto code = failed->too_large ? h3::ErrorCode::ExcessiveLoad : h3::ErrorCode::NoError;
      c->stop_sending(id, h3::code_value(code));
      co_return;
    }
    if (auto* done = std::get_if<api::UniHelloReader::Done>(&outcome)) {
      // The inbox holds a bounded number of streams; the worker takes them with
      // accept_socket_stream(). Further streams wait here for room instead of being refused,
      // which would lose the messages of a reliable socket. Each keeps its stream credit through
      // its lease, so the peer cannot open more than its credit; past limits::kUniStreamsWaiting
      // they are refused all the same.
      if (inbox->streams.size() + inbox->waiting >= limits::kUniStreamsWaiting) {
        IVRA_WARN("refused a uni stream: " + std::to_string(inbox->streams.size() + inbox->waiting) +
                  " streams wait to be accepted");
        c->stop_sending(id, h3::code_value(h3::ErrorCode::RequestRejected));
        co_return;
      }
      {
        ++inbox->waiting;
        struct Leave {
          size_t& waiting;
          ~Leave() { --waiting; }  // also when the wait is cancelled
        } leave{inbox->waiting};
        while (inbox->streams.size() >= limits::kUniStreamInbox && !inbox->ended && !c->is_closed())
          co_await inbox->changed.wait();
      }
      if (inbox->ended || c->is_closed()) co_return;
      inbox->streams.push_back(IncomingSocketStream{id, incoming.session_id, std::move(done->hello),
                                                    std::move(done->rest), done->finished, std::move(incoming.guard),
                                                    std::move(incoming.lease)});
      inbox->changed.notify();
      co_return;
    }
    feed_chunk(reader, co_await c->recv(id));
    if (c->is_closed()) co_return;
  }
}

// Takes the streams the server opens in the session and reads each one's hello in a child task
// of the session, until the connection accepts no more or the session is gone.
asio::awaitable<void> accept_streams(std::weak_ptr<RoomSession> weak, std::shared_ptr<transport::WebTransportSession> wt,
                                     std::shared_ptr<SocketStreamInbox> inbox) {
  while (auto s = co_await wt->accept_uni()) {
    auto session = weak.lock();
    if (!session || session->ended()) co_return;
    session->children().spawn(session->executor().get(),
                              read_socket_hello(wt->connection(), std::move(*s), inbox));
  }
  inbox->ended = true;
  inbox->changed.notify();
}

}  // namespace

void RoomSession::attach(const Session& session) {
  const auto remote = session.connection->remote_endpoint();
  {
    std::lock_guard lock(lock_);
    if (ended_) return;
    webtransport_ = session.webtransport;
    room_stream_ = session.room.stream_id;
    server_address_ = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  if (session.webtransport) children_.spawn(executor_.get(), accept_streams(weak_from_this(), session.webtransport, inbox_));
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
  inbox_->ended = true;
  inbox_->streams.clear();
  inbox_->changed.notify();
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

asio::awaitable<std::optional<IncomingSocketStream>> RoomSession::accept_socket_stream() {
  auto inbox = inbox_;
  while (inbox->streams.empty() && !inbox->ended) co_await inbox->changed.wait();
  if (inbox->streams.empty()) co_return std::nullopt;
  IncomingSocketStream s = std::move(inbox->streams.front());
  inbox->streams.pop_front();
  inbox->changed.notify();  // a stream waiting for room may come in
  co_return s;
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
