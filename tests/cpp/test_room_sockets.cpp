// The sockets of a room without a network: ports, the table keys, creation errors, and what a
// session change does to sockets made before it.
#include <gtest/gtest.h>

#include <future>

#include "client/sockets/room_sockets.hpp"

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
  auto slot = f.sockets->current_slot();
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
  auto old = f.sockets->current_slot();
  f.run([&] { f.sockets->session_ended(false); });
  EXPECT_NE(f.sockets->current_slot(), old);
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
  std::shared_ptr<Socket> inbound = std::make_shared<ReliableSocket>(f.sockets, f.sockets->current_slot(),
                                                                     SocketAddress::make(5, 3, true), 0, 0);
  f.sockets->current_slot()->insert(inbound);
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
  auto backlog = SocketBacklog::create(f.pool->runtime(), 100);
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
