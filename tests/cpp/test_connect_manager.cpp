// The connect manager against the local voice server and the local gateway (both child
// processes, certificates of one CA): where each token leads, the gateway exchange inside a run,
// every failure message with its counts, the 5-second limit, the "__internal" certificate policy
// and cancellation.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "client/connect_manager.hpp"
#include "client/connection_pool.hpp"
#include "client/join_state.hpp"
#include "common/base/log.hpp"
#include "common/protocol/token.hpp"
#include "devserver_process.hpp"

using namespace ivra;
using namespace std::chrono_literals;
using client::ConnectFailure;
using client::ConnectManager;
using client::RoomJoinState;
using client::Session;
using nlohmann::json;

namespace {

using Outcome = expected<Session, ConnectFailure>;

// Both server processes live for the whole suite, while the pool and parsed key are rebuilt for
// each test. Request and session lists therefore keep growing from test to test, so a test must
// read a count beforehand and compare the difference. Server modes also outlive a test, which is
// why SetUp puts them back.
class ConnectManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    voice_ = new devtest::DevServerProcess();
    // Created once as text because the gateway gets it on its command line; each test parses the
    // same text again, so the tokens it signs match the key the gateway holds.
    access_key_text_ = *token::AccessKey::create();
    // The gateway presents certificates of the voice server's CA and issues tokens for it.
    const std::string certs = std::filesystem::path(voice_->ca_path()).parent_path().string();
    // The voice server has to be up first: its certificate directory and its port are both part of
    // the gateway's command line.
    gateway_ = new devtest::DevServerProcess("--certs '" + certs + "' --access-key " + access_key_text_ +
                                                 " --voice-address " + voice_address(),
                                             "devserver.gateway");
    // SSL_CERT_FILE is where OpenSSL looks for its default CA file. The last argument overwrites a
    // value inherited from the shell, and the variable is set before SetUp creates the first pool.
    setenv("SSL_CERT_FILE", voice_->ca_path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete gateway_;
    delete voice_;
    gateway_ = nullptr;
    voice_ = nullptr;
  }
  // Undoes what an earlier test may have left in the servers, such as a silent voice server, a
  // wrong-host certificate or a canned gateway reply. A test that introduces a new kind of server
  // mode needs its reset here.
  void SetUp() override {
    voice_->command("accept");
    voice_->command("cert trusted");
    voice_->command("status auto");
    gateway_->command("reply token");
    gateway_->command("delay 0");
    key_.emplace(*token::AccessKey::parse(access_key_text_));
    pool_ = *client::ConnectionPool::create();
  }
  // Runs after each test, including the one that has already shut the pool down, so shutdown()
  // must accept a second call.
  void TearDown() override { pool_->shutdown(); }

  static std::string voice_address() { return "localhost:" + std::to_string(voice_->port()); }
  static std::string gateway_url() { return "https://localhost:" + std::to_string(gateway_->port()); }

