/*
 * Gives Python a thin handle on a shared native effect pipeline, plus the enum that names the
 * kinds of effect. The methods forward to that pipeline, and results that can fail go through
 * unwrap before a value reaches Python. Where a call may wait for an effect's lock, the native
 * result lands in a local while the GIL is released, and Python is touched again after it is
 * reacquired. The enum has to be registered as well before get_effect_type can return a value to
 * Python.
 */
#include "bindings/pipeline.hpp"

#include <string>

#include "bindings/error.hpp"
#include "bindings/module.hpp"

namespace ivra::py_bindings {

namespace {

// Unscoped, so that the Python members compare equal to their int values.
enum EffectTypeValue : int { kVad = 0, kApm = 1, kVi = 2, kCustom = 3 };

// Converts by number, not by name, so the numeric values of audio::EffectType and EffectTypeValue
// have to agree: a native 2 becomes kVi and shows up in Python as IvraEffectType.Vi. Reordering
// one enum alone would report wrong types without any error.
EffectTypeValue to_value(audio::EffectType type) { return static_cast<EffectTypeValue>(static_cast<int>(type)); }

constexpr const char* kPipelineDoc = R"doc(IVRA audio processing pipeline.

An ordered chain of effects that every 20 ms block of an encoder or decoder passes through.
Obtain one from the ``pipeline`` property of an ``IvraEncoder`` or ``IvraDecoder``; all objects
read from one owner share its pipeline. Effects can be inserted, moved, removed and reconfigured
from any thread, also while the owner is processing audio.)doc";

}  // namespace

// Must run before the areas that extend the class, because pipeline_class() looks IvraPipeline up
// as an attribute of the module.
void bind_pipeline(py::module_& m) {
  // Calls that may wait for an effect's lock (up to one block's processing) release the GIL.
  py::class_<PyPipeline>(m, "IvraPipeline", kPipelineDoc)
      .def_property_readonly(
          "effect_count", [](const PyPipeline& self) { return self.pipeline->len(); },
          "Get the number of effects in the pipeline.")
      .def(
          "move_effect",
          [](const PyPipeline& self, audio::EffectId effect_id, size_t new_index) {
            // With effects A, B, C, moving A to index 2 gives B, C, A, since the index counts
            // positions in the remaining B, C.
            unwrap(self.pipeline->move(effect_id, new_index));
          },
          py::arg("effect_id"), py::arg("new_index"),
          "move_effect(self, effect_id, new_index)\n--\n\n"
          "Move an effect to a new position in the pipeline.\n\n"
          "Args:\n    effect_id: The ID of the effect to move\n"
          "    new_index: Its new index, counted after taking it out")
      .def(
          "remove_effect",
          [](const PyPipeline& self, audio::EffectId effect_id) {
            // Declared outside the inner block so that it outlives the GIL release; unwrap may
            // raise a Python exception and so has to run after the GIL is back.
            expected<void, audio::PipelineError> result;
            {
              py::gil_scoped_release release;
              result = self.pipeline->remove(effect_id);
            }
            unwrap(std::move(result));
          },
          py::arg("effect_id"),
          "remove_effect(self, effect_id)\n--\n\n"
          "Remove an effect from the pipeline.\n\n"
          "Args:\n    effect_id: The ID of the effect to remove")
      .def(
          "get_effect_id",
          [](const PyPipeline& self, size_t index) { return unwrap(self.pipeline->get_id(index)); },
          py::arg("index"),
          "get_effect_id(self, index)\n--\n\n"
          "Get the effect ID at a given index.\n\n"
          "Args:\n    index: The position in the pipeline\n\n"
          "Returns:\n    The effect ID at that position")
      .def(
          "get_effect_index",
          [](const PyPipeline& self, audio::EffectId effect_id) { return unwrap(self.pipeline->get_index(effect_id)); },
          py::arg("effect_id"),
          "get_effect_index(self, effect_id)\n--\n\n"
          "Get the index of an effect by its ID.\n\n"
          "Args:\n    effect_id: The ID of the effect\n\n"
          "Returns:\n    The effect's position in the pipeline")
      .def(
          "get_effect_type",
          [](const PyPipeline& self, audio::EffectId effect_id) {
            expected<audio::EffectType, audio::PipelineError> result;
            {
              py::gil_scoped_release release;
              // The callback runs while the GIL is released, so it must stay free of Python calls;
              // it returns a plain enum value.
              result = self.pipeline->update_effect(effect_id, [](audio::Effect& e) { return e.type(); });
            }
            return to_value(unwrap(std::move(result)));
          },
          py::arg("effect_id"),
          "get_effect_type(self, effect_id)\n--\n\n"
          "Get the type of an effect.\n\n"
          "Args:\n    effect_id: The ID of the effect\n\n"
          "Returns:\n    The effect's IvraEffectType")
      .def(
          "dump",
          [](const PyPipeline& self) {
            // A native string carries the text across the GIL boundary; pybind11 makes the Python
            // str from it after the return.
            std::string text;
            {
              py::gil_scoped_release release;
              // The first dump() builds the JSON value, the second serialises it without
              // indentation.
              text = self.pipeline->dump().dump();
            }
            return text;
          },
          "dump(self)\n--\n\n"
          "Dump the pipeline configuration as a JSON string.\n\n"
          "Returns:\n    A compact JSON array with one object per effect, in processing order");
}

void bind_effect_type(py::module_& m) {
  py::enum_<EffectTypeValue> type(m, "IvraEffectType", "Type of an effect in the pipeline.");
  type.value("Vad", kVad).value("Apm", kApm).value("Vi", kVi).value("Custom", kCustom);
  // "IvraEffectType.Vad" rather than the default "<IvraEffectType.Vad: 0>".
  type.attr("__repr__") = py::cpp_function(
      [](const py::object& self) {
        // The name is the one given to value() above, so kVi prints as IvraEffectType.Vi.
        return py::str("IvraEffectType.{}").format(self.attr("name"));
      },
      py::name("__repr__"), py::is_method(type));
}

}  // namespace ivra::py_bindings
