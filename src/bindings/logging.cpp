#include "bindings/logging.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base/log.hpp"

namespace ivra::py_bindings {
namespace py = pybind11;
namespace {

// One thread takes queued records to Python, so no network or audio thread ever waits for the GIL.
struct Forwarder {
  std::mutex lock;
  std::condition_variable wake;
  bool pending = false;
  bool stopping = false;
  std::thread thread;
};

Forwarder& forwarder() {
  static auto* f = new Forwarder();  // lives until the process ends; joined at interpreter exit
  return *f;
}

void deliver() {
  auto records = log::drain();
  if (records.empty() || !Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  {
    // Keep the caller's exception state: this thread never has one, but be safe with PyErr.
    try {
      py::object logger = py::module_::import("logging").attr("getLogger")("ivra_voice");
      for (const auto& r : records) logger.attr("log")(static_cast<int>(r.level), "%s", r.message);
      log::set_threshold(logger.attr("getEffectiveLevel")().cast<int>());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("ivra_voice log forwarding");
    }
  }
  PyGILState_Release(gil);
}

void run() {
  auto& f = forwarder();
  std::unique_lock lk(f.lock);
  for (;;) {
    f.wake.wait(lk, [&] { return f.pending || f.stopping; });
    const bool stop = f.stopping;
    f.pending = false;
    lk.unlock();
    deliver();
    lk.lock();
    if (stop) return;
  }
}

void wakeup() {
  auto& f = forwarder();
  std::lock_guard lk(f.lock);
  if (f.stopping) return;
  if (!f.thread.joinable()) f.thread = std::thread(run);
  f.pending = true;
  f.wake.notify_one();
}

// Registered with atexit: deliver what is queued and stop before the interpreter finalizes.
void stop_forwarder() {
  auto& f = forwarder();
  std::thread t;
  {
    std::lock_guard lk(f.lock);
    f.stopping = true;
    f.wake.notify_one();
    t = std::move(f.thread);
  }
  if (t.joinable()) {
    py::gil_scoped_release release;
    t.join();
  }
  deliver();  // records queued while stopping
}

}  // namespace

void refresh_log_level() {
  try {
    py::object logger = py::module_::import("logging").attr("getLogger")("ivra_voice");
    log::set_threshold(logger.attr("getEffectiveLevel")().cast<int>());
  } catch (py::error_already_set&) {
  }
}

void bind_logging(py::module_&) {
  refresh_log_level();
  log::set_wakeup(&wakeup);
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_forwarder));
}

}  // namespace ivra::py_bindings
