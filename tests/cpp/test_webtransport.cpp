// The transport against the real local voice server: QUIC + TLS policies, HTTP/3 set-up, the
// WebTransport CONNECT and the room hello.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "client/connection_pool.hpp"
#include "devserver_process.hpp"
#include "transport/quic.hpp"
#include "transport/webtransport.hpp"

using namespace ivra;
using namespace std::chrono_literals;
using client::ConnectionPool;
using client::Session;
using transport::ConnectOptions;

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

TEST(Quic, FamiliesAlternateStartingWithIpv4) {
  using asio::ip::make_address;
  using E = asio::ip::udp::endpoint;
  const E a6(make_address("::1"), 1), b6(make_address("::2"), 1), a4(make_address("127.0.0.1"), 1),
      b4(make_address("127.0.0.2"), 1);
  EXPECT_EQ(transport::alternate_families({a6, b6, a4, b4}), (std::vector<E>{a4, b6, b4, a6}));
  EXPECT_EQ(transport::alternate_families({a6, b6, a4}), (std::vector<E>{a4, b6, a6}));
  EXPECT_EQ(transport::alternate_families({a4}), (std::vector<E>{a4}));
  EXPECT_EQ(transport::alternate_families({a6, b6}), (std::vector<E>{a6, b6}));
}
