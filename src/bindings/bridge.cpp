#include "bindings/bridge.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "bindings/error.hpp"

namespace ivra::py_bindings {
namespace {

// The bridge's threads, created on first use. At interpreter exit they are joined, and from then
// on completions no longer touch Python.
struct Runtime {
  std::mutex lock;
  std::unique_ptr<asio::thread_pool> pool;
  std::atomic<bool> exiting{false};
};

Runtime& runtime() {
  static auto* r = new Runtime();  // lives until the process ends
  return *r;
}

bool python_gone() { return runtime().exiting || !Py_IsInitialized(); }

void post(std::function<void()> job) {
  auto& r = runtime();
  std::lock_guard guard(r.lock);
  if (r.exiting) return;
  if (!r.pool) r.pool = std::make_unique<asio::thread_pool>(2);
  asio::post(*r.pool, std::move(job));
}

// The GIL on a bridge thread. Each bridge thread makes its Python thread state once and keeps it
// for its life, instead of creating and deleting one for every acquisition.
class BridgeGil {
 public:
  BridgeGil() {
    thread_local PyThreadState* state = nullptr;
    if (state) {
      PyEval_RestoreThread(state);
    } else {
      PyGILState_Ensure();  // never released: the thread state stays
      state = PyThreadState_Get();
    }
  }
  ~BridgeGil() { PyEval_SaveThread(); }
  BridgeGil(const BridgeGil&) = delete;
  BridgeGil& operator=(const BridgeGil&) = delete;
};

void at_exit() {
  auto& r = runtime();
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard guard(r.lock);
    r.exiting = true;
    pool = std::move(r.pool);
  }
  if (pool) {
    py::gil_scoped_release release;
    pool->stop();
    pool->join();
  }
}

// Python callables used on every delivery, looked up once and kept for the process's life (a
// static py::object would be released after the interpreter has finalized).
struct Names {
  PyObject* get_running_loop;
  PyObject* create_future;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* done;
  PyObject* call_soon;
  PyObject* call_soon_threadsafe;
};

const Names& names() {
  static const Names n = [] {
    Names x{};
    x.get_running_loop = py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
    x.create_future = PyUnicode_InternFromString("create_future");
    x.set_result = PyUnicode_InternFromString("set_result");
    x.set_exception = PyUnicode_InternFromString("set_exception");
    x.done = PyUnicode_InternFromString("done");
    x.call_soon = PyUnicode_InternFromString("call_soon");
    x.call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
    return x;
  }();
  return n;
}

py::object steal_or_throw(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object running_loop() { return steal_or_throw(PyObject_CallNoArgs(names().get_running_loop)); }

py::object call_method(const py::object& o, PyObject* name, PyObject* arg = nullptr) {
  return steal_or_throw(arg ? PyObject_CallMethodOneArg(o.ptr(), name, arg) : PyObject_CallMethodNoArgs(o.ptr(), name));
}

bool future_done(const py::object& future) { return call_method(future, names().done).ptr() == Py_True; }

// set_result / set_exception, skipped when the future was cancelled in the meantime.
py::handle setter(bool exception) {
  // Created once with the GIL and never destroyed: a static py::object would be released after
  // the interpreter has finalized.
  static PyObject* set_result = nullptr;
  static PyObject* set_exception = nullptr;
  if (!set_result) {
    set_result = py::cpp_function([](py::object fut, py::object value) {
                   if (!future_done(fut)) call_method(fut, names().set_result, value.ptr());
                 }).release().ptr();
    set_exception = py::cpp_function([](py::object fut, py::object exc) {
                      if (!future_done(fut)) call_method(fut, names().set_exception, exc.ptr());
                    }).release().ptr();
  }
  return exception ? set_exception : set_result;
}

}  // namespace

void run_on_bridge(std::function<void()> job) { post(std::move(job)); }

py::object ready_future(py::object value) {
  py::object future = call_method(running_loop(), names().create_future);
  call_method(future, names().set_result, value.ptr());
  return future;
}

py::object current_exception_object() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const IvraException& e) {
    return py::reinterpret_borrow<py::object>(ivra_error_type())(py::str(e.what()));
  } catch (const std::exception& e) {
    return py::reinterpret_borrow<py::object>(internal_fault_type())(py::str(e.what()));
  } catch (...) {
    return py::reinterpret_borrow<py::object>(internal_fault_type())(py::str("unknown native failure"));
  }
}

