// The sockets of a room without a network: ports, the table keys, creation errors, and what a
// session change does to sockets made before it; then socket streams from the dev server reaching
// an application that does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "client/sockets/room_sockets.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/api.hpp"
#include "devserver_process.hpp"
#include "hex.hpp"

using namespace ivra;
using namespace ivra::client;

namespace {

struct Fixture {
  std::shared_ptr<ConnectionPool> pool = *ConnectionPool::create();
  std::shared_ptr<RoomSockets> sockets = RoomSockets::create(pool);
  ~Fixture() {
    run([s = sockets] { s->session_ended(true); });
    sockets.reset();
    pool->shutdown();
  }
  // Runs `f` on the pool thread and waits for it.
  template <class F>
  void run(F f) {
    std::promise<void> done;
    asio::post(pool->executor(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Lets the pool thread run until `condition` holds there (a resumed coroutine may take several
  // steps); false if it never does.
  template <class F>
  bool settle(F condition) {
    for (int i = 0; i < 10000; ++i) {
      bool met = false;
      run([&] { met = condition(); });
      if (met) return true;
    }
    return false;
  }
};

}  // namespace

TEST(RoomSockets, PortsCountFromOneAndTheLastPortIsTheEnd) {
  Fixture f;
  auto first = f.sockets->create_socket(SocketType::Reliable, 9, 0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->address(), SocketAddress::make(9, 1, false));
  // A failed creation takes its port too.
  EXPECT_FALSE(f.sockets->create_socket(SocketType::Unreliable, 9, -1, 0));
  auto third = f.sockets->create_socket(SocketType::Unreliable, 9, 0, 0);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->address().port(), 3u);
  EXPECT_GT((*third)->id(), (*first)->id());

  f.sockets->set_next_port(SocketAddress::kMaxPort);
  auto last = f.sockets->create_socket(SocketType::Reliable, 9, 0, 0);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->address().port(), SocketAddress::kMaxPort);
  for (SocketType kind : {SocketType::Reliable, SocketType::Unreliable, SocketType::Reliable}) {
    auto refused = f.sockets->create_socket(kind, 9, 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no socket ports left on this room");
  }
}

TEST(RoomSockets, TableKeysFindRepliesByPortAndPeersByAddress) {
  const SocketAddress outbound = SocketAddress::make(5, 12, false);
  const SocketAddress reply = SocketAddress::make(5, 12, true);  // the remote peer's answer to it
  EXPECT_EQ(socket_key(outbound), SocketAddress::make(0, 12, true));
  EXPECT_EQ(traffic_key(reply), socket_key(outbound));
  // A reply from another peer to the same port finds the same outbound socket.
  EXPECT_EQ(traffic_key(SocketAddress::make(6, 12, true)), socket_key(outbound));
  // An inbound socket is keyed by the address its traffic arrives in.
  const SocketAddress incoming = SocketAddress::make(5, 12, false);
  EXPECT_EQ(socket_key(incoming.set_is_reply(true)), traffic_key(incoming));
  EXPECT_NE(traffic_key(incoming), traffic_key(SocketAddress::make(6, 12, false)));

  Fixture f;
  auto s = f.sockets->create_socket(SocketType::Reliable, 5, 0, 0);
  ASSERT_TRUE(s);
  auto slot = f.sockets->current_session();
  EXPECT_EQ(slot->find(SocketType::Reliable, traffic_key(SocketAddress::make(5, 1, true))), *s);
  EXPECT_EQ(slot->find(SocketType::Unreliable, traffic_key(SocketAddress::make(5, 1, true))), nullptr);
}

TEST(RoomSockets, SocketsOfAnEndedSessionAreClosedAndGiveBackTheirUnsentBytes) {
  Fixture f;
  auto reliable = *f.sockets->create_socket(SocketType::Reliable, 5, 0, 0);
  auto unreliable = *f.sockets->create_socket(SocketType::Unreliable, 5, 0, 0);
  // No session yet: the reliable message waits queued, the unreliable one is sent nowhere.
  ASSERT_TRUE(reliable->send(Bytes(1000)));
  ASSERT_TRUE(unreliable->send(Bytes(10)));
  EXPECT_EQ(reliable->information().unsent_bytes, 1000u);
  auto old = f.sockets->current_session();
  f.run([&] { f.sockets->session_ended(false); });
  EXPECT_NE(f.sockets->current_session(), old);
  EXPECT_EQ(old->size(), 0u);
  for (Socket* s : {reliable.get(), unreliable.get()}) {
    auto r = s->send(Bytes(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "socket closed");
  }
  // The writer sees the slot end without a session: nothing stays counted as unsent.
  EXPECT_TRUE(f.settle([&] { return reliable->information().unsent_bytes == 0; }));
  auto fresh = f.sockets->create_socket(SocketType::Reliable, 5, 0, 0);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->send(Bytes(1)));
}

// Releasing a socket wakes its writer from whichever thread releases it. When the writer has already
// ended, the socket held the last reference to the queue, and the wake-up runs on the pool thread
// after the queue is gone: it must not touch it (under ASan, a use after free before the mend).
TEST(RoomSockets, ASocketReleasedAfterItsWriterEndedLeavesNothingToTouchIt) {
  Fixture f;
  auto reliable = *f.sockets->create_socket(SocketType::Reliable, 5, 0, 0);
  ASSERT_TRUE(reliable->send(Bytes(10)));
  f.run([&] { f.sockets->session_ended(false); });
  ASSERT_TRUE(f.settle([&] { return reliable->information().unsent_bytes == 0; }));
  // Hold the pool thread so that the wake-up is still waiting when the queue is freed.
  std::promise<void> gate;
  asio::post(f.pool->executor(), [g = gate.get_future().share()] { g.wait(); });
  reliable.reset();
  gate.set_value();
  f.run([] {});
}

// The table holds every socket, so only the application's references decide when an outbound
// socket is done with: the last one closes it. An inbound socket outlives them, as it shows up again
// with its peer's next message.
TEST(RoomSockets, TheApplicationsLastReferenceClosesAnOutboundSocket) {
  Fixture f;
  auto outbound = *f.sockets->create_socket(SocketType::Reliable, 5, 0, 0);
  std::shared_ptr<Socket> inbound = std::make_shared<ReliableSocket>(f.sockets, f.sockets->current_session(),
                                                                     SocketAddress::make(5, 3, true), 0, 0);
  f.sockets->current_session()->insert(inbound);
  for (const std::shared_ptr<Socket>& socket : {outbound, inbound}) {
    auto first = Socket::for_application(socket);
    auto second = Socket::for_application(socket);
    auto copy = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(socket->send(Bytes(1))) << "a copy of a reference still holds it";
    copy.reset();
    auto after = socket->send(Bytes(1));
    EXPECT_EQ(!after, socket == outbound);
  }
  // Closed means the writer drains its queue rather than drops it.
  EXPECT_EQ(outbound->information().unsent_bytes, 1u);
}

TEST(RoomSockets, ReliableMessagesAreLimitedTo10MiB) {
  Fixture f;
  auto s = *f.sockets->create_socket(SocketType::Reliable, 5, 0, 0);
  auto r = s->send(Bytes(10 * 1024 * 1024 + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "message can be at most 10485760 bytes long");
  EXPECT_EQ(s->information().unsent_bytes, 0u);
}

TEST(SocketBacklog, ReadersWaitWhileTheApplicationIsBehind) {
  Fixture f;
  auto backlog = SocketBacklog::create(f.pool->pool_executor(), 100, 100);
  bool resumed = false;  // pool thread only
  SocketReceipt first, second;
  f.run([&] {
    first = backlog->hold(80);
    second = backlog->hold(70);  // 150 unread: over the limit
    // The coroutine's state lives in its parameters (a lambda's captures would not outlive it).
    auto waiter = [](std::shared_ptr<SocketBacklog> b, bool* done) -> asio::awaitable<void> {
      co_await b->wait_within_limit();
      *done = true;
    };
    asio::co_spawn(f.pool->executor(), waiter(backlog, &resumed), asio::detached);
  });
  f.run([] {});
  bool seen = true;
  f.run([&] { seen = resumed; });
  EXPECT_FALSE(seen);  // no stream is read (no credit given) while the application is behind
  second.release();    // the application takes a message: 80 unread, within the limit
  EXPECT_TRUE(f.settle([&] { return resumed; }));
  EXPECT_EQ(backlog->unread(), 80u);
}

// Reserves `bytes` into `out` and counts the reservations made in `n`.
asio::awaitable<void> reserve(std::shared_ptr<SocketBacklog> b, uint64_t bytes, SocketAssembly* out, size_t* n) {
  *out = co_await b->reserve(bytes);
  ++*n;
}

TEST(SocketBacklog, ReservationsWaitForRoomButALoneMessageAlwaysFits) {
  Fixture f;
  auto backlog = SocketBacklog::create(f.pool->pool_executor(), 100, 100);
  SocketAssembly first;
  size_t got = 0;  // pool thread only: reservations made by the waiters
  f.run([&] {
    // Larger than the budget, but nothing else is reserved.
    asio::co_spawn(f.pool->executor(), reserve(backlog, 150, &first, &got), asio::detached);
  });
  EXPECT_TRUE(f.settle([&] { return got == 1; }));
  SocketAssembly second, third;
  f.run([&] {
    asio::co_spawn(f.pool->executor(), reserve(backlog, 60, &second, &got), asio::detached);
    asio::co_spawn(f.pool->executor(), reserve(backlog, 40, &third, &got), asio::detached);
  });
  f.run([] {});
  size_t seen = 0;
  f.run([&] { seen = got; });
  EXPECT_EQ(seen, 1u);  // 150 reserved: neither fits beside it
  f.run([&] { first.release(); });
  EXPECT_TRUE(f.settle([&] { return got == 3; }));  // 60 + 40 fit the budget together
  EXPECT_EQ(backlog->assembling(), 100u);
  f.run([&] {
    second.release();
    third.release();
  });
  EXPECT_EQ(backlog->assembling(), 0u);
}

namespace {

using namespace std::chrono_literals;

// A room's sockets on a session with the dev server, which opens the socket streams itself.
class SocketStreamsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new devtest::DevServerProcess();
    setenv("SSL_CERT_FILE", server_->ca_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    pool_ = *ConnectionPool::create();
    api::HelloRoom hello;
    hello.token = "test-token";
    auto future = asio::co_spawn(pool_->executor(),
                                 pool_->open_session(*Uri::parse(server_->url()), {}, std::move(hello)), asio::use_future);
    ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
    auto s = future.get();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    session_ = *s;
    session_record_ = server_->command("sessions")["sessions"].back()["id"];
  }

  template <class F>
  auto on_pool(F&& f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(f));
    auto result = task.get_future();
    asio::post(pool_->executor(), [&task] { task(); });
    return result.get();
  }

  void TearDown() override {
    if (sockets_) on_pool([&] { sockets_->session_ended(true); });
    sockets_.reset();
    session_ = {};
    pool_->shutdown();
  }

  // What the application got: messages by the label of their socket, and the receipts it has
  // not given back (pool thread only).
  struct Delivered {
    std::map<int32_t, std::vector<Bytes>> messages;
    std::deque<SocketReceipt> unread;
    size_t count = 0;
  };

  // Room sockets with the given unread budget on the session; every stream the server opens goes
  // to them, every message to `delivered`.
  std::shared_ptr<Delivered> start(uint64_t unread_limit) {
    sockets_ = RoomSockets::create(pool_, unread_limit);
    auto delivered = std::make_shared<Delivered>();
    on_pool([&] { sockets_->attach(session_); });
    auto accept = [](std::shared_ptr<RoomSockets> sockets, std::shared_ptr<Delivered> d) -> asio::awaitable<void> {
      auto slot = sockets->current_session();
      while (auto in = co_await slot->accept_socket_stream()) {
        sockets->on_new_uni_stream(slot, std::move(*in), [d](std::shared_ptr<Socket> socket, Bytes data, SocketReceipt r) {
          d->messages[socket->information().label].push_back(std::move(data));
          d->unread.push_back(std::move(r));
          ++d->count;
        });
      }
    };
    asio::co_spawn(pool_->executor(), accept(sockets_, delivered), asio::detached);
    return delivered;
  }

  // A socket stream from peer 7 as the server relays it: the stream header, the hello, `data`.
  // Returns the bytes written.
  size_t open_socket_stream(int32_t label, ByteView data, bool fin) {
    Bytes head = testing_support::hex("405400");  // WebTransport uni stream (type 0x54) of session 0
    {
      ByteSink sink(head);
      msgpack::Writer w(sink);
      api::write_uni_hello(w, {SocketAddress::make(7, static_cast<uint32_t>(label) + 1, false), 0, label});
    }
    head.insert(head.end(), data.begin(), data.end());
    server_->command("open-stream " + std::to_string(session_record_) + " uni " + testing_support::to_hex(head) +
                     (fin ? " fin" : ""));
    return head.size();
  }

  // The STOP_SENDING codes the server received, by stream.
  std::map<int64_t, int64_t> stops() {
    std::map<int64_t, int64_t> out;
    const nlohmann::json sessions = server_->command("sessions")["sessions"];
    for (const auto& rec : sessions) {
      if (rec["id"] != session_record_) continue;
      for (const auto& e : rec["stream_events"])
        if (e[0] == "stop") out[e[1].get<int64_t>()] = e[2].get<int64_t>();
    }
    return out;
  }

  // Polls `value` on the pool thread until it stays the same for half a second.
  template <class F>
  auto settled(F value) {
    auto last = on_pool(value);
    for (int same = 0; same < 10;) {
      std::this_thread::sleep_for(50ms);
      auto now = on_pool(value);
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  }

  static devtest::DevServerProcess* server_;
  std::shared_ptr<ConnectionPool> pool_;
  Session session_;
  int session_record_ = 0;
  std::shared_ptr<RoomSockets> sockets_;
};

devtest::DevServerProcess* SocketStreamsTest::server_ = nullptr;

Bytes framed_messages(size_t count, size_t size, uint32_t seed) {
  Bytes out;
  for (size_t m = 0; m < count; ++m) {
    out.push_back(static_cast<uint8_t>(size));  // a positive fixint length
    for (size_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(seed * 31 + m * 7 + i));
  }
  return out;
}

}  // namespace

// Streams nobody accepts: the session's inbox holds a bounded number and the rest wait for room
// after their hellos; none is refused, since that would lose a reliable socket's messages. A
// hello that never ends within its limit, or that is not a socket hello, is refused.
TEST_F(SocketStreamsTest, SocketStreamsWaitInABoundedInboxAndBadHellosAreRefused) {
  sockets_ = RoomSockets::create(pool_);
  on_pool([&] { sockets_->attach(session_); });
  auto slot = sockets_->current_session();
  const size_t baseline = on_pool([&] { return session_.connection->stream_count(); });

  Bytes hello;
  {
    ByteSink sink(hello);
    msgpack::Writer w(sink);
    api::write_uni_hello(w, {SocketAddress::make(1, 2, false), 0, 0});
  }
  const std::string prefix = "405400";  // WebTransport uni stream (type 0x54) of session 0
  auto open_uni = [&](const std::string& hex, bool fin) {
    return server_->command("open-stream " + std::to_string(session_record_) + " uni " + hex + (fin ? " fin" : ""))
        ["stream_id"]
            .get<int64_t>();
  };
  const size_t extra = 3;
  std::vector<int64_t> waiting;
  for (size_t i = 0; i < limits::kUniStreamInbox + extra; ++i) waiting.push_back(open_uni(prefix + testing_support::to_hex(hello), false));
  const int64_t endless = open_uni(prefix + "db" + "00010000" + std::string(2 * limits::kUniHello, 'a'), false);
  const int64_t not_a_hello = open_uni(prefix + "81a4526f6f6d80", false);  // {"Room": {}}
  const std::map<int64_t, int64_t> refused{{endless, 0x107}, {not_a_hello, 0x100}};
  std::map<int64_t, int64_t> stopped;
  for (int tries = 0; tries < 250 && stopped.size() < refused.size(); ++tries) {
    std::this_thread::sleep_for(20ms);
    stopped = stops();
  }
  EXPECT_EQ(stopped, refused);
  EXPECT_EQ(settled([&] { return slot->pending_socket_streams(); }), limits::kUniStreamInbox);

  // Taking streams from the inbox lets the waiting ones in, every one of them, with what followed
  // their hellos.
  auto take = [](std::shared_ptr<RoomSession> slot, size_t n) -> asio::awaitable<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    while (ids.size() < n) {
      auto in = co_await slot->accept_socket_stream();
      if (!in) break;
      EXPECT_EQ(in->hello.address, SocketAddress::make(1, 2, false));
      ids.push_back(in->stream_id);
    }
    co_return ids;
  };
  auto taken = asio::co_spawn(pool_->executor(), take(slot, waiting.size()), asio::use_future);
  ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
  auto ids = taken.get();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, waiting);
  EXPECT_EQ(on_pool([&] { return slot->pending_socket_streams(); }), 0u);
  EXPECT_EQ(stops(), refused);
  // The refused streams are forgotten once the server has reset them; the taken ones stay open.
  EXPECT_LE(settled([&] { return session_.connection->stream_count(); }), baseline + waiting.size());

