#pragma once
// The bridge between native work and asyncio. Awaitables are futures of the caller's running
// loop. A one-shot result (joined(), ...) is completed from a bridge thread through the loop's
// call_soon_threadsafe, inside the caller's copied context. Stream items (events, datagrams) are
// handed over on the loop thread itself: an item leaves its queue only for a waiter that is still
// pending at that moment, so order holds and a cancelled waiter loses nothing.
#include <pybind11/pybind11.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/async_queue.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

// A future of the running loop that already holds `value`. Raises asyncio's RuntimeError when no
// loop is running in this thread.
py::object ready_future(py::object value);

// Runs `job` on a bridge thread without the GIL (blocking native work that must not stall the
// event loop); dropped once the interpreter is exiting.
void run_on_bridge(std::function<void()> job);

// The Python exception object for the C++ exception being handled (call inside a catch block):
// a Python error as it is, an IvraException as IvraError, anything else as the internal fault.
py::object current_exception_object();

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

// The consumer side of one stream queue (RPC events, datagrams, socket messages), shared by every
// stream object of that room and kind, and served on one event loop at a time.
//
// __anext__ takes an item at once when one is queued and nobody waits before it; otherwise it
// queues a waiter and arms the queue. The next push signals the delivery's event fd, which the
// loop watches (add_reader): the loop then runs one handover that serves every pending waiter from
// what is queued, and arms the queue again if waiters remain. Items pushed meanwhile ride along,
// and the producer never touches Python. (A loop without add_reader is woken through a bridge
// thread and call_soon_threadsafe instead.) The waiters are touched on the loop's thread only: a
// Python call may let other threads run, so the GIL alone would not keep them consistent.
class StreamDelivery : public std::enable_shared_from_this<StreamDelivery> {
 public:
  virtual ~StreamDelivery();

  // The awaitable of one __anext__: the next item converted, or None once the queue is closed and
  // drained. Raises asyncio's RuntimeError when no loop is running in this thread, and
  // RuntimeError while waiters of another loop are pending.
  py::object anext();

 protected:
  // The event fd that wakes the loop; shared with the queue's waker, which may outlive this object.
  struct Wakeup {
    Wakeup();
    ~Wakeup();
    void signal() const;  // any thread, no GIL
    void clear() const;
    int fd = -1;
    std::atomic<bool> watched{false};  // the loop watches fd; otherwise wake through a bridge thread
  };
  StreamDelivery() : wakeup_(std::make_shared<Wakeup>()) {}

  enum class Take { Item, Empty, Closed };
  // Takes the front item and converts it (with the GIL): Item sets `value`, or `error` when the
  // conversion failed.
  virtual Take take(py::object& value, py::object& error) = 0;
  // Asks the queue for one wake-up; false when something can be taken now.
  virtual bool arm() = 0;
  // The queue's waker: any thread, without the GIL.
  static void wake(const std::shared_ptr<Wakeup>& wakeup, const std::weak_ptr<StreamDelivery>& weak);

  std::shared_ptr<Wakeup> wakeup_;

 private:
  void bind(const py::object& loop);  // on the loop's thread, no waiter pending
  void unbind();
  void schedule(bool threadsafe);     // without an event fd: with the GIL, loop's thread or bridge
  void handover();                    // on the loop's thread
  void drop_done_waiters();           // on the loop's thread
  py::object handover_fn();

  py::object loop_;                     // the loop the waiters belong to; set on that loop's thread
  std::deque<py::object> waiters_;      // pending futures, oldest first
  std::atomic<bool> scheduled_{false};  // without an event fd: a handover is scheduled on loop_
  py::object handover_fn_;              // calls handover() while this object lives
};

// StreamDelivery over an AsyncQueue<T> with a conversion to Python.
template <class T>
class QueueDelivery final : public StreamDelivery {
 public:
  using Convert = py::object (*)(T&&);
  static std::shared_ptr<QueueDelivery> create(std::shared_ptr<AsyncQueue<T>> queue, Convert convert) {
    std::shared_ptr<QueueDelivery> d(new QueueDelivery(std::move(queue), convert));
    std::weak_ptr<StreamDelivery> weak = d;
    d->queue_->set_waker([wakeup = d->wakeup_, weak] { wake(wakeup, weak); });
    return d;
  }

 private:
  QueueDelivery(std::shared_ptr<AsyncQueue<T>> queue, Convert convert) : queue_(std::move(queue)), convert_(convert) {}

  Take take(py::object& value, py::object& error) override {
    T item;
    switch (queue_->take(item)) {
      case AsyncQueue<T>::Take::Empty: return Take::Empty;
      case AsyncQueue<T>::Take::Closed: return Take::Closed;
      case AsyncQueue<T>::Take::Item: break;
    }
    try {
      value = convert_(std::move(item));
    } catch (...) {
      error = current_exception_object();
    }
    return Take::Item;
  }
  bool arm() override { return queue_->arm(); }

  std::shared_ptr<AsyncQueue<T>> queue_;
  Convert convert_;
};

// Registers the bridge's interpreter-exit hook.
void bind_bridge(py::module_& m);

}  // namespace ivra::py_bindings
