#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/room.hpp"
#include "common/protocol/socket_stream.hpp"
#include "devserver_process.hpp"
#include "hex.hpp"

using namespace ivra;
using namespace ivra::client;
using namespace std::chrono_literals;

namespace {
using Clock = TieredBackoff::Clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

msgpack::Value event(std::string name, msgpack::Map fields) {
  msgpack::Map m;
  m.push_back({msgpack::Value(std::move(name)), msgpack::Value(std::move(fields))});
  return msgpack::Value(std::move(m));
}
msgpack::MapEntry field(std::string k, msgpack::Value v) { return {msgpack::Value(std::move(k)), std::move(v)}; }

// A room on a pool whose runner never connects (its cycles wait forever), for the event rules.
struct Fixture {
  struct Never final : ConnectCycle {
    asio::awaitable<expected<Session, ConnectFailure>> run() override {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return unexpected(ConnectFailure{"never", 0, 0});
    }
  };
  std::shared_ptr<ConnectionPool> pool = *ConnectionPool::create();
  std::shared_ptr<Room> room;
  explicit Fixture(std::shared_ptr<RpcFilter> filter = nullptr, std::vector<Position> positions = {}) {
    api::HelloRoom h;
    h.token = "t";
    h.positions = std::move(positions);
    room = Room::create(pool, std::nullopt, h, std::move(filter), [](DownstreamMessage&&) {},
                        [](std::shared_ptr<Room>, Bytes) { return std::make_unique<Never>(); });
  }
  ~Fixture() {
    room.reset();
    pool->shutdown();
  }
};
}  // namespace

TEST(RoomBackoff, TiersRiseQuicklyAndFallWhenQuiet) {
  const auto t0 = Clock::now();
  TieredBackoff b(t0);
  // Attempts in quick succession: 0, 100, 200, 200, 500 ms, then 1 s and 2 s (r = 0.5: no spread).
  const double expected[] = {0, 100, 200, 200, 500, 1000, 2000, 2000};
  auto now = t0;
  for (double e : expected) {
    const auto d = b.get_delay(now, 0.5f);
    EXPECT_NEAR(ms(d), e, 0.01);
    now += d;
  }
  // The spread is ±10 %.
  EXPECT_NEAR(ms(TieredBackoff(t0).get_delay(t0, 0.0f)), 0, 0.01);
  TieredBackoff c(t0);
  c.get_delay(t0, 0.5f);
  EXPECT_NEAR(ms(c.get_delay(t0, 0.0f)), 90, 0.01);
  EXPECT_NEAR(ms(c.get_delay(t0 + 90ms, 0.999f)), 219.96, 0.1);
  // Every 5 s of quiet lowers the tier by one: from tier 6, 12 s of quiet gives min(6 + 1, 6) - 2,
  // tier 4.
  EXPECT_NEAR(ms(b.get_delay(now + 12s, 0.5f)), 500, 0.01);
  // A long healthy session starts again at 0.
  EXPECT_NEAR(ms(b.get_delay(now + 1h, 0.5f)), 0, 0.01);
}

TEST(RoomRetry, FirstConnectAndReconnectRules) {
  struct Case {
    uint64_t attempts, rejections;
    bool reconnecting, retry;
  } cases[] = {
      {1, 0, false, true}, {2, 0, false, true}, {3, 0, false, false},  // three attempts at most
      {1, 1, false, false},                                          // none after a refusal
      {50, 0, true, true}, {3, 2, true, true}, {4, 3, true, false},  // reconnects: two refusals
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_retry({"x", c.attempts, c.rejections}, c.reconnecting), c.retry) << c.attempts << "/" << c.rejections;
}

TEST(RoomHello, PositionsAreSortedWithOnePerChannel) {
  std::vector<Position> ps = {{1, 0, 0, 3}, {2, 0, 0, 1}, {3, 0, 0, 3}};
  RoomJoinState::normalize_positions(ps);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].channel, 1);
  EXPECT_EQ(ps[1].channel, 3);
  EXPECT_EQ(ps[1].x, 3);  // the last one given for channel 3
}

