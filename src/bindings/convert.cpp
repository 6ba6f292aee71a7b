#include "bindings/convert.hpp"

#include <cmath>
#include <string>

#include "bindings/error.hpp"
#include "common/base/json.hpp"

namespace ivra::py_bindings {
namespace {

// Raises the pending encoding error as a ValueError naming `inside` + `what` (the interpreter's
// text says which character and where); any other pending error as it is.
[[noreturn]] void raise_not_text(const char* inside, const std::string& what) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  py::error_already_set error;
  throw py::value_error(inside + what + " is not valid UTF-8 text (" + std::string(py::str(error.value())) + ")");
}

// The UTF-8 text of a str; the message is only built for one that has none.
std::string text_of(py::handle str, const char* inside, const std::string& what) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) raise_not_text(inside, what);
  return std::string(data, static_cast<size_t>(size));
}

// The same limit as every JSON and MessagePack value from outside: a value may sit inside at most
// kMaxNesting lists and dicts. `what` names the argument for a str that is not valid text.
nlohmann::json convert(py::handle v, uint32_t depth, const std::string& what) {
  if (depth > kMaxNesting) throw py::value_error("value is nested more than 1024 levels deep");
  if (v.is_none()) return nullptr;
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow == 0) {
      if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
      // Non-negative numbers are unsigned, as the JSON parser reads them: a value built here is
      // the same as one parsed from its text.
      if (s >= 0) return static_cast<uint64_t>(s);
      return static_cast<int64_t>(s);
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<uint64_t>(u);
      PyErr_Clear();
    }
    throw py::value_error("int is out of the 64-bit range of JSON numbers");
  }
  if (PyFloat_Check(v.ptr())) {
    const double d = PyFloat_AS_DOUBLE(v.ptr());
    if (!std::isfinite(d)) throw py::value_error("float is not a finite number");
    return d;
  }
  if (PyUnicode_Check(v.ptr())) return text_of(v, "a str in ", what);
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    nlohmann::json out = nlohmann::json::array();
    for (py::handle item : py::reinterpret_borrow<py::sequence>(v)) out.push_back(convert(item, depth + 1, what));
    return out;
  }
  if (PyDict_Check(v.ptr()) || (PyMapping_Check(v.ptr()) && py::hasattr(v, "items") && py::hasattr(v, "keys"))) {
    nlohmann::json out = nlohmann::json::object();
    py::object items = v.attr("items")();
    for (py::handle kv : items) {
      auto pair = py::reinterpret_borrow<py::tuple>(kv);
      if (!PyUnicode_Check(pair[0].ptr()))
        throw py::type_error("dict keys must be str, not " + std::string(py::str(py::type::of(pair[0]).attr("__name__"))));
      out[text_of(pair[0], "a dict key in ", what)] = convert(pair[1], depth + 1, what);
    }
    return out;
  }
  throw py::type_error("cannot convert " + std::string(py::str(py::type::of(v).attr("__name__"))) +
                       " to a JSON value");
}

// An int that fits [0, max]: TypeError for another type, OverflowError otherwise.
uint64_t unsigned_int(py::handle v, uint64_t max, const char* what) {
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
    throw py::type_error(std::string(what) + " must be int, not " + std::string(py::str(py::type::of(v).attr("__name__"))));
  const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  if (u > max) {
    PyErr_Format(PyExc_OverflowError, "%s %llu does not fit in %d bits", what, u, max > 0xffffffffu ? 64 : 32);
    throw py::error_already_set();
  }
  return u;
}

}  // namespace

py::bytes utf8_bytes(py::handle str, const std::string& what) {
  PyObject* encoded = PyUnicode_AsUTF8String(str.ptr());
  if (!encoded) raise_not_text("", what);
  return py::reinterpret_steal<py::bytes>(encoded);
}

std::string utf8_text(py::handle str, const std::string& what) { return text_of(str, "", what); }

nlohmann::json to_json(py::handle value, const std::string& what) { return convert(value, 0, what); }

py::object from_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return py::none();
    case nlohmann::json::value_t::boolean: return py::bool_(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return py::int_(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return py::int_(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return py::float_(v.get<double>());
    case nlohmann::json::value_t::string: return py::str(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      py::list out(v.size());
      size_t i = 0;
      for (const auto& e : v) out[i++] = from_json(e);
      return out;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's objects are std::maps: iteration is already in ascending byte order.
      py::dict out;
      for (const auto& [k, e] : v.items()) out[py::str(k)] = from_json(e);
      return out;
    }
    case nlohmann::json::value_t::binary: {
      py::list out;
      for (uint8_t b : v.get_binary()) out.append(py::int_(b));
      return out;
    }
    case nlohmann::json::value_t::discarded: break;
  }
  return py::none();
}

std::vector<std::pair<uint32_t, uint64_t>> to_peer_masks(py::handle obj) {
  if (!PyDict_Check(obj.ptr())) throw py::type_error("expected a dict of peer id to channel mask");
  std::vector<std::pair<uint32_t, uint64_t>> out;
  const Py_ssize_t size = PyDict_Size(obj.ptr());
  py::list keys(py::reinterpret_borrow<py::dict>(obj).attr("keys")());
  out.reserve(static_cast<size_t>(size));
  Py_ssize_t pos = 0, index = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
    // Converting an int may run Python code that changes the dict under us.
    py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
    const uint64_t peer = unsigned_int(k, 0xffffffffu, "peer id");
    out.emplace_back(static_cast<uint32_t>(peer), unsigned_int(v, ~uint64_t{0}, "channel mask"));
    if (PyDict_Size(obj.ptr()) != size) throw std::runtime_error("dictionary changed size during iteration");
    if (index >= static_cast<Py_ssize_t>(keys.size()) || keys[static_cast<size_t>(index)].ptr() != k.ptr())
      throw std::runtime_error("dictionary keys changed during iteration");
    ++index;
  }
  return out;
}

}  // namespace ivra::py_bindings
