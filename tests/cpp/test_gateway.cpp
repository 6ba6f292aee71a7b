// The gateway client against the local dev gateway (devserver/gateway.py, run as a child
// process): the request as sent, every way an answer becomes an error, the certificate policy,
// proxies, and cancellation of a request that is never answered. A small proxy in the test
// (TestProxy) tunnels CONNECT requests and answers plain-HTTP ones itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/gateway.hpp"
#include "common/base/limits.hpp"
#include "common/base/log.hpp"
#include "common/protocol/token.hpp"
#include "devserver_process.hpp"
#include "transport/tls.hpp"

using namespace ivra;
using namespace std::chrono_literals;
using client::GatewayError;
using client::HttpClient;
using client::HttpClientOptions;
using K = GatewayError::Kind;
using nlohmann::json;

namespace {

// Runs one coroutine to its end on an io_context of the test thread. run() returning means the
// coroutine left no wait, timer or socket behind.
template <class T>
T run_on_own_context(asio::awaitable<T> coro) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(coro), asio::use_future);
  io.run();
  return result.get();
}

// An outcome as text, for comparisons and messages.
std::string show(const expected<std::string, GatewayError>& r) {
  return r ? "token " + *r : "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().message();
}

// A room token signed with an access key the test made (the gateway checks the signature).
std::string sign(const token::AccessKey& key, const json& claims) {
  const std::string payload = claims.dump();
  return token::Token::sign(key.key_id, key.key, ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    access_key_text_ = *token::AccessKey::create();
    gateway_ = new devtest::DevServerProcess("--access-key " + access_key_text_ + " --voice-address localhost:4433",
                                             "devserver.gateway");
    setenv("SSL_CERT_FILE", gateway_->ca_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  void SetUp() override {
    gateway_->command("reply token");
    gateway_->command("delay 0");
    gateway_->command("cert trusted");
    key_.emplace(*token::AccessKey::parse(access_key_text_));
    client_ = HttpClient::create({}, client::gateway::kUserAgent);
  }

  static Uri url(const std::string& path = "") { return *Uri::parse(gateway_->url() + path); }
  std::string gateway_token() const { return sign(*key_, {{"uid", "ada"}, {"rid", "lobby"}, {"aud", {"gateway"}}}); }

  expected<std::string, GatewayError> request(const std::string& token, std::shared_ptr<HttpClient> client = nullptr,
                                              const Uri& where = url()) {
    return run_on_own_context(client::gateway::request_token(client ? client : client_, where, token));
  }
  static json requests() { return gateway_->command("requests")["requests"]; }

  static std::string access_key_text_;
  static devtest::DevServerProcess* gateway_;
  std::optional<token::AccessKey> key_;
  std::shared_ptr<HttpClient> client_;
};

// An HTTP proxy on a thread of its own. CONNECT opens a tunnel to the named host:port (or is
// refused with `refuse_status` when that is set); any other request is answered with `canned`,
// as a plain server would. Records the head of every request it gets.
class TestProxy {
 public:
  TestProxy() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestProxy() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  void set(int refuse_status, std::string canned = {}) {
    std::lock_guard lock(mutex_);
    refuse_status_ = refuse_status;
    canned_ = std::move(canned);
  }

 private:
  using tcp = asio::ip::tcp;
  static constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kNoThrow);
      if (wec) break;
    }
    asio::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> serve(tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    std::string in;
    auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(in, 64 * 1024), "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    const std::string head = in.substr(0, n);
    int refuse = 0;
    std::string canned;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
      refuse = refuse_status_;
      canned = canned_;
    }
    if (head.rfind("CONNECT ", 0) != 0) {
      // Answered here; the request body is not needed.
      co_await asio::async_write(client, asio::buffer(canned), kNoThrow);
      asio::error_code ignored;
      client.shutdown(tcp::socket::shutdown_send, ignored);
      co_await client.async_read_some(asio::buffer(in), kNoThrow);
      co_return;
    }
    if (refuse) {
      const std::string answer = "HTTP/1.1 " + std::to_string(refuse) + " Refused\r\nContent-Length: 2\r\n\r\nno";
      co_await asio::async_write(client, asio::buffer(answer), kNoThrow);
      co_return;
    }
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const size_t colon = target.rfind(':');
    tcp::resolver resolver(io_);
    auto [rec, results] = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), kNoThrow);
    if (rec) co_return;
    tcp::socket upstream(io_);
    auto [cec, endpoint] = co_await asio::async_connect(upstream, results, kNoThrow);
    if (cec) co_return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(established), kNoThrow);
    co_await (pump(client, upstream) && pump(upstream, client));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  int refuse_status_ = 0;
  std::string canned_;
};

