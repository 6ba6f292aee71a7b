/*
 * Keeps the latest join result under a mutex; both setters take the waiter list while locked but
 * run it after unlocking, so a waiter can call back in without deadlock.
 */
#include "client/join_result.hpp"

namespace ivra::client {

JoinResult JoinWatch::get() const {
  std::lock_guard lock(lock_);
  return result_;
}

void JoinWatch::set(JoinResult r) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(lock_);
    result_ = std::move(r);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w();
}

void JoinWatch::room_gone() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(lock_);
    room_gone_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w();
}

bool JoinWatch::wait(std::function<void()> waiter, JoinResult& now, bool& gone) {
  std::lock_guard lock(lock_);
  now = result_;
  gone = room_gone_;
  // Checking and registering under one lock leaves no gap for a missed change.
  if (result_.state != JoinResult::State::Pending || room_gone_) return false;
  waiters_.push_back(std::move(waiter));
  return true;
}

}  // namespace ivra::client