  // Signs the claims exactly as given and adds none, so a test can build a validly signed token
  // that lacks a claim, for example one without "adr".
  std::string sign(const json& claims) const {
    const std::string payload = claims.dump();
    return token::Token::sign(key_->key_id, key_->key,
                              ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  // A token that names the voice server: straight there.
  std::string sfu_token(json audience = "sfu") const {
    // The audience may be a single string or an array; the dual-audience test passes ["sfu",
    // "gateway"] here and keeps the other claims the same.
    return sign({{"uid", "ada"}, {"rid", "lobby"}, {"cid", "acme"}, {"adr", voice_address()}, {"aud", audience}});
  }
  // A token only the gateway takes.
  std::string gateway_token() const { return sign({{"uid", "ada"}, {"rid", "lobby"}, {"aud", {"gateway"}}}); }

  // The default gateway is evaluated at each call, so it uses the running process's port. Passing
  // nullopt gives a room with no gateway at all, which differs from one whose gateway cannot be
  // reached.
  std::shared_ptr<RoomJoinState> state(std::string token, json parameters = json::object(),
                                       std::optional<std::string> gateway = gateway_url()) {
    api::HelloRoom hello;
    hello.token = std::move(token);
    hello.parameters = std::move(parameters);
    hello.platform_identifiers = {"zelkp-2.0.1", "linux-x86_64"};
    return RoomJoinState::create(pool_, gateway ? Uri::parse(*gateway) : std::nullopt, std::move(hello));
  }

  // One attempt on the pool thread.
  Outcome run(ConnectManager& manager) {
    // The coroutine works on the caller's manager by reference while the test thread blocks. A
    // missed 20-second wait is only recorded; get() still waits for the end, so the manager
    // outlives the coroutine.
    auto future = asio::co_spawn(pool_->executor(), manager.run(), asio::use_future);
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  // Counts requests over the gateway's lifetime, not those of the current test.
  static size_t gateway_requests() { return gateway_->command("requests")["requests"].size(); }
  static json last_gateway_request() { return gateway_->command("requests")["requests"].back(); }
  static size_t voice_sessions() { return voice_->command("sessions")["sessions"].size(); }
  // Reads the newest session in the list, so call it only after a run that got as far as its
  // hello.
  static json last_hello() { return voice_->command("sessions")["sessions"].back()["hello"]["value"]["Room"]; }

  // ASSERT_FALSE leaves only this helper, not the calling test. It is needed because error() may
  // not be read from an outcome that holds a session.
  static void expect_failure(const Outcome& o, const std::string& message, uint64_t attempts, uint64_t rejections,
                             const std::string& context = "") {
    ASSERT_FALSE(o.has_value()) << context;
    EXPECT_EQ(o.error().message, message) << context;
    EXPECT_EQ(o.error().attempts, attempts) << context << ": " << message;
    EXPECT_EQ(o.error().rejections, rejections) << context << ": " << message;
  }

  static devtest::DevServerProcess* voice_;
  static devtest::DevServerProcess* gateway_;
  static std::string access_key_text_;
  std::optional<token::AccessKey> key_;
  std::shared_ptr<client::ConnectionPool> pool_;
};

devtest::DevServerProcess* ConnectManagerTest::voice_ = nullptr;
devtest::DevServerProcess* ConnectManagerTest::gateway_ = nullptr;
std::string ConnectManagerTest::access_key_text_;

}  // namespace

TEST_F(ConnectManagerTest, VoiceServerTokenConnectsWithoutTheGateway) {
  const size_t asked = gateway_requests();
  const std::string token = sfu_token();
  auto room = state(token);
  // The bytes are a MessagePack string: 0xa3 means three characters follow, then 61 64 61 for
  // "ada". That is the hex a3616461 expected in the hello below.
  ConnectManager manager(room, Bytes{0xa3, 'a', 'd', 'a'});
  auto session = run(manager);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(gateway_requests(), asked);
  // A successful run leaves all three counters at zero; they describe failures since the last
  // success.
  EXPECT_EQ(manager.attempts(), 0u);
  EXPECT_EQ(manager.sfu_attempts(), 0u);
  EXPECT_EQ(manager.rejections(), 0u);

  const json hello = last_hello();
  EXPECT_EQ(hello["token"], token);
  EXPECT_EQ(hello["user_data"]["hex"], "a3616461");  // this cycle's user data
  EXPECT_EQ(room->token(), token);
}

TEST_F(ConnectManagerTest, GatewayTokenIsExchangedAndUsedInTheSameRun) {
  const size_t asked = gateway_requests();
  auto room = state(gateway_token());
  ConnectManager manager(room, {});
  auto session = run(manager);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // Must be an ASSERT: the lines below read the last request, and that has to be the one made by
  // this run.
  ASSERT_EQ(gateway_requests(), asked + 1);

  // The issued token is stored in the room and is what the hello carried.
  const std::string issued = last_gateway_request()["issued_token"];
  EXPECT_EQ(room->token(), issued);
  EXPECT_EQ(last_hello()["token"], issued);
  EXPECT_EQ(manager.attempts(), 0u);

  // The next cycle starts from the stored token: straight to the voice server.
  ConnectManager next(room, {});
  // A new manager on the same room shows that the issued token lives in the room state and not in
  // the manager that fetched it.
  ASSERT_TRUE(run(next).has_value());
  EXPECT_EQ(gateway_requests(), asked + 1);
  EXPECT_EQ(last_hello()["token"], issued);
}

TEST_F(ConnectManagerTest, VoiceServerOnlyTokenNeverAsksTheGateway) {
  voice_->command("reject room is full");
  const size_t asked = gateway_requests();
  // One manager serves all five runs, so its counts add up. Five goes past the three attempts
  // after which a token with both audiences would turn to the gateway.
  ConnectManager manager(state(sfu_token()), {});
  for (uint64_t i = 1; i <= 5; ++i) {
    expect_failure(run(manager), "open room was rejected: room is full", i, i);
    EXPECT_EQ(manager.sfu_attempts(), i);
  }
  EXPECT_EQ(gateway_requests(), asked);
}

TEST_F(ConnectManagerTest, DualAudienceAsksTheGatewayAfterThreeVoiceServerAttempts) {
  voice_->command("reject not now");
  const size_t asked = gateway_requests();
  auto room = state(sfu_token(json::array({"sfu", "gateway"})));
  ConnectManager manager(room, {});
  // Runs one to three all go straight to the voice server, since the token names it and has "sfu"
  // in its audience. The gateway count below must still be unchanged.
  for (uint64_t i = 1; i <= 3; ++i) expect_failure(run(manager), "open room was rejected: not now", i, i);
  EXPECT_EQ(gateway_requests(), asked);

  // The fourth run renews the token first, then tries the voice server with it.
  expect_failure(run(manager), "open room was rejected: not now", 4, 4);
  EXPECT_EQ(gateway_requests(), asked + 1);
  // The renewed token starts a new count of voice server attempts, and the try made with it in
  // this same run brings it to 1. The total of attempts is not reset and stands at 4.
  EXPECT_EQ(manager.sfu_attempts(), 1u);
  EXPECT_EQ(room->token(), last_gateway_request()["issued_token"]);

  voice_->command("accept");
  // With sfu_attempts at 1 this run is below the limit of three, so it uses the stored token
  // directly; success then clears every counter.
  ASSERT_TRUE(run(manager).has_value());
  EXPECT_EQ(manager.attempts(), 0u);
  EXPECT_EQ(manager.sfu_attempts(), 0u);
  EXPECT_EQ(manager.rejections(), 0u);
}

TEST_F(ConnectManagerTest, GatewayAnswersThatEndTheRun) {
  struct Case {
    const char* reply;
    const char* message;  // exact, or a prefix ending in "…"
    // An answer that refuses or cannot be used counts as 1; a broken transfer or a similar token
    // counts as 0.
    uint64_t rejections;
    // Two requests occur when the issued token differs from the first one but still leads to the
    // gateway: the run asks again and ends on the second answer. With "reply echo" the first
    // answer already ends it.
    size_t requests;  // gateway requests the run makes
  } cases[] = {
      {"reply error 200 room is closed", "room is closed", 1, 1},
      {"reply error 503 down for maintenance", "down for maintenance", 1, 1},
      {R"(reply json 200 {"jsonrpc":"2.0","id":1,"result":{}})", "response is not valid", 1, 1},
      {"reply raw 200 {not json", "gateway returned invalid json; …", 1, 1},
      {"reply truncated", "…", 0, 1},
      {R"(reply json 200 {"result":{"token":"garbage"}})", "gateway returned invalid token", 1, 1},
      {"reply echo", "received similar token", 0, 1},
      // A token that still needs the gateway goes back there, if it is good for the gateway...
      {R"(reply token {"cid":null,"aud":["gateway","sfu"]})", "received similar token", 0, 2},
      // ...and is refused when it is not.
      {R"(reply token {"cid":null})", "token got rejected", 1, 1},
  };
  for (const auto& c : cases) {
    gateway_->command(c.reply);
    const size_t asked = gateway_requests();
    // A fresh room and manager per case, so that neither a stored token nor a count carries over
    // from the case before.
    ConnectManager manager(state(gateway_token()), {});
    auto outcome = run(manager);
    ASSERT_FALSE(outcome.has_value()) << c.reply;
    std::string expected = c.message;
    const std::string ellipsis = "…";
    if (expected.ends_with(ellipsis)) {
      // Removes the ellipsis by its byte length, since it takes several bytes in UTF-8. For "reply
      // truncated" nothing remains: the empty prefix matches any message, and the size check below
      // then only demands that the message is not empty.
      expected.resize(expected.size() - ellipsis.size());
      EXPECT_EQ(outcome.error().message.rfind(expected, 0), 0u) << c.reply << ": " << outcome.error().message;
      EXPECT_GT(outcome.error().message.size(), expected.size()) << c.reply;
    } else {
      EXPECT_EQ(outcome.error().message, expected) << c.reply;
    }
    // Attempts count runs, not requests, so this is 1 even for the case that asks the gateway
    // twice.
    EXPECT_EQ(outcome.error().attempts, 1u) << c.reply;
    EXPECT_EQ(outcome.error().rejections, c.rejections) << c.reply;
    EXPECT_EQ(gateway_requests(), asked + c.requests) << c.reply;
  }
}

TEST_F(ConnectManagerTest, GatewayTokenIsStoredEvenWhenTheRunFails) {
  gateway_->command(R"(reply json 200 {"result":{"token":"garbage"}})");
  auto room = state(gateway_token());
  ConnectManager manager(room, {});
  expect_failure(run(manager), "gateway returned invalid token", 1, 1);
  // The room takes the gateway's token before it is checked, so even an unusable one replaces the
  // old. The same manager then fails at the start of its next run, with a different message and
  // both counts at 2.
  EXPECT_EQ(room->token(), "garbage");
  // The next run starts from it.
  expect_failure(run(manager), "invalid initial token", 2, 2);
}

TEST_F(ConnectManagerTest, TokensThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string token;
    bool with_gateway;
    // The message tells how far the token got. "garbage" fails to parse, two tokens parse but have
    // no place to go, and the one with a line break is stopped only when it would become the
    // authorization value.
    const char* message;
  } cases[] = {
      {"not a token", "garbage", true, "invalid initial token"},
      {"gateway token without gateway", gateway_token(), false, "token got rejected"},
      {"sfu token without address", sign({{"uid", "u"}, {"rid", "r"}, {"cid", "c"}, {"aud", "sfu"}}), true,
       "token got rejected"},
      {"line break", gateway_token() + "\n", true, "authorization contains invalid characters"},
  };
  const size_t asked = gateway_requests();
  for (const auto& c : cases) {
    // The conditional needs std::optional on its first branch so that both branches have a common
    // type; nullopt alone would not convert to a string.
    ConnectManager manager(state(c.token, json::object(), c.with_gateway ? std::optional(gateway_url()) : std::nullopt), {});
    expect_failure(run(manager), c.message, 1, 1, c.name);
    // Each run counts again.
    expect_failure(run(manager), c.message, 2, 2, c.name);
  }
  EXPECT_EQ(gateway_requests(), asked);  // none of them reached the gateway
}

TEST_F(ConnectManagerTest, UnreachableGatewayIsANetworkFailure) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without leaving the machine.
  ConnectManager manager(state(gateway_token(), json::object(), "https://127.0.0.1:1"), {});
  auto outcome = run(manager);
  ASSERT_FALSE(outcome.has_value());
  // Leaving out the first letter accepts both "Connect" and "connect", as the exact text may
  // depend on the platform.
  EXPECT_NE(outcome.error().message.find("onnect"), std::string::npos) << outcome.error().message;
  EXPECT_EQ(outcome.error().rejections, 0u);
}

