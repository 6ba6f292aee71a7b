// IvraConnectionPool: starts the pool's network thread and stops it.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "bindings/bridge.hpp"
#include "bindings/cipher.hpp"
#include "bindings/convert.hpp"
#include "bindings/error.hpp"
#include "bindings/logging.hpp"
#include "bindings/module.hpp"
#include "bindings/room.hpp"
#include "client/connection_pool.hpp"

namespace ivra::py_bindings {
namespace {

// Owns the native pool from construction to the first shutdown. Both shutdown paths empty pool_
// under lock_, and from then on native() raises; no method fills it again.
class PyConnectionPool {
 public:
  PyConnectionPool() {
    refresh_log_level();
    auto pool = client::ConnectionPool::create();
    // Throwing from the constructor means that no Python object comes into being, so an existing
    // IvraConnectionPool has started with a pool.
    if (!pool) raise(ModuleError{ModuleError::Kind::PoolStartFailed, pool.error()});
    pool_ = std::move(*pool);
  }

  // The native pool, or "connection pool has been shut down".
  std::shared_ptr<client::ConnectionPool> native() {
    // The lock covers only the copy of the pointer. The caller's own reference keeps the pool
    // object alive even if a shutdown empties pool_ right afterwards.
    std::lock_guard lock(lock_);
    if (!pool_) raise(ModuleError{ModuleError::Kind::PoolShutDown, {}});
    return pool_;
  }

  void shutdown() {
    // The lock is held across the native shutdown, so a concurrent join_room waits and then
    // finds the pool gone. The network thread never takes the GIL, so holding it here is safe.
    std::lock_guard lock(lock_);
    // A repeated call does nothing. This also holds after shutdown_async took the pool: the call
    // returns at once, without waiting for the bridge thread to finish.
    if (!pool_) return;
    // Moving first leaves pool_ null whatever happens in the native shutdown, so it is not run
    // twice.
    auto pool = std::move(pool_);
    pool->shutdown();
  }

  // The same from async code: the pool is taken at once (later calls find it shut down), and the
  // wait for its thread runs on a bridge thread, so the event loop keeps running meanwhile.
  py::object shutdown_async() {
    // Must come before the pool is taken: without a running loop this raises, and pool_ is then
    // still in place for a plain shutdown().
    auto handle = FutureHandle::create();
    std::shared_ptr<client::ConnectionPool> pool;
    {
      std::lock_guard lock(lock_);
      // Null when the pool was shut down before; the job below then skips the wait but still
      // completes the future, so the awaiter does not hang.
      pool = std::move(pool_);
    }
    // The job runs without the GIL and owns both the handle and the pool, so neither depends on
    // this object living on.
    run_on_bridge([handle, pool = std::move(pool)] {
      if (pool) pool->shutdown();
      // Completing comes after the native shutdown, so whoever awaits the future resumes once that
      // has returned. The bool is built inside the callback because that part runs with the GIL,
      // which this job does not hold.
      handle->complete([] { return py::object(py::bool_(false)); });
    });
    return handle->future();
  }

 private:
  // Guards pool_. shutdown() keeps it for the whole native shutdown, while native() and
  // shutdown_async() hold it just long enough to copy or move the pointer.
  std::mutex lock_;
  std::shared_ptr<client::ConnectionPool> pool_;
};

}  // namespace

// shutdown blocks the calling thread, whereas __aexit__ leaves the wait to a bridge thread.
// __aenter__ takes self as a Python object so that the future yields that same object; both need a
// running loop.
void bind_connection_pool(py::module_& m) {
  py::class_<PyConnectionPool>(m, "IvraConnectionPool",
                               "IvraConnectionPool()\n--\n\n"
                               "IVRA connection pool for managing room connections.\n\n"
                               "Use it as an async context manager::\n\n"
                               "    async with IvraConnectionPool() as pool:\n"
                               "        room = pool.join_room(gateway, token)\n"
                               "        own_peer_id, room_id, customer = await room.joined()\n")
      .def(py::init<>(), "__init__(self)\n--\n\nCreate a new connection pool with its own runtime thread.")
      .def(
          "join_room",
          [](PyConnectionPool& self, py::str gateway, py::object token, py::object room_name, py::object user_data,
             py::object parameters, py::object channel_masks, py::object cipher, py::object authorization) {
            // None passes, and so do subclasses of the type. An int as token gives "argument
            // 'token': expected str or None, got int".
            auto check_type = [](const py::object& v, PyTypeObject* t, const char* name, const char* type) {
              if (!v.is_none() && !PyObject_TypeCheck(v.ptr(), t))
                throw py::type_error(std::string("argument '") + name + "': expected " + type + " or None, got " +
                                     std::string(py::str(py::type::of(v).attr("__name__"))));
            };
            // user_data and authorization are not checked here because they accept more than one
            // type.
            check_type(token, &PyUnicode_Type, "token", "str");
            check_type(room_name, &PyUnicode_Type, "room_name", "str");
            check_type(parameters, &PyDict_Type, "parameters", "dict");
            check_type(channel_masks, &PyDict_Type, "channel_masks", "dict");
            if (!cipher.is_none() && !is_cipher(cipher))
              throw py::type_error("argument 'cipher': expected IvraCipher or None, got " +
                                   std::string(py::str(py::type::of(cipher).attr("__name__"))));
            // Fetched after the type checks, so a wrong argument type raises TypeError even on a
            // pool that is shut down. The gateway text is converted later, so there the shutdown
            // error wins.
            auto pool = self.native();
            return join_room(std::move(pool), utf8_text(gateway, "join_room() argument 'gateway'"), token, room_name,
                             user_data, parameters, channel_masks, cipher, authorization);
          },
          py::arg("gateway"), py::arg("token") = py::none(), py::arg("room_name") = py::none(),
          py::arg("user_data") = py::none(), py::arg("parameters") = py::none(), py::arg("channel_masks") = py::none(),
          py::arg("cipher") = py::none(), py::arg("authorization") = py::none(),
          "join_room(self, gateway, token=None, room_name=None, user_data=None, parameters=None, channel_masks=None, "
          "cipher=None, authorization=None)\n--\n\n"
          "Join a room through the gateway; returns an IvraRoom at once.\n\n"
          "gateway: Gateway URL; a bare host name gets \"https://\".\n"
          "token: Room token.\n"
          "room_name: Room to join when the token allows several.\n"
          "user_data: Initial peer user data, anything JSON-serializable.\n"
          "parameters: Additional join parameters as a dict.\n"
          "channel_masks: Peer ID to channel mask; peer ID 0 is the default for all peers.\n"
          "cipher: End-to-end encryption for this room.\n"
          "authorization: Complete authorization as JSON string or dict, replacing the fields above.")
      .def("shutdown", &PyConnectionPool::shutdown, "shutdown(self)\n--\n\nShut down the connection pool and all rooms.")
      .def(
          "__aenter__", [](py::object self) { return ready_future(self); },
          "__aenter__(self)\n--\n\nEnter the async context; resolves to the pool itself.\n\n"
          ":rtype: typing.Awaitable[IvraConnectionPool]")
      .def(
          "__aexit__",
          [](PyConnectionPool& self, py::object, py::object, py::object) { return self.shutdown_async(); },
          py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
          "__aexit__(self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
          "Shut the pool down; resolves to False so that exceptions propagate.\n\n:rtype: typing.Awaitable[bool]");
}

}  // namespace ivra::py_bindings
