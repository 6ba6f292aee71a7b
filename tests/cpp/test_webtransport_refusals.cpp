// The streams the server opens and the client refuses, end to end: WebTransportSession driving
// h3::Session against the real local voice server, with what the client answers read back from
// the server's record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devserver_process.hpp"
#include "transport/webtransport.hpp"

using namespace ivra;
using namespace std::chrono_literals;

namespace {

class WebTransportRefusals : public ::testing::Test {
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
    server_->command("cert trusted");
    server_->command("accept");
    server_->command("status auto");
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Close on the loop's thread, then stop it: what is still pending goes with the io_context.
    asio::post(io_, [this] {
      if (session_) session_->close(0x100, "");
      session_.reset();
      io_.stop();
    });
    thread_.join();
  }

  // Opens a session on the test's own io_context and returns the server's record ID for it.
  int open() {
    auto uri = Uri::parse(server_->url());
    auto future = asio::co_spawn(io_, transport::WebTransportSession::open(*uri, {}), asio::use_future);
    EXPECT_EQ(future.wait_for(15s), std::future_status::ready);
    auto opened = future.get();
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (opened) session_ = *opened;
    return latest()["id"].get<int>();
  }

  static nlohmann::json latest() {
    auto sessions = server_->command("sessions")["sessions"];
    return sessions.empty() ? nlohmann::json::object() : sessions.back();
  }

  // Waits until `done(record)` holds for the newest session's record (at most 5 seconds).
  template <class Pred>
  static nlohmann::json wait_for(Pred done) {
    nlohmann::json rec = latest();
    for (int tries = 0; tries < 250 && !done(rec); ++tries) {
      std::this_thread::sleep_for(20ms);
      rec = latest();
    }
    return rec;
  }

  static devtest::DevServerProcess* server_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);  // until stop()
  std::thread thread_;
  std::shared_ptr<transport::WebTransportSession> session_;
};

devtest::DevServerProcess* WebTransportRefusals::server_ = nullptr;

using Events = std::vector<std::pair<std::string, int64_t>>;

// The client's stops and resets of one stream, in order.
Events events_of(const nlohmann::json& rec, int64_t stream) {
  Events out;
  for (const auto& e : rec["stream_events"])
    if (e[1].get<int64_t>() == stream) out.emplace_back(e[0].get<std::string>(), e[2].get<int64_t>());
  return out;
}

TEST_F(WebTransportRefusals, ServerStreamsAreAnsweredOrRefused) {
  const int id = open();
  ASSERT_TRUE(session_);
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
    const nlohmann::json rec = wait_for([&](const nlohmann::json& r) { return events_of(r, stream).size() >= c.events.size(); });
    EXPECT_EQ(events_of(rec, stream), c.events) << rec["stream_events"].dump();
    EXPECT_EQ(rec["client_streams"].value(std::to_string(stream), std::string()), c.answer);
  }
  EXPECT_FALSE(latest()["connection_closed"].get<bool>()) << latest()["close_error_code"] << latest()["close_reason"];

  // A second control stream ends the connection.
  server_->command("open-stream " + std::to_string(id) + " uni 00");
  const nlohmann::json rec = wait_for([](const nlohmann::json& r) { return r["connection_closed"].get<bool>(); });
  EXPECT_EQ(rec["close_error_code"], 0x103);
  EXPECT_EQ(rec["close_reason"], "multiple control streams per connection");
}

}  // namespace