std::string GatewayTest::access_key_text_;
devtest::DevServerProcess* GatewayTest::gateway_ = nullptr;

}  // namespace

TEST(GatewayError, MessagesAndRejections) {
  struct Case {
    GatewayError error;
    const char* message;
    bool rejection;
  } cases[] = {
      {{K::InvalidAuthorizationValue, {}}, "authorization contains invalid characters", true},
      {{K::Connection, "Could not connect"}, "Could not connect", false},
      {{K::Client, "transfer closed"}, "transfer closed", false},
      {{K::Json, "syntax error"}, "gateway returned invalid json; syntax error", true},
      {{K::InvalidResponse, {}}, "response is not valid", true},
      {{K::Rejected, "room is full"}, "room is full", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_rejection(), c.rejection) << c.message;
  }
}

TEST(GatewayResponse, ParsedByShapeNotStatus) {
  struct Case {
    const char* body;
    expected<std::string, GatewayError> result;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"token":"t.o.k"}})", "t.o.k"},
      {R"({"result":{"token":"x","extra":1},"other":true})", "x"},
      {R"({"error":{"code":-1,"message":"room is full"}})", unexpected(GatewayError{K::Rejected, "room is full"})},
      // "error" wins over "result", and an error without a string message is not valid.
      {R"({"error":{"message":"no"},"result":{"token":"x"}})", unexpected(GatewayError{K::Rejected, "no"})},
      {R"({"error":{"message":5},"result":{"token":"x"}})", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"({"error":"denied"})", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"({"error":null,"result":{"token":"x"}})", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"({"result":{}})", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"({"result":{"token":7}})", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"({"result":"t"})", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"({})", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"(["result"])", unexpected(GatewayError{K::InvalidResponse, {}})},
      {R"("token")", unexpected(GatewayError{K::InvalidResponse, {}})},
  };
  for (const auto& c : cases) EXPECT_EQ(show(client::gateway::parse_response(json::parse(c.body))), show(c.result)) << c.body;
}

TEST(GatewayRequest, HeaderValuesAreVisibleAsciiOrTab) {
  EXPECT_TRUE(client::gateway::is_valid_header_value("Bearer abc.DEF-_~ !\"#\t"));
  EXPECT_TRUE(client::gateway::is_valid_header_value(""));
  for (const char* bad : {"a\nb", "a\rb", "\x1f", "\x7f", "caf\xc3\xa9"}) {
    EXPECT_FALSE(client::gateway::is_valid_header_value(bad)) << bad;
  }
  EXPECT_FALSE(client::gateway::is_valid_header_value(std::string_view("a\0b", 3)));
}

TEST_F(GatewayTest, RequestIsSentAsSpecifiedAndTokenExchanged) {
  const std::string token = gateway_token();
  auto answer = request(token, nullptr, url("/rpc/connect"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();

  const json r = requests().back();
  EXPECT_EQ(r["request_line"], "POST /rpc/connect HTTP/1.1");
  EXPECT_EQ(r["body"], std::string(client::gateway::kConnectBody));
  EXPECT_EQ(r["body"], R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})");
  // Every field, in order, names exactly as written, the user agent as announced.
  EXPECT_EQ(r["headers"], json::array({json::array({"Host", "localhost:" + std::to_string(gateway_->port())}),
                                                   json::array({"User-Agent", "norba-client-lib/2.2.0"}),
                                                   json::array({"Accept", "*/*"}),
                                                   json::array({"content-type", "application/json"}),
                                                   json::array({"authorization", "Bearer " + token}),
                                       json::array({"Content-Length", "72"})}));
  EXPECT_TRUE(r["verified"]);

  // The gateway's answer is the voice-server token it issued.
  EXPECT_EQ(*answer, r["issued_token"]);
  auto issued = token::Token::parse(*answer);
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->claims.adr, "localhost:4433");
  EXPECT_EQ(issued->claims.cid, "devserver");
  EXPECT_EQ(issued->claims.uid, "ada");
  EXPECT_TRUE(issued->claims.is_in_audience(token::Audience::Sfu, false));
  EXPECT_EQ(issued->header.kid, key_->key_id);
}

