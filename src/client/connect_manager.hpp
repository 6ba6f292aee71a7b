#pragma once
// The connect manager of one connection cycle of a room: turns the room's current token into a
// session. A voice-server token ("sfu" audience, "cid" and "adr" claims) is used at once; any
// other token is first exchanged at the room's gateway. The runner creates one manager per cycle
// and calls run() once per attempt; retries and back-off are the runner's, decided from the
// counters kept here.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/connection_pool.hpp"
#include "client/join_state.hpp"
#include "client/room.hpp"
#include "common/protocol/api.hpp"
#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/protocol/token.hpp"
#include "transport/connect_error.hpp"

namespace ivra::client {

class ConnectManager final : public ConnectCycle {
 public:
  // Longest wait for a voice-server session (connection, WebTransport session, hello answer).
  static constexpr std::chrono::seconds kConnectLimit{5};
  // A token that failed this many voice-server attempts is exchanged at the gateway again, if it
  // is good for the gateway.
  static constexpr uint64_t kSfuAttemptsBeforeGateway = 3;

  // `user_data` is what this cycle's hellos announce (the room's user data after the outgoing
  // filter). Reads the room's certificate policy ("__internal") once, under the hello lock.
  ConnectManager(std::shared_ptr<RoomJoinState> room, Bytes user_data);

  // One attempt, on the pool thread: a session, or the failure message with the counts taken
  // after this attempt. Messages: "invalid initial token", "closed" (the pool was shut down),
  // "connect timeout", the pool's error text, "token got rejected", the gateway error's text,
  // "gateway returned invalid token", "received similar token". May be cancelled at any wait;
  // a cancelled attempt leaves no transfer or timer behind (a token received from the gateway
  // before that point stays stored in the room).
  asio::awaitable<expected<Session, ConnectFailure>> run() override;

  // A copy of the room's hello without "__internal", announcing this cycle's user data.
  api::HelloRoom get_cleaned_up_hello() const;

  // Runs since the last success; each run adds one as it starts.
  uint64_t attempts() const { return attempts_; }
  // Voice-server attempts since the last success or the last token from the gateway.
  uint64_t sfu_attempts() const { return sfu_attempts_; }
  // Failures since the last success that are refusals rather than network failures.
  uint64_t rejections() const { return rejections_; }
  // The certificate policy of this cycle's voice-server connections; nothing means full checks.
  const std::optional<transport::ConnectOptions>& options() const { return options_; }

  // Replaces the 5-second limit (tests).
  void set_connect_limit(std::chrono::steady_clock::duration limit) { connect_limit_ = limit; }

 private:
  asio::awaitable<expected<Session, ConnectFailure>> connect_voice_server(const Uri& server);
  // The gateway step; nothing when a new, different token is in place.
  asio::awaitable<std::optional<ConnectFailure>> exchange_token();
  ConnectFailure failure(std::string message) const { return ConnectFailure{std::move(message), attempts_, rejections_}; }

  std::shared_ptr<RoomJoinState> room_;
  Bytes user_data_;
  std::optional<transport::ConnectOptions> options_;
  std::optional<token::Token> token_;
  uint64_t attempts_ = 0;
  uint64_t sfu_attempts_ = 0;
  uint64_t rejections_ = 0;
  std::chrono::steady_clock::duration connect_limit_ = kConnectLimit;
};

}  // namespace ivra::client
