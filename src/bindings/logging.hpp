#pragma once
#include <pybind11/pybind11.h>

namespace ivra::py_bindings {

// Reads the effective level of the "ivra_voice" logger into the native threshold. Call with the
// GIL held from entry points that start native work (pool, encoder, decoder construction).
void refresh_log_level();
// Installs the forwarder of native log records into Python's logging.
void bind_logging(pybind11::module_& m);

}  // namespace ivra::py_bindings
