/*
 * Supplies the texts for errors found by the bindings, creates the two Python exception classes
 * and registers the translator that uses them. An error raised through raise or unwrap travels as
 * an IvraException, and the translator turns it into a Python error carrying the same text.
 */
#include "bindings/error.hpp"

namespace ivra::py_bindings {

// Kinds without a colon in their text ignore detail. JoinFailed with the detail "timeout" gives
// "failed to join room: timeout".
std::string ModuleError::message() const {
  switch (kind) {
    case Kind::BadGatewayUrl: return "invalid gateway URL: " + detail;
    case Kind::BadAuthorization: return "invalid authorization: " + detail;
    case Kind::ChannelOutOfRange: return "invalid channel; must be in range 0..=63";
    case Kind::CipherAlreadyBound: return "cipher is already bound to another room";
    case Kind::PoolStartFailed: return "failed to start connection pool: " + detail;
    case Kind::PoolShutDown: return "connection pool has been shut down";
    case Kind::RoomClosed: return "room has been closed";
    case Kind::JoinFailed: return "failed to join room: " + detail;
    case Kind::RpcConversion: return "could not convert rpc into a Python value: " + detail;
  }
  return detail;
}

// The store runs the lambda once and keeps the reference, so the handle stays valid for later
// callers.
py::handle ivra_error_type() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        PyObject* t = PyErr_NewException("ivra_voice.PyIvraError", PyExc_Exception, nullptr);
        if (!t) py::pybind11_fail("Failed to initialize new exception type.");
        return py::reinterpret_steal<py::object>(t);
      })
      .get_stored();
}

py::handle internal_fault_type() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        PyObject* t = PyErr_NewExceptionWithDoc(
            "ivra_voice.InternalFault",
            "An internal invariant of ivra_voice was broken. Please report it with the message.",
            PyExc_RuntimeError, nullptr);
        if (!t) py::pybind11_fail("Failed to initialize new exception type.");
        return py::reinterpret_steal<py::object>(t);
      })
      .get_stored();
}

void bind_error(py::module_& m) {
  // Python code finds the class as IvraError, although its own name is PyIvraError.
  m.add_object("IvraError", ivra_error_type());
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const IvraException& e) {
      PyErr_SetObject(ivra_error_type().ptr(), py::str(e.what()).ptr());
    } catch (const py::builtin_exception&) {
      // This type and error_already_set also derive from std::exception, so they must be caught
      // ahead of the last handler, which would turn them into InternalFault. Rethrowing passes
      // them to the next translator.
      throw;  // pybind11's own TypeError, ValueError, ... translations
    } catch (const py::error_already_set&) {
      throw;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      // Anything else escaping native code is a broken invariant, never an abort.
      PyErr_SetString(internal_fault_type().ptr(), e.what());
    }
  });
}

}  // namespace ivra::py_bindings
