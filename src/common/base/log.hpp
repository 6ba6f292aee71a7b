#pragma once
// The module's logging facility. Native code on any thread queues records without blocking; the
// binding layer forwards them to Python's `logging` (logger "ivra_voice"). A record below the
// threshold that Python's logging asked for is never formatted.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ivra::log {

// Python's numeric logging levels.
enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

struct Record {
  Level level;
  std::string message;
};

namespace detail {
inline std::atomic<int> threshold{static_cast<int>(Level::Warning)};
}

inline bool enabled(Level level) {
  return static_cast<int>(level) >= detail::threshold.load(std::memory_order_relaxed);
}
// Sets the lowest level that is queued (Python's effective level of the logger).
void set_threshold(int python_level);

// Queues a record; never blocks on Python.
void write(Level level, std::string message);
// Takes every queued record, oldest first.
std::vector<Record> drain();
// Called (outside the queue lock) after a record is queued into an empty queue. Set once by the
// binding layer.
void set_wakeup(void (*wakeup)());

}  // namespace ivra::log

// The message expression is only evaluated when the level is enabled.
#define IVRA_LOG(level, ...)                                         \
  do {                                                               \
    if (::ivra::log::enabled(level)) ::ivra::log::write(level, __VA_ARGS__); \
  } while (0)
#define IVRA_DEBUG(...) IVRA_LOG(::ivra::log::Level::Debug, __VA_ARGS__)
#define IVRA_INFO(...) IVRA_LOG(::ivra::log::Level::Info, __VA_ARGS__)
#define IVRA_WARN(...) IVRA_LOG(::ivra::log::Level::Warning, __VA_ARGS__)
