#pragma once
// The join result that IvraRoom.joined() waits for: pending until the server's "Joined" event,
// pending again on every reconnect, failed when the room closes first.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ivra::client {

struct JoinResult {
  enum class State { Pending, Joined, Failed };
  State state = State::Pending;
  uint32_t own_peer_id = 0;
  std::string room_id, customer, message;

  static JoinResult joined(uint32_t peer, std::string room_id, std::string customer) {
    return JoinResult{State::Joined, peer, std::move(room_id), std::move(customer), {}};
  }
  static JoinResult failed(std::string message) { return JoinResult{State::Failed, 0, {}, {}, std::move(message)}; }
};

// A single-value slot that wakes its waiters on every change. Set on the pool thread, read and
// waited on from any thread; the lock is held for a copy or a store only.
class JoinWatch {
 public:
  JoinResult get() const;
  void set(JoinResult r);
  // The room is gone: waiters learn that it has been closed.
  void room_gone();
  // Registers `waiter` while the result is pending and the room alive (true); otherwise reports
  // the current state in `now`/`gone` (false). A waiter runs once, on the thread of the change.
  bool wait(std::function<void()> waiter, JoinResult& now, bool& gone);

 private:
  mutable std::mutex lock_;
  JoinResult result_;
  bool room_gone_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace ivra::client
