// IvraConnectionPool: starts the pool's network thread and stops it.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "bindings/bridge.hpp"
#include "bindings/error.hpp"
#include "bindings/logging.hpp"
#include "bindings/module.hpp"
#include "client/connection_pool.hpp"

namespace ivra::py_bindings {
namespace {

class PyConnectionPool {
 public:
  PyConnectionPool() {
    refresh_log_level();
    auto pool = client::ConnectionPool::create();
    if (!pool) raise(ModuleError{ModuleError::Kind::PoolStartFailed, pool.error()});
    pool_ = std::move(*pool);
  }

  // The native pool, or "connection pool has been shut down".
  std::shared_ptr<client::ConnectionPool> native() {
    std::lock_guard lock(lock_);
    if (!pool_) raise(ModuleError{ModuleError::Kind::PoolShutDown, {}});
    return pool_;
  }

  void shutdown() {
    // The lock is held across the native shutdown, so a concurrent join_room waits and then
    // finds the pool gone. The network thread never takes the GIL, so holding it here is safe.
    std::lock_guard lock(lock_);
    if (!pool_) return;
    auto pool = std::move(pool_);
    pool->shutdown();
  }

 private:
  std::mutex lock_;
  std::shared_ptr<client::ConnectionPool> pool_;
};

}  // namespace

void bind_connection_pool(py::module_& m) {
  py::class_<PyConnectionPool>(m, "IvraConnectionPool",
                               "IvraConnectionPool()\n--\n\n"
                               "IVRA connection pool for managing room connections.\n\n"
                               "Use it as an async context manager::\n\n"
                               "    async with IvraConnectionPool() as pool:\n"
                               "        room = pool.join_room(gateway, token)\n"
                               "        own_peer_id, room_id, customer = await room.joined()\n")
      .def(py::init<>(), "__init__(self)\n--\n\nCreate a new connection pool with its own runtime thread.")
      .def("shutdown", &PyConnectionPool::shutdown, "shutdown(self)\n--\n\nShut down the connection pool and all rooms.")
      .def(
          "__aenter__", [](py::object self) { return ready_future(self); },
          "__aenter__(self)\n--\n\nEnter the async context; resolves to the pool itself.\n\n"
          ":rtype: typing.Awaitable[IvraConnectionPool]")
      .def(
          "__aexit__",
          [](PyConnectionPool& self, py::object, py::object, py::object) {
            self.shutdown();
            return ready_future(py::bool_(false));
          },
          py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
          "__aexit__(self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
          "Shut the pool down; resolves to False so that exceptions propagate.\n\n:rtype: typing.Awaitable[bool]");
}

}  // namespace ivra::py_bindings