TEST(RoomEvents, InspectionUpdatesTheHelloAndUnpacksPayloads) {
  Fixture f;
  // "Joined" sets the own peer ID and the room ID; an ID of 2^32 leaves it unknown.
  auto j = f.room->inspect_event(event("Joined", {field("own_peer_id", uint64_t{7}), field("room_id", std::string("r1")),
                                                  field("customer", std::string("c"))}));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(f.room->own_peer_id(), 7u);
  EXPECT_EQ(f.room->with_hello([](const api::HelloRoom& h) { return h.room_id; }), "r1");
  f.room->inspect_event(event("Joined", {field("own_peer_id", uint64_t{1} << 32)}));
  EXPECT_FALSE(f.room->own_peer_id().has_value());
  EXPECT_FALSE(f.room->with_hello([](const api::HelloRoom& h) { return h.room_id; }).has_value());

  f.room->inspect_event(event("NewReconnectToken", {field("token", std::string("next"))}));
  EXPECT_EQ(f.room->with_hello([](const api::HelloRoom& h) { return h.token; }), "next");

  // User data that is one MessagePack value arrives structured; other bytes as a byte list.
  const Bytes packed = msgpack::pack(msgpack::Value(msgpack::Map{field("a", uint64_t{1})}));
  auto joined = f.room->inspect_event(event("PeerJoined", {field("peer_id", uint64_t{3}), field("user_data", packed)}));
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["PeerJoined"]["user_data"], nlohmann::json({{"a", 1}}));
  auto raw = f.room->inspect_event(event("PeerJoined", {field("peer_id", uint64_t{3}), field("user_data", Bytes{0xc1, 2})}));
  EXPECT_EQ((*raw)["PeerJoined"]["user_data"], nlohmann::json({0xc1, 2}));
  auto absent = f.room->inspect_event(event("PeerJoined", {field("peer_id", uint64_t{3})}));
  EXPECT_FALSE((*absent)["PeerJoined"].contains("user_data"));

  // Bad shapes are dropped.
  EXPECT_FALSE(f.room->inspect_event(event("MessageReceived", {field("sender_peer_id", uint64_t{1}), field("message", std::string("s"))})));
  EXPECT_TRUE(f.room->inspect_event(event("PeerLeft", {})).has_value());  // other events pass unchanged
  EXPECT_FALSE(f.room->inspect_event(event("PeerJoined", {field("peer_id", int64_t{-1})})));
  EXPECT_FALSE(f.room->inspect_event(msgpack::Value(std::string("not an event"))));
  msgpack::Map bad_key;
  bad_key.push_back({msgpack::Value(true), msgpack::Value(uint64_t{1})});
  EXPECT_FALSE(f.room->inspect_event(event("Custom", {field("x", msgpack::Value(bad_key))})));
}

TEST(RoomCalls, OutgoingFilterKeepsHelloState) {
  Fixture f;
  auto masks = [&](const char* json) {
    auto c = api::call_from_json(json);
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(f.room->filter_outgoing(*c).has_value());
    return f.room->with_hello([](const api::HelloRoom& h) { return h.channel_masks; });
  };
  using V = std::vector<api::PeerMask>;
  EXPECT_EQ(masks(R"({"SetChannelMasks":{"masks":[[0,3],[5,1]],"reset":true}})"), (V{{0, 3}}));
  EXPECT_EQ(masks(R"({"SetChannelMasks":{"masks":[[5,3]],"reset":false}})"), (V{{0, 3}}));
  EXPECT_EQ(masks(R"({"SetChannelMasks":{"masks":[[0,18446744073709551615]],"reset":false}})"), V{});

  auto change = api::call_from_json(R"({"ChangeSelf":{"user_data":{"name":"a"}}})");
  auto out = f.room->filter_outgoing(*change);
  ASSERT_TRUE(out.has_value());
  const auto& ud = *std::get<api::PeerChange>(out->v).user_data;
  ASSERT_NE(ud.bytes(), nullptr);  // packed into bytes on the way out
  EXPECT_EQ(*ud.bytes(), f.room->with_hello([](const api::HelloRoom& h) { return *h.user_data.bytes(); }));
}

TEST(RoomCalls, FilterRefusalsDropTheCall) {
  struct RefuseAll final : RpcFilter {
    Result outgoing_user_data(Bytes) override { return refused(); }
    Result incoming_user_data(PeerId, Bytes) override { return refused(); }
    Result outgoing_message(Bytes) override { return refused(); }
    Result incoming_message(PeerId, Bytes) override { return refused(); }
    static Result refused() { return unexpected(std::string("refused")); }
  };
  Fixture f(std::make_shared<RefuseAll>());
  EXPECT_EQ(f.room->filter_outgoing(*api::call_from_json(R"({"ChangeSelf":{"user_data":1}})")).error(), "filter rejected user data");
  EXPECT_EQ(f.room->filter_outgoing(*api::call_from_json(R"({"SendMessage":{"peer_ids":[],"message":1}})")).error(),
            "filter rejected message");
  // An incoming refusal: PeerJoined keeps a present field as empty bytes; PeerChanged is dropped.
  auto j = f.room->inspect_event(event("PeerJoined", {field("peer_id", uint64_t{2}), field("user_data", Bytes{1})}));
  EXPECT_EQ((*j)["PeerJoined"]["user_data"], nlohmann::json::array());
  EXPECT_FALSE(f.room->inspect_event(event("PeerChanged", {field("peer_id", uint64_t{2}), field("user_data", Bytes{1})})));
}

