#pragma once
// The bridge between native work and asyncio: awaitables made on the caller's running loop and
// completed from other threads through call_soon_threadsafe.
#include <pybind11/pybind11.h>

namespace ivra::py_bindings {

namespace py = pybind11;

// A future of the running loop that already holds `value`. Raises asyncio's RuntimeError when no
// loop is running in this thread.
py::object ready_future(py::object value);

}  // namespace ivra::py_bindings
