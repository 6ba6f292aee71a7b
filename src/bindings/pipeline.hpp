#pragma once
// IvraPipeline: the Python handle on an encoder's or decoder's effect pipeline.
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "media/audio/pipeline.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

// One per read of an owner's `pipeline` property; all of them share the owner's pipeline and keep
// it alive.
struct PyPipeline {
  std::shared_ptr<audio::Pipeline> pipeline;
};

// The registered IvraPipeline class, for the effect areas that add their insert and configuration
// methods to it (e.g. `pipeline_class(m).def("insert_vad", ...)`).
inline py::class_<PyPipeline> pipeline_class(py::module_& m) { return py::class_<PyPipeline>(m.attr("IvraPipeline")); }

}  // namespace ivra::py_bindings
