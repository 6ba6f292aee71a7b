/*
 * Collects log records from any thread in one locked queue that drain() empties in a single swap.
 * Only a write that finds the queue empty calls the wakeup, so one signal covers all records until
 * the next drain.
 */
#include "common/base/log.hpp"

#include <mutex>

namespace ivra::log {
namespace {
std::mutex queue_lock;
std::vector<Record> queue;
std::atomic<void (*)()> wakeup_fn{nullptr};
}  // namespace

void set_threshold(int python_level) {
  // Python's NOTSET (0) on the root means everything.
  detail::threshold.store(python_level, std::memory_order_relaxed);
}

void write(Level level, std::string message) {
  bool was_empty;
  {
    std::lock_guard lock(queue_lock);
    was_empty = queue.empty();
    queue.push_back(Record{level, std::move(message)});
  }
  // The lock is already released here, so the wakeup may call drain() itself without deadlock.
  if (was_empty)
    if (auto fn = wakeup_fn.load(std::memory_order_acquire)) fn();
}

std::vector<Record> drain() {
  std::vector<Record> out;
  std::lock_guard lock(queue_lock);
  out.swap(queue);
  return out;
}

void set_wakeup(void (*wakeup)()) { wakeup_fn.store(wakeup, std::memory_order_release); }

}  // namespace ivra::log
