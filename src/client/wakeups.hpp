#pragma once
// The waiters of one condition on the pool thread. Each waiter waits on a signal in its own frame,
// so the object that owns the wake-ups (a socket's writer queue, a session slot, a backlog, which
// the application may hold after the pool is gone) holds no I/O object of the pool's context; a
// frame destroyed while it waits (cancelled, or dropped when the thread ends) takes its signal
// with it. The frame must keep the owner alive while it waits.
#include <asio.hpp>

#include <algorithm>
#include <vector>

#include "transport/signal.hpp"

namespace ivra::client {

class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;

  // Pool thread: returns after the next notify() (or when the wait is cancelled). Like a condition
  // variable, callers test their condition in a loop around it.
  asio::awaitable<void> wait() {
    transport::Signal signal(co_await asio::this_coro::executor);
    waiting_.push_back(&signal);
    struct Leave {
      std::vector<transport::Signal*>& waiting;
      transport::Signal* signal;
      ~Leave() { std::erase(waiting, signal); }
    } leave{waiting_, &signal};
    co_await signal.wait();
  }
  // Pool thread: wakes every waiter.
  void notify() {
    for (transport::Signal* s : waiting_) s->notify();
  }
  bool empty() const { return waiting_.empty(); }

 private:
  std::vector<transport::Signal*> waiting_;
};

}  // namespace ivra::client
