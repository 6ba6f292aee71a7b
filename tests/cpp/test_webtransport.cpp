// The transport against the real local voice server: QUIC + TLS policies, HTTP/3 set-up, the
// WebTransport CONNECT and the room hello.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/connection_pool.hpp"
#include "common/base/limits.hpp"
#include "common/msgpack/msgpack.hpp"
#include "devserver_process.hpp"
#include "hex.hpp"
#include "transport/quic_connection.hpp"
#include "transport/webtransport.hpp"

using namespace ivra;
using namespace std::chrono_literals;
using client::ConnectionPool;
using client::Session;
using transport::ConnectOptions;
using testing_support::to_hex;

namespace {

class WebTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new devtest::DevServerProcess();
    // Trust the dev server's CA instead of the system roots (read when the first TLS session is
    // made in this process).
    setenv("SSL_CERT_FILE", server_->ca_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->command("cert trusted");
    server_->command("accept");
    server_->command("status auto");
    auto p = ConnectionPool::create();
    ASSERT_TRUE(p.has_value());
    pool_ = *p;
  }
  void TearDown() override { pool_->shutdown(); }

  api::HelloRoom hello(std::string token = "test-token") {
    api::HelloRoom h;
    h.token = std::move(token);
    h.platform_identifiers = {"zelkp-2.0.1", "linux-x86_64"};
    return h;
  }

  // Runs open_session on the pool thread and waits for it.
  expected<Session, client::ConnectionPoolError> open(const std::string& url, ConnectOptions options = {},
                                                      api::HelloRoom h = {}) {
    if (h.token.empty()) h = hello();
    auto uri = Uri::parse(url);
    EXPECT_TRUE(uri.has_value()) << url;
    auto future = asio::co_spawn(pool_->executor(), pool_->open_session(*uri, options, std::move(h)), asio::use_future);
    EXPECT_EQ(future.wait_for(15s), std::future_status::ready);
    return future.get();
  }

  // Checks `pred` on the pool thread every 10 ms until it holds or `timeout` passes.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (on_pool(pred)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  template <class F>
  auto on_pool(F&& f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(f));
    auto result = task.get_future();
    asio::post(pool_->executor(), [&task] { task(); });
    return result.get();
  }

  // The newest session that the server has recorded.
  static nlohmann::json latest_session() {
    auto sessions = server_->command("sessions")["sessions"];
    EXPECT_FALSE(sessions.empty());
    return sessions.empty() ? nlohmann::json::object() : sessions.back();
  }

  static devtest::DevServerProcess* server_;
  std::shared_ptr<ConnectionPool> pool_;
};

devtest::DevServerProcess* WebTransportTest::server_ = nullptr;

}  // namespace

TEST_F(WebTransportTest, SessionIsEstablishedAndHelloAnswered) {
  auto s = open(server_->url());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->session_id, 0u);
  EXPECT_EQ(s->room.stream_id, 4);
  EXPECT_EQ(on_pool([&] { return s->connection->alpn(); }), "h3");

  auto rec = latest_session();
  EXPECT_EQ(rec["hello"]["value"]["Room"]["token"], "test-token");
  EXPECT_EQ(rec["query"]["api-version"], "v2");
  EXPECT_EQ(rec["query"]["version"], "2.2.0");
  EXPECT_EQ(rec["query"]["platform"], "x86_64-linux");
  EXPECT_EQ(rec["query"]["uid"].get<std::string>().size(), 37u);
  const std::string hex = rec["hello"]["hex"];
  EXPECT_EQ(hex.rfind("81a4526f6f6d", 0), 0u) << hex;  // {"Room": ...}
}

TEST_F(WebTransportTest, RefusalsReachTheCaller) {
  server_->command("reject room is full");
  auto rejected = open(server_->url());
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), "open room was rejected: room is full");

  server_->command("accept");
  server_->command("status 403");
  auto forbidden = open(server_->url());
  ASSERT_FALSE(forbidden.has_value());
  EXPECT_EQ(forbidden.error().message(), "\"403\"");

  server_->command("status 501");
  auto old = open(server_->url());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(), "server does not support api version");
}

