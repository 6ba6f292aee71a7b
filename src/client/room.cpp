#include "client/room.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "common/protocol/datagram.hpp"
#include "common/base/ids.hpp"
#include "common/base/log.hpp"
#include "common/base/random.hpp"
#include "common/h3/varint.hpp"

namespace ivra::client {
namespace {

using Clock = std::chrono::steady_clock;
using K = RoomError::Kind;

// Payloads that are exactly one MessagePack value arrive structured, anything else as bytes.
msgpack::Value unpack_payload(Bytes bytes) {
  if (auto v = msgpack::unpack_exact(bytes)) return std::move(*v);
  return msgpack::Value(std::move(bytes));
}

std::optional<PeerId> peer_id_field(const msgpack::Value& fields, std::string_view key) {
  const msgpack::Value* v = fields.find(key);
  if (!v || !std::holds_alternative<uint64_t>(v->v)) return std::nullopt;
  return v->integer_as<PeerId>();
}

// Replaces (or adds) a field of an event's map.
void set_field(msgpack::Value& fields, std::string_view key, msgpack::Value value) {
  if (msgpack::Value* v = fields.find(key)) {
    *v = std::move(value);
    return;
  }
  fields.map()->push_back({msgpack::Value(std::string(key)), std::move(value)});
}

}  // namespace

const char* room_status_name(RoomStatus s) {
  switch (s) {
    case RoomStatus::Joining: return "joining";
    case RoomStatus::Joined: return "joined";
    case RoomStatus::Closed: return "closed";
  }
  return "closed";
}

std::string RoomError::message() const {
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

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now, float r) {
  const auto elapsed = now > next_ ? now - next_ : Clock::duration::zero();
  const float seconds = std::chrono::duration<float>(elapsed).count();
  const float quiet_f = std::floor(seconds / 5.0f);
  const uint64_t quiet = quiet_f >= 1.8e19f ? UINT64_MAX : static_cast<uint64_t>(quiet_f);
  const uint64_t raised = std::min<uint64_t>(tier_ + 1, 6);
  tier_ = raised > quiet ? raised - quiet : 0;
  const auto base = std::chrono::duration<double>(kTiers[tier_]);
  const auto delay = std::chrono::duration_cast<Clock::duration>(base * (0.9 + 0.2 * static_cast<double>(r)));
  next_ = now + delay;
  return delay;
}

bool should_retry(const ConnectFailure& f, bool reconnecting) {
  if (reconnecting) return f.rejections <= 2;
  return f.rejections == 0 && f.attempts < 3;
}

std::shared_ptr<Room> Room::create(std::shared_ptr<ConnectionPool> pool, std::optional<Uri> gateway, api::HelloRoom hello,
                                   std::shared_ptr<RpcFilter> filter, Downstream sink, ConnectCycleFactory connect) {
  std::shared_ptr<Room> room(new Room());
  room->id_ = next_id();
  room->join_ = RoomJoinState::create(std::move(pool), std::move(gateway), std::move(hello));  // normalises positions
  room->filter_ = filter ? std::move(filter) : std::make_shared<NoFilter>();
  room->inbox_ = std::make_shared<Inbox>(room->pool()->executor());
  room->sink_ = std::make_shared<Downstream>(std::move(sink));
  asio::co_spawn(room->pool()->executor(),
                 run(room, room->inbox_, room->filter_, room->sink_, std::move(connect)), asio::detached);
  return room;
}

Room::~Room() {
  // The runner notices on its next step that the room is gone.
  auto inbox = inbox_;
  asio::post(pool()->executor(), [inbox] {
    inbox->room_gone = true;
    inbox->changed.notify();
  });
}

void Room::post_command(Command c) {
  if (closed_) return;
  auto inbox = inbox_;
  asio::post(pool()->executor(), [inbox, c = std::move(c)]() mutable {
    inbox->commands.push_back(std::move(c));
    inbox->changed.notify();
  });
}

void Room::close() { post_command({Command::Kind::Close, {}}); }
void Room::send_rpc(std::string json) { post_command({Command::Kind::SendRpc, std::move(json)}); }
void Room::resend_user_data() { post_command({Command::Kind::ResendUserData, {}}); }

std::optional<std::string> Room::server_address() const {
  std::lock_guard lock(session_lock_);
  if (!session_) return std::nullopt;
  return session_->server_address;
}

std::optional<transport::QuicStats> Room::stats() const {
  std::shared_ptr<ActiveSession> s;
  {
    std::lock_guard lock(session_lock_);
    s = session_;
  }
  if (!s) return std::nullopt;
  // The connection lives on the pool thread: read it there.
  std::promise<transport::QuicStats> p;
  auto f = p.get_future();
  asio::post(pool()->executor(), [&p, c = s->connection] { p.set_value(c->stats()); });
  if (f.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

void Room::send_datagram(Bytes datagram) {
  // Record the positions that this datagram announces, so a reconnect announces them too.
  if (!datagram.empty() && datagram.size() >= datagram_prefix_length(datagram[0])) {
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
  std::shared_ptr<ActiveSession> s;
  {
    std::lock_guard lock(session_lock_);
    s = session_;
  }
  if (!s) return;
  asio::post(pool()->executor(), [c = s->connection, d = std::move(datagram)] { (void)c->send_datagram(d); });
}

std::optional<std::string> Room::inspect_event(msgpack::Value event) {
  msgpack::Map* m = event.map();
  if (!m || m->empty() || !(*m)[0].key.string() || !(*m)[0].value.map()) return std::nullopt;  // wrong shape
  const std::string name = *(*m)[0].key.string();
  msgpack::Value& fields = (*m)[0].value;
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    IVRA_INFO("dropped event " + name + ": " + why);
    return std::nullopt;
  };
  if (name == "Joined") {
    const msgpack::Value* room = fields.find("room_id");
    join_->with_hello([&](api::HelloRoom& hello) {
      if (room && room->string()) hello.room_id = *room->string();
      else hello.room_id.reset();
    });
    own_peer_id_ = peer_id_field(fields, "own_peer_id").value_or(0);
  } else if (name == "NewReconnectToken") {
    if (const msgpack::Value* t = fields.find("token"); t && t->string()) join_->set_token(*t->string());
  } else if (name == "PeerJoined") {
    auto peer = peer_id_field(fields, "peer_id");
    if (!peer) return fail("invalid peer id");
    const msgpack::Value* ud = fields.find("user_data");
    if (ud && !ud->binary() && !ud->is_nil()) return fail("user_data must be binary");
    Bytes bytes = ud && ud->binary() ? *ud->binary() : Bytes{};
    auto filtered = filter_->incoming_user_data(*peer, std::move(bytes));
    if (!filtered) {
      if (ud) set_field(fields, "user_data", msgpack::Value(Bytes{}));
    } else if (ud || !filtered->empty()) {
      set_field(fields, "user_data", unpack_payload(std::move(*filtered)));
    }
  } else if (name == "PeerChanged") {
    auto peer = peer_id_field(fields, "peer_id");
    if (!peer) return fail("invalid peer id");
    if (const msgpack::Value* ud = fields.find("user_data")) {
      Bytes bytes = ud->binary() ? *ud->binary() : Bytes{};
      auto filtered = filter_->incoming_user_data(*peer, std::move(bytes));
      if (!filtered) return fail("filter dropped user_data");
      set_field(fields, "user_data", unpack_payload(std::move(*filtered)));
    }
  } else if (name == "MessageReceived") {
    auto sender = peer_id_field(fields, "sender_peer_id");
    if (!sender) return fail("invalid peer id");
    if (const msgpack::Value* msg = fields.find("message")) {
      if (!msg->binary()) return fail("message must be binary");
      auto filtered = filter_->incoming_message(*sender, *msg->binary());
      if (!filtered) return fail("filter dropped message");
      set_field(fields, "message", unpack_payload(std::move(*filtered)));
    }
  }
  auto json = api::value_to_json(event);
  if (!json) return fail(json.error());
  return json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

expected<api::Call, std::string> Room::filter_outgoing(api::Call call) {
  if (auto* change = std::get_if<api::PeerChange>(&call.v); change && change->user_data) {
    Bytes packed = RoomJoinState::packed_user_data(*change->user_data);
    auto filtered = filter_->outgoing_user_data(packed);
    if (!filtered) return unexpected(std::string("filter rejected user data"));
    join_->with_hello([&](api::HelloRoom& hello) { hello.user_data = api::UserData(std::move(packed)); });  // as before the filter
    change->user_data = api::UserData(std::move(*filtered));
  } else if (auto* masks = std::get_if<api::SetChannelMasks>(&call.v)) {
    join_->with_hello([&](api::HelloRoom& hello) {
    auto& stored = hello.channel_masks;
    if (masks->reset) stored.clear();
    for (auto [peer, mask] : masks->masks) {
      if (peer != 0) continue;  // peer IDs do not survive a reconnect
      auto it = std::find_if(stored.begin(), stored.end(), [](const api::PeerMask& e) { return e.first == 0; });
      if (it == stored.end()) stored.emplace_back(0, mask);
      else if (mask == kAllChannels) stored.erase(it);
      else it->second = mask;
    }
    });
  } else if (auto* send = std::get_if<api::SendMessage>(&call.v)) {
    auto filtered = filter_->outgoing_message(RoomJoinState::packed_user_data(send->message));
    if (!filtered) return unexpected(std::string("filter rejected message"));
    send->message = api::UserData(std::move(*filtered));
  }
  return call;
}

expected<void, RoomError> Room::recv_rpc(ByteView message, Downstream& sink) {
  msgpack::Reader r(message);
  auto value = msgpack::read_value(r);
  if (!value) return unexpected(RoomError{K::Decode, std::string(value.error().message())});
  if (auto json = inspect_event(std::move(*value))) sink(RpcMessage{std::move(*json)});
  return {};
}

expected<void, RoomError> Room::recv_datagram(Bytes datagram, Downstream& sink) {
  if (datagram.empty()) return unexpected(RoomError{K::Datagram, msgpack::text::kFillWhole});
  const size_t prefix = datagram_prefix_length(datagram[0]);
  if (datagram.size() < prefix) return unexpected(RoomError{K::Datagram, msgpack::text::kFillWhole});
  auto d = Datagram::parse(ByteView(datagram).subspan(prefix));
  if (!d) return unexpected(RoomError{K::Datagram, std::string(d.error().message())});
  if (d->kind() == DatagramKind::Socket || !d->header.has_media) return {};  // sockets: not handled by rooms yet
  MediaMessage media;
  media.peer_id = d->header.media.peer_id;
  media.ssrc_id = d->kind() == DatagramKind::Audio ? d->audio.ssrc_id : 0;
  const ChannelMask mask_in_range = join_->with_hello(
      [&](const api::HelloRoom& hello) { return proximity_mask(d->header.media.positions(), hello.positions); });
  ChannelMask mask = mask_in_range;
  if (mask == 0)
    for (const Position& p : d->header.media.positions()) mask |= ChannelMask{1} << p.channel;
  media.channel_mask = mask;
  media.datagram = std::move(datagram);
  sink(std::move(media));
  return {};
}

asio::awaitable<void> Room::run(std::weak_ptr<Room> weak, std::shared_ptr<Inbox> inbox, std::shared_ptr<RpcFilter> filter,
                                std::shared_ptr<Downstream> sink, ConnectCycleFactory connect) {
  auto ex = co_await asio::this_coro::executor;
  auto report = [&](RoomStatus status, std::string message) {
    if (auto room = weak.lock()) (*sink)(StatusMessage{status, std::move(message)});
  };
  report(RoomStatus::Joining, "initial connect");
  bool reconnecting = false;
  RoomError end{K::Abandoned, {}};

  for (;;) {
    // A connection cycle.
    auto room = weak.lock();
    if (!room) break;
    // Peer IDs mean nothing across connections: only the default mask of peer 0 is announced.
    Bytes user_data = room->join_->begin_connection_cycle();
    auto filtered = filter->outgoing_user_data(std::move(user_data));
    if (!filtered) {
      end = RoomError{K::FilterRejectedUserData, {}};
      break;
    }
    std::shared_ptr<ConnectCycle> cycle = connect(room, std::move(*filtered));
    room.reset();

    std::optional<Session> session;
    std::optional<RoomError> stop;
    while (!session && !stop) {
      // One attempt, raced against commands.
      TieredBackoff::Clock::duration delay;
      if (auto r = weak.lock()) {
        std::lock_guard lock(r->backoff_lock_);
        delay = r->backoff_.get_delay(Clock::now(), random_f32());
      } else {
        stop = RoomError{K::Abandoned, {}};
        break;
      }
      struct Attempt {
        std::optional<expected<Session, ConnectFailure>> result;
        bool abandoned = false;
      };
      auto attempt = std::make_shared<Attempt>();
      asio::co_spawn(
          ex,
          [](std::shared_ptr<ConnectCycle> cycle, std::shared_ptr<Attempt> attempt, std::shared_ptr<Inbox> inbox,
             TieredBackoff::Clock::duration delay) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, delay);
            co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (attempt->abandoned) co_return;
            auto r = co_await cycle->run();
            if (attempt->abandoned) {
              if (r) r->connection->close(0, "");  // nobody wants this session any more
              co_return;
            }
            attempt->result = std::move(r);
            inbox->changed.notify();
          }(cycle, attempt, inbox, delay),
          asio::detached);
      while (!attempt->result && !stop) {
        if (inbox->room_gone) {
          stop = RoomError{K::Abandoned, {}};
          break;
        }
        if (!inbox->commands.empty()) {
          Command c = std::move(inbox->commands.front());
          inbox->commands.pop_front();
          if (c.kind == Command::Kind::Close) stop = RoomError{K::Requested, {}};
          continue;  // calls and user-data resends are dropped while not connected
        }
        co_await inbox->changed.wait();
      }
      if (stop) {
        attempt->abandoned = true;
        break;
      }
      if (*attempt->result) {
        session = std::move(**attempt->result);
      } else {
        const ConnectFailure& f = attempt->result->error();
        if (should_retry(f, reconnecting)) {
          report(RoomStatus::Joining, f.message);
        } else {
          stop = RoomError{K::Connect, f.message};
        }
      }
    }
    if (stop) {
      end = *stop;
      break;
    }

    // Connected: run the worker over the session until it ends.
    {
      auto r = weak.lock();
      if (!r) {
        session->connection->close(0, "");
        break;
      }
      auto active = std::make_shared<ActiveSession>();
      active->connection = session->connection;
      active->session_id = session->session_id;
      active->room_stream = session->room.stream_id;
      const auto remote = session->connection->remote_endpoint();
      active->server_address = remote.address().to_string() + ":" + std::to_string(remote.port());
      std::lock_guard lock(r->session_lock_);
      r->session_ = active;
    }
    report(RoomStatus::Joined, "");
    auto connection = session->connection;
    const int64_t stream = session->room.stream_id;
    RoomError error = co_await work(weak, inbox, std::move(*session), sink);
    // Finish our side of the RPC stream and forget the session.
    (void)connection->send(stream, {}, true);
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->session_lock_);
      r->session_.reset();
    }
    if (error.kind == K::Abandoned || error.kind == K::Requested) {
      connection->close(0, "");
      end = error;
      break;
    }
    connection->close(0, "");
    report(RoomStatus::Joining, error.message());
    reconnecting = true;
  }

