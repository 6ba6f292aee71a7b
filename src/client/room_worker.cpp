// The room's worker over one session: the room stream's events and the datagrams in arrival
// order, and the commands of the room, until the session ends.
#include "client/room.hpp"

#include "common/base/log.hpp"
#include "common/protocol/datagram.hpp"

namespace ivra::client {
namespace {
using K = RoomError::Kind;
}  // namespace

expected<void, RoomError> Room::recv_rpc(ByteView message, const Shared& shared) {
  msgpack::Reader r(message);
  auto value = msgpack::read_value(r);
  if (!value) return unexpected(RoomError{K::Decode, std::string(value.error().message())});
  auto inspected = shared.events->inspect(std::move(*value));
  if (!inspected) return {};
  if (inspected->join) shared.join_watch->set(std::move(*inspected->join));
  (*shared.sink)(RpcMessage{std::move(inspected->json)});
  return {};
}

expected<void, RoomError> Room::recv_datagram(Bytes datagram, const Shared& shared,
                                              const std::shared_ptr<SessionSlot>& slot, const RoomSockets::Emit& emit) {
  if (datagram.empty()) return unexpected(RoomError{K::Datagram, msgpack::text::kFillWhole});
  const size_t prefix = datagram_prefix_length(datagram[0]);
  if (datagram.size() < prefix) return unexpected(RoomError{K::Datagram, msgpack::text::kFillWhole});
  auto d = Datagram::parse(ByteView(datagram).subspan(prefix));
  if (!d) return unexpected(RoomError{K::Datagram, std::string(d.error().message())});
  if (d->kind() == DatagramKind::Socket) {
    if (slot) sockets_->recv_datagram(slot, d->header.socket, d->socket_payload, emit);
    return {};
  }
  if (!d->header.has_media) return {};
  MediaMessage media;
  media.room_ref = id_;
  media.peer_id = d->header.media.peer_id;
  media.ssrc_id = d->kind() == DatagramKind::Audio ? d->audio.ssrc_id : 0;
  media.channel_mask = shared.events->media_mask(d->header.media.positions());
  auto opened = shared.events->filter().incoming_datagram(media.peer_id, std::move(datagram));
  if (!opened) {
    IVRA_DEBUG("filter dropped a datagram of peer " + std::to_string(media.peer_id) + ": " + opened.error());
    return {};
  }
  media.datagram = std::move(*opened);
  (*shared.sink)(std::move(media));
  return {};
}

asio::awaitable<RoomError> Room::work(std::weak_ptr<Room> weak, Shared shared, Session session) {
  auto ex = co_await asio::this_coro::executor;
  auto c = session.connection;
  auto& inbox = shared.inbox;
  const int64_t rpc_stream = session.room.stream_id;
  // Readers of the session's incoming side feed one queue, so the worker sees items in arrival
  // order and neither source starves the other.
  struct Incoming {
    enum class Kind { Rpc, Datagram, SocketStream, End } kind;
    Bytes bytes;
    std::optional<RoomError> error;  // End: why, when not just the end of the connection
    std::optional<transport::IncomingSocketStream> stream = {};  // SocketStream
  };
  struct Feed {
    std::deque<Incoming> items;
    bool stopped = false;
  };
  auto feed = std::make_shared<Feed>();
  auto push = [feed, inbox](Incoming item) {
    if (feed->stopped) return;
    feed->items.push_back(std::move(item));
    inbox->changed.notify();
  };
  // The room stream: bytes already after the hello answer, then what arrives.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<transport::QuicConnection> c, transport::RoomStream room, auto push,
         std::shared_ptr<Feed> feed) -> asio::awaitable<void> {
        for (;;) {
          for (;;) {
            auto next = room.decoder.next();
            if (!next) {
              push(Incoming{Incoming::Kind::End, {}, RoomError{K::Decode, std::string(next.error().message())}});
              co_return;
            }
            if (!*next) break;
            push(Incoming{Incoming::Kind::Rpc, std::move(**next), {}});
          }
          if (room.finished || feed->stopped) {
            push(Incoming{Incoming::Kind::End, {}, {}});
            co_return;
          }
          transport::StreamChunk chunk = co_await c->recv(room.stream_id);
          if (!chunk.data.empty()) room.decoder.feed(chunk.data);
          if (chunk.fin || chunk.reset_code || chunk.error) room.finished = true;
        }
      }(c, std::move(session.room), push, feed),
      asio::detached);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<transport::QuicConnection> c, auto push, std::shared_ptr<Feed> feed) -> asio::awaitable<void> {
        while (!feed->stopped) {
          auto d = co_await c->recv_datagram();
          if (!d) break;
          push(Incoming{Incoming::Kind::Datagram, std::move(*d), {}});
        }
        push(Incoming{Incoming::Kind::End, {}, {}});
      }(c, push, feed),
      asio::detached);
  // Streams the server opened that start with a socket hello.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<transport::WebTransportSession> wt, auto push, std::shared_ptr<Feed> feed) -> asio::awaitable<void> {
        while (!feed->stopped) {
          auto s = co_await wt->accept_uni();
          if (!s) break;
          push(Incoming{Incoming::Kind::SocketStream, {}, {}, std::move(*s)});
        }
      }(session.webtransport, push, feed),
      asio::detached);
  // Socket messages reach the sink while the room exists.
  std::shared_ptr<SessionSlot> slot;
  if (auto room = weak.lock()) slot = room->sockets_->current_slot();
  const RoomSockets::Emit emit = [weak, sink = std::weak_ptr<Downstream>(shared.sink)](
                                     std::shared_ptr<Socket> socket, Bytes data, SocketReceipt receipt) {
    auto s = sink.lock();
    if (!s || weak.expired()) return;
    (*s)(SocketMessage{std::move(socket), std::move(data), std::move(receipt)});
  };

  RoomError result{K::ConnectionLost, {}};
  for (;;) {
    if (inbox->room_gone) {
      result = RoomError{K::Abandoned, {}};
      break;
    }
    if (!feed->items.empty()) {
      Incoming item = std::move(feed->items.front());
      feed->items.pop_front();
      auto room = weak.lock();
      if (!room) {
        result = RoomError{K::Abandoned, {}};
        break;
      }
      if (item.kind == Incoming::Kind::End) {
        result = item.error.value_or(RoomError{K::ConnectionLost, {}});
        break;
      }
      if (item.kind == Incoming::Kind::SocketStream) {
        if (slot) room->sockets_->on_new_uni_stream(slot, std::move(*item.stream), emit);
        continue;
      }
      auto r = item.kind == Incoming::Kind::Rpc ? room->recv_rpc(item.bytes, shared)
                                                : room->recv_datagram(std::move(item.bytes), shared, slot, emit);
      if (!r) {
        result = r.error();
        break;
      }
      continue;
    }
    if (!inbox->commands.empty()) {
      Command cmd = std::move(inbox->commands.front());
      inbox->commands.pop_front();
      if (cmd.kind == Command::Kind::Close) {
        result = RoomError{K::Requested, {}};
        break;
      }
      if (weak.expired()) {
        result = RoomError{K::Abandoned, {}};
        break;
      }
      api::Call call;
      if (cmd.kind == Command::Kind::SendRpc) {
        auto filtered = shared.events->filter_outgoing(std::move(cmd.call));
        if (!filtered) {
          IVRA_INFO("dropped call because " + filtered.error());
          continue;
        }
        call = std::move(*filtered);
        IVRA_DEBUG("sending rpc " + std::string(call.name()));
      } else {
        auto filtered = shared.events->outgoing_user_data();
        if (!filtered) {
          result = RoomError{K::FilterRejectedUserData, {}};
          break;
        }
        api::PeerChange change;
        change.user_data = api::UserData(std::move(*filtered));
        call = api::Call{std::move(change)};
      }
      Bytes out;
      ByteSink sink_bytes(out);
      msgpack::Writer w(sink_bytes);
      api::write_call(w, call);
      if (!w.ok()) {
        result = RoomError{K::Encode, std::string(w.error()->message())};
        break;
      }
      if (auto s = c->send(rpc_stream, out); !s) {
        result = RoomError{K::Encode, s.error().message()};
        break;
      }
      continue;
    }
    co_await inbox->changed.wait();
  }
  feed->stopped = true;
  co_return result;
}

}  // namespace ivra::client
