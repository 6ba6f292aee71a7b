// IvraVadConfig, IvraVadSensitivity and the VAD members of IvraPipeline (insert_vad,
// set_vad_config).
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/error.hpp"
#include "bindings/module.hpp"
#include "bindings/pipeline.hpp"
#include "media/audio/vad.hpp"

namespace ivra::py_bindings {
namespace {

using audio::SensitivityRange;
using audio::VadProcessor;
using audio::VadProcessorConfig;

}  // namespace

// Registers the two value types and then adds the VAD methods to the pipeline's Python class. Both
// methods follow one pattern: work on the pipeline without the GIL, keep the outcome in a local,
// and turn an error into a Python exception once the GIL is held again.
void bind_vad(py::module_& m) {
  // IvraVadConfig is registered first (module order); its properties hold IvraVadSensitivity
  // values, which are converted when a property is used, not at registration.
  py::class_<VadProcessorConfig> config(m, "IvraVadConfig", "Configuration for Voice Activity Detection effect.");
  // Declared before members are added to either class, so the signatures pybind11 generates can
  // show the Python names of both types.
  py::class_<SensitivityRange> sensitivity(m, "IvraVadSensitivity", "Voice activity threshold configuration.");

  // Because the getters copy, `config.voice_activity.attack_threshold = 0.5` changes only a
  // temporary. To change a threshold, modify the copy and assign it back to the property.
  config
      .def(py::init([](std::optional<SensitivityRange> voice_activity, std::optional<SensitivityRange> volume_gate) {
             // None means different things for the two arguments: voice_activity falls back to the
             // default thresholds, while volume_gate stays disabled. So IvraVadConfig(None, None)
             // has the voice detector on; switching it off takes `disabled()` or assigning None to
             // the property afterwards.
             return VadProcessorConfig{voice_activity.value_or(SensitivityRange{}), volume_gate};
           }),
           py::arg("voice_activity") = py::none(), py::arg("volume_gate") = py::none(),
           "__init__(self, voice_activity=None, volume_gate=None)\n--\n\n"
           "Create a new VAD configuration.\n\n"
           "Args:\n"
           "    voice_activity: Voice activity sensitivity (default: enabled with 0.9/0.8 thresholds)\n"
           "    volume_gate: Volume gate sensitivity (default: disabled)")
      .def_static("disabled", &VadProcessorConfig::disabled,
                  "disabled()\n--\n\n"
                  "Create a configuration that disables VAD entirely.")
      // Getters return a copy (a new IvraVadSensitivity); setters store None as disabled.
      .def_property(
          "voice_activity", [](const VadProcessorConfig& c) { return c.voice_activity; },
          [](VadProcessorConfig& c, std::optional<SensitivityRange> value) { c.voice_activity = value; },
          "Voice activity sensitivity (None to disable)")
      .def_property(
          "volume_gate", [](const VadProcessorConfig& c) { return c.volume_gate; },
          [](VadProcessorConfig& c, std::optional<SensitivityRange> value) { c.volume_gate = value; },
          "Volume gate sensitivity (None to disable)");

  sensitivity
      .def(py::init([](float attack_threshold, float release_threshold) {
             // The Python defaults below are written out separately from the SensitivityRange{}
             // used by IvraVadConfig, so change both together. Thresholds are stored as 32-bit
             // floats: 0.9 reads back as 0.8999999761581421, and an exact comparison with 0.9 in
             // Python is False.
             return SensitivityRange{attack_threshold, release_threshold};
           }),
           py::arg("attack_threshold") = 0.9f, py::arg("release_threshold") = 0.8f,
           "__init__(self, attack_threshold=0.9, release_threshold=0.8)\n--\n\n"
           "Create a pair of thresholds.\n\n"
           "Voice starts at or above attack_threshold and continues while at or above\n"
           "release_threshold. For the voice activity detector both are probabilities (0..1); for\n"
           "the volume gate they are levels in dBFS (for example -40.0).\n\n"
           "Args:\n"
           "    attack_threshold: Threshold for triggering voice activity detection\n"
           "    release_threshold: Threshold for releasing voice activity detection")
      .def_readwrite("attack_threshold", &SensitivityRange::attack_threshold,
                     "Threshold for triggering voice activity detection")
      .def_readwrite("release_threshold", &SensitivityRange::release_threshold,
                     "Threshold for releasing voice activity detection");

  pipeline_class(m)
      .def(
          "insert_vad",
          [](const PyPipeline& self, size_t index, const VadProcessorConfig& config) {
            // Starts empty because the result is produced in the inner scope but needed after it;
            // no placeholder id has to be invented.
            std::optional<expected<audio::EffectId, audio::PipelineError>> id;
            {
              // Taking the list lock happens without the GIL.
              py::gil_scoped_release release;
              // The effect is also built without the GIL, so nothing in this scope may touch
              // Python objects. `config` is a plain C++ reference, kept alive by the caller's
              // argument.
              id.emplace(self.pipeline->insert(index, VadProcessor::create(config)));
            }
            // The scope above has ended and the GIL is held again, which unwrap needs because it
            // may raise IvraError.
            return unwrap(std::move(*id));
          },
          py::arg("index"), py::arg("config"),
          "insert_vad(self, index, config)\n--\n\n"
          "Insert a VAD effect at the specified index.\n\n"
          "The effect marks every block as voice or silence; an encoder sends nothing while blocks\n"
          "are silent except the block that ends a talk spurt. A block is voice only when every\n"
          "enabled detector says so; voice continues for 15 blocks (300 ms) after the last voiced\n"
          "block. While the voice activity detector is enabled and no voice is present, the effect\n"
          "holds two blocks (40 ms) back so that the start of speech is kept.\n\n"
          "Args:\n"
          "    index: The position in the pipeline (0..=effect_count)\n"
          "    config: The IvraVadConfig of the effect\n\n"
          "Returns:\n"
          "    The effect ID for the inserted effect\n\n"
          "Raises:\n"
          "    IvraError: if the index is out of bounds")
      .def(
          "set_vad_config",
          [](const PyPipeline& self, audio::EffectId effect_id, const VadProcessorConfig& config) {
            std::optional<expected<void, audio::PipelineError>> result;
            {
              // Waits for a block being processed by the effect.
              py::gil_scoped_release release;
              // An unknown id and a wrong kind of effect both come back through this one result.
              // The kind can only be checked inside the callback, where the effect itself is
              // available. `config` is captured by reference and must not be used after this call.
              result.emplace(self.pipeline->update_effect(
                  effect_id, [&config](audio::Effect& effect) -> expected<void, audio::PipelineError> {
                    auto vad = audio::effect_as<VadProcessor>(effect);
                    // Given the id of a voice isolation effect, for example, the cast fails here,
                    // set_config is not reached and that effect keeps its settings.
                    if (!vad) return unexpected(std::move(vad).error());
                    (*vad)->set_config(config);
                    // An empty initializer is the success value of expected<void, ...>.
                    return {};
                  }));
            }
            unwrap(std::move(*result));
          },
          py::arg("effect_id"), py::arg("config"),
          "set_vad_config(self, effect_id, config)\n--\n\n"
          "Replace the configuration of a VAD effect.\n\n"
          "The effect keeps its current decision, hang-over and held-back blocks.\n\n"
          "Args:\n"
          "    effect_id: The ID of the VAD effect\n"
          "    config: The new IvraVadConfig\n\n"
          "Raises:\n"
          "    IvraError: if no effect has that ID or if it is not a VAD effect");
}

}  // namespace ivra::py_bindings