namespace {
// The statuses a room delivered, from the pool thread.
struct Statuses {
  std::mutex lock;
  std::vector<StatusMessage> seen;
  Downstream sink() {
    return [this](DownstreamMessage&& m) {
      if (auto* s = std::get_if<StatusMessage>(&m)) {
        std::lock_guard guard(lock);
        seen.push_back(*s);
      }
    };
  }
  std::optional<StatusMessage> last() {
    std::lock_guard guard(lock);
    if (seen.empty()) return std::nullopt;
    return seen.back();
  }
};

std::shared_ptr<Room> waiting_room(const std::shared_ptr<ConnectionPool>& pool, Statuses& statuses) {
  api::HelloRoom h;
  h.token = "t";
  return Room::create(pool, std::nullopt, h, nullptr, statuses.sink(),
                      [](std::shared_ptr<Room>, Bytes) { return std::make_unique<Fixture::Never>(); });
}
}  // namespace

TEST(RoomLifecycle, ShutdownEndsTheWaitingRunnerAndTheContextGoesWithItsLastHolder) {
  // A runner still waiting when its pool stops is unwound on the pool thread: the room closes with
  // the pool's text, and nothing queued keeps the context alive once the room and the pool go,
  // in either order.
  for (const bool room_first : {true, false}) {
    Statuses statuses;
    auto pool = *ConnectionPool::create();
    std::weak_ptr<PoolRuntime> runtime = pool->runtime();
    auto room = waiting_room(pool, statuses);
    auto sockets = room->sockets();  // a holder of the runtime below the room
    pool->shutdown();

    EXPECT_TRUE(room->is_closed());
    const JoinResult join = room->join_watch()->get();
    EXPECT_EQ(join.state, JoinResult::State::Failed);
    EXPECT_EQ(join.message, "connection pool is closed");
    const auto last = statuses.last();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->status, RoomStatus::Closed);
    EXPECT_EQ(last->message, "connection pool is closed");
    // What the room posts from now on is dropped, not queued on the stopped context.
    room->close();
    EXPECT_FALSE(room->stats().has_value());
    EXPECT_EQ(sockets->create_socket(SocketType::Reliable, 5, 0, 0).error(), RoomSockets::kNotConnected);

    sockets.reset();
    if (room_first) room.reset();
    pool.reset();
    room.reset();
    EXPECT_TRUE(runtime.expired()) << (room_first ? "room released first" : "pool released first");
  }
}

TEST(RoomLifecycle, ARoomOfAStoppedPoolIsClosedFromTheStart) {
  Statuses statuses;
  auto pool = *ConnectionPool::create();
  std::weak_ptr<PoolRuntime> runtime = pool->runtime();
  pool->shutdown();
  auto room = waiting_room(pool, statuses);
  EXPECT_TRUE(room->is_closed());
  EXPECT_EQ(room->join_watch()->get().message, "connection pool is closed");
  room.reset();
  pool.reset();
  EXPECT_TRUE(runtime.expired());
}

namespace {
// Opens the session straight on the dev server, as the connect manager does once it has a voice
// server token. Holds the pool weakly: the runner's frame keeps the cycle.
struct DirectCycle final : ConnectCycle {
  std::weak_ptr<ConnectionPool> pool;
  std::string url;
  api::HelloRoom hello;
  asio::awaitable<expected<Session, ConnectFailure>> run() override {
    auto p = pool.lock();
    if (!p) co_return unexpected(ConnectFailure{"closed", 1, 0});
    auto s = co_await p->open_session(*Uri::parse(url), {}, hello);
    if (!s) co_return unexpected(ConnectFailure{s.error().message(), 1, 1});
    co_return std::move(*s);
  }
};
}  // namespace

