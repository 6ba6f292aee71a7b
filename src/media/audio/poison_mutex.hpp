#pragma once
// A mutex that remembers when a holder left its critical section by an exception: the state it
// protects may then be half-changed, so later holders are told instead of trusting it.
#include <atomic>
#include <exception>
#include <mutex>

namespace ivra::audio {

class PoisonMutex {
 public:
  // Holds the mutex until destroyed; marks it poisoned if destroyed by stack unwinding.
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : mutex_(&m), exceptions_(std::uncaught_exceptions()) { m.mutex_.lock(); }
    Guard(Guard&& other) noexcept : mutex_(other.mutex_), exceptions_(other.exceptions_) { other.mutex_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!mutex_) return;
      if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true, std::memory_order_release);
      mutex_->mutex_.unlock();
    }
    // Whether an earlier holder failed while holding the mutex.
    bool poisoned() const { return mutex_->poisoned_.load(std::memory_order_acquire); }

   private:
    PoisonMutex* mutex_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace ivra::audio
