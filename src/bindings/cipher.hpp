#pragma once
// IvraCipher's side of a room: binding a cipher to the room it serves (the cipher state itself
// and the room's filter are client::CipherState and client::cipher_filter).
#include <pybind11/pybind11.h>

#include <memory>

#include "client/cipher_filter.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

// Binds an IvraCipher to a new room: its cipher state, or IvraError when it already serves a room
// (or its own key cannot be made).
std::shared_ptr<client::CipherState> bind_cipher_to_room(const py::object& cipher);
// Whether `o` is an IvraCipher.
bool is_cipher(const py::handle& o);

void bind_cipher(py::module_& m);

}  // namespace ivra::py_bindings
