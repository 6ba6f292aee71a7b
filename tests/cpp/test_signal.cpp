// The transport's wake-up signal: a waiter with a deadline, woken by whichever comes first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "transport/signal.hpp"

using ivra::transport::Signal;

// The deadline is already due when the wait starts and a notification arrives before the alarm's
// completion runs: the waiter resumes first and frees the signal (as a reader frees a forgotten
// stream's signal). The alarm's completion, already queued, must not touch it (under ASan, a use
// after free before the mend).
TEST(Signal, ADeadlineThatFiresAfterTheWaiterLeftTouchesNothing) {
  asio::io_context io;
  auto signal = std::make_unique<Signal>(io.get_executor());
  bool resumed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signal->wait_until(std::chrono::steady_clock::now());
        resumed = true;
        signal.reset();
      },
      asio::detached);
  asio::post(io, [&] { signal->notify(); });
  io.run();
  EXPECT_TRUE(resumed);
}
