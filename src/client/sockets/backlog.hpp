#pragma once
// Socket messages of a room that were delivered to the application and not yet taken by it. The
// room's socket readers stop reading while the count is over limits::kSocketUnread, so stream
// credit (which follows what a reader takes) stops too and QUIC flow control holds the sending
// peers back until the application reads.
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

class SocketBacklog : public std::enable_shared_from_this<SocketBacklog> {
 public:
  static std::shared_ptr<SocketBacklog> create(std::shared_ptr<PoolRuntime> runtime, uint64_t limit);

  // Pool thread: counts `bytes` as unread until the receipt is destroyed.
  SocketReceipt hold(uint64_t bytes);
  // Pool thread: returns once the unread bytes are within the limit.
  asio::awaitable<void> wait_within_limit();
  uint64_t unread() const { return unread_.load(); }

 private:
  friend class SocketReceipt;
  SocketBacklog(std::shared_ptr<PoolRuntime> runtime, uint64_t limit)
      : runtime_(std::move(runtime)), limit_(limit), changed_(runtime_->io.get_executor()) {}
  void release(uint64_t bytes);  // any thread

  std::shared_ptr<PoolRuntime> runtime_;  // outlives changed_
  uint64_t limit_;
  std::atomic<uint64_t> unread_{0};
  transport::Signal changed_;  // pool thread only
};

}  // namespace ivra::client