TEST_F(WebTransportTest, CertificatePolicies) {
  struct Case {
    const char* cert;
    ConnectOptions options;
    bool ok;
  } cases[] = {
      {"trusted", {}, true},
      {"self-signed", {}, false},
      {"self-signed", {false, true}, false},
      {"self-signed", {true, false}, true},
      {"wrong-host", {}, false},
      {"wrong-host", {false, true}, true},
      {"wrong-host", {true, false}, true},
  };
  for (const auto& c : cases) {
    server_->command(std::string("cert ") + c.cert);
    auto s = open(server_->url(), c.options);
    EXPECT_EQ(s.has_value(), c.ok) << c.cert << " " << c.options.allow_invalid_certificates << c.options.allow_invalid_hostnames
                                   << (s ? "" : ": " + s.error().message());
    if (!s && !c.ok) {
      EXPECT_EQ(s.error().message().rfind("failed to secure connection because ", 0), 0u) << s.error().message();
    }
  }
}

TEST_F(WebTransportTest, UnresolvableNameAndClosedPort) {
  auto bad_name = open("https://nonexistent.invalid:4433");
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_NE(bad_name.error().message().find("not found"), std::string::npos) << bad_name.error().message();

  // A port nobody serves: the attempt's own error, well before the 10-second limit.
  const auto t0 = std::chrono::steady_clock::now();
  auto closed = open("https://127.0.0.1:1");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "Connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(WebTransportTest, EndOfConnectStreamClosesTheConnection) {
  auto s = open(server_->url());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto rec = latest_session();
  server_->command("finish " + std::to_string(rec["id"].get<int>()));
  auto closed = asio::co_spawn(pool_->executor(), s->connection->wait_closed(), asio::use_future);
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  const transport::ConnectionError e = closed.get();
  EXPECT_EQ(e.code, 0x100u);
  EXPECT_EQ(e.reason, "webtransport session was closed");
}

TEST_F(WebTransportTest, ShutdownWhileConnectingEndsCleanly) {
  server_->command("silent");  // the hello is never answered
  auto uri = Uri::parse(server_->url());
  const size_t before = server_->command("sessions")["sessions"].size();
  auto pending = asio::co_spawn(pool_->executor(), pool_->open_session(*uri, {}, hello()), asio::use_future);
  server_->command("wait hello " + std::to_string(before + 1));
  const auto t0 = std::chrono::steady_clock::now();
  pool_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The attempt either failed or was abandoned with the runtime; it never hangs.
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
}

TEST_F(WebTransportTest, ShutdownClosesLiveConnectionsWithBye) {
  auto s = open(server_->url());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  pool_->shutdown();
  pool_->shutdown();  // a second call does nothing
  // The pool thread has ended, so the connection can be looked at from here.
  ASSERT_TRUE(s->connection->close_reason().has_value());
  EXPECT_EQ(s->connection->close_reason()->kind, transport::ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(s->connection->close_reason()->code, 0u);
  EXPECT_EQ(s->connection->close_reason()->reason, "bye");
  // A pool that was shut down registers no new connection.
  auto later = pool_->register_pending([] {});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "connection pool is closed");
}

// ---- bounds and guards: what a caller or the server can make the connection do ----

TEST_F(WebTransportTest, CallerInputCannotBreakTheConnection) {
  auto s = open(server_->url());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const int id = latest_session()["id"];
  auto c = s->connection;
  const transport::QuicStats before = on_pool([&] { return c->stats(); });
  constexpr uint64_t kHuge = ~uint64_t{0};
  on_pool([&] {
    // An empty datagram is simply not sent (a zero-length DATAGRAM frame is not allowed).
    EXPECT_TRUE(c->send_datagram({}).has_value());
    EXPECT_TRUE(s->webtransport->send_datagram({}).has_value());
    const Bytes big(c->max_datagram_size() + 1, 0);
    EXPECT_EQ(c->send_datagram(big).error().reason, "datagram too large");
    // Streams that do not exist, cannot send, or were finished.
    EXPECT_FALSE(c->send(1000, Bytes{1}).has_value());
    EXPECT_FALSE(c->send(3, Bytes{1}).has_value());  // the server's first uni stream: receive-only
  });
  auto uni = asio::co_spawn(pool_->executor(), c->open_uni(), asio::use_future);
  ASSERT_EQ(uni.wait_for(5s), std::future_status::ready);
  const int64_t finished = uni.get().value();
  on_pool([&] {
    EXPECT_TRUE(c->send(finished, {}, true).has_value());
    EXPECT_EQ(c->send(finished, Bytes{1}).error().reason, "stream is closed for sending");
    // Stop/reset on streams without that side, or with codes that do not fit a varint; priorities
    // of unknown streams.
    c->stop_sending(2, 0x100);   // our control stream: send-only
    c->reset_stream(3, 0x100);   // the server's: receive-only
    c->stop_sending(1000, 0x100);
    c->reset_stream(1000, 0x100);
    c->stop_sending(s->room.stream_id, kHuge);
    c->reset_stream(s->room.stream_id, kHuge);
    c->set_priority(1000, 5);
    c->set_peer_uni_limit(kHuge);
  });
  // The connection still works: a datagram reaches the server.
  on_pool([&] { EXPECT_TRUE(c->send_datagram(Bytes{0x00, 0x2a}).has_value()); });
  auto rec = server_->command("wait datagrams " + std::to_string(id) + " 1")["session"];
  EXPECT_EQ(rec["datagrams"].back(), "002a");
  const transport::QuicStats after = on_pool([&] { return c->stats(); });
  EXPECT_EQ(after.datagrams_sent, before.datagrams_sent + 1);  // the empty ones count nowhere
  EXPECT_EQ(after.datagrams_dropped, before.datagrams_dropped + 1);
  EXPECT_FALSE(on_pool([&] { return c->is_closed(); }));
}

