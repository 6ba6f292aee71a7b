// IvraApmConfig, IvraNoiseSuppressionLevel, IvraGainControllerVersion and the APM methods of
// IvraPipeline (insert_apm, set_apm_config, update_apm_playback).
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/error.hpp"
#include "bindings/float_buffer.hpp"
#include "bindings/module.hpp"
#include "bindings/pipeline.hpp"
#include "media/audio/apm.hpp"

namespace ivra::py_bindings {

namespace {

using audio::ApmConfig;
using audio::ApmEffect;
using audio::GainControllerVersion;
using audio::NoiseSuppressionLevel;

// Unscoped, so that the Python members compare equal to their int values.
enum NoiseSuppressionValue : int { kNsNone = 0, kNsLow = 1, kNsModerate = 2, kNsHigh = 3, kNsVeryHigh = 4 };
// Each number here has to equal that of the matching GainControllerVersion enumerator, because the
// converters below cast between the two without a lookup. Python callers see these numbers too,
// since the members convert to int.
enum GainControllerValue : int { kGcNone = 0, kGcV1 = 1, kGcV2 = 2 };

// All four converters carry the underlying number across unchanged and check nothing: kNsHigh is
// 3, so to_level gives the NoiseSuppressionLevel whose value is 3. Renumbering or reordering one
// side alone would still compile and silently select another setting. A new level needs the same
// number on both sides and a value() line in bind_apm, or Python would have no member name for it.
NoiseSuppressionValue to_value(NoiseSuppressionLevel level) { return static_cast<NoiseSuppressionValue>(level); }
NoiseSuppressionLevel to_level(NoiseSuppressionValue value) { return static_cast<NoiseSuppressionLevel>(value); }
GainControllerValue to_value(GainControllerVersion version) { return static_cast<GainControllerValue>(version); }
GainControllerVersion to_version(GainControllerValue value) { return static_cast<GainControllerVersion>(value); }

// "IvraNoiseSuppressionLevel.High" rather than the default "<IvraNoiseSuppressionLevel.High: 3>".
template <class Enum>
void set_member_repr(py::enum_<Enum>& type, const char* class_name) {
  // Assigning the attribute replaces the __repr__ that py::enum_ installed. Adding one with def
  // would only chain an overload behind it, and the first would keep answering. The lambda holds
  // the bare class_name pointer for as long as the type lives, so callers must pass a string
  // literal or other static storage. The is_method mark makes the function bind to the instance,
  // which arrives as self.
  type.attr("__repr__") = py::cpp_function(
      [class_name](const py::object& self) { return py::str("{}.{}").format(class_name, self.attr("name")); },
      py::name("__repr__"), py::is_method(type));
}

// Runs `op(ApmEffect&)` on the effect `effect_id` after the kind check, without the GIL (the
// effect's lock may be held for one block's processing).
template <class Op>
void update_apm(const PyPipeline& self, audio::EffectId effect_id, Op&& op) {
  using Result = expected<void, audio::PipelineError>;
  // Declared outside the inner block so that the outcome survives until the GIL is held again.
  Result result;
  {
    // Until this block closes, neither op nor the lambda around it may touch a Python object or
    // call the Python API. Callers therefore convert their arguments beforehand.
    py::gil_scoped_release release;
    // The lambda borrows op and the caller's locals by reference, so it must run before
    // update_effect returns and must not be kept.
    result = self.pipeline->update_effect(effect_id, [&](audio::Effect& e) -> Result {
      auto apm = audio::effect_as<ApmEffect>(e);
      // On an effect of another kind op never runs, and the error is handed back through
      // update_effect, leaving that effect untouched.
      if (!apm) return unexpected(std::move(apm).error());
      // The first dereference opens the expected, the second reaches the ApmEffect it refers to.
      op(**apm);
      return {};
    });
  }
  // Runs after the block has taken the GIL back, so a failure can become a Python exception here.
  unwrap(std::move(result));
}

constexpr const char* kConfigDoc = R"doc(Configuration for Audio Processing Module effect.

Selects the WebRTC audio processing features that an APM effect runs on every captured block:
echo cancellation (fed with the local playback through ``IvraPipeline.update_apm_playback``),
high-pass filter, transient suppression, noise suppression and automatic gain control.)doc";

}  // namespace