  IVRA_INFO("room closed; " + end.message());
  if (auto r = weak.lock()) {
    r->closed_ = true;
    (*sink)(StatusMessage{RoomStatus::Closed, end.message()});
  }
}

asio::awaitable<RoomError> Room::work(std::weak_ptr<Room> weak, std::shared_ptr<Inbox> inbox, Session session,
                                      std::shared_ptr<Downstream> sink) {
  auto ex = co_await asio::this_coro::executor;
  auto c = session.connection;
  const int64_t rpc_stream = session.room.stream_id;
  // Readers of the session's incoming side feed one queue, so the worker sees items in arrival
  // order and neither source starves the other.
  struct Incoming {
    enum class Kind { Rpc, Datagram, End } kind;
    Bytes bytes;
    std::optional<RoomError> error;  // End: why, when not just the end of the connection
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
      auto r = item.kind == Incoming::Kind::Rpc ? room->recv_rpc(item.bytes, *sink)
                                                : room->recv_datagram(std::move(item.bytes), *sink);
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
      auto room = weak.lock();
      if (!room) {
        result = RoomError{K::Abandoned, {}};
        break;
      }
      api::Call call;
      if (cmd.kind == Command::Kind::SendRpc) {
        auto parsed = api::call_from_json(cmd.json);
        if (!parsed) {
          result = RoomError{K::Json, parsed.error().message};
          break;
        }
        auto filtered = room->filter_outgoing(std::move(*parsed));
        if (!filtered) {
          IVRA_INFO("dropped call because " + filtered.error());
          continue;
        }
        call = std::move(*filtered);
        IVRA_DEBUG("sending rpc " + std::string(call.name()));
      } else {
        Bytes user_data = room->with_hello([](const api::HelloRoom& h) { return RoomJoinState::packed_user_data(h.user_data); });
        auto filtered = room->filter_->outgoing_user_data(std::move(user_data));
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
