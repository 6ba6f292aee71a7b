#pragma once
// Audio samples across the Python boundary without a Python object per sample: float32 buffers
// (numpy arrays, array('f'), memoryviews) are read and written in place.
#include <pybind11/pybind11.h>

#include <span>
#include <vector>

namespace ivra::py_bindings {

namespace py = pybind11;

// The samples of an argument: a one-dimensional native float32 buffer is viewed in place (gathered
// when strided or big-endian); any other buffer (int16 samples, float64, bytes) is refused; a
// sequence of numbers that is not a buffer (not str) is converted one element at a time.
// TypeError names `function` and `argument` otherwise. The view lives as long as this object.
class FloatSamples {
 public:
  FloatSamples(py::handle value, const char* function, const char* argument);
  FloatSamples(const FloatSamples&) = delete;
  FloatSamples& operator=(const FloatSamples&) = delete;
  ~FloatSamples();

  std::span<const float> samples() const { return samples_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::vector<float> copy_;
  std::span<const float> samples_;
};

// A writable, contiguous, one-dimensional native float32 buffer, held for the duration of a call.
// TypeError names `function` and `argument` for anything else.
class FloatOutput {
 public:
  FloatOutput(py::handle value, const char* function, const char* argument);
  FloatOutput(const FloatOutput&) = delete;
  FloatOutput& operator=(const FloatOutput&) = delete;
  ~FloatOutput() { PyBuffer_Release(&view_); }

  std::span<float> samples() const { return {static_cast<float*>(view_.buf), static_cast<size_t>(view_.len) / sizeof(float)}; }

 private:
  Py_buffer view_{};
};

}  // namespace ivra::py_bindings