// The server's WebTransport streams are handed out with what followed their heads; streams read
// to their end leave no state behind. (Their socket hellos are the room session's:
// test_room_sockets.)
TEST_F(WebTransportTest, ServerStreamsAreHandedOutAndForgotten) {
  auto s = open(server_->url());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const int id = latest_session()["id"];
  auto c = s->connection;
  auto wt = s->webtransport;
  const size_t baseline = on_pool([&] { return c->stream_count(); });

  const std::string prefix = "405400";  // WebTransport uni stream (type 0x54) of session 0
  std::vector<int64_t> finished;
  for (int i = 0; i < 3; ++i)
    finished.push_back(server_->command("open-stream " + std::to_string(id) + " uni " + prefix + "0102" + " fin")
                           ["stream_id"]
                               .get<int64_t>());
  auto drain = [](std::shared_ptr<transport::WebTransportSession> wt,
                  size_t n) -> asio::awaitable<std::vector<std::pair<int64_t, Bytes>>> {
    std::vector<std::pair<int64_t, Bytes>> out;
    for (size_t i = 0; i < n; ++i) {
      auto in = co_await wt->accept_uni();
      if (!in) break;
      EXPECT_EQ(in->session_id, 0u);
      Bytes bytes = std::move(in->head);
      bool end = in->finished;
      while (!end) {
        auto chunk = co_await wt->connection()->recv(in->id);
        bytes.insert(bytes.end(), chunk.data.begin(), chunk.data.end());
        end = chunk.fin || chunk.reset_code || chunk.error;
      }
      out.emplace_back(in->id, std::move(bytes));
    }
    co_return out;
  };
  auto drained = asio::co_spawn(pool_->executor(), drain(wt, 3), asio::use_future);
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  auto streams = drained.get();
  std::sort(streams.begin(), streams.end());
  ASSERT_EQ(streams.size(), finished.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].first, finished[i]);
    EXPECT_EQ(streams[i].second, (Bytes{1, 2}));
  }
  EXPECT_EQ(on_pool([&] { return wt->pending_uni_streams(); }), 0u);
  EXPECT_TRUE(eventually([&] { return c->stream_count() == baseline; })) << on_pool([&] { return c->stream_count(); });
}

