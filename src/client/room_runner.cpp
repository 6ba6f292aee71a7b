// The room's runner: connection cycles, attempts raced against commands, the tiered back-off,
// the worker over each session, and the room's final status.
#include "client/room.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "common/base/log.hpp"
#include "common/base/random.hpp"

namespace ivra::client {
namespace {
using Clock = std::chrono::steady_clock;
using K = RoomError::Kind;
using namespace asio::experimental::awaitable_operators;
}  // namespace

asio::awaitable<void> Room::run(std::weak_ptr<Room> weak, Shared shared, ConnectCycleFactory connect) {
  auto& inbox = shared.inbox;
  // A status change reaches the join result and the sink while the room lives; once it is gone,
  // nothing more is delivered.
  auto report = [&](RoomStatus status, std::string message) {
    auto room = weak.lock();
    if (!room) return;
    if (status == RoomStatus::Joining) shared.join_watch->set(JoinResult{});
    if (status == RoomStatus::Closed) shared.join_watch->set(JoinResult::failed(message.empty() ? "room closed" : message));
    (*shared.sink)(StatusMessage{status, std::move(message)});
  };
  // The room's end, reached once: after the last cycle, or when the pool's thread ends while the
  // runner waits. Its frame is then destroyed on that thread, and the room closes with the
  // pool's text, so that waiters on the join result and the event streams learn it.
  bool ended = false;
  auto finish = [&](const RoomError& end) {
    ended = true;
    IVRA_INFO("room closed; " + end.message());
    if (auto r = weak.lock()) {
      r->closed_ = true;
      std::lock_guard lock(r->session_lock_);
      r->session_.reset();
    }
    // The session's connection goes now, on the pool thread, whoever still holds its sockets.
    shared.sockets->session_ended(true);
    report(RoomStatus::Closed, end.message());
  };
  struct Unwound {
    std::function<void()> on_destroy;
    ~Unwound() { on_destroy(); }
  } unwound{[&] {
    if (!ended) finish(RoomError{K::Pool, ConnectionPoolError{ConnectionPoolError::Kind::Closed, {}}.message()});
  }};

  report(RoomStatus::Joining, "initial connect");
  bool reconnecting = false;
  RoomError end{K::Abandoned, {}};

  for (;;) {
    // A connection cycle.
    auto room = weak.lock();
    if (!room) break;
    // Peer IDs mean nothing across connections: only the default mask of peer 0 is announced.
    Bytes user_data = room->join_->begin_connection_cycle();
    auto filtered = shared.events->filter().outgoing_user_data(std::move(user_data));
    if (!filtered) {
      end = RoomError{K::FilterRejectedUserData, {}};
      break;
    }
    std::shared_ptr<ConnectCycle> cycle = connect(room, std::move(*filtered));
    room.reset();

    std::optional<Session> session;
    std::optional<RoomError> stop;
    while (!session && !stop) {
      // One attempt, raced against commands.
      TieredBackoff::Clock::duration delay;
      if (auto r = weak.lock()) {
        std::lock_guard lock(r->backoff_lock_);
        delay = r->backoff_.get_delay(Clock::now(), random_f32());
      } else {
        stop = RoomError{K::Abandoned, {}};
        break;
      }
      // The attempt after its delay, raced against the commands: a close request or the room's end
      // cancels it (the connect cycle leaves nothing behind when cancelled at any wait), and a
      // session that was made as the cancellation came is closed, since nobody wants it any more.
      // Calls and user-data resends are dropped while not connected.
      auto attempt = [](std::shared_ptr<ConnectCycle> cycle,
                        TieredBackoff::Clock::duration delay) -> asio::awaitable<expected<Session, ConnectFailure>> {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::use_awaitable);
        auto r = co_await cycle->run();
        const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
        if (r && cancel.cancelled() != asio::cancellation_type::none) r->connection->close(0, "");
        co_return r;
      };
      auto commands = [](std::shared_ptr<Inbox> inbox) -> asio::awaitable<RoomError> {
        for (;;) {
          if (!inbox->commands.empty()) {
            Command c = std::move(inbox->commands.front());
            inbox->commands.pop_front();
            if (c.kind == Command::Kind::Close) co_return RoomError{K::Requested, {}};
            continue;
          }
          co_await inbox->changed.wait();
        }
      };
      std::optional<expected<Session, ConnectFailure>> result;
      try {
        auto raced = co_await (attempt(cycle, delay) || commands(inbox));
        if (raced.index() == 1) stop = std::get<1>(std::move(raced));
        else result = std::get<0>(std::move(raced));
      } catch (const std::exception&) {
        stop = RoomError{K::Abandoned, {}};  // the runner was cancelled: the room is gone
      }
      if (stop) break;
      if (*result) {
        session = std::move(**result);
      } else {
        const ConnectFailure& f = result->error();
        if (should_retry(f, reconnecting)) {
          report(RoomStatus::Joining, f.message);
        } else {
          stop = RoomError{K::Connect, f.message};
        }
      }
    }
    if (stop) {
      end = *stop;
      break;
    }

    // Connected: run the worker over the session until it ends.
    {
      auto r = weak.lock();
      if (!r) {
        session->connection->close(0, "");
        break;
      }
      r->sockets_->attach(*session);
      std::lock_guard lock(r->session_lock_);
      r->session_ = r->sockets_->current_session();
    }
    report(RoomStatus::Joined, "");
    auto connection = session->connection;
    const int64_t stream = session->room.stream_id;
    // The room's end cancels the runner, and with it the worker and the worker's readers.
    RoomError error{K::Abandoned, {}};
    try {
      error = co_await work(weak, shared, std::move(*session));
    } catch (const std::exception&) {
    }
    // Finish our side of the RPC stream and forget the session.
    (void)connection->send(stream, {}, true);
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->session_lock_);
      r->session_.reset();
      r->sockets_->session_ended(false);  // sockets of this session are done; new ones wait for the next
    }
    connection->close(0, "");
    if (error.kind == K::Abandoned || error.kind == K::Requested) {
      end = error;
      break;
    }
    report(RoomStatus::Joining, error.message());
    reconnecting = true;
  }

  finish(end);
}

}  // namespace ivra::client
