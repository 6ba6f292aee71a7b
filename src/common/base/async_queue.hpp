#pragma once
// An unbounded multi-producer queue between a producing thread (the network thread) and one
// consumer that runs elsewhere (an event loop). Producers never block and never wait for the
// consumer. The consumer takes items itself, in order; when it finds the queue empty it arms the
// queue, and the next push (or the close) calls the waker once, outside the queue's lock. Items
// that arrive before the consumer has armed again cause no further wake-ups, so a burst costs one.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace ivra {

template <class T>
class AsyncQueue {
 public:
  // Called at most once per arm(), on the thread that pushed (or closed); must not block.
  using Waker = std::function<void()>;
  enum class Take { Item, Empty, Closed };

  static std::shared_ptr<AsyncQueue> create() { return std::shared_ptr<AsyncQueue>(new AsyncQueue()); }

  // Set once by the consumer before it first arms the queue.
  void set_waker(Waker waker) {
    std::lock_guard lock(lock_);
    waker_ = std::move(waker);
  }

  // False (and the item dropped) only when the queue is closed.
  bool push(T item) {
    Waker wake;
    {
      std::lock_guard lock(lock_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      if (armed_) {
        armed_ = false;
        wake = waker_;
      }
    }
    if (wake) wake();
    return true;
  }

  // No more items will come; what is queued can still be taken.
  void close() {
    Waker wake;
    {
      std::lock_guard lock(lock_);
      if (closed_) return;
      closed_ = true;
      if (armed_) {
        armed_ = false;
        wake = waker_;
      }
    }
    if (wake) wake();
  }

  // The front item into `out`; Closed once the queue is closed and drained.
  Take take(T& out) {
    std::lock_guard lock(lock_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Take::Item;
    }
    return closed_ ? Take::Closed : Take::Empty;
  }

  // Asks for a wake-up by the next push or the close. False, without arming, when an item or the
  // end can be taken right now.
  bool arm() {
    std::lock_guard lock(lock_);
    if (!items_.empty() || closed_) return false;
    armed_ = true;
    return true;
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
  Waker waker_;
  bool armed_ = false;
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
