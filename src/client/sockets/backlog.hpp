#pragma once
// Socket messages of a room that were delivered to the application and not yet taken by it, and
// those still being assembled. The room's socket readers neither read nor deliver while the
// delivered bytes are over limits::kSocketUnread, so stream credit (which follows what a reader
// takes) stops too and QUIC flow control holds the sending peers back until the application
// reads. A reader reserves a message's announced length before it collects its bytes, and waits
// while the reservations of the room would pass limits::kSocketAssembling.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "client/connection_pool.hpp"
#include "client/wakeups.hpp"

namespace ivra::client {

class SocketBacklog;

// The two budgets of a backlog that a share can hold bytes of.
struct UnreadBytes {};      // delivered messages the application has not taken yet
struct AssemblingBytes {};  // messages announced and still being collected

// A share of one of the backlog's budgets, given back when it is destroyed.
template <class Budget>
class BacklogShare {
 public:
  BacklogShare() = default;
  BacklogShare(BacklogShare&& o) noexcept : backlog_(std::move(o.backlog_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BacklogShare& operator=(BacklogShare&& o) noexcept {
    if (this != &o) {
      release();
      backlog_ = std::move(o.backlog_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  BacklogShare(const BacklogShare&) = delete;
  BacklogShare& operator=(const BacklogShare&) = delete;
  ~BacklogShare() { release(); }
  void release();

 private:
  friend class SocketBacklog;
  BacklogShare(std::shared_ptr<SocketBacklog> backlog, uint64_t bytes) : backlog_(std::move(backlog)), bytes_(bytes) {}
  std::shared_ptr<SocketBacklog> backlog_;
  uint64_t bytes_ = 0;
};

// One delivered message's share of the backlog; given back when the receipt is destroyed (on any
// thread), i.e. when the application has taken the message.
using SocketReceipt = BacklogShare<UnreadBytes>;
// One message's reservation of the assembling budget; given back when destroyed (pool thread).
using SocketAssembly = BacklogShare<AssemblingBytes>;

class SocketBacklog : public std::enable_shared_from_this<SocketBacklog> {
 public:
  // `assembling_limit` must be at least the largest message a reader collects.
  static std::shared_ptr<SocketBacklog> create(PoolExecutor executor, uint64_t limit,
                                               uint64_t assembling_limit);

  // Pool thread: counts `bytes` as unread until the receipt is destroyed.
  SocketReceipt hold(uint64_t bytes);
  // Pool thread: returns once the unread bytes are within the limit.
  asio::awaitable<void> wait_within_limit();
  // Pool thread: reserves `bytes` (at most the assembling limit) for a message about to be
  // collected, once they fit beside the other reservations.
  asio::awaitable<SocketAssembly> reserve(uint64_t bytes);
  uint64_t unread() const { return unread_.load(); }
  bool over_limit() const { return unread_.load() > limit_; }
  uint64_t assembling() const { return assembling_.load(); }

 private:
  template <class>
  friend class BacklogShare;
  SocketBacklog(PoolExecutor executor, uint64_t limit, uint64_t assembling_limit)
      : executor_(std::move(executor)), limit_(limit), assembling_limit_(assembling_limit) {}
  void give_back(UnreadBytes, uint64_t bytes);  // any thread
  void give_back(AssemblingBytes, uint64_t bytes);  // pool thread

  PoolExecutor executor_;
  uint64_t limit_;
  uint64_t assembling_limit_;
  std::atomic<uint64_t> unread_{0};
  std::atomic<uint64_t> assembling_{0};
  size_t reserving_ = 0;         // pool thread: readers waiting in reserve()
  Wakeups changed_;    // pool thread only
  Wakeups assembled_;  // pool thread only: a reservation was given back
};

template <class Budget>
void BacklogShare<Budget>::release() {
  if (backlog_) backlog_->give_back(Budget{}, bytes_);
  backlog_.reset();
  bytes_ = 0;
}

}  // namespace ivra::client
