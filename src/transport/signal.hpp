#pragma once
// The wake-up signal that coroutines on one io_context wait on: notify() wakes every waiter, and
// a waiter may also give a deadline. Waiters re-check their condition after waking, so a
// notification with nobody waiting is simply not needed by anyone.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <memory>

namespace ivra::transport {

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() {
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Also wakes at `deadline`. The alarm's completion may already be queued when the waiter
  // resumes for another reason; cancelling cannot stop it then, and the signal may be freed by the
  // time it runs, so it only notifies while the waiter is still here (one thread: no race).
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer alarm(timer_.get_executor(), deadline);
    struct Waiting {
      std::shared_ptr<bool> here = std::make_shared<bool>(true);
      ~Waiting() { *here = false; }  // also when the waiting coroutine is destroyed
    } waiting;
    alarm.async_wait([this, here = waiting.here](const asio::error_code& ec) {
      if (!ec && *here) notify();
    });
    co_await wait();
    alarm.cancel();
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace ivra::transport