TEST_F(ConnectManagerTest, ShutDownPoolIsClosed) {
  auto room = state(sfu_token());
  pool_->shutdown();
  // The pool's thread is gone; the attempt runs on a context of its own.
  ConnectManager manager(room, {});
  // The test thread itself drives this context: io.run() returns once the coroutine has ended, so
  // the future is ready when it is read.
  asio::io_context io;
  auto future = asio::co_spawn(io, manager.run(), asio::use_future);
  io.run();
  // A closed pool counts as a rejection, unlike a network failure, and the voice server attempt is
  // counted although no connection was opened.
  expect_failure(future.get(), "closed", 1, 1);
  EXPECT_EQ(manager.sfu_attempts(), 1u);
}

TEST_F(ConnectManagerTest, UnansweredHelloTimesOutAfterFiveSeconds) {
  voice_->command("silent");
  ConnectManager manager(state(sfu_token()), {});
  const auto t0 = std::chrono::steady_clock::now();
  // Silence is not a refusal, so the attempt is counted and the rejection is not.
  expect_failure(run(manager), "connect timeout", 1, 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the limit itself ended the run and not an earlier error; the upper
  // one leaves two seconds for a slow machine.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);

  // The next attempt opens a new connection and succeeds; the counts start again.
  voice_->command("accept");
  // Read after the timed-out run, so a session recorded for that run is not mistaken for the new
  // connection.
  const size_t before = voice_sessions();
  ASSERT_TRUE(run(manager).has_value());
  EXPECT_EQ(voice_sessions(), before + 1);
  EXPECT_EQ(manager.attempts(), 0u);
}

TEST_F(ConnectManagerTest, InternalParameterRelaxesCertificatesAndStaysLocal) {
  voice_->command("cert wrong-host");
  const json parameters = json::parse(
      R"({"__internal":{"allow_invalid_certificates":false,"allow_invalid_hostnames":true},"mode":"test"})");

  // Without it, the name mismatch fails the handshake: a network failure, not a refusal.
  ConnectManager strict(state(sfu_token(), json{{"mode", "test"}}), {});
  auto refused = run(strict);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("failed to secure connection because ", 0), 0u) << refused.error().message;
  EXPECT_EQ(refused.error().rejections, 0u);

  // Warnings must pass the threshold to be recorded, and the drain that follows throws away older
  // entries. Moving either step below the relaxed runs would spoil the counts at the end.
  log::set_threshold(static_cast<int>(log::Level::Warning));
  (void)log::drain();
  ConnectManager relaxed(state(sfu_token(), parameters), {});
  // The options can be read before any run, so they are worked out from the parameters when the
  // manager is built.
  ASSERT_TRUE(relaxed.options().has_value());
  EXPECT_TRUE(relaxed.options()->allow_invalid_hostnames);
  auto session = run(relaxed);
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // The "__internal" entry is taken out before the hello is sent; the server sees only the
  // remaining parameters.
  EXPECT_EQ(last_hello()["parameters"], json({{"mode", "test"}}));
  ASSERT_TRUE(run(relaxed).has_value());

  // The warning comes with every run; nothing about certificates, which are still checked.
  int hostname_warnings = 0, certificate_warnings = 0;
  for (const auto& r : log::drain()) {
    // Each comparison adds 0 or 1. Two relaxed runs therefore give exactly 2 hostname warnings,
    // whatever else was logged.
    hostname_warnings += r.message == "TLS hostname validation disabled; ensure you trust the server name/endpoint";
    certificate_warnings += r.message == "TLS certificate validation disabled; ensure you trust the server certificate";
  }
  EXPECT_EQ(hostname_warnings, 2);
  EXPECT_EQ(certificate_warnings, 0);
}