// The streams the server opens and the client answers or refuses, read back from the server's
// record (the session's scripts in test_h3_session, end to end).
TEST_F(WebTransportTest, ServerStreamsAreAnsweredOrRefused) {
  auto s = open(server_->url());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const int id = latest_session()["id"];
  using Events = std::vector<std::pair<std::string, int64_t>>;
  auto events_of = [](const nlohmann::json& rec, int64_t stream) {
    Events out;
    for (const auto& e : rec["stream_events"])
      if (e[1].get<int64_t>() == stream) out.emplace_back(e[0].get<std::string>(), e[2].get<int64_t>());
    return out;
  };
  auto wait_for = [](auto done) {
    nlohmann::json rec = latest_session();
    for (int tries = 0; tries < 250 && !done(rec); ++tries) {
      std::this_thread::sleep_for(20ms);
      rec = latest_session();
    }
    return rec;
  };
  const struct {
    const char* name;
    bool uni;
    const char* bytes;   // what the server sends (hex)
    const char* answer;  // what the client writes back (hex)
    Events events;
  } cases[] = {
      // ":method CONNECT", ":scheme https", ":authority .", ":path /", ":protocol webtransport":
      // a WebTransport CONNECT without a version, answered ":status 501".
      {"a WebTransport CONNECT", false,
       "01200000cfd750012ec12702" "3a70726f746f636f6c" "0c776562747261" "6e73706f7274", "010800005f0903353031",
       {{"stop", 0x100}}},
      {"a GET", false, "01030000d1", "01040000ff06", {{"stop", 0x100}}},  // ":status 421"
      {"DATA first", false, "000100", "", {{"stop", 0x10d}}},
      {"a WebTransport stream", false, "404100", "", {{"reset", 0x10b}, {"stop", 0x100}}},
      {"an unknown stream type", true, "04", "", {{"stop", 0x100}}},
      {"a push stream", true, "0100", "", {{"stop", 0x103}}},
      {"QPACK stream with instructions", true, "023f", "", {{"stop", 0x102}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t stream =
        server_->command("open-stream " + std::to_string(id) + (c.uni ? " uni " : " bidi ") + c.bytes)["stream_id"];
    const nlohmann::json rec =
        wait_for([&](const nlohmann::json& r) { return events_of(r, stream).size() >= c.events.size(); });
    EXPECT_EQ(events_of(rec, stream), c.events) << rec["stream_events"].dump();
    EXPECT_EQ(rec["client_streams"].value(std::to_string(stream), std::string()), c.answer);
  }
  // A request whose first frame never completes holds up no other.
  auto open_bidi = [&](const char* hex) {
    return server_->command("open-stream " + std::to_string(id) + " bidi " + hex)["stream_id"].get<int64_t>();
  };
  const int64_t stuck = open_bidi("0105");
  const int64_t next = open_bidi("000100");
  const nlohmann::json after = wait_for([&](const nlohmann::json& r) { return !events_of(r, next).empty(); });
  EXPECT_EQ(events_of(after, next), (Events{{"stop", 0x10d}}));
  EXPECT_EQ(events_of(after, stuck), Events{});
  EXPECT_FALSE(latest_session()["connection_closed"].get<bool>()) << latest_session()["close_reason"];

  // A second control stream ends the connection.
  server_->command("open-stream " + std::to_string(id) + " uni 00");
  const nlohmann::json rec = wait_for([](const nlohmann::json& r) { return r["connection_closed"].get<bool>(); });
  EXPECT_EQ(rec["close_error_code"], 0x103);
  EXPECT_EQ(rec["close_reason"], "multiple control streams per connection");
}

TEST(WebTransport, ClientIdentity) {
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(transport::format_uid(b), "04030201-0605-0840-0A80-0C0B-100F0E0D");
  auto uid = transport::client_uid();
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(uid->size(), 37u);
  EXPECT_EQ(*transport::client_uid(), *uid);

  auto uri = Uri::parse("https://example.com");
  auto path = transport::build_path(*uri, "2.2.0", *uid, true);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "/?api-version=v2&version=2.2.0&platform=x86_64-linux&uid=" + *uid);
  auto base = Uri::parse("https://example.com:9000/rooms?x=1");
  EXPECT_EQ(*transport::build_path(*base, "2.2.0", "U", false), "/rooms?api-version=v1&version=2.2.0&platform=x86_64-linux&uid=U");
}

TEST(WebTransport, RequestClassification) {
  auto req = [](const char* method, const char* protocol, const char* path) {
    h3::Headers h;
    h.pseudo.method = method;
    h.pseudo.scheme = "https";
    h.pseudo.authority = "x";
    h.pseudo.protocol = protocol;
    h.pseudo.path = path;
    return h;
  };
  EXPECT_EQ(transport::classify_request(req("GET", "webtransport", "/")), "421");
  EXPECT_EQ(transport::classify_request(req("CONNECT", "websocket", "/")), "421");
  EXPECT_EQ(transport::classify_request(req("CONNECT", "webtransport", "/?version=1.2")), "400");
  EXPECT_EQ(transport::classify_request(req("CONNECT", "webtransport", "/?version=1.2.3&api-version=v2")), "501");
  EXPECT_EQ(transport::classify_request(req("CONNECT", "webtransport", "/?api-version=v9")), "501");
}
