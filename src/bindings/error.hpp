#pragma once
// The one exception type and the one rule that turns every error of the core into it.
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/base/expected.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

// Thrown by binding code; translated into IvraError(message) when it reaches Python.
class IvraException : public std::exception {
 public:
  explicit IvraException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Failures that the module surface detects itself.
struct ModuleError {
  enum class Kind {
    BadGatewayUrl,       // "invalid gateway URL: {}"
    BadAuthorization,    // "invalid authorization: {}"
    ChannelOutOfRange,   // "invalid channel; must be in range 0..=63"
    CipherAlreadyBound,  // "cipher is already bound to another room"
    PoolStartFailed,     // "failed to start connection pool: {}"
    PoolShutDown,        // "connection pool has been shut down"
    RoomClosed,          // "room has been closed"
    JoinFailed,          // "failed to join room: {}"
    RpcConversion,       // "could not convert rpc into a Python value: {}"
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// The exception class ivra_voice.PyIvraError, created once on first use.
py::handle ivra_error_type();
// The exception class for broken internal invariants, created once on first use.
py::handle internal_fault_type();

// The generic rule: anything with a display text becomes IvraError(text).
template <class E>
[[noreturn]] void raise(const E& error) {
  throw IvraException(std::string(error.message()));
}
[[noreturn]] inline void raise_text(std::string text) { throw IvraException(std::move(text)); }

template <class T, class E>
T unwrap(expected<T, E>&& r) {
  if (!r) raise(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Registers IvraError in the module and the translators for IvraException and internal faults.
void bind_error(py::module_& m);

}  // namespace ivra::py_bindings
