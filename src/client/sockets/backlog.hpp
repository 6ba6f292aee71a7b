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

#include "client/connection_pool.hpp"
#include "transport/quic.hpp"

namespace ivra::client {

class SocketBacklog;

// One delivered message's share of the backlog; given back when the receipt is destroyed (on any
// thread), i.e. when the application has taken the message.
class SocketReceipt {
 public:
  SocketReceipt() = default;
  SocketReceipt(std::shared_ptr<SocketBacklog> backlog, uint64_t bytes) : backlog_(std::move(backlog)), bytes_(bytes) {}
  SocketReceipt(SocketReceipt&& o) noexcept : backlog_(std::move(o.backlog_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  SocketReceipt& operator=(SocketReceipt&& o) noexcept;
  SocketReceipt(const SocketReceipt&) = delete;
  SocketReceipt& operator=(const SocketReceipt&) = delete;
  ~SocketReceipt() { release(); }
  void release();

 private:
  std::shared_ptr<SocketBacklog> backlog_;
  uint64_t bytes_ = 0;
};

// One message's reservation of the assembling budget; given back when destroyed (pool thread).
class SocketAssembly {
 public:
  SocketAssembly() = default;
  SocketAssembly(SocketAssembly&& o) noexcept : backlog_(std::move(o.backlog_)), bytes_(o.bytes_) { o.bytes_ = 0; }
  SocketAssembly& operator=(SocketAssembly&& o) noexcept;
  SocketAssembly(const SocketAssembly&) = delete;
  SocketAssembly& operator=(const SocketAssembly&) = delete;
  ~SocketAssembly() { release(); }
  void release();

 private:
  friend class SocketBacklog;
  SocketAssembly(std::shared_ptr<SocketBacklog> backlog, uint64_t bytes) : backlog_(std::move(backlog)), bytes_(bytes) {}
  std::shared_ptr<SocketBacklog> backlog_;
  uint64_t bytes_ = 0;
};

class SocketBacklog : public std::enable_shared_from_this<SocketBacklog> {
 public:
  // `assembling_limit` must be at least the largest message a reader collects.
  static std::shared_ptr<SocketBacklog> create(std::shared_ptr<PoolRuntime> runtime, uint64_t limit,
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
  friend class SocketReceipt;
  friend class SocketAssembly;
  SocketBacklog(std::shared_ptr<PoolRuntime> runtime, uint64_t limit, uint64_t assembling_limit)
      : runtime_(std::move(runtime)),
        limit_(limit),
        assembling_limit_(assembling_limit),
        changed_(runtime_->io.get_executor()),
        assembled_(runtime_->io.get_executor()) {}
  void release(uint64_t bytes);  // any thread
  void release_assembly(uint64_t bytes);

  std::shared_ptr<PoolRuntime> runtime_;  // outlives changed_ and assembled_
  uint64_t limit_;
  uint64_t assembling_limit_;
  std::atomic<uint64_t> unread_{0};
  std::atomic<uint64_t> assembling_{0};
  size_t reserving_ = 0;         // pool thread: readers waiting in reserve()
  transport::Signal changed_;    // pool thread only
  transport::Signal assembled_;  // pool thread only: a reservation was given back
};

}  // namespace ivra::client