TEST_F(GatewayTest, AnswersThatAreNotATokenBecomeErrors) {
  struct Case {
    const char* reply;
    K kind;
    const char* message;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {"reply error 200 room is closed", K::Rejected, "room is closed"},
      // An HTTP error status with a JSON-RPC error body still gives the gateway's message.
      {"reply error 503 down for maintenance", K::Rejected, "down for maintenance"},
      {R"(reply json 200 {"jsonrpc":"2.0","id":1,"result":{}})", K::InvalidResponse, "response is not valid"},
      {R"(reply json 401 {"error":"denied"})", K::InvalidResponse, "response is not valid"},
      {"reply raw 200 this is not json", K::Json, "gateway returned invalid json; [json.exception.parse_error.101]…"},
      {"reply raw 502 <html>bad gateway</html>", K::Json, "gateway returned invalid json; …"},
      {"reply raw 200 ", K::Json, "gateway returned invalid json; …"},
  };
  for (const auto& c : cases) {
    gateway_->command(c.reply);
    auto answer = request(gateway_token());
    ASSERT_FALSE(answer.has_value()) << c.reply;
    EXPECT_EQ(answer.error().kind, c.kind) << c.reply << ": " << answer.error().message();
    std::string expected = c.message;
    const std::string ellipsis = "…";
    if (expected.ends_with(ellipsis)) {
      expected.resize(expected.size() - ellipsis.size());
      EXPECT_EQ(answer.error().message().rfind(expected, 0), 0u) << answer.error().message();
    } else {
      EXPECT_EQ(answer.error().message(), expected);
    }
  }
}

TEST_F(GatewayTest, GatewayRefusesForeignSignatureWithItsMessage) {
  // Signed by another key under this key's id: the signature does not verify.
  auto other = *token::AccessKey::parse(*token::AccessKey::create());
  const std::string payload = R"({"uid":"ada","rid":"lobby"})";
  const std::string forged = token::Token::sign(
      key_->key_id, other.key, ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  auto answer = request(forged);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), (GatewayError{K::Rejected, "invalid token: Signature verification failed"}));
  EXPECT_EQ(requests().back()["status"], 401);
}

TEST_F(GatewayTest, BodyCutShortIsAClientError) {
  gateway_->command("reply truncated");
  auto answer = request(gateway_token());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, K::Client) << answer.error().message();
  EXPECT_FALSE(answer.error().message().empty());
  EXPECT_FALSE(answer.error().is_rejection());
}

TEST_F(GatewayTest, InvalidAuthorizationIsRefusedBeforeSending) {
  const size_t before = requests().size();
  for (std::string token : {gateway_token() + "\n", std::string("abc\r\nx-injected: 1"), std::string("caf\xc3\xa9")}) {
    auto answer = request(token);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), "authorization contains invalid characters");
  }
  EXPECT_EQ(requests().size(), before);
}

TEST_F(GatewayTest, UnreachableGatewayIsAConnectionError) {
  auto answer = request(gateway_token(), nullptr, *Uri::parse("https://127.0.0.1:1"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, K::Connection);
  EXPECT_NE(answer.error().message().find("onnect"), std::string::npos) << answer.error().message();
  EXPECT_FALSE(answer.error().is_rejection());
}

TEST_F(GatewayTest, CertificatePolicyAsForVoiceServers) {
  const std::string refused = "failed to secure connection because invalid peer certificate: ";
  struct Case {
    const char* cert;
    bool allow_invalid_certificates;
    bool allow_invalid_hostnames;
    const char* refusal;  // what the message says after `refused`; nullptr: accepted
  } cases[] = {
      {"trusted", false, false, nullptr},
      {"wrong-host", false, false, "The certificate is NOT trusted. The name in the certificate does not match the expected."},
      {"wrong-host", false, true, nullptr},
      {"wrong-host", true, false, nullptr},
      {"self-signed", false, false, "The certificate is NOT trusted. The certificate issuer is unknown."},
      {"self-signed", false, true, "The certificate is NOT trusted. The certificate issuer is unknown."},
      {"self-signed", true, false, nullptr},
  };
  for (const auto& c : cases) {
    gateway_->command(std::string("cert ") + c.cert);
    auto client = HttpClient::create({c.allow_invalid_certificates, c.allow_invalid_hostnames, std::nullopt}, "test");
    auto answer = request(gateway_token(), client);
    EXPECT_EQ(answer.has_value(), c.refusal == nullptr) << c.cert << " " << c.allow_invalid_certificates << c.allow_invalid_hostnames
                                                       << (answer ? "" : ": " + answer.error().message());
    if (!answer && c.refusal) {
      EXPECT_EQ(show(answer), show(unexpected(GatewayError{K::Connection, refused + c.refusal}))) << c.cert;
    }
  }
}

TEST_F(GatewayTest, TrustStoreComesFromSslCertFile) {
  // Another CA only: the dev gateway's certificate is no longer trusted.
  const std::string dev_ca = gateway_->ca_path();
  setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  auto answer = request(gateway_token());
  setenv("SSL_CERT_FILE", dev_ca.c_str(), 1);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, K::Connection);
  EXPECT_TRUE(request(gateway_token()).has_value());
}