  // Once the session ends, accepting gives nothing.
  auto more = asio::co_spawn(pool_->executor(), slot->accept_socket_stream(), asio::use_future);
  on_pool([&] { sockets_->session_ended(true); });
  ASSERT_EQ(more.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(more.get().has_value());
}

TEST_F(SocketStreamsTest, FinishedStreamsWaitForTheApplicationToRead) {
  // Each stream arrives whole with its end, in one packet: its messages are already here when its
  // reader starts, and the stream no longer holds any of the peer's credit.
  constexpr uint64_t kUnread = 4096;
  constexpr size_t kStreams = 300, kMessages = 3, kSize = 100;
  auto delivered = start(kUnread);
  const size_t baseline = on_pool([&] { return session_.connection->stream_count(); });
  size_t sent = 0, largest = 0;
  for (size_t i = 0; i < kStreams; ++i) {
    const size_t bytes =
        open_socket_stream(static_cast<int32_t>(i), framed_messages(kMessages, kSize, static_cast<uint32_t>(i)), true);
    sent += bytes;
    largest = std::max(largest, bytes);
  }

  // The application holds at most its limit and one message more; the rest waits in the streams,
  // which keep the peer's stream credit meanwhile, so the peer cannot replace them by new ones.
  const uint64_t unread = settled([&] { return sockets_->backlog()->unread(); });
  EXPECT_GT(unread, kUnread);
  EXPECT_LE(unread, kUnread + kSize);
  const size_t held_back = server_->command("socket-held " + std::to_string(session_record_))["bytes"];
  EXPECT_LE(sent - held_back, kUnread + kSize + limits::kPeerUniStreamsMax * largest);

  // Reading lets every message through, whole and in order, and every stream is forgotten.
  bool all = false;
  for (int i = 0; i < 1000 && !all; ++i) {
    all = on_pool([&] {
      delivered->unread.clear();
      return delivered->count == kStreams * kMessages;
    });
    if (!all) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(all) << on_pool([&] { return delivered->count; });
  on_pool([&] {
    for (size_t i = 0; i < kStreams; ++i) {
      Bytes joined;
      for (const Bytes& m : delivered->messages[static_cast<int32_t>(i)]) {
        joined.push_back(static_cast<uint8_t>(m.size()));
        joined.insert(joined.end(), m.begin(), m.end());
      }
      EXPECT_EQ(joined, framed_messages(kMessages, kSize, static_cast<uint32_t>(i))) << "stream " << i;
    }
  });
  EXPECT_EQ(settled([&] { return session_.connection->stream_count(); }), baseline);
  EXPECT_EQ(sockets_->backlog()->unread(), 0u);
}
