#include "client/sockets/backlog.hpp"

namespace ivra::client {

std::shared_ptr<SocketBacklog> SocketBacklog::create(PoolExecutor executor, uint64_t limit, uint64_t assembling_limit) {
  return std::shared_ptr<SocketBacklog>(new SocketBacklog(std::move(executor), limit, assembling_limit));
}

SocketReceipt SocketBacklog::hold(uint64_t bytes) {
  unread_ += bytes;
  return SocketReceipt(shared_from_this(), bytes);
}

void SocketBacklog::give_back(UnreadBytes, uint64_t bytes) {
  const uint64_t before = unread_.fetch_sub(bytes);
  // Only the step back within the limit wakes the readers, on their own thread.
  if (before > limit_ && before - bytes <= limit_)
    executor_.post([self = shared_from_this()] { self->changed_.notify(); });
}

asio::awaitable<void> SocketBacklog::wait_within_limit() {
  auto keep = shared_from_this();
  while (unread_.load() > limit_) co_await changed_.wait();
}

asio::awaitable<SocketAssembly> SocketBacklog::reserve(uint64_t bytes) {
  auto keep = shared_from_this();
  // With nothing reserved any message fits, so a reservation never waits for itself.
  while (assembling_.load() > 0 && assembling_.load() + bytes > assembling_limit_) {
    ++reserving_;
    co_await assembled_.wait();
    --reserving_;
  }
  assembling_ += bytes;
  co_return SocketAssembly(keep, bytes);
}

void SocketBacklog::give_back(AssemblingBytes, uint64_t bytes) {
  assembling_ -= bytes;
  if (reserving_ > 0) executor_.post([self = shared_from_this()] { self->assembled_.notify(); });
}

}  // namespace ivra::client
