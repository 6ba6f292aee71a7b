// The room's worker over one session: the room stream's events and the datagrams in arrival
// order, and the commands of the room, until the session ends.
#include "client/room.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "common/base/log.hpp"
#include "common/protocol/datagram.hpp"

namespace ivra::client {
namespace {
using K = RoomError::Kind;
using namespace asio::experimental::awaitable_operators;

// Runs `read`, then stays until cancelled: a reader that has reached the end of its source stays
// until the session ends, since the worker's loop ends the session once it has taken the reader's
// last item.
asio::awaitable<void> reader(asio::awaitable<void> read) {
  co_await std::move(read);
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}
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
                                              const std::shared_ptr<RoomSession>& slot, const RoomSockets::Emit& emit) {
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
  auto c = session.connection;
  auto& inbox = shared.inbox;
  const int64_t rpc_stream = session.room.stream_id;
  // The session's readers deliver to the room session, which hands the items to the loop in
  // arrival order. They run beside the worker's loop, which ends the session: its end cancels
  // them. The socket stream readers are children of the room session, which the runner ends next.
  std::shared_ptr<RoomSession> slot;
  if (auto room = weak.lock()) slot = room->sockets_->current_session();
  if (!slot) co_return RoomError{K::Abandoned, {}};
  using Incoming = RoomSession::Incoming;
  slot->on_incoming([inbox] { inbox->changed.notify(); });
  auto push = [slot](Incoming item) { slot->deliver(std::move(item)); };
  using Push = decltype(push);
  // The room stream: bytes already after the hello answer, then what arrives.
  auto read_room_stream = [](std::shared_ptr<transport::QuicConnection> c, transport::RoomStream room,
                             Push push) -> asio::awaitable<void> {
    for (;;) {
      for (;;) {
        auto next = room.decoder.next();
        if (!next) {
          push(Incoming{Incoming::Kind::End, {}, std::string(next.error().message())});
          co_return;
        }
        if (!*next) break;
        push(Incoming{Incoming::Kind::Rpc, std::move(**next), {}});
      }
      if (room.finished) {
        push(Incoming{Incoming::Kind::End, {}, {}});
        co_return;
      }
      transport::StreamChunk chunk = co_await c->recv(room.stream_id);
      if (!chunk.data.empty()) room.decoder.feed(chunk.data);
      if (chunk.fin || chunk.reset_code || chunk.error) room.finished = true;
    }
  };
  auto read_datagrams = [](std::shared_ptr<transport::QuicConnection> c, Push push) -> asio::awaitable<void> {
    while (auto d = co_await c->recv_datagram()) push(Incoming{Incoming::Kind::Datagram, std::move(*d), {}});
    push(Incoming{Incoming::Kind::End, {}, {}});
  };
  // Streams the server opened whose socket hellos the room session read.
  auto accept_socket_streams = [](std::shared_ptr<RoomSession> slot, Push push) -> asio::awaitable<void> {
    while (auto s = co_await slot->accept_socket_stream()) push(Incoming{Incoming::Kind::SocketStream, {}, {}, std::move(*s)});
  };

  // Socket messages reach the sink while the room exists.
  const RoomSockets::Emit emit = [weak, sink = std::weak_ptr<Downstream>(shared.sink)](
                                     std::shared_ptr<Socket> socket, Bytes data, SocketReceipt receipt) {
    auto s = sink.lock();
    if (!s || weak.expired()) return;
    (*s)(SocketMessage{std::move(socket), std::move(data), std::move(receipt)});
  };

  // The worker's loop: items in arrival order first, then the room's commands.
  auto serve = [](std::weak_ptr<Room> weak, Shared shared, std::shared_ptr<transport::QuicConnection> c,
                  int64_t rpc_stream, std::shared_ptr<RoomSession> slot,
                  RoomSockets::Emit emit) -> asio::awaitable<RoomError> {
    auto& inbox = shared.inbox;
    for (;;) {
      if (std::optional<Incoming> next = slot->next_incoming()) {
        Incoming& item = *next;
        auto room = weak.lock();
        if (!room) co_return RoomError{K::Abandoned, {}};
        if (item.kind == Incoming::Kind::End) {
          if (item.decode_error) co_return RoomError{K::Decode, std::move(*item.decode_error)};
          co_return RoomError{K::ConnectionLost, {}};
        }
        if (item.kind == Incoming::Kind::SocketStream) {
          room->sockets_->on_new_uni_stream(slot, std::move(*item.stream), emit);
          continue;
        }
        auto r = item.kind == Incoming::Kind::Rpc ? room->recv_rpc(item.bytes, shared)
                                                  : room->recv_datagram(std::move(item.bytes), shared, slot, emit);
        if (!r) co_return r.error();
        continue;
      }
      if (!inbox->commands.empty()) {
        Command cmd = std::move(inbox->commands.front());
        inbox->commands.pop_front();
        if (cmd.kind == Command::Kind::Close) co_return RoomError{K::Requested, {}};
        if (weak.expired()) co_return RoomError{K::Abandoned, {}};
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
          if (!filtered) co_return RoomError{K::FilterRejectedUserData, {}};
          api::PeerChange change;
          change.user_data = api::UserData(std::move(*filtered));
          call = api::Call{std::move(change)};
        }
        Bytes out;
        ByteSink sink_bytes(out);
        msgpack::Writer w(sink_bytes);
        api::write_call(w, call);
        if (!w.ok()) co_return RoomError{K::Encode, std::string(w.error()->message())};
        if (auto s = c->send(rpc_stream, out); !s) co_return RoomError{K::Encode, s.error().message()};
        continue;
      }
      co_await inbox->changed.wait();
    }
  };

  auto ended = co_await (serve(weak, shared, c, rpc_stream, slot, emit) ||
                         reader(read_room_stream(c, std::move(session.room), push)) || reader(read_datagrams(c, push)) ||
                         reader(accept_socket_streams(slot, push)));
  co_return std::get<0>(std::move(ended));
}

}  // namespace ivra::client
