#pragma once
// An unbounded multi-producer queue whose consumers wait by callback. Producers never block and
// never wait for a consumer. Each item goes to exactly one consumer, in the order in which the
// consumers asked; a consumer that cancels before it was served loses nothing.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ivra {

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  // Receives the next item, or nothing once the queue is closed and drained. Called outside the
  // queue's lock, on the thread that pushed the item (or the one that asked, when one was ready).
  using Consumer = std::function<void(std::optional<T>)>;
  using Ticket = uint64_t;

  static std::shared_ptr<AsyncQueue> create() { return std::shared_ptr<AsyncQueue>(new AsyncQueue()); }

  // False (and the item dropped) only when the queue is closed.
  bool push(T item) {
    Consumer consumer;
    {
      std::lock_guard lock(lock_);
      if (closed_) return false;
      if (waiters_.empty()) {
        items_.push_back(std::move(item));
        return true;
      }
      consumer = std::move(waiters_.front().second);
      waiters_.pop_front();
    }
    consumer(std::move(item));
    return true;
  }

  // Puts an item back at the front (a consumer that could not deliver it).
  void push_front(T item) {
    Consumer consumer;
    {
      std::lock_guard lock(lock_);
      if (waiters_.empty()) {
        items_.push_front(std::move(item));
        return;
      }
      consumer = std::move(waiters_.front().second);
      waiters_.pop_front();
    }
    consumer(std::move(item));
  }

  // No more items will come; waiting consumers get nothing once the queue is drained.
  void close() {
    std::deque<std::pair<Ticket, Consumer>> waiters;
    {
      std::lock_guard lock(lock_);
      if (closed_) return;
      closed_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.second(std::nullopt);
  }

  // Serves `consumer` now if an item (or the end) is there, else queues it. Returns a ticket for
  // cancel().
  Ticket pop(Consumer consumer) {
    std::optional<T> item;  // stays empty when the queue is closed and drained
    Ticket ticket;
    {
      std::lock_guard lock(lock_);
      ticket = next_ticket_++;
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
      } else if (!closed_) {
        waiters_.emplace_back(ticket, std::move(consumer));
        return ticket;
      }
    }
    consumer(std::move(item));
    return ticket;
  }

  // Withdraws a waiting consumer; false when it was already served.
  bool cancel(Ticket ticket) {
    std::lock_guard lock(lock_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == ticket) {
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  size_t size() const {
    std::lock_guard lock(lock_);
    return items_.size();
  }
  bool closed() const {
    std::lock_guard lock(lock_);
    return closed_;
  }

 private:
  AsyncQueue() = default;

  mutable std::mutex lock_;
  std::deque<T> items_;
  std::deque<std::pair<Ticket, Consumer>> waiters_;
  Ticket next_ticket_ = 1;
  bool closed_ = false;
};

// The producer side: the queue closes when the last producer handle is gone.
template <class T>
class QueueProducer {
 public:
  explicit QueueProducer(std::shared_ptr<AsyncQueue<T>> q) : closer_(std::make_shared<Closer>(std::move(q))) {}
  bool push(T item) const { return closer_->queue->push(std::move(item)); }
  const std::shared_ptr<AsyncQueue<T>>& queue() const { return closer_->queue; }

 private:
  struct Closer {
    explicit Closer(std::shared_ptr<AsyncQueue<T>> q) : queue(std::move(q)) {}
    ~Closer() { queue->close(); }
    std::shared_ptr<AsyncQueue<T>> queue;
  };
  std::shared_ptr<Closer> closer_;
};

}  // namespace ivra
