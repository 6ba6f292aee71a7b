#include "client/room.hpp"

#include <algorithm>
#include <future>

#include "common/base/ids.hpp"
#include "common/base/log.hpp"
#include "common/protocol/datagram.hpp"

namespace ivra::client {

std::string RoomError::message() const {
  using K = Kind;
  switch (kind) {
    case K::Abandoned: return "room has been abandoned";
    case K::ConnectionLost: return "connection lost";
    case K::Requested: return "room closed by user request";
    case K::Gateway: return "gateway failed with (" + detail + ")";
    case K::UnpackedUserData: return "user data not packed";
    case K::FilterRejectedUserData: return "filter rejected user data";
    case K::Datagram: return "invalid datagram (" + detail + ")";
    default: return detail;
  }
}

std::shared_ptr<Room> Room::create(std::shared_ptr<ConnectionPool> pool, std::optional<Uri> gateway, api::HelloRoom hello,
                                   std::shared_ptr<RpcFilter> filter, Downstream sink, ConnectCycleFactory connect) {
  // Every part is made before the room exists: a part that fails leaves no room whose
  // destructor would post a step for a runner that never started.
  const PoolExecutor executor = pool->pool_executor();
  auto join = RoomJoinState::create(std::move(pool), std::move(gateway), std::move(hello));  // normalises positions
  auto events = std::make_shared<RoomEvents>(join, std::move(filter));
  auto join_watch = std::make_shared<JoinWatch>();
  auto inbox = std::make_shared<Inbox>();
  auto sockets = RoomSockets::create(join->pool());
  // The filter sees every delivery just before the sink does (the cipher follows the peers).
  Downstream observed = [filter = events->filter_ptr(), sink = std::move(sink)](DownstreamMessage&& m) {
    filter->observe(m);
    sink(std::move(m));
  };
  auto shared_sink = std::make_shared<Downstream>(std::move(observed));

  std::shared_ptr<Room> room(new Room());
  room->id_ = next_id();
  room->executor_ = executor;
  room->join_ = std::move(join);
  room->events_ = std::move(events);
  room->join_watch_ = std::move(join_watch);
  room->inbox_ = std::move(inbox);
  room->sockets_ = std::move(sockets);
  Shared shared{room->inbox_, room->events_, room->join_watch_, std::move(shared_sink), room->sockets_};
  // Everything the runner needs is set before it starts. A pool whose thread has ended runs
  // nothing: the room is closed from the start.
  if (!executor.spawn(run(room, std::move(shared), std::move(connect)),
                      asio::bind_cancellation_slot(room->runner_->slot(), [cancel = room->runner_](std::exception_ptr) {}))) {
    room->closed_ = true;
    room->join_watch_->set(JoinResult::failed(ConnectionPoolError{ConnectionPoolError::Kind::Closed, {}}.message()));
  }
  return room;
}

Room::~Room() {
  join_watch_->room_gone();
  // The room's end cancels the runner at its current wait (a runner that already ended ignores
  // it). Once the pool's thread has ended the step is dropped: there is no runner left to cancel.
  executor_.post([runner = runner_, sockets = sockets_] {
    runner->emit(asio::cancellation_type::terminal);
    sockets->session_ended(true);  // the sockets of a gone room send nothing more
  });
}

void Room::post_command(Command c) {
  if (closed_) return;
  executor_.post([inbox = inbox_, c = std::move(c)]() mutable {
    inbox->commands.push_back(std::move(c));
    inbox->changed.notify();
  });
}

void Room::close() { post_command({Command::Kind::Close, {}}); }
void Room::resend_user_data() { post_command({Command::Kind::ResendUserData, {}}); }

expected<void, std::string> Room::send_rpc(const nlohmann::json& call) {
  // A call the server's schema refuses would end the session; refuse it here instead.
  auto parsed = api::call_from_value(call);
  if (!parsed) return unexpected(std::move(parsed.error().message));
  post_command({Command::Kind::SendRpc, std::move(*parsed)});
  return {};
}

std::optional<std::string> Room::server_address() const {
  std::lock_guard lock(session_lock_);
  if (!session_) return std::nullopt;
  auto address = session_->server_address();
  if (address.empty()) return std::nullopt;
  return address;
}

std::optional<transport::QuicStats> Room::stats() const {
  std::shared_ptr<RoomSession> s;
  {
    std::lock_guard lock(session_lock_);
    s = session_;
  }
  if (!s) return std::nullopt;
  // The connection lives on the pool thread: read it there. The promise is shared with the posted
  // step, so it stays valid when this caller has stopped waiting; a session that ended meanwhile
  // breaks it.
  auto p = std::make_shared<std::promise<transport::QuicStats>>();
  auto f = p->get_future();
  if (!executor_.post([p, s] {
        if (auto c = s->connection()) p->set_value(c->stats());
      }))
    return std::nullopt;
  if (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return std::nullopt;
  try {
    return f.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the pool stopped before the step ran
  }
}

expected<void, std::string> Room::send_datagram(Bytes stamped) {
  auto filtered = events_->filter().outgoing_datagram(std::move(stamped));
  if (!filtered) return unexpected(std::move(filtered.error()));
  Bytes datagram = std::move(*filtered);
  if (datagram.empty()) return {};  // QUIC has no empty datagram
  // Record the positions that this datagram announces, so a reconnect announces them too.
  if (datagram.size() >= datagram_prefix_length(datagram[0])) {
    msgpack::Reader r(ByteView(datagram).subspan(datagram_prefix_length(datagram[0])));
    auto header = DatagramHeader::deserialize(r);
    if (header && header->has_media && header->kind != DatagramKind::Socket && header->media.count > 0) {
      join_->with_hello([&](api::HelloRoom& hello) {
        auto& own = hello.positions;
        for (const Position& p : header->media.positions()) {
          auto it = std::lower_bound(own.begin(), own.end(), p.channel,
                                     [](const Position& a, Channel c) { return a.channel < c; });
          const bool found = it != own.end() && it->channel == p.channel;
          const bool origin = p.x == 0 && p.y == 0 && p.z == 0;
          if (origin) {
            if (found) own.erase(it);
          } else if (found) {
            *it = p;
          } else {
            own.insert(it, p);
          }
        }
      });
    }
  }
  std::shared_ptr<RoomSession> s;
  {
    std::lock_guard lock(session_lock_);
    s = session_;
  }
  if (!s) return {};
  executor_.post([s = std::move(s), d = std::move(datagram)] { s->send_voice(d); });
  return {};
}

std::optional<nlohmann::json> Room::inspect_event(msgpack::Value event) {
  auto inspected = events_->inspect(std::move(event));
  if (!inspected) return std::nullopt;
  return std::move(inspected->json);
}

}  // namespace ivra::client