TEST_F(ConnectManagerTest, CleanedUpHelloCarriesTheCycleUserData) {
  const json parameters = json::parse(
      R"({"__internal":{"allow_invalid_certificates":true,"allow_invalid_hostnames":true},"k":[1]})");
  // No run takes place here, so the token is not parsed and any text will do.
  auto room = state("some token", parameters);
  room->with_hello([](api::HelloRoom& h) { h.user_data = api::UserData(Bytes{1, 2}); });
  ConnectManager manager(room, Bytes{7});
  // The result is a separate hello: "__internal" is gone and the manager's user data replaces the
  // room's. The room's own hello must keep both, because later cycles build on it.
  const api::HelloRoom hello = manager.get_cleaned_up_hello();
  EXPECT_EQ(hello.parameters, json::parse(R"({"k":[1]})"));
  EXPECT_EQ(hello.user_data, api::UserData(Bytes{7}));
  EXPECT_EQ(room->hello().parameters, parameters);
  EXPECT_EQ(room->hello().user_data, api::UserData(Bytes{1, 2}));
}

TEST_F(ConnectManagerTest, CancelledRunLeavesNothingBehind) {
  using namespace asio::experimental::awaitable_operators;
  gateway_->command("reply silent");
  const size_t asked = gateway_requests();
  ConnectManager manager(state(gateway_token()), {});
  // The lambda captures by reference, and its coroutine uses those captures after suspending, so
  // the lambda object must stay alive until the future is done.
  auto raced = [&]() -> asio::awaitable<size_t> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
    // The first side to finish cancels the other. Index 0 would mean that the run ended by itself,
    // even with a failure; index 1 means that the timer won and the run was cancelled.
    auto winner = co_await (manager.run() || limit.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto future = asio::co_spawn(pool_->executor(), raced(), asio::use_future);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), 1u);
  // The gateway saw the request and then the client closing its connection.
  EXPECT_TRUE(gateway_->command("wait closed " + std::to_string(asked + 1))["request"]["client_closed"]);
  // The attempt is counted when the run starts, and cancelling does not take it back.
  EXPECT_EQ(manager.attempts(), 1u);
}
