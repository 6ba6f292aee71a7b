// IvraViConfig and the voice isolation members of IvraPipeline (insert_vi, set_vi_config).
#include <memory>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "bindings/error.hpp"
#include "bindings/module.hpp"
#include "bindings/pipeline.hpp"
#include "media/audio/voice_isolation.hpp"

namespace ivra::py_bindings {

using audio::ViConfig;
using audio::VoiceIsolationProcessor;

// Mirrors the VAD bindings: a config type, then an insert and an update method on the pipeline
// class, each releasing the GIL for the work and raising only after taking it back.
void bind_vi(py::module_& m) {
  // Both fields are stored as given. The constructor fills ViConfig by position, so its field
  // order has to match the order used here.
  py::class_<ViConfig>(m, "IvraViConfig",
                       "Configuration for the Voice Isolation effect.\n\n"
                       "The effect uses a neural network to separate speech from background sound. The first\n"
                       "instance loads the inference model, additional instances share it.")
      .def(py::init([](bool enabled, float attenuation_limit_db) { return ViConfig{enabled, attenuation_limit_db}; }),
           py::arg("enabled") = true, py::arg("attenuation_limit_db") = 100.0f,
           "__init__(self, enabled=True, attenuation_limit_db=100.0)\n--\n\n"
           "Create a new Voice Isolation configuration.\n\n"
           "Args:\n"
           "    enabled: Whether the effect is active\n"
           "    attenuation_limit_db: Upper bound for how much background sound is attenuated, in dB\n"
           "        (its magnitude counts; 100 or more: no limit, below 0.01: no reduction)")
      .def_readwrite("enabled", &ViConfig::enabled, "Whether the effect is active")
      .def_readwrite("attenuation_limit_db", &ViConfig::attenuation_limit_db,
                     "Upper bound for how much background sound is attenuated, in dB");

  pipeline_class(m)
      .def(
          "insert_vi",
          [](const PyPipeline& self, size_t index, const ViConfig& config) {
            // Left empty until creation or insertion has an outcome. Each branch below fills it
            // exactly once, so the dereference after the scope is valid.
            std::optional<expected<audio::EffectId, audio::PipelineError>> id;
            {
              // Loading the model (the first effect in the process) takes a fraction of a second.
              py::gil_scoped_release release;
              // Unlike the VAD effect, creation itself can fail, because it may load the model. It
              // finishes before the pipeline is touched, so a failed load leaves the effect list
              // as it was. The reverse also holds: an index out of bounds is reported only after
              // the effect has been built.
              auto effect = VoiceIsolationProcessor::create(config);
              // Ownership of the effect passes to insert; `effect` must not be used afterwards.
              if (effect) id.emplace(self.pipeline->insert(index, std::move(*effect)));
              else id.emplace(unexpected(std::move(effect).error()));
            }
            // Runs after the GIL has been taken back, since an error becomes a Python exception
            // here.
            return unwrap(std::move(*id));
          },
          py::arg("index"), py::arg("config"),
          "insert_vi(self, index, config)\n--\n\n"
          "Insert a Voice Isolation effect at the specified index.\n\n"
          "The effect removes background sound from speech with a neural network, in 10 ms steps;\n"
          "its output is delayed by 30 ms and both channels carry the same (mono) result. The\n"
          "first effect in the process loads the model; further effects share it until the last\n"
          "one is removed.\n\n"
          "Args:\n"
          "    index: The position in the pipeline (0..=effect_count)\n"
          "    config: The IvraViConfig of the effect\n\n"
          "Returns:\n"
          "    The effect ID for the inserted effect\n\n"
          "Raises:\n"
          "    IvraError: if the index is out of bounds or the model cannot be loaded")
      .def(
          "set_vi_config",
          [](const PyPipeline& self, audio::EffectId effect_id, const ViConfig& config) {
            using Result = expected<void, audio::PipelineError>;
            // A default expected<void, ...> already counts as success, so it can be declared
            // before the scope without an optional; the assignment below replaces it.
            Result result;
            {
              // Waits for a block being processed by the effect.
              py::gil_scoped_release release;
              // Lookup and change happen in one call: the callback gets the effect belonging to
              // the id, and its error becomes the result of the update. The captured `config`
              // reference is valid only while this method runs.
              result = self.pipeline->update_effect(effect_id, [&config](audio::Effect& effect) -> Result {
                auto vi = audio::effect_as<VoiceIsolationProcessor>(effect);
                // The id may belong to another kind of effect, such as a VAD. Returning here
                // leaves that effect unchanged and surfaces as an IvraError.
                if (!vi) return unexpected(std::move(vi).error());
                (*vi)->set_config(config);
                return {};
              });
            }
            // There is no value to return; unwrap is called only to raise if the update failed.
            unwrap(std::move(result));
          },
          py::arg("effect_id"), py::arg("config"),
          "set_vi_config(self, effect_id, config)\n--\n\n"
          "Replace the configuration of a Voice Isolation effect.\n\n"
          "Switching the effect on resets the model state; it also clears the failed state of an\n"
          "effect that stopped after a processing error.\n\n"
          "Args:\n"
          "    effect_id: The ID of the Voice Isolation effect\n"
          "    config: The new IvraViConfig\n\n"
          "Raises:\n"
          "    IvraError: if no effect has that ID or it is not a Voice Isolation effect");
}

}  // namespace ivra::py_bindings