// ---- FutureHandle ----

std::shared_ptr<FutureHandle> FutureHandle::create() {
  std::shared_ptr<FutureHandle> h(new FutureHandle());
  h->loop_ = running_loop();
  h->context_ = py::module_::import("contextvars").attr("copy_context")();
  h->future_ = call_method(h->loop_, names().create_future);
  std::weak_ptr<FutureHandle> weak = h;
  h->future_.attr("add_done_callback")(py::cpp_function([weak](py::object fut) {
    if (!fut.attr("cancelled")().cast<bool>()) return;
    if (auto self = weak.lock(); self && self->on_cancel_) self->on_cancel_();
  }));
  return h;
}

FutureHandle::~FutureHandle() {
  // The last reference may go away on any thread, a network thread included, so the Python
  // objects are released on a bridge thread under the GIL (or leaked once the interpreter is
  // going away).
  struct Held {
    py::object future, loop, context;
  };
  auto* held = new Held{std::move(future_), std::move(loop_), std::move(context_)};
  auto leak = [held] {
    held->future.release();
    held->loop.release();
    held->context.release();
    delete held;
  };
  if (python_gone()) {
    leak();
    return;
  }
  post([held, leak] {
    if (python_gone()) return leak();
    {
      BridgeGil gil;
      held->future = py::object();
      held->loop = py::object();
      held->context = py::object();
    }
    delete held;
  });
}

void FutureHandle::on_cancel(std::function<void()> f) { on_cancel_ = std::move(f); }

void FutureHandle::complete(std::function<py::object()> make, std::function<void()> dropped) {
  auto self = shared_from_this();
  post([self, make = std::move(make), dropped = std::move(dropped)] {
    if (python_gone()) return;
    bool done = false;
    {
      BridgeGil gil;
      done = future_done(self->future_);
      if (!done) {
        py::object value, error;
        try {
          value = make();
        } catch (...) {
          error = current_exception_object();
        }
        try {
          py::dict kwargs;
          kwargs["context"] = self->context_;
          if (error) self->loop_.attr("call_soon_threadsafe")(setter(true), self->future_, error, **kwargs);
          else self->loop_.attr("call_soon_threadsafe")(setter(false), self->future_, value, **kwargs);
        } catch (py::error_already_set& e) {
          // The loop is closed: nobody is waiting any more.
          e.discard_as_unraisable("ivra_voice completing an awaitable");
        }
      }
    }
    if (done && dropped) dropped();
  });
}

// ---- StreamDelivery ----

StreamDelivery::Wakeup::Wakeup() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StreamDelivery::Wakeup::~Wakeup() {
  if (fd >= 0) close(fd);
}