TEST(CaBundle, SslCertFileFirstThenTheSystemsBundle) {
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::string saved = before ? before : "";
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  EXPECT_EQ(ivra::transport::ca_bundle_file(), std::optional<std::string>("/nonexistent/roots.pem"));
  unsetenv("SSL_CERT_FILE");
  const auto found = ivra::transport::ca_bundle_file();
  if (before) setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ASSERT_TRUE(found.has_value());  // every supported build machine has a distribution bundle
  EXPECT_EQ(access(found->c_str(), R_OK), 0) << *found;
}

TEST(CaBundle, GnuTlsSystemTrustIsTheDebianBundle) {
  // The linked GnuTLS's own store is the bundle of Debian and Ubuntu, whatever machine it was built
  // on; where that file is missing, loading it fails and TlsCredentials looks for ca_bundle_file().
  constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
  if (access(kBundle, R_OK) != 0) GTEST_SKIP() << "this system keeps no " << kBundle;
  gnutls_certificate_credentials_t system = nullptr;
  gnutls_certificate_credentials_t bundle = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&system), 0);
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&bundle), 0);
  const int from_system = gnutls_certificate_set_x509_system_trust(system);
  const int from_bundle = gnutls_certificate_set_x509_trust_file(bundle, kBundle, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(system);
  gnutls_certificate_free_credentials(bundle);
  EXPECT_GT(from_bundle, 0);
  EXPECT_EQ(from_system, from_bundle);
}

TEST_F(GatewayTest, ProxyOnlyWhenConfigured) {
  // Proxies from the environment are not used.
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto direct = request(gateway_token());
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(direct.has_value()) << direct.error().message();

  // A configured proxy carries every request (here one that nobody serves).
  auto proxied = request(gateway_token(), HttpClient::create({false, false, "http://127.0.0.1:1"}, "test"));
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().kind, K::Connection);

  // An invalid one is logged and left out.
  log::set_threshold(static_cast<int>(log::Level::Debug));
  (void)log::drain();
  auto client = HttpClient::create({false, false, "http://[::1"}, "test");
  bool logged = false;
  for (const auto& r : log::drain())
    logged |= r.message.rfind("ignoring invalid value for http_client.proxy (http://[::1); ", 0) == 0;
  log::set_threshold(static_cast<int>(log::Level::Warning));
  EXPECT_TRUE(logged);
  EXPECT_FALSE(client->options().proxy.has_value());
  EXPECT_TRUE(request(gateway_token(), client).has_value());
}