// Registers the config class and the two enums on the module, then adds the three APM methods to
// the existing IvraPipeline class. Default arguments are converted to Python objects at the moment
// def runs, so moving the constructor's def above the enum registrations would make the module's
// import fail.
void bind_apm(py::module_& m) {
  // The class first, for the module's order; its constructor's enum defaults need the enums.
  py::class_<ApmConfig> config(m, "IvraApmConfig", kConfigDoc);

  py::enum_<NoiseSuppressionValue> ns(m, "IvraNoiseSuppressionLevel",
                                      "Noise suppression level for APM. `None` disables noise suppression.");
  // export_values is not called, so the members stay inside their enum and the "None" of each enum
  // cannot clash at module level. None is a Python keyword, so that member is reached with getattr
  // or as IvraNoiseSuppressionLevel(0).
  ns.value("None", kNsNone).value("Low", kNsLow).value("Moderate", kNsModerate).value("High", kNsHigh);
  ns.value("VeryHigh", kNsVeryHigh);
  // The name is repeated by hand and printed as given, so it has to change together with the one
  // registered above.
  set_member_repr(ns, "IvraNoiseSuppressionLevel");

  py::enum_<GainControllerValue> gc(m, "IvraGainControllerVersion",
                                    "Gain controller version for APM. `None` disables automatic gain control.");
  gc.value("None", kGcNone).value("V1", kGcV1).value("V2", kGcV2);
  set_member_repr(gc, "IvraGainControllerVersion");

  // The three flags are bound directly as bool members. The two enum settings go through getter
  // and setter pairs, because the struct stores the audio enums while Python knows only the Value
  // enums registered here.
  config
      .def(py::init([](bool echo_canceller, bool high_pass_filter, bool transient_suppressor,
                       NoiseSuppressionValue noise_suppression_level, GainControllerValue gain_controller_version) {
             // The values are matched by position. The first three are all bool, so swapping two
             // of them would compile and switch on the wrong feature.
             return ApmConfig{echo_canceller, high_pass_filter, transient_suppressor, to_level(noise_suppression_level),
                              to_version(gain_controller_version)};
           }),
           py::arg("echo_canceller") = false, py::arg("high_pass_filter") = false,
           py::arg("transient_suppressor") = false, py::arg("noise_suppression_level") = kNsNone,
           py::arg("gain_controller_version") = kGcNone,
           "__init__(self, echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
           "noise_suppression_level=..., gain_controller_version=...)\n--\n\n"
           "Create a new APM configuration.\n\n"
           "Args:\n"
           "    echo_canceller: Enable echo cancellation\n"
           "    high_pass_filter: Enable high-pass filter\n"
           "    transient_suppressor: Enable transient suppression\n"
           "    noise_suppression_level: Noise suppression level (default: IvraNoiseSuppressionLevel.None)\n"
           "    gain_controller_version: Gain controller version (default: IvraGainControllerVersion.None)")
      .def_static(
          "with_noise_suppression",
          [](NoiseSuppressionValue level) { return ApmConfig::with_noise_suppression(to_level(level)); },
          py::arg("level"),
          "with_noise_suppression(level)\n--\n\n"
          "Create a configuration with noise suppression enabled.\n\n"
          "Every other feature is off and there is no gain control.\n\n"
          "Args:\n    level: The IvraNoiseSuppressionLevel")
      .def_readwrite("echo_canceller", &ApmConfig::echo_canceller, "Enable echo cancellation")
      .def_readwrite("high_pass_filter", &ApmConfig::high_pass_filter, "Enable high-pass filter")
      .def_readwrite("transient_suppressor", &ApmConfig::transient_suppressor, "Enable transient suppression")
      .def_property(
          "noise_suppression_level", [](const ApmConfig& c) { return to_value(c.noise_suppression_level); },
          [](ApmConfig& c, NoiseSuppressionValue level) { c.noise_suppression_level = to_level(level); },
          "Noise suppression level")
      .def_property(
          "gain_controller_version", [](const ApmConfig& c) { return to_value(c.gain_controller_version); },
          [](ApmConfig& c, GainControllerValue version) { c.gain_controller_version = to_version(version); },
          "Gain controller version");

  // Building WebRTC's instance happens without the GIL.
  pipeline_class(m)
      .def(
          "insert_apm",
          [](const PyPipeline& self, size_t index, uint32_t playback_sample_rate, bool playback_stereo,
             const ApmConfig& config) {
            // Filled in by either branch below and read only once the GIL is back.
            expected<audio::EffectId, audio::PipelineError> result;
            {
              // self and config stay alive without the GIL because the running call holds
              // references to its arguments.
              py::gil_scoped_release release;
              auto effect = ApmEffect::create(playback_sample_rate, playback_stereo, config);
              // If creation failed, insert is not called and the pipeline stays as it was;
              // otherwise ownership of the effect moves into the pipeline. The error arm spells
              // out its type because both arms of the conditional must agree on one.
              result = effect ? self.pipeline->insert(index, std::move(*effect))
                              : expected<audio::EffectId, audio::PipelineError>(unexpected(std::move(effect).error()));
            }
            return unwrap(std::move(result));
          },
          py::arg("index"), py::arg("playback_sample_rate"), py::arg("playback_stereo"), py::arg("config"),
          "insert_apm(self, index, playback_sample_rate, playback_stereo, config)\n--\n\n"
          "Insert an APM effect at the specified index.\n\n"
          "Args:\n"
          "    index: The position in the pipeline, 0..=effect_count\n"
          "    playback_sample_rate: Sample rate in Hz of the audio later passed to update_apm_playback\n"
          "    playback_stereo: Whether that audio is interleaved stereo\n"
          "    config: The IvraApmConfig (copied)\n\n"
          "Returns:\n    The effect ID for the inserted effect")
      .def(
          "set_apm_config",
          [](const PyPipeline& self, audio::EffectId effect_id, const ApmConfig& config) {
            // config is only borrowed for the duration of the call.
            update_apm(self, effect_id, [&](ApmEffect& apm) { apm.set_config(config); });
          },
          py::arg("effect_id"), py::arg("config"),
          "set_apm_config(self, effect_id, config)\n--\n\n"
          "Replace the configuration of an APM effect.\n\n"
          "Features whose settings stay the same keep their state (the echo canceller what it has\n"
          "learned); switching a feature on or off makes WebRTC start all of them afresh.\n\n"
          "Args:\n"
          "    effect_id: The ID of an APM effect\n"
          "    config: The new IvraApmConfig (copied)")
      .def(
          "update_apm_playback",
          [](const PyPipeline& self, audio::EffectId effect_id, py::handle samples, uint64_t delay_ms) {
            // Built before update_apm drops the GIL, since examining a buffer or converting a
            // sequence needs Python. Being a local of this lambda, it is also destroyed after the
            // GIL has been taken back.
            const FloatSamples in(samples, "update_apm_playback", "samples");
            // The samples are read without the GIL, through a view that is valid only while `in`
            // exists, which covers the whole update_apm call.
            update_apm(self, effect_id, [&](ApmEffect& apm) { apm.update_playback(in.samples(), delay_ms); });
          },
          py::arg("effect_id"), py::arg("samples"), py::arg("delay_ms"),
          "update_apm_playback(self, effect_id, samples, delay_ms)\n--\n\n"
          "Feed playback audio into an APM effect for echo cancellation.\n\n"
          "Call this with the audio that is being played back on the local device, so the echo\n"
          "canceller knows what to subtract from the captured signal.\n\n"
          "Args:\n"
          "    effect_id: The ID of an APM effect\n"
          "    samples: Floats at the playback sample rate, interleaved if the playback is stereo: a\n"
          "        float32 buffer (numpy array, array('f')) is read in place, a buffer of another\n"
          "        type refused with TypeError, any other sequence converted; a partial 20 ms block\n"
          "        waits for the next call\n"
          "    delay_ms: Estimated delay between playback and capture in milliseconds");
}

}  // namespace ivra::py_bindings