void StreamDelivery::Wakeup::signal() const {
  const uint64_t one = 1;
  // A full counter (EAGAIN) still wakes the loop.
  [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

void StreamDelivery::Wakeup::clear() const {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

StreamDelivery::~StreamDelivery() {
  // Destroyed with the GIL held (its owners are Python objects).
  if (!python_gone()) unbind();
}

py::object StreamDelivery::handover_fn() {
  if (!handover_fn_) {
    std::weak_ptr<StreamDelivery> weak = weak_from_this();
    handover_fn_ = py::cpp_function([weak] {
      if (auto self = weak.lock()) self->handover();
    });
  }
  return handover_fn_;
}

void StreamDelivery::bind(const py::object& loop) {
  unbind();
  loop_ = loop;
  if (wakeup_->fd < 0) return;
  try {
    loop_.attr("add_reader")(wakeup_->fd, handover_fn());
    wakeup_->watched = true;
  } catch (py::error_already_set&) {
    // A loop that cannot watch file descriptors (NotImplementedError): wake it from a bridge thread.
  }
}

void StreamDelivery::unbind() {
  if (!wakeup_->watched.exchange(false) || !loop_) return;
  try {
    if (!loop_.attr("is_closed")().cast<bool>()) loop_.attr("remove_reader")(wakeup_->fd);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("ivra_voice releasing a stream");
  }
}

py::object StreamDelivery::anext() {
  py::object loop = running_loop();
  drop_done_waiters();
  if (!loop_ || !loop.is(loop_)) {
    // Waiters are served on the loop that made them: one loop at a time.
    if (!waiters_.empty()) {
      PyErr_SetString(PyExc_RuntimeError, "the stream is being awaited on another event loop");
      throw py::error_already_set();
    }
    bind(loop);
  }
  if (waiters_.empty()) {
    // Nobody waits before this caller: what is queued is its own.
    py::object value, error;
    const Take t = take(value, error);
    if (t != Take::Empty) {
      py::object future = call_method(loop, names().create_future);
      if (error) call_method(future, names().set_exception, error.ptr());
      else call_method(future, names().set_result, t == Take::Closed ? Py_None : value.ptr());
      return future;
    }
  }
  py::object future = call_method(loop, names().create_future);
  waiters_.push_back(future);
  // An item that arrived between take() and arm() is handed over on this loop right away.
  if (!arm()) {
    if (wakeup_->watched) wakeup_->signal();
    else schedule(false);
  }
  return future;
}

void StreamDelivery::wake(const std::shared_ptr<Wakeup>& wakeup, const std::weak_ptr<StreamDelivery>& weak) {
  if (wakeup->watched) {
    wakeup->signal();
    return;
  }
  post([weak] {
    if (python_gone()) return;
    BridgeGil gil;
    if (auto self = weak.lock()) self->schedule(true);  // released before the GIL is
  });
}

void StreamDelivery::schedule(bool threadsafe) {
  // At most one handover is pending. The flag is set before the call: scheduling from a bridge
  // thread may let the loop run the handover (which clears it) before the call returns.
  if (scheduled_.exchange(true)) return;
  try {
    const py::object loop = loop_;  // a reference of our own for the call
    call_method(loop, threadsafe ? names().call_soon_threadsafe : names().call_soon, handover_fn().ptr());
  } catch (py::error_already_set& e) {
    // The loop is closed: nobody there can be served any more.
    scheduled_ = false;
    e.discard_as_unraisable("ivra_voice delivering a stream item");
  }
}

void StreamDelivery::drop_done_waiters() {
  while (!waiters_.empty() && future_done(waiters_.front())) waiters_.pop_front();
  // Cancelled waiters behind a pending one are dropped in bulk now and then.
  if (waiters_.size() > 32) {
    std::deque<py::object> keep;
    for (auto& w : waiters_)
      if (!future_done(w)) keep.push_back(std::move(w));
    waiters_.swap(keep);
  }
}

void StreamDelivery::handover() {
  scheduled_ = false;
  if (wakeup_->watched) wakeup_->clear();
  for (;;) {
    drop_done_waiters();
    if (waiters_.empty()) return;
    py::object value, error;
    const Take t = take(value, error);
    if (t == Take::Empty) {
      if (arm()) return;
      continue;  // something arrived meanwhile
    }
    py::object future = std::move(waiters_.front());
    waiters_.pop_front();
    if (error) call_method(future, names().set_exception, error.ptr());
    else call_method(future, names().set_result, t == Take::Closed ? Py_None : value.ptr());
  }
}

void bind_bridge(py::module_&) {
  py::module_::import("atexit").attr("register")(py::cpp_function(&at_exit));
}

}  // namespace ivra::py_bindings
