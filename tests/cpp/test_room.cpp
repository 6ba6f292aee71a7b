#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/room.hpp"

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
