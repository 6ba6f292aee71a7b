// The QUIC connection against an ngtcp2 server in memory, on a virtual clock: stream lifecycle,
// flow-control credit, blocked sends, loss and close. No sockets and no waiting: the pair runs
// its packets and timers until nothing is left to do.
#include <gtest/gtest.h>

#include <string>

#include "common/base/limits.hpp"
#include "support/quic_pair.hpp"

using namespace ivra;
using namespace std::chrono_literals;
using testing_support::Direction;
using testing_support::QuicPair;
using testing_support::TestServer;
using transport::ConnectionError;
using transport::QuicConnection;
using transport::StreamChunk;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bytes with a position-dependent pattern, so that a lost, doubled or misplaced piece shows.
Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
  return b;
}

// Reads `id` until its end (or the connection's), collecting every byte.
asio::awaitable<StreamChunk> read_to_end(std::shared_ptr<QuicConnection> c, int64_t id) {
  StreamChunk all;
  for (;;) {
    StreamChunk chunk = co_await c->recv(id);
    all.data.insert(all.data.end(), chunk.data.begin(), chunk.data.end());
    if (chunk.fin || chunk.reset_code || chunk.error) {
      all.fin = chunk.fin;
      all.reset_code = chunk.reset_code;
      all.error = chunk.error;
      co_return all;
    }
  }
}

// The next datagram, or none once the connection has ended. (A list rather than the optional
// itself: g++ 12 misreads an optional vector moved through asio's completion as uninitialised.)
asio::awaitable<std::vector<Bytes>> next_datagram(std::shared_ptr<QuicConnection> c) {
  std::vector<Bytes> out;
  if (auto d = co_await c->recv_datagram()) out.push_back(std::move(*d));
  co_return out;
}

// A pair whose handshake has completed.
struct Established {
  explicit Established(TestServer::Options options = {}) : pair(options) {
    auto done = pair.complete(pair.client()->handshake());
    EXPECT_TRUE(done.has_value() && done->has_value()) << (done && !*done ? done->error().message() : "no result");
    pair.run();  // the client's Finished reaches the server
    EXPECT_TRUE(pair.server().established());
  }
  QuicPair pair;
  std::shared_ptr<QuicConnection> c = pair.client();
};

}  // namespace

TEST(QuicConnection, HandshakeInMemory) {
  Established e;
  EXPECT_EQ(e.c->alpn(), "h3");
  EXPECT_GT(e.c->max_datagram_size(), 1000u);
}

TEST(QuicConnection, StreamLifecycle) {
  Established e;
  auto& server = e.pair.server();
  const size_t baseline = e.c->stream_count();

  // Our bidirectional stream: the server gets every byte and the end; its answer comes back.
  auto id = e.pair.complete(e.c->open_bidi());
  ASSERT_TRUE(id && id->has_value());
  const int64_t bidi = **id;
  const Bytes request = pattern(100'000);
  ASSERT_TRUE(e.c->send(bidi, request, true).has_value());
  e.pair.run();
  ASSERT_NE(server.stream(bidi), nullptr);
  EXPECT_EQ(server.stream(bidi)->received, request);
  EXPECT_TRUE(server.stream(bidi)->fin);
  server.send(bidi, bytes("answer"), true);
  auto answer = e.pair.complete(read_to_end(e.c, bidi));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->data, bytes("answer"));
  EXPECT_TRUE(answer->fin);
  // Both sides finished and the end was read: nothing is kept.
  e.pair.run();
  EXPECT_EQ(e.c->stream_count(), baseline);
  // A forgotten stream reads as finished.
  auto again = e.pair.complete(e.c->recv(bidi));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->fin);
}

