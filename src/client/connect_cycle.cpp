#include "client/connect_cycle.hpp"

#include "common/log.hpp"
#include "common/token.hpp"
#include "transport/quic.hpp"

namespace ivra::client {
namespace {

using Clock = std::chrono::steady_clock;

// Connects with a voice-server token: the server named by its address claim.
class DirectConnect final : public ConnectCycle {
 public:
  DirectConnect(std::shared_ptr<Room> room, Bytes user_data) : room_(room), user_data_(std::move(user_data)) {
    room->with_hello([&](const api::HelloRoom& h) {
      auto it = h.parameters.find("__internal");
      if (it != h.parameters.end() && it->is_object()) {
        options_.allow_invalid_certificates = it->value("allow_invalid_certificates", false);
        options_.allow_invalid_hostnames = it->value("allow_invalid_hostnames", false);
      }
    });
  }

  asio::awaitable<expected<Session, ConnectFailure>> run() override {
    ++attempts_;
    auto room = room_.lock();
    if (!room) co_return failure("room has been abandoned", true);
    api::HelloRoom hello = room->with_hello([](const api::HelloRoom& h) { return h; });
    hello.parameters.erase("__internal");
    hello.user_data = api::UserData(user_data_);
    auto token = token::Token::parse(hello.token);
    if (!token) co_return failure(std::string(token.error().message()), true);
    auto uri = token->claims.uri();
    if (!uri) co_return failure("token does not name a server", true);
    auto pool = room->pool();
    room.reset();

    // The whole attempt is bounded; an attempt that outlives the limit is abandoned.
    struct Race {
      std::optional<expected<Session, ConnectionPoolError>> result;
      bool abandoned = false;
      transport::Signal done;
      explicit Race(const asio::any_io_executor& ex) : done(ex) {}
    };
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(ex);
    asio::co_spawn(
        ex,
        [](std::shared_ptr<ConnectionPool> pool, Uri uri, transport::ConnectOptions options, api::HelloRoom hello,
           std::shared_ptr<Race> race) -> asio::awaitable<void> {
          auto r = co_await pool->open_session(std::move(uri), options, std::move(hello));
          if (race->abandoned) {
            if (r) r->connection->close(0, "");
            co_return;
          }
          race->result = std::move(r);
          race->done.notify();
        }(pool, *uri, options_, std::move(hello), race),
        asio::detached);
    const auto deadline = Clock::now() + kConnectLimit;
    while (!race->result && Clock::now() < deadline) co_await race->done.wait_until(deadline);
    if (!race->result) {
      race->abandoned = true;
      co_return failure("connect timeout", false);
    }
    if (!*race->result) {
      const auto& e = race->result->error();
      const bool refusal = e.kind == ConnectionPoolError::Kind::OpenRoomRejected || e.kind == ConnectionPoolError::Kind::Closed;
      co_return failure(e.message(), refusal);
    }
    attempts_ = 0;
    rejections_ = 0;
    co_return std::move(**race->result);
  }

 private:
  unexpected<ConnectFailure> failure(std::string message, bool rejection) {
    if (rejection) ++rejections_;
    return unexpected(ConnectFailure{std::move(message), attempts_, rejections_});
  }

  std::weak_ptr<Room> room_;
  Bytes user_data_;
  transport::ConnectOptions options_;
  uint64_t attempts_ = 0;
  uint64_t rejections_ = 0;
};

}  // namespace

ConnectCycleFactory connect_cycles() {
  return [](std::shared_ptr<Room> room, Bytes user_data) -> std::unique_ptr<ConnectCycle> {
    return std::make_unique<DirectConnect>(std::move(room), std::move(user_data));
  };
}

}  // namespace ivra::client
