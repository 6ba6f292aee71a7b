#pragma once
// The bridge between native work and asyncio: awaitables made on the caller's running loop and
// completed from any thread through the loop's call_soon_threadsafe, inside the caller's copied
// context. Completion takes the GIL on one of the bridge's own threads, never on a network thread.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/base/async_queue.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

// A future of the running loop that already holds `value`. Raises asyncio's RuntimeError when no
// loop is running in this thread.
py::object ready_future(py::object value);

// One pending awaitable. Create it with the GIL held in the calling (loop) thread.
class FutureHandle : public std::enable_shared_from_this<FutureHandle> {
 public:
  // Builds the future on the running loop (asyncio's RuntimeError when there is none).
  static std::shared_ptr<FutureHandle> create();
  ~FutureHandle();

  py::object future() const { return future_; }
  // Runs (on the loop thread, with the GIL) when the future is cancelled.
  void on_cancel(std::function<void()> f);

  // From any thread. `make` runs later with the GIL on a bridge thread and gives the result, or
  // throws (an IvraException, a Python error, or anything else: the bridge's fault). If the future
  // is already done by then, `dropped` runs instead (without the GIL).
  void complete(std::function<py::object()> make, std::function<void()> dropped = {});

 private:
  FutureHandle() = default;

  py::object future_;
  py::object loop_;
  py::object context_;
  std::function<void()> on_cancel_;
};

// The async iterator shared by the stream classes: `__anext__` resolves to the next item converted
// by `convert`, or None once the queue is closed and drained (never StopAsyncIteration).
template <class T>
py::object queue_anext(const std::shared_ptr<AsyncQueue<T>>& queue, std::function<py::object(T&&)> convert) {
  auto handle = FutureHandle::create();
  auto ticket = queue->pop([handle, queue, convert](std::optional<T> item) {
    auto slot = std::make_shared<std::optional<T>>(std::move(item));
    handle->complete(
        [slot, convert]() -> py::object {
          if (!*slot) return py::none();
          T value = std::move(**slot);
          slot->reset();
          return convert(std::move(value));
        },
        [slot, queue] {
          // Taken off the queue in the instant the caller cancelled: give it back.
          if (*slot) queue->push_front(std::move(**slot));
        });
  });
  handle->on_cancel([queue, ticket] { queue->cancel(ticket); });
  return handle->future();
}

// Registers the bridge's interpreter-exit hook.
void bind_bridge(py::module_& m);

}  // namespace ivra::py_bindings
