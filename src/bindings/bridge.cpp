#include "bindings/bridge.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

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

py::object StreamDelivery::anext() {
  py::object loop = running_loop();
  drop_done_waiters();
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
  waiters_.push_back(Waiter{future, loop});
  // An item that arrived between take() and arm() is handed over on this loop right away.
  if (!scheduled_ && !arm()) schedule(loop, false);
  return future;
}

void StreamDelivery::wake(const std::weak_ptr<StreamDelivery>& weak) {
  post([weak] {
    if (python_gone()) return;
    BridgeGil gil;
    if (auto self = weak.lock()) self->on_wake();  // released before the GIL is
  });
}

void StreamDelivery::on_wake() {
  if (scheduled_) return;
  drop_done_waiters();
  if (waiters_.empty()) return;  // the next __anext__ takes what came
  schedule(waiters_.front().loop, true);
}

void StreamDelivery::schedule(const py::object& loop, bool threadsafe) {
  if (!handover_fn_) {
    std::weak_ptr<StreamDelivery> weak = weak_from_this();
    handover_fn_ = py::cpp_function([weak] {
      if (auto self = weak.lock()) self->handover();
    });
  }
  try {
    call_method(loop, threadsafe ? names().call_soon_threadsafe : names().call_soon, handover_fn_.ptr());
    scheduled_ = true;
    scheduled_loop_ = loop;
  } catch (py::error_already_set& e) {
    // The loop is closed: its waiters can never be served; forget them.
    e.discard_as_unraisable("ivra_voice delivering a stream item");
    while (!waiters_.empty() && waiters_.front().loop.is(loop)) waiters_.pop_front();
  }
}

void StreamDelivery::drop_done_waiters() {
  while (!waiters_.empty() && future_done(waiters_.front().future)) waiters_.pop_front();
  // Cancelled waiters behind a pending one are dropped in bulk now and then.
  if (waiters_.size() > 32) {
    std::deque<Waiter> keep;
    for (auto& w : waiters_)
      if (!future_done(w.future)) keep.push_back(std::move(w));
    waiters_.swap(keep);
  }
}

void StreamDelivery::handover() {
  scheduled_ = false;
  py::object here = std::move(scheduled_loop_);
  scheduled_loop_ = py::object();
  for (;;) {
    drop_done_waiters();
    if (waiters_.empty()) return;
    if (!waiters_.front().loop.is(here)) {
      schedule(waiters_.front().loop, true);
      return;
    }
    py::object value, error;
    const Take t = take(value, error);
    if (t == Take::Empty) {
      if (arm()) return;
      continue;  // something arrived meanwhile
    }
    py::object future = std::move(waiters_.front().future);
    waiters_.pop_front();
    if (error) call_method(future, names().set_exception, error.ptr());
    else call_method(future, names().set_result, t == Take::Closed ? Py_None : value.ptr());
  }
}

void bind_bridge(py::module_&) {
  py::module_::import("atexit").attr("register")(py::cpp_function(&at_exit));
}

}  // namespace ivra::py_bindings