TEST(RoomLifecycle, AJoinedRoomReleasedAfterShutdownLeavesNothingBehind) {
  // The pattern of an application that leaves the pool's `async with` block while it still holds
  // a joined room: the pool shuts down under a live session with its readers, a socket writer and
  // a socket stream reader running; the room goes afterwards, and a socket and an unread socket
  // message go last, after the pool. The context goes with the pool and the room, whatever the
  // application still holds below them, and nothing is left behind (the sanitizer run's leak
  // check sees what a cycle would keep; a socket released after the context must not touch it).
  devtest::DevServerProcess server;
  setenv("SSL_CERT_FILE", server.ca_path().c_str(), 1);
  for (const bool room_first : {true, false}) {
    struct Seen {
      std::mutex lock;
      std::optional<RoomStatus> status;
      std::vector<SocketMessage> messages;
    };
    auto seen = std::make_shared<Seen>();
    auto last_status = [&] {
      std::lock_guard guard(seen->lock);
      return seen->status;
    };
    auto pool = *ConnectionPool::create();
    std::weak_ptr<PoolRuntime> runtime = pool->runtime();
    api::HelloRoom h;
    h.token = "test-token";
    auto room = Room::create(
        pool, std::nullopt, h, nullptr,
        [seen](DownstreamMessage&& m) {
          std::lock_guard guard(seen->lock);
          if (auto* s = std::get_if<StatusMessage>(&m)) seen->status = s->status;
          if (auto* s = std::get_if<SocketMessage>(&m)) seen->messages.push_back(std::move(*s));
        },
        [weak = std::weak_ptr<ConnectionPool>(pool), url = server.url()](std::shared_ptr<Room>, Bytes) {
          auto c = std::make_unique<DirectCycle>();
          c->pool = weak;
          c->url = url;
          c->hello.token = "test-token";
          return c;
        });
    for (int i = 0; i < 500 && last_status() != RoomStatus::Joined; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(last_status(), RoomStatus::Joined);
    const int record = server.command("sessions")["sessions"].back()["id"];

    // An outbound reliable socket with a writer, an unreliable one, and an inbound socket stream
    // from peer 7 that stays open (its reader waits for more) after one message.
    auto reliable = Socket::for_application(*room->sockets()->create_socket(SocketType::Reliable, 7, 0, 0));
    ASSERT_TRUE(reliable->send(Bytes{1, 2, 3}).has_value());
    auto unreliable = Socket::for_application(*room->sockets()->create_socket(SocketType::Unreliable, 7, 0, 0));
    ASSERT_TRUE(unreliable->send(Bytes{4}).has_value());
    Bytes head = testing_support::hex("405400");
    {
      ByteSink sink(head);
      msgpack::Writer w(sink);
      api::write_uni_hello(w, {SocketAddress::make(7, 9, false), 0, 0});
    }
    const Bytes message{9, 8, 7};
    api::SocketStreamEncoder::encode_message(message, [&](ByteView piece) { head.insert(head.end(), piece.begin(), piece.end()); });
    server.command("open-stream " + std::to_string(record) + " uni " + testing_support::to_hex(head));
    auto delivered = [&] {
      std::lock_guard guard(seen->lock);
      return seen->messages.size();
    };
    for (int i = 0; i < 500 && delivered() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(delivered(), 1u);
    EXPECT_EQ(room->sockets()->current_session()->size(), 3u);
    const std::shared_ptr<SocketBacklog> backlog = room->sockets()->backlog();
    EXPECT_EQ(backlog->unread(), message.size());

    pool->shutdown();
    EXPECT_TRUE(room->is_closed());
    EXPECT_EQ(last_status(), RoomStatus::Closed);
    // Sockets of the ended session refuse to send, whoever still holds them.
    EXPECT_FALSE(reliable->send(Bytes{5}).has_value());
    EXPECT_FALSE(unreliable->send(Bytes{6}).has_value());

    unreliable.reset();
    if (room_first) room.reset();
    pool.reset();
    room.reset();
    EXPECT_TRUE(runtime.expired()) << (room_first ? "room released first" : "pool released first");
    // What the application still holds goes after the context: the unread message gives its
    // bytes back, and nothing of it waits on the pool thread any more.
    std::vector<SocketMessage> messages;
    {
      std::lock_guard guard(seen->lock);
      messages.swap(seen->messages);
    }
    EXPECT_EQ(messages.at(0).data, message);
    messages.clear();
    EXPECT_EQ(backlog->unread(), 0u);
    reliable.reset();
  }
}

TEST(RoomLifecycle, ReleasingAJoinedRoomEndsItsSessionAtTheServer) {
  // The room's end cancels its runner while the worker serves the session: the worker's readers
  // stop, and the runner still finishes its side of the room stream and closes the connection.
  devtest::DevServerProcess server;
  setenv("SSL_CERT_FILE", server.ca_path().c_str(), 1);
  Statuses statuses;
  auto pool = *ConnectionPool::create();
  api::HelloRoom h;
  h.token = "test-token";
  auto room = Room::create(pool, std::nullopt, h, nullptr, statuses.sink(),
                           [weak = std::weak_ptr<ConnectionPool>(pool), url = server.url()](std::shared_ptr<Room>, Bytes) {
                             auto c = std::make_unique<DirectCycle>();
                             c->pool = weak;
                             c->url = url;
                             c->hello.token = "test-token";
                             return c;
                           });
  for (int i = 0; i < 500 && !(statuses.last() && statuses.last()->status == RoomStatus::Joined); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(statuses.last() && statuses.last()->status == RoomStatus::Joined);
  const int record = server.command("sessions")["sessions"].back()["id"];
  auto session = room->sockets()->current_session();
  room.reset();
  EXPECT_NO_THROW(server.command("wait ended " + std::to_string(record)));
  EXPECT_TRUE(session->ended());
  EXPECT_EQ(session->connection(), nullptr);
  pool->shutdown();
}
