#include "bindings/bridge.hpp"

namespace ivra::py_bindings {

py::object ready_future(py::object value) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  future.attr("set_result")(std::move(value));
  return future;
}

}  // namespace ivra::py_bindings
