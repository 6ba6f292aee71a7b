#include "bindings/float_buffer.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ivra::py_bindings {
namespace {

static_assert(std::endian::native == std::endian::little, "float32 formats are read as little-endian");

// Native-endian 32-bit floats ('f', '<f', '=f' or '@f' on this little-endian platform).
bool is_native_f32(const Py_buffer& view) {
  if (view.itemsize != 4 || !view.format) return false;
  const std::string_view f(view.format);
  return f == "f" || f == "<f" || f == "=f" || f == "@f";
}

// Big-endian 32-bit floats ('>f' or '!f'): still float32, read with their bytes swapped.
bool is_swapped_f32(const Py_buffer& view) {
  if (view.itemsize != 4 || !view.format) return false;
  const std::string_view f(view.format);
  return f == ">f" || f == "!f";
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace

FloatSamples::FloatSamples(py::handle value, const char* function, const char* argument) {
  PyObject* obj = value.ptr();
  const std::string what = std::string(function) + "() argument '" + argument + "' must be a sequence of floats";
  if (PyObject_CheckBuffer(obj)) {
    // A buffer is taken for what its format says: only float32 (numpy int16 samples read as
    // numbers would be far outside [-1, 1], bytes would be read as their values).
    const std::string refused = what + " or a one-dimensional float32 buffer (numpy float32 array, array('f')), not ";
    if (PyObject_GetBuffer(obj, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      throw py::type_error(refused + "a " + type_name(value) + " whose buffer cannot be read");
    }
    const bool swapped = is_swapped_f32(view_);
    if (view_.ndim != 1 || !(swapped || is_native_f32(view_))) {
      // The destructor does not run for a constructor that throws: release the view here.
      const std::string message = refused + "a " + type_name(value) + " of " + std::to_string(view_.ndim) +
                                  " dimension(s) with format '" + (view_.format ? view_.format : "B") + "'";
      PyBuffer_Release(&view_);
      throw py::type_error(message);
    }
    held_ = true;
    const auto n = static_cast<size_t>(view_.shape[0]);
    const Py_ssize_t stride = view_.strides ? view_.strides[0] : 4;
    if (stride == 4 && !swapped) {
      samples_ = {static_cast<const float*>(view_.buf), n};
      return;
    }
    copy_.resize(n);
    const auto* base = static_cast<const char*>(view_.buf);
    for (size_t i = 0; i < n; ++i) {
      uint32_t bits = 0;
      std::memcpy(&bits, base + static_cast<Py_ssize_t>(i) * stride, sizeof bits);
      if (swapped) bits = __builtin_bswap32(bits);
      std::memcpy(&copy_[i], &bits, sizeof bits);
    }
    samples_ = copy_;
    return;
  }
  // Any sequence of numbers except str. The sequence is not trusted to stay the same while its
  // elements convert (a __float__ may change it).
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) throw py::type_error(what + ", not " + type_name(value));
  auto fast = py::reinterpret_steal<py::object>(PySequence_Fast(obj, what.c_str()));
  if (!fast) throw py::error_already_set();
  copy_.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    auto item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    const double d = PyFloat_Check(item.ptr()) ? PyFloat_AS_DOUBLE(item.ptr()) : PyFloat_AsDouble(item.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    copy_.push_back(static_cast<float>(d));
  }
  samples_ = copy_;
}

FloatSamples::~FloatSamples() {
  if (held_) PyBuffer_Release(&view_);
}

FloatOutput::FloatOutput(py::handle value, const char* function, const char* argument) {
  const std::string what = std::string(function) + "() argument '" + argument +
                           "' must be a writable, contiguous float32 buffer (numpy float32 array, array('f')), not " +
                           type_name(value);
  if (!PyObject_CheckBuffer(value.ptr())) throw py::type_error(what);
  if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    throw py::type_error(what);
  }
  if (view_.ndim > 1 || !is_native_f32(view_)) {
    PyBuffer_Release(&view_);
    throw py::type_error(what);
  }
}

}  // namespace ivra::py_bindings