TEST(QuicConnection, StreamEndsEitherSideCanCause) {
  Established e;
  auto& server = e.pair.server();
  auto open = [&] {
    auto id = e.pair.complete(e.c->open_bidi());
    EXPECT_TRUE(id && id->has_value());
    const int64_t s = id && *id ? **id : -1;
    EXPECT_TRUE(e.c->send(s, bytes("x")).has_value());  // the server learns of the stream
    e.pair.run();
    return s;
  };

  // The server resets its side: the reader gets the bytes before it, then the code.
  const int64_t reset_by_peer = open();
  server.send(reset_by_peer, bytes("partial"));
  e.pair.run();
  server.reset_stream(reset_by_peer, 0x11);
  auto got = e.pair.complete(read_to_end(e.c, reset_by_peer));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, bytes("partial"));
  EXPECT_EQ(got->reset_code, 0x11u);
  EXPECT_FALSE(got->fin);

  // We stop reading: the server's sends on it go nowhere, and ours still go.
  const int64_t half = open();
  e.c->stop_sending(half, 0x22);
  e.pair.run();
  server.send(half, bytes("unread"));
  EXPECT_TRUE(server.stream(half)->send.closed());
  ASSERT_TRUE(e.c->send(half, bytes("after"), true).has_value());
  e.pair.run();
  EXPECT_EQ(server.stream(half)->received, bytes("xafter"));
  EXPECT_TRUE(server.stream(half)->fin);
  auto stopped_read = e.pair.complete(e.c->recv(half));
  ASSERT_TRUE(stopped_read);
  EXPECT_TRUE(stopped_read->data.empty());

  // We reset our side: the server gets the code, and later sends are refused.
  const int64_t ours = open();
  e.c->reset_stream(ours, 0x33);
  e.pair.run();
  EXPECT_EQ(server.stream(ours)->reset_code, 0x33u);
  EXPECT_FALSE(e.c->send(ours, bytes("late")).has_value());

  // The server stops our sending: the stream is reset with its code (by ngtcp2), and the
  // receive side still works.
  const int64_t stopped = open();
  server.stop_sending(stopped, 0x44);
  e.pair.run();
  EXPECT_EQ(server.stream(stopped)->reset_code, 0x44u);
  server.send(stopped, bytes("still here"), true);
  got = e.pair.complete(read_to_end(e.c, stopped));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, bytes("still here"));
  EXPECT_TRUE(got->fin);

  // A stream the server opens is accepted, in order.
  auto sb = server.open_bidi();
  ASSERT_TRUE(sb);
  server.send(*sb, bytes("from server"), true);
  auto accepted = e.pair.complete(e.c->accept_bidi());
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(**accepted, *sb);
  got = e.pair.complete(read_to_end(e.c, *sb));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, bytes("from server"));
  ASSERT_TRUE(e.c->send(*sb, bytes("reply"), true).has_value());
  e.pair.run();
  EXPECT_EQ(server.stream(*sb)->received, bytes("reply"));
}

// A stream the reader does not read fills up to its window and no further; reading hands the
// credit back and the rest arrives.
TEST(QuicConnection, StreamCreditFollowsTheReader) {
  Established e;
  auto& server = e.pair.server();
  constexpr size_t kWindow = limits::kStreamReceiveWindow;
  auto id = e.pair.complete(e.c->open_bidi());
  ASSERT_TRUE(id && id->has_value());
  const int64_t s = **id;
  ASSERT_TRUE(e.c->send(s, bytes("go")).has_value());
  e.pair.run();
  const Bytes body = pattern(3 * kWindow, 7);
  server.send(s, body, true);
  EXPECT_TRUE(e.pair.run());
  EXPECT_EQ(e.c->buffered(s), kWindow);
  e.pair.advance(10s);  // however long nobody reads
  EXPECT_EQ(e.c->buffered(s), kWindow);

  auto read_all = [](std::shared_ptr<QuicConnection> c, int64_t s) -> asio::awaitable<std::pair<Bytes, size_t>> {
    Bytes all;
    size_t peak = 0;
    for (;;) {
      peak = std::max(peak, c->buffered(s));
      StreamChunk chunk = co_await c->recv(s);
      all.insert(all.end(), chunk.data.begin(), chunk.data.end());
      if (chunk.fin || chunk.reset_code || chunk.error) break;
    }
    co_return std::pair{all, peak};
  };
  auto got = e.pair.complete(read_all(e.c, s), 30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, body);
  EXPECT_LE(got->second, kWindow);
}

// Sends beyond the peer's credit wait in the send buffer, and go once the peer consumes.
TEST(QuicConnection, BlockedSendsResumeWhenThePeerConsumes) {
  TestServer::Options options;
  options.auto_consume = false;
  options.stream_window = 64 * 1024;
  options.connection_window = 1 << 20;
  Established e(options);
  auto& server = e.pair.server();
  auto id = e.pair.complete(e.c->open_bidi());
  ASSERT_TRUE(id && id->has_value());
  const int64_t s = **id;
  const Bytes body = pattern(300 * 1024, 3);
  ASSERT_TRUE(e.c->send(s, body, true).has_value());
  e.pair.run();
  EXPECT_EQ(server.stream(s)->received.size(), options.stream_window);
  e.pair.advance(5s);  // blocked is not lost: nothing more arrives, and the connection stays up
  EXPECT_EQ(server.stream(s)->received.size(), options.stream_window);
  EXPECT_FALSE(e.c->is_closed());
  for (int rounds = 0; rounds < 20 && !server.stream(s)->fin; ++rounds) {
    server.consume(s);
    e.pair.run();
  }
  EXPECT_EQ(server.stream(s)->received, body);
  EXPECT_TRUE(server.stream(s)->fin);
}

