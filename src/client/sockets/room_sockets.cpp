#include "client/sockets/room_sockets.hpp"

#include "common/base/limits.hpp"
#include "common/base/log.hpp"
#include "common/h3/codes.hpp"
#include "common/protocol/socket_stream.hpp"

namespace ivra::client {
namespace {

// Reads the messages of one incoming socket stream and hands each whole one to `emit`. While the
// application is behind (the backlog is over its limit) it neither delivers nor reads, and the
// stream keeps its lease, so neither the stream's credit nor the peer's stream credit comes back
// until the application reads. A message's announced length is reserved before its bytes are
// collected, so the messages half received on all streams stay within their own budget.
asio::awaitable<void> read_socket_stream(std::shared_ptr<transport::QuicConnection> c,
                                         IncomingSocketStream incoming, std::shared_ptr<Socket> socket,
                                         std::shared_ptr<SocketBacklog> backlog, RoomSockets::Emit emit) {
  const int64_t id = incoming.stream_id;
  api::SocketStreamDecoder decoder;
  decoder.feed(std::move(incoming.buffered));
  bool finished = incoming.finished;
  Bytes message;
  SocketAssembly assembly;  // the current message's reservation
  uint64_t length = 0;      // of the current message
  bool skipping = false;    // the current message is too large: its bytes are discarded
  for (;;) {
    for (;;) {
      auto item = decoder.next();
      if (!item) {
        IVRA_WARN("socket stream " + std::to_string(id) + " cannot be read: " + item.error());
        c->stop_sending(id, h3::code_value(h3::ErrorCode::GeneralProtocolError));
        co_return;
      }
      if (!*item) break;
      if (const auto* header = std::get_if<api::SocketStreamHeader>(&**item)) {
        length = header->length;
        skipping = length > limits::kSocketMessage;
        message = Bytes();
        if (skipping) IVRA_WARN("skipping a socket message of " + std::to_string(length) + " bytes");
        else if (length > 0) assembly = co_await backlog->reserve(length);
      } else {
        Bytes& data = std::get<api::SocketStreamData>(**item).bytes;
        if (!skipping) {
          if (message.empty()) {
            message.swap(data);
          } else {
            // The whole length once the bytes outgrow the first piece: the length is reserved,
            // and a large message is not copied again as it grows.
            if (message.capacity() < message.size() + data.size()) message.reserve(static_cast<size_t>(length));
            message.insert(message.end(), data.begin(), data.end());
          }
        }
      }
      if (decoder.expected_bytes() == 0) {
        if (!skipping) {
          co_await backlog->wait_within_limit();
          const size_t size = message.size();
          emit(socket, std::move(message), backlog->hold(size));
          assembly = SocketAssembly();  // its bytes are counted as unread now
        }
        message = Bytes();
        skipping = false;
      }
    }
    if (finished) co_return;
    co_await backlog->wait_within_limit();
    transport::StreamChunk chunk = co_await c->recv(id);
    if (!chunk.data.empty()) decoder.feed(std::move(chunk.data));
    if (chunk.fin || chunk.reset_code || chunk.error) finished = true;
  }
}

}  // namespace

std::shared_ptr<RoomSockets> RoomSockets::create(const std::shared_ptr<ConnectionPool>& pool, uint64_t unread_limit,
                                                 uint64_t assembling_limit) {
  std::shared_ptr<RoomSockets> s(new RoomSockets());
  s->executor_ = pool->pool_executor();
  s->backlog_ = SocketBacklog::create(s->executor_, unread_limit, assembling_limit);
  s->session_ = std::make_shared<RoomSession>(s->executor_);
  return s;
}

expected<std::shared_ptr<Socket>, std::string> RoomSockets::create_socket(SocketType kind, PeerId remote,
                                                                          int32_t priority, int32_t label) {
  std::shared_ptr<RoomSession> slot;
  uint64_t port = 0;
  {
    std::lock_guard lock(lock_);
    port = next_port_;
    if (next_port_ <= SocketAddress::kMaxPort) ++next_port_;  // once past the end it stays there
    else next_port_ = SocketAddress::kMaxPort + 1;
    slot = session_;
  }
  if (port > SocketAddress::kMaxPort) return unexpected(std::string(kNoPortsLeft));
  // A socket datagram carries priority and label as unsigned integers.
  if (kind == SocketType::Unreliable && (priority < 0 || label < 0))
    return unexpected(std::string(datagram_text::kNegativeSocketField));
  const SocketAddress address = SocketAddress::make(remote, static_cast<uint32_t>(port), false);
  std::shared_ptr<Socket> socket;
  if (kind == SocketType::Unreliable) {
    socket = std::make_shared<UnreliableSocket>(weak_from_this(), slot, address, priority, label);
  } else {
    if (!pool_running()) return unexpected(std::string(kNotConnected));
    socket = std::make_shared<ReliableSocket>(weak_from_this(), slot, address, priority, label);
  }
  slot->insert(socket);
  return socket;
}

void RoomSockets::set_next_port(uint64_t port) {
  std::lock_guard lock(lock_);
  next_port_ = port;
}

std::shared_ptr<RoomSession> RoomSockets::current_session() const {
  std::lock_guard lock(lock_);
  return session_;
}

void RoomSockets::attach(const Session& session) { current_session()->attach(session); }

void RoomSockets::session_ended(bool final) {
  std::shared_ptr<RoomSession> old;
  {
    std::lock_guard lock(lock_);
    old = session_;
    if (!final) session_ = std::make_shared<RoomSession>(executor_);
  }
  old->end();
}

void RoomSockets::on_new_uni_stream(const std::shared_ptr<RoomSession>& slot, IncomingSocketStream stream,
                                    Emit emit) {
  auto session = slot->webtransport();
  if (!session) return;
  const auto& c = session->connection();
  const SocketAddress address = stream.hello.address;
  auto drop = [&] { c->stop_sending(stream.stream_id, h3::code_value(h3::ErrorCode::NoError)); };
  if (address.remote_peer_id() == 0) return drop();
  std::shared_ptr<Socket> socket = slot->find(SocketType::Reliable, traffic_key(address));
  if (!socket) {
    if (address.is_reply()) return drop();  // a reply to a socket this client does not have
    socket = std::make_shared<ReliableSocket>(weak_from_this(), slot, address.set_is_reply(true), stream.hello.priority,
                                              stream.hello.label);
    slot->insert(socket);
  }
  slot->children().spawn(executor_.get(), read_socket_stream(c, std::move(stream), std::move(socket), backlog_, std::move(emit)));
}

void RoomSockets::recv_datagram(const std::shared_ptr<RoomSession>& slot, const SocketHeader& header, ByteView payload,
                                const Emit& emit) {
  const SocketAddress address = header.address;
  if (address.remote_peer_id() == 0) return;
  // Unreliable traffic is dropped, not held, while the application is behind.
  if (backlog_->over_limit()) return;
  std::shared_ptr<Socket> socket = slot->find(SocketType::Unreliable, traffic_key(address));
  if (!socket) {
    if (address.is_reply()) return;
    // Its replies carry its priority and label, which a socket datagram cannot hold negative.
    if (header.priority < 0 || header.label < 0) return;
    socket = std::make_shared<UnreliableSocket>(weak_from_this(), slot, address.set_is_reply(true), header.priority,
                                                header.label);
    slot->insert(socket);
  }
  SocketReceipt receipt = backlog_->hold(payload.size());
  emit(std::move(socket), Bytes(payload.begin(), payload.end()), std::move(receipt));
}

}  // namespace ivra::client