TEST_F(GatewayTest, CancelledRequestReleasesItsConnection) {
  using namespace asio::experimental::awaitable_operators;
  gateway_->command("reply silent");
  const size_t before = requests().size();
  const auto t0 = std::chrono::steady_clock::now();
  auto outcome = run_on_own_context([](std::shared_ptr<HttpClient> c, Uri u,
                                       std::string token) -> asio::awaitable<std::variant<expected<std::string, GatewayError>, std::monostate>> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
    co_return co_await (client::gateway::request_token(c, u, token) || limit.async_wait(asio::use_awaitable));
  }(client_, url(), gateway_token()));
  // The timer won; run() returned, so nothing of the transfer is left on the io_context.
  EXPECT_EQ(outcome.index(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The gateway got the request, and then saw the client close the connection.
  const json r = gateway_->command("wait closed " + std::to_string(before + 1))["request"];
  EXPECT_TRUE(r["client_closed"]);
  EXPECT_TRUE(r["status"].is_null());
}

TEST_F(GatewayTest, SlowAnswerIsWaitedFor) {
  // The exchange has no time limit of its own.
  gateway_->command("delay 1.5");
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = request(gateway_token());
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(GatewayTest, ProcessWideClientIsCreatedOnce) {
  auto first = client::initialize_http_client({}, client::gateway::kUserAgent);
  auto second = client::initialize_http_client({true, true, std::nullopt}, "other");
  EXPECT_EQ(first, second);
  EXPECT_EQ(client::http_client(), first);
  EXPECT_FALSE(first->options().allow_invalid_certificates);
}

TEST_F(GatewayTest, ConcurrentRequestsOnOneContext) {
  // Several transfers share one io_context and one client without mixing up their answers.
  using namespace asio::experimental::awaitable_operators;
  using client::gateway::request_token;
  const Uri u = url();
  auto [a, b, c] = run_on_own_context(request_token(client_, u, sign(*key_, {{"uid", "a"}, {"rid", "r"}})) &&
                                      request_token(client_, u, sign(*key_, {{"uid", "b"}, {"rid", "r"}})) &&
                                      request_token(client_, u, sign(*key_, {{"uid", "c"}, {"rid", "r"}})));
  for (auto [answer, user] : {std::pair{&a, "a"}, std::pair{&b, "b"}, std::pair{&c, "c"}}) {
    ASSERT_TRUE(answer->has_value()) << answer->error().message();
    EXPECT_EQ(token::Token::parse(**answer)->claims.uid, user);
  }
}

TEST_F(GatewayTest, ChunkedAnswersAreRead) {
  for (const char* reply : {"reply chunked 7 token", "reply chunked 100000 token", "reply chunked 5 error 200 room is full"}) {
    gateway_->command(reply);
    auto answer = request(gateway_token());
    if (std::string_view(reply).ends_with("token")) {
      ASSERT_TRUE(answer.has_value()) << reply << ": " << answer.error().message();
      EXPECT_EQ(*answer, requests().back()["issued_token"]);
    } else {
      EXPECT_EQ(show(answer), show(unexpected(GatewayError{K::Rejected, "room is full"})));
    }
  }
}

TEST_F(GatewayTest, OversizeAnswerIsRefused) {
  const size_t limit = limits::kHttpResponseBody;
  const std::string refusal = "gateway response is larger than " + std::to_string(limit) + " bytes";
  struct Case {
    std::string reply;
    K kind;
    std::string message;  // a prefix
  } cases[] = {
      // Refused from its Content-Length, and while its chunks arrive.
      {"reply filler 200 " + std::to_string(limit + 1), K::Client, refusal},
      {"reply chunked 65536 filler 200 " + std::to_string(limit + 1), K::Client, refusal},
      // At the limit the body is read (and is no JSON value).
      {"reply filler 200 " + std::to_string(limit), K::Json, "gateway returned invalid json; "},
      {"reply chunked 65536 filler 200 " + std::to_string(limit), K::Json, "gateway returned invalid json; "},
  };
  for (const auto& c : cases) {
    gateway_->command(c.reply);
    auto answer = request(gateway_token());
    ASSERT_FALSE(answer.has_value()) << c.reply;
    EXPECT_EQ(answer.error().kind, c.kind) << c.reply << ": " << answer.error().message();
    EXPECT_EQ(answer.error().message().rfind(c.message, 0), 0u) << c.reply << ": " << answer.error().message();
  }
}

TEST_F(GatewayTest, ProxyTunnelsHttpsRequests) {
  TestProxy proxy;
  const std::string gateway_authority = "localhost:" + std::to_string(gateway_->port());
  auto answer = request(gateway_token(), HttpClient::create({false, false, proxy.url()}, "test/1"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, requests().back()["issued_token"]);
  EXPECT_TRUE(requests().back()["verified"]);
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0],
            "CONNECT " + gateway_authority + " HTTP/1.1\r\nHost: " + gateway_authority + "\r\nUser-Agent: test/1\r\n\r\n");
  // TLS runs end to end: the certificate is checked against the gateway's name, not the proxy's.
  gateway_->command("cert wrong-host");
  auto refused = request(gateway_token(), HttpClient::create({false, false, proxy.url()}, "test/1"));
  gateway_->command("cert trusted");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, K::Connection);

  // User information becomes basic credentials ("ada:p@ss").
  const std::string with_user = "http://ada:p%40ss@127.0.0.1:" + std::to_string(proxy.port()) + "/";
  EXPECT_TRUE(request(gateway_token(), HttpClient::create({false, false, with_user}, "test/1")).has_value());
  EXPECT_NE(proxy.heads().back().find("\r\nProxy-Authorization: Basic YWRhOnBAc3M=\r\n"), std::string::npos)
      << proxy.heads().back();

  // A refused tunnel is a connection error with the proxy's status.
  const size_t before = requests().size();
  proxy.set(407);
  auto tunnel_refused = request(gateway_token(), HttpClient::create({false, false, proxy.url()}, "test/1"));
  ASSERT_FALSE(tunnel_refused.has_value());
  EXPECT_EQ(tunnel_refused.error(), (GatewayError{K::Connection, "CONNECT tunnel failed, response 407"}));
  EXPECT_EQ(requests().size(), before);
}

