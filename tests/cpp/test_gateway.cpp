// The gateway client against the local dev gateway (devserver/gateway.py, run as a child
// process): the request as sent, every way an answer becomes an error, the certificate policy,
// proxies, and cancellation of a request that is never answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include "client/gateway.hpp"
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
  // Names exactly as written, the user agent as announced.
  std::map<std::string, std::string> headers;
  for (const auto& h : r["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["authorization"], "Bearer " + token);
  EXPECT_EQ(headers["User-Agent"], "norba-client-lib/2.2.0");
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
  struct Case {
    const char* cert;
    bool allow_invalid_certificates;
    bool allow_invalid_hostnames;
    bool ok;
  } cases[] = {
      {"trusted", false, false, true},     {"wrong-host", false, false, false}, {"wrong-host", false, true, true},
      {"wrong-host", true, false, true},   {"self-signed", false, false, false}, {"self-signed", false, true, false},
      {"self-signed", true, false, true},
  };
  for (const auto& c : cases) {
    gateway_->command(std::string("cert ") + c.cert);
    auto client = HttpClient::create({c.allow_invalid_certificates, c.allow_invalid_hostnames, std::nullopt}, "test");
    auto answer = request(gateway_token(), client);
    EXPECT_EQ(answer.has_value(), c.ok) << c.cert << " " << c.allow_invalid_certificates << c.allow_invalid_hostnames
                                        << (answer ? "" : ": " + answer.error().message());
    if (!answer) {
      EXPECT_EQ(answer.error().kind, K::Connection) << answer.error().message();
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