// Opening waits for stream credit: the server allows one stream at a time.
TEST(QuicConnection, OpeningWaitsForStreamCredit) {
  TestServer::Options options;
  options.bidi_streams = 1;
  Established e(options);
  auto& server = e.pair.server();
  auto first = e.pair.complete(e.c->open_bidi());
  ASSERT_TRUE(first && first->has_value());
  auto pending = std::make_shared<std::optional<int64_t>>();
  asio::co_spawn(e.pair.io(), e.c->open_bidi(), [pending](std::exception_ptr, auto r) {
    if (r) *pending = *r;
  });
  e.pair.advance(5s);
  EXPECT_FALSE(pending->has_value());  // still waiting

  // The first stream ends both ways; the server grants another and the waiting open completes.
  ASSERT_TRUE(e.c->send(**first, bytes("a"), true).has_value());
  e.pair.run();
  server.send(**first, {}, true);
  ASSERT_TRUE(e.pair.complete(read_to_end(e.c, **first)));
  e.pair.run_while([&] { return !pending->has_value(); });
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ(**pending, **first + 4);
}

// A peer's unidirectional stream gives its credit back only when its lease is released, not
// when its bytes are read: a reader that is behind is never replaced by a new stream.
TEST(QuicConnection, PeerUniStreamCreditFollowsTheLeases) {
  Established e;
  auto& server = e.pair.server();
  const size_t baseline = e.c->stream_count();
  std::vector<int64_t> opened;
  for (;;) {
    auto id = server.open_uni();
    if (!id) break;
    opened.push_back(*id);
    server.send(*id, bytes("uni"), true);
  }
  ASSERT_EQ(opened.size(), QuicConnection::kPeerUniStreams);
  e.pair.run();

  std::vector<transport::PeerStreamLease> leases;
  for (int64_t id : opened) {
    auto in = e.pair.complete(e.c->accept_uni());
    ASSERT_TRUE(in && *in);
    EXPECT_EQ(**in, id);
    leases.push_back(e.c->lease(id));
    auto got = e.pair.complete(read_to_end(e.c, id));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, bytes("uni"));
  }
  e.pair.run();
  EXPECT_FALSE(server.open_uni().has_value());  // read to the end, but still leased
  EXPECT_EQ(e.c->stream_count(), baseline + opened.size());

  leases.resize(opened.size() - 2);  // two readers are done
  e.pair.run();
  EXPECT_EQ(e.c->stream_count(), baseline + opened.size() - 2);
  EXPECT_TRUE(server.open_uni().has_value());
  EXPECT_TRUE(server.open_uni().has_value());
  EXPECT_FALSE(server.open_uni().has_value());

  // A lower limit takes effect as streams close; a higher one at once.
  e.c->set_peer_uni_limit(QuicConnection::kPeerUniStreams + 5);
  e.pair.run();
  int more = 0;
  while (server.open_uni()) ++more;
  EXPECT_EQ(more, 5);
}

TEST(QuicConnection, DatagramsBothWaysAndTheirBounds) {
  Established e;
  auto& server = e.pair.server();
  ASSERT_TRUE(e.c->send_datagram(bytes("up")).has_value());
  EXPECT_TRUE(e.c->send_datagram({}).has_value());  // nothing to send, and not counted
  const Bytes big(e.c->max_datagram_size() + 1, 0);
  EXPECT_EQ(e.c->send_datagram(big).error().reason, "datagram too large");
  e.pair.run();
  EXPECT_EQ(server.datagrams(), std::vector<Bytes>{bytes("up")});
  EXPECT_EQ(e.c->stats().datagrams_sent, 1u);
  EXPECT_EQ(e.c->stats().datagrams_dropped, 1u);

  // Nobody reads: the inbox keeps the newest, and counts what it discarded.
  const size_t extra = 5;
  for (size_t i = 0; i < limits::kDatagramInbox + extra; ++i) server.send_datagram(pattern(8, static_cast<uint8_t>(i)));
  e.pair.run();
  EXPECT_EQ(e.c->stats().datagrams_received, limits::kDatagramInbox + extra);
  EXPECT_EQ(e.c->stats().datagrams_discarded, extra);
  auto first = e.pair.complete(next_datagram(e.c));
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ(first->front(), pattern(8, static_cast<uint8_t>(extra)));
}