TEST_F(GatewayTest, PlainHttpDirectlyAndThroughAProxy) {
  // The test proxy answers plain requests itself, here with a chunked token answer.
  TestProxy server;
  server.set(0,
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             "10\r\n{\"result\":{\"toke\r\n"
             "d\r\nn\":\"t.o.k\"}}\r\n0\r\n\r\n");
  const std::string port = std::to_string(server.port());
  auto direct = request(gateway_token(), nullptr, *Uri::parse("http://127.0.0.1:" + port + "/rpc?v=1"));
  EXPECT_EQ(show(direct), "token t.o.k");
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(server.heads()[0].rfind("POST /rpc?v=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                        "\r\nUser-Agent: norba-client-lib/2.2.0\r\nAccept: */*\r\n",
                                    0),
            0u)
      << server.heads()[0];

  // Through a proxy, the request names the whole URL and the target is never resolved here.
  auto proxied = request(gateway_token(), HttpClient::create({false, false, server.url()}, "test/1"),
                         *Uri::parse("http://gateway.invalid:8080/rpc"));
  EXPECT_EQ(show(proxied), "token t.o.k");
  ASSERT_EQ(server.heads().size(), 2u);
  EXPECT_EQ(server.heads()[1].rfind("POST http://gateway.invalid:8080/rpc HTTP/1.1\r\nHost: gateway.invalid:8080\r\n", 0), 0u)
      << server.heads()[1];
}

TEST_F(GatewayTest, InvalidProxyValuesAreLoggedAndLeftOut) {
  struct Case {
    const char* value;
    const char* why;
  } cases[] = {
      {"http://[::1", "not a valid proxy URL"},
      {"http://proxy:99999", "not a valid proxy URL"},
      {"127.0.0.1:3128", "no scheme in proxy URL"},
      {"socks5://127.0.0.1:1080", "only http:// proxies are supported"},
      {"https://127.0.0.1:3128", "only http:// proxies are supported"},
      {"http://ada:%zz@127.0.0.1:3128", "invalid user information in proxy URL"},
  };
  log::set_threshold(static_cast<int>(log::Level::Debug));
  for (const auto& c : cases) {
    (void)log::drain();
    auto client = HttpClient::create({false, false, c.value}, "test");
    std::vector<std::string> messages;
    for (const auto& r : log::drain()) messages.push_back(r.message);
    EXPECT_EQ(messages, std::vector<std::string>{"ignoring invalid value for http_client.proxy (" + std::string(c.value) +
                                                 "); " + c.why});
    EXPECT_FALSE(client->options().proxy.has_value()) << c.value;
  }
  log::set_threshold(static_cast<int>(log::Level::Warning));
}

TEST_F(GatewayTest, ConnectingIsBoundedInTime) {
  // A listener that never accepts: the TCP handshake completes in its backlog, TLS never does.
  asio::io_context idle;
  asio::ip::tcp::acceptor silent(idle, {asio::ip::make_address("127.0.0.1"), 0});
  HttpClientOptions options;
  options.connect_timeout = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = request(gateway_token(), HttpClient::create(options, "test"),
                        *Uri::parse("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port())));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(show(answer), show(unexpected(GatewayError{K::Connection, "Connection timed out after 200 milliseconds"})));
  EXPECT_EQ(HttpClientOptions{}.connect_timeout, std::chrono::seconds(300));
}
