#pragma once
// IvraSocket, IvraSocketInfo, IvraSocketMessage, IvraSocketStream and IvraSocketType.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/bridge.hpp"
#include "client/sockets/backlog.hpp"
#include "client/sockets/socket.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

// One received socket message on its way to Python; its receipt is given back when it is taken.
struct SocketItem {
  std::shared_ptr<client::Socket> socket;
  Bytes data;
  client::SocketReceipt receipt;
};
py::object socket_message_to_python(SocketItem&& item);

// A new IvraSocket for `socket`.
py::object socket_to_python(std::shared_ptr<client::Socket> socket);
// The kind argument of create_socket: an IvraSocketType, or Ellipsis / None for the default.
client::SocketType socket_type_from_python(const py::object& kind);

struct PySocketStream {
  std::shared_ptr<StreamDelivery> delivery;
};

void bind_socket(py::module_& m);

}  // namespace ivra::py_bindings
