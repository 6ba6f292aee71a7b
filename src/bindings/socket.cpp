// IvraSocket, IvraSocketInfo, IvraSocketMessage, IvraSocketStream and IvraSocketType: thin
// handles on the room's peer sockets.
#include "bindings/socket.hpp"

#include "bindings/error.hpp"
#include "client/downstream.hpp"

namespace ivra::py_bindings {
namespace {

// Both hold application references (client::Socket::for_application): dropping every Python object
// of an outbound socket closes it.
struct PySocket {
  // The members of IvraSocket dereference this without a null test, so whoever builds a PySocket
  // has to supply a socket.
  std::shared_ptr<client::Socket> socket;
};
struct PySocketMessage {
  // The `socket` property hands out copies of this pointer, so a message still held in Python
  // keeps the socket referenced after every IvraSocket for it is gone.
  std::shared_ptr<client::Socket> socket;
  Bytes data;
};
struct PySocketType {
  client::SocketType value;
};

const char* type_name(client::SocketType t) { return t == client::SocketType::Reliable ? "Reliable" : "Unreliable"; }
// Python sees this number through int(), hash(), `value` and the repr of IvraSocket, so
// renumbering client::SocketType changes the Python interface.
int type_value(client::SocketType t) { return static_cast<int>(t); }

// NotImplemented is a shared singleton, so it is borrowed and gets its own reference here;
// stealing it would unbalance its count. Returned from a comparison, it makes Python try the other
// operand and then fall back to identity.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// ==, != against another IvraSocketType (by member) or an int (by value); anything else declines.
py::object compare_type(const PySocketType& self, const py::object& other, bool equal) {
  // The inner test yields "same member" and the outer one matches it to the operator. For Reliable
  // != Unreliable, `equal` is false and the inner test is false, so false == false gives True.
  if (py::isinstance<PySocketType>(other)) return py::bool_((other.cast<const PySocketType&>().value == self.value) == equal);
  // bool is a subclass of int in Python and has to be excluded by hand, or a member would equal
  // True or False whenever its number is 1 or 0. The comparison is done on Python ints, so a value
  // too large for a C++ int is simply unequal instead of overflowing.
  if (PyLong_Check(other.ptr()) && !PyBool_Check(other.ptr()))
    return py::bool_((other.cast<py::int_>().equal(py::int_(type_value(self.value)))) == equal);
  return not_implemented();
}

}  // namespace

// The pointer is exchanged for an application reference before Python sees it. Wrapping the given
// pointer directly would bypass the rule that an outbound socket closes with its last Python
// object.
py::object socket_to_python(std::shared_ptr<client::Socket> socket) {
  return py::cast(PySocket{client::Socket::for_application(std::move(socket))});
}

// Consumes the item: socket and payload are moved into the new message, so the caller must not use
// either afterwards.
py::object socket_message_to_python(SocketItem&& item) {
  item.receipt.release();  // the application has taken it
  return py::cast(PySocketMessage{client::Socket::for_application(std::move(item.socket)), std::move(item.data)});
}

client::SocketType socket_type_from_python(const py::object& kind) {
  // An omitted kind and an explicit None both end up as Reliable.
  if (kind.is_none() || kind.is(py::ellipsis())) return client::SocketType::Reliable;
  // Although members compare equal to ints, a plain int is refused here with a TypeError.
  if (!py::isinstance<PySocketType>(kind)) throw py::type_error("create_socket(): kind must be an IvraSocketType");
  return kind.cast<const PySocketType&>().value;
}

// None of these classes binds a constructor, so Python code cannot create instances itself; they
// come from the C++ side. Some properties return types registered further down, which works
// because the conversion happens when the property is read.
void bind_socket(py::module_& m) {
  py::class_<PySocket>(m, "IvraSocket",
                       "A socket to one remote peer.\n\nSockets are bound to the connection they were opened on. After a "
                       "reconnect, sending fails and\na new socket has to be created.")
      .def(
          "send",
          [](PySocket& s, py::bytes data) {
            char* buffer = nullptr;
            Py_ssize_t length = 0;
            // Passing a length pointer allows zero bytes inside the payload; without it Python
            // would reject such data with a ValueError. The buffer belongs to `data`, which stays
            // alive for the whole call, so it must not be freed or kept here.
            if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &length) != 0) throw py::error_already_set();
            unwrap(s.socket->send(ByteView(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(length))));
          },
          py::arg("data"),
          "send(self, data)\n--\n\nSend a message to the remote peer.\n\nAn unreliable message may be dropped without an "
          "error, like one lost on the way: while the\nroom is still connecting, or when the connection's outbox is full. "
          "``info.dropped_messages``\ncounts them.\n\nRaises:\n    IvraError: If the message is too large for the socket "
          "or the socket is closed")
      .def(
          "close", [](PySocket& s) { s.socket->close(); },
          "close(self)\n--\n\nShut down the sending side. Queued messages still go out, and the remote peer can keep\n"
          "sending.")
      .def_property_readonly(
          "id", [](const PySocket& s) { return s.socket->id(); }, "Identifier of the socket, stable for its lifetime.")
      .def_property_readonly(
          "remote_peer_id", [](const PySocket& s) { return s.socket->remote_peer_id(); }, "The peer on the other end.")
      .def_property_readonly(
          "info", [](const PySocket& s) { return s.socket->information(); }, "Current state of the socket.")
      .def("__repr__", [](const PySocket& s) {
        return "IvraSocket(id=" + std::to_string(s.socket->id()) +
               ", remote_peer_id=" + std::to_string(s.socket->remote_peer_id()) +
               ", kind=" + std::to_string(type_value(s.socket->kind())) +
               ", inbound=" + (s.socket->is_inbound() ? "True" : "False") + ")";
      });

  // The object is a copy taken when `info` was read. Counters such as unsent_bytes do not move in
  // it; read `info` again for current numbers.
  py::class_<client::SocketInformation>(m, "IvraSocketInfo", "Snapshot of a socket's state.")
      .def_property_readonly(
          "kind", [](const client::SocketInformation& i) { return PySocketType{i.kind}; }, "Delivery guarantee")
      .def_readonly("is_inbound", &client::SocketInformation::inbound, "Whether the remote peer opened this socket")
      .def_readonly("remote_peer_id", &client::SocketInformation::remote_peer_id, "The peer on the other end")
      .def_readonly("priority", &client::SocketInformation::priority, "Priority the socket was opened with")
      .def_readonly("label", &client::SocketInformation::label, "Application-defined label the socket was opened with")
      .def_readonly("unsent_bytes", &client::SocketInformation::unsent_bytes, "Bytes queued but not yet transmitted")
      .def_readonly("dropped_messages", &client::SocketInformation::dropped_messages,
                    "Unreliable messages that send accepted but that never left: the room was still connecting,\n"
                    "or the connection's outbox was full. Always 0 for reliable sockets");

  py::class_<PySocketMessage>(m, "IvraSocketMessage",
                              "A message received on a socket.\n\nThe first message on a socket the remote peer opened is "
                              "also how that socket shows up.")
      .def_property_readonly(
          "socket", [](const PySocketMessage& msg) { return PySocket{msg.socket}; }, "The socket the message arrived on")
      .def_property_readonly(
          "data",
          [](const PySocketMessage& msg) {
            // Each read of `data` builds a new bytes object from the stored payload, so repeated
            // reads of a large message cost a copy each time.
            return py::bytes(reinterpret_cast<const char*>(msg.data.data()), msg.data.size());
          },
          "The message payload.")
      .def("__repr__", [](const PySocketMessage& msg) {
        return "IvraSocketMessage(socket_id=" + std::to_string(msg.socket->id()) +
               ", peer_id=" + std::to_string(msg.socket->remote_peer_id()) + ", len=" + std::to_string(msg.data.size()) +
               ")";
      });

  py::class_<PySocketStream>(m, "IvraSocketStream", "Async iterator over incoming socket messages.")
      .def("__aiter__", [](py::object self) { return self; }, "__aiter__(self)\n--\n\n")
      .def(
          "__anext__", [](PySocketStream& s) { return s.delivery->anext(); },
          "__anext__(self)\n--\n\nThe next socket message, or None once the room is gone.");

  // dynamic_attr gives instances a __dict__. Without it, setting __doc__ on the two members below
  // would fail and the module could not be imported. The hash is that of the int value because
  // members equal that int, and equal objects must hash alike for dict and set lookups.
  py::class_<PySocketType> type(m, "IvraSocketType", "Delivery guarantee of a socket.", py::dynamic_attr());
  type.def("__int__", [](const PySocketType& t) { return type_value(t.value); })
      .def("__index__", [](const PySocketType& t) { return type_value(t.value); })
      .def("__hash__", [](const PySocketType& t) { return py::hash(py::int_(type_value(t.value))); })
      .def("__eq__", [](const PySocketType& t, py::object o) { return compare_type(t, o, true); }, py::is_operator())
      .def("__ne__", [](const PySocketType& t, py::object o) { return compare_type(t, o, false); }, py::is_operator())
      .def("__repr__", [](const PySocketType& t) { return std::string("IvraSocketType.") + type_name(t.value); })
      .def_property_readonly("name", [](const PySocketType& t) { return type_name(t.value); })
      .def_property_readonly("value", [](const PySocketType& t) { return type_value(t.value); });
  py::object reliable = py::cast(PySocketType{client::SocketType::Reliable});
  reliable.attr("__doc__") = "Ordered and retransmitted, carried over a QUIC stream";
  py::object unreliable = py::cast(PySocketType{client::SocketType::Unreliable});
  unreliable.attr("__doc__") = "Fire and forget, carried in datagrams";
  // The members are plain class attributes. Other places, such as `info.kind`, create a fresh
  // PySocketType, so Python code has to compare with == and not with `is`.
  type.attr("Reliable") = reliable;
  type.attr("Unreliable") = unreliable;
}

}  // namespace ivra::py_bindings
