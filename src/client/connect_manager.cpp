/*
 * Gets from a stored token to an open session, one attempt per run. A run parses the room's
 * current token, then loops: a token fit for a voice server leads to a connection, another is
 * exchanged at the gateway and the new one is judged in turn. The three counters outlive a run,
 * and a failure carries copies of the attempts and rejections for the retry rule. An opened
 * session sets all three to zero; a token from the gateway clears just the voice-server count.
 */
#include "client/connect_manager.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "client/gateway.hpp"
#include "common/base/log.hpp"

namespace ivra::client {
namespace {

using token::Audience;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A token for the log: header and claims, without the signature that would make it usable.
std::string without_signature(const std::string& text) {
  // A text h.c.s is logged as h.c.(signature); one without a dot is not echoed at all.
  const size_t dot = text.rfind('.');
  return dot == std::string::npos ? std::string("(malformed)") : text.substr(0, dot) + ".(signature)";
}

}  // namespace

// options_ is read through the member since the parameter is already moved from, so room_ must
// stay declared before it.
ConnectManager::ConnectManager(std::shared_ptr<RoomJoinState> room, Bytes user_data)
    : room_(std::move(room)), user_data_(std::move(user_data)), options_(room_->connect_options()) {}

api::HelloRoom ConnectManager::get_cleaned_up_hello() const { return room_->cleaned_up_hello(user_data_); }

asio::awaitable<expected<Session, ConnectFailure>> ConnectManager::run() {
  ++attempts_;
  auto parsed = token::Token::parse(room_->token());
  if (!parsed) {
    ++rejections_;
    co_return unexpected(failure("invalid initial token"));
  }
  token_ = std::move(*parsed);
  if (options_ && options_->allow_invalid_certificates)
    IVRA_WARN("TLS certificate validation disabled; ensure you trust the server certificate");
  if (options_ && options_->allow_invalid_hostnames)
    IVRA_WARN("TLS hostname validation disabled; ensure you trust the server name/endpoint");

  // Decide; repeated after every new token from the gateway.
  for (;;) {
    // Refers into token_, which a successful exchange replaces, so the claims and the address are
    // taken afresh on each turn.
    const token::Claims& claims = token_->claims;
    const std::optional<Uri> server = claims.uri();
    // After three failed voice-server attempts the fourth run renews first; a token not meant for
    // the gateway keeps being tried at the voice server.
    const bool renew = sfu_attempts_ >= kSfuAttemptsBeforeGateway && claims.is_in_audience(Audience::Gateway, true);
    const bool for_sfu = claims.cid && claims.is_in_audience(Audience::Sfu, false) && server;
    if (!renew && for_sfu) co_return co_await connect_voice_server(*server);
    if (auto failed = co_await exchange_token()) co_return unexpected(std::move(*failed));
  }
}

asio::awaitable<expected<Session, ConnectFailure>> ConnectManager::connect_voice_server(const Uri& server) {
  ++sfu_attempts_;
  IVRA_INFO("connecting to sfu; attempt: " + std::to_string(sfu_attempts_));
  // Rooms keep their pool alive, so a pool that is gone for this room is one that was shut down.
  const std::shared_ptr<ConnectionPool>& pool = room_->pool();
  if (!pool || pool->is_shut_down()) {
    ++rejections_;
    co_return unexpected(failure("closed"));
  }
  // The session carries no customer of its own: the server reads "cid" from the token in the hello.
  auto outcome = co_await (pool->open_session(server, options_.value_or(transport::ConnectOptions{}),
                                              get_cleaned_up_hello()) ||
                           sleep_for(connect_limit_));
  // The sleep won the race, which cancels the unfinished open; this counts as a network failure,
  // not a rejection.
  if (outcome.index() == 1) co_return unexpected(failure("connect timeout"));
  auto& opened = std::get<0>(outcome);
  if (!opened) {
    if (opened.error().kind == ConnectionPoolError::Kind::OpenRoomRejected) ++rejections_;
    co_return unexpected(failure(opened.error().message()));
  }
  attempts_ = 0;
  sfu_attempts_ = 0;
  rejections_ = 0;
  co_return std::move(*opened);
}

asio::awaitable<std::optional<ConnectFailure>> ConnectManager::exchange_token() {
  const std::optional<Uri>& url = room_->gateway();
  // No request is sent when the room has no gateway or the token is not meant for one; trying the
  // same token again would end the same way, so it counts as a rejection.
  if (!url || !token_->claims.is_in_audience(Audience::Gateway, true)) {
    ++rejections_;
    co_return failure("token got rejected");
  }
  IVRA_INFO("connecting to gateway for authorization");
  std::shared_ptr<HttpClient> client = http_client();
  if (!client) client = initialize_http_client(HttpClientOptions{}, gateway::kUserAgent);

  auto answer = co_await gateway::request_token(std::move(client), *url, token_->text);
  if (!answer) {
    if (answer.error().is_rejection()) ++rejections_;
    co_return failure(answer.error().message());
  }
  IVRA_DEBUG("received token from gateway; " + without_signature(*answer));
  // Stored before it is checked: later attempts and hellos present the newest token.
  room_->set_token(*answer);
  // Cleared before the new token is parsed or compared, so the token just stored starts with its
  // full number of voice-server attempts in the next run.
  sfu_attempts_ = 0;

  auto next = token::Token::parse(*answer);
  if (!next) {
    ++rejections_;
    co_return failure("gateway returned invalid token");
  }
  // Ends the attempt instead of looping, so a gateway that keeps giving the same token cannot keep
  // run() turning. The rejection count stays as it was.
  if (next->claims.is_similar(token_->claims)) co_return failure("received similar token");
  IVRA_INFO("received updated token from gateway for " + next->claims.adr.value_or("an unnamed server"));
  token_ = std::move(*next);
  co_return std::nullopt;
}

}  // namespace ivra::client
