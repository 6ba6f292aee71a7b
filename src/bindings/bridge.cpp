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

void post(std::function<void()> job) {
  auto& r = runtime();
  std::lock_guard guard(r.lock);
  if (r.exiting) return;
  if (!r.pool) r.pool = std::make_unique<asio::thread_pool>(2);
  asio::post(*r.pool, std::move(job));
}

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

// set_result / set_exception, skipped when the future was cancelled in the meantime.
py::handle setter(bool exception) {
  // Created once with the GIL and never destroyed: a static py::object would be released after
  // the interpreter has finalized.
  static PyObject* set_result = nullptr;
  static PyObject* set_exception = nullptr;
  if (!set_result) {
    set_result = py::cpp_function([](py::object fut, py::object value) {
                   if (!fut.attr("done")().cast<bool>()) fut.attr("set_result")(value);
                 }).release().ptr();
    set_exception = py::cpp_function([](py::object fut, py::object exc) {
                      if (!fut.attr("done")().cast<bool>()) fut.attr("set_exception")(exc);
                    }).release().ptr();
  }
  return exception ? set_exception : set_result;
}

}  // namespace

py::object ready_future(py::object value) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  future.attr("set_result")(std::move(value));
  return future;
}

std::shared_ptr<FutureHandle> FutureHandle::create() {
  std::shared_ptr<FutureHandle> h(new FutureHandle());
  h->loop_ = py::module_::import("asyncio").attr("get_running_loop")();
  h->context_ = py::module_::import("contextvars").attr("copy_context")();
  h->future_ = h->loop_.attr("create_future")();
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
  if (runtime().exiting || !Py_IsInitialized()) {
    held->future.release();
    held->loop.release();
    held->context.release();
    delete held;
    return;
  }
  post([held] {
    if (runtime().exiting || !Py_IsInitialized()) {
      held->future.release();
      held->loop.release();
      held->context.release();
    } else {
      py::gil_scoped_acquire gil;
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
    if (runtime().exiting || !Py_IsInitialized()) return;
    bool done = false;
    {
      py::gil_scoped_acquire gil;
      done = self->future_.attr("done")().cast<bool>();
      if (!done) {
        py::object value, error;
        try {
          value = make();
        } catch (py::error_already_set& e) {
          error = e.value();
        } catch (const IvraException& e) {
          error = py::reinterpret_borrow<py::object>(ivra_error_type())(py::str(e.what()));
        } catch (const std::exception& e) {
          error = py::reinterpret_borrow<py::object>(internal_fault_type())(py::str(e.what()));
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

void bind_bridge(py::module_&) {
  py::module_::import("atexit").attr("register")(py::cpp_function(&at_exit));
}

}  // namespace ivra::py_bindings