// Datagrams are never retransmitted: each one arrives only if the packet that the path refused
// was kept and sent again once the path was writable.
TEST(QuicConnection, RefusedSendsWaitForThePathInsteadOfBeingLost) {
  Established e;
  e.pair.refuse_client_sends(3);
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(e.c->send_datagram(Bytes{0x00, i}).has_value());
  e.pair.run();
  EXPECT_EQ(e.pair.server().datagrams(), (std::vector<Bytes>{{0x00, 1}, {0x00, 2}, {0x00, 3}}));
  EXPECT_GE(e.c->stats().send_would_block, 3u);
}

// Scripted loss: what is lost is sent again, and the stream arrives whole and in order.
TEST(QuicConnection, LossIsRecovered) {
  struct Case {
    const char* name;
    void (*script)(QuicPair&);
  } cases[] = {
      {"third packet to the server", [](QuicPair& p) { p.drop_nth(Direction::ToServer, 3); }},
      {"first and fifth to the client", [](QuicPair& p) { p.drop_nth(Direction::ToClient, 1); p.drop_nth(Direction::ToClient, 5); }},
      {"everything to the server for 300 ms", [](QuicPair& p) { p.drop_for(Direction::ToServer, 300ms); }},
      {"acknowledgements lost for a second", [](QuicPair& p) { p.drop_for(Direction::ToClient, 1s); }},
      {"two packets swapped", [](QuicPair& p) { p.reorder_next(Direction::ToServer); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Established e;
    auto id = e.pair.complete(e.c->open_bidi());
    ASSERT_TRUE(id && id->has_value());
    const Bytes body = pattern(40'000, 9);
    c.script(e.pair);
    const size_t dropped_before = e.pair.dropped(Direction::ToServer);
    ASSERT_TRUE(e.c->send(**id, body, true).has_value());
    e.pair.run(10s);
    EXPECT_EQ(e.pair.server().stream(**id)->received, body);
    EXPECT_TRUE(e.pair.server().stream(**id)->fin);
    // Only the client's own packets count as its losses.
    if (e.pair.dropped(Direction::ToServer) > dropped_before) {
      EXPECT_GE(e.c->stats().lost_packets, 1u);
    }
    EXPECT_FALSE(e.c->is_closed());
  }
}

TEST(QuicConnection, ClosingWakesEveryWaiter) {
  // We close: the server gets our code and reason; waiters end with LocallyClosed.
  {
    Established e;
    auto id = e.pair.complete(e.c->open_bidi());
    ASSERT_TRUE(id && id->has_value());
    ASSERT_TRUE(e.c->send(**id, bytes("x")).has_value());
    e.pair.run();
    auto reading = std::make_shared<std::optional<StreamChunk>>();
    auto accepting = std::make_shared<std::optional<std::optional<int64_t>>>();
    auto datagram = std::make_shared<std::optional<std::vector<Bytes>>>();
    asio::co_spawn(e.pair.io(), e.c->recv(**id), [reading](std::exception_ptr, StreamChunk c) { *reading = c; });
    asio::co_spawn(e.pair.io(), e.c->accept_uni(), [accepting](std::exception_ptr, std::optional<int64_t> r) { *accepting = r; });
    asio::co_spawn(e.pair.io(), next_datagram(e.c), [datagram](std::exception_ptr, std::vector<Bytes> r) { *datagram = r; });
    e.pair.run();
    EXPECT_FALSE(reading->has_value());
    e.c->close(0x1234, "going away");
    e.pair.run();
    ASSERT_TRUE(e.pair.server().peer_close());
    EXPECT_TRUE(e.pair.server().peer_close()->application);
    EXPECT_EQ(e.pair.server().peer_close()->code, 0x1234u);
    EXPECT_EQ(e.pair.server().peer_close()->reason, "going away");
    ASSERT_TRUE(reading->has_value() && (*reading)->error);
    EXPECT_EQ((*reading)->error->kind, ConnectionError::Kind::LocallyClosed);
    ASSERT_TRUE(accepting->has_value());
    EXPECT_FALSE(accepting->value().has_value());
    ASSERT_TRUE(datagram->has_value());
    EXPECT_TRUE(datagram->value().empty());
    EXPECT_EQ(e.c->send(**id, bytes("late")).error().kind, ConnectionError::Kind::LocallyClosed);
    auto opened = e.pair.complete(e.c->open_uni());
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->has_value());
  }
  // The server closes: the client reads its code and reason.
  {
    Established e;
    e.pair.server().close(0x77, "server says bye");
    auto why = e.pair.complete(e.c->wait_closed());
    ASSERT_TRUE(why);
    EXPECT_EQ(why->kind, ConnectionError::Kind::PeerApplication);
    EXPECT_EQ(why->code, 0x77u);
    EXPECT_EQ(why->message(), "closed by peer: 0x77: server says bye");
    EXPECT_TRUE(e.c->published_closed());
  }
  // The server goes silent: the idle time-out ends the connection (virtual time: no waiting).
  {
    Established e;
    e.pair.drop_for(Direction::ToClient, 120s);
    auto why = e.pair.complete(e.c->wait_closed(), 60s);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->kind, ConnectionError::Kind::TimedOut);
    EXPECT_EQ(why->message(), "timed out");
  }
}

// A quiet connection stays open: keep-alive PINGs go out before the idle time-out.
TEST(QuicConnection, QuietConnectionIsKeptAlive) {
  Established e;
  const size_t before = e.pair.sent(Direction::ToServer);
  e.pair.advance(120s);
  EXPECT_FALSE(e.c->is_closed());
  EXPECT_FALSE(e.pair.server().closed());
  EXPECT_GT(e.pair.sent(Direction::ToServer), before);
}

// The event sink sees what the awaitable side sees, in the order it happened.
TEST(QuicConnection, EventSinkReportsStreamsDatagramsAndTheClose) {
  struct Recorder : transport::QuicEventSink {
    std::vector<std::string> events;
    void on_stream_opened(int64_t id) override { events.push_back("opened " + std::to_string(id)); }
    void on_stream_data(int64_t id) override {
      if (events.empty() || events.back() != "data " + std::to_string(id)) events.push_back("data " + std::to_string(id));
    }
    void on_datagram() override { events.push_back("datagram"); }
    void on_closed(const ConnectionError& e) override { events.push_back("closed " + e.message()); }
  } sink;
  Established e;
  e.c->set_event_sink(&sink);
  auto uni = e.pair.server().open_uni();
  ASSERT_TRUE(uni);
  e.pair.server().send(*uni, bytes("u"), true);
  e.pair.run();
  e.pair.server().send_datagram(bytes("d"));
  e.pair.run();
  e.pair.server().close(5, "done");
  e.pair.run();
  EXPECT_EQ(sink.events, (std::vector<std::string>{"opened 3", "data 3", "datagram", "closed closed by peer: 0x5: done"}));
  e.c->set_event_sink(nullptr);
}

// The pair itself: the same script gives the same run, packet for packet.
TEST(QuicConnection, ThePairIsDeterministic) {
  auto once = [] {
    Established e;
    auto id = e.pair.complete(e.c->open_bidi());
    e.pair.drop_nth(Direction::ToServer, 4);
    e.pair.drop_for(Direction::ToClient, 50ms);
    EXPECT_TRUE(e.c->send(**id, pattern(200'000), true).has_value());
    e.pair.run(10s);
    const transport::QuicStats s = e.c->stats();
    return std::vector<uint64_t>{e.pair.sent(Direction::ToServer), e.pair.sent(Direction::ToClient),
                                 e.pair.dropped(Direction::ToServer), e.pair.dropped(Direction::ToClient),
                                 s.lost_packets, s.bytes_sent, e.pair.time().now()};
  };
  const auto first = once();
  EXPECT_EQ(once(), first);
  EXPECT_GT(first[4], 0u);
}

// Voice-rate datagrams from the server, one every 20 ms: the client acknowledges two packets at
// a time rather than each one, and a packet left alone is still acknowledged.
TEST(QuicConnection, VoiceRateDatagramsShareAcknowledgements) {
  Established e;
  e.pair.advance(1s);  // the handshake's own acknowledgements are done
  const size_t acks_before = e.pair.sent(Direction::ToServer);
  constexpr size_t kDatagrams = 50;
  for (size_t i = 0; i < kDatagrams; ++i) {
    e.pair.server().send_datagram(pattern(80, static_cast<uint8_t>(i)));
    e.pair.advance(20ms);
  }
  e.pair.advance(1s);  // the last one waits alone for its acknowledgement
  const size_t acks = e.pair.sent(Direction::ToServer) - acks_before;
  EXPECT_LE(acks, kDatagrams * 6 / 10);
  EXPECT_GE(acks, kDatagrams / 2);
  EXPECT_EQ(e.c->stats().datagrams_received, kDatagrams);
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(e.pair.server().conn(), &info);
  EXPECT_EQ(info.bytes_in_flight, 0u);
}
