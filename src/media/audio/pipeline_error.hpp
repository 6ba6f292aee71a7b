#pragma once
// Errors of the effect pipeline and of building its effects, with their display texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ivra::audio {

using EffectId = uint32_t;

enum class EffectType : uint8_t;  // effect.hpp

struct PipelineError {
  enum class Kind {
    IndexOutOfBounds,       // "index {} out of bounds for {} (max: {})"
    EffectNotFound,         // "effect with id {} not found"
    LockPoisoned,           // "lock poisoned"
    AudioProcessingFailed,  // "failed to initialize apm ({})" or "unknown apm error"
    VoiceIsolationFailed,   // "failed to initialize voice isolation ({})" or
                            // "voice isolation model expects {} samples per frame, pipeline delivers {}"
    WrongKind,              // "effect is not of type {}"
    EffectBusy,             // "effect with id {} is busy": asked for from inside its own processing
  };
  Kind kind = Kind::LockPoisoned;
  size_t index = 0;                   // IndexOutOfBounds: the index; VI: the model's frame size
  size_t limit = 0;                   // IndexOutOfBounds: the limit; VI: the pipeline's frame size
  const char* argument = "";          // IndexOutOfBounds: "index" or "new_index"
  EffectId id = 0;                    // EffectNotFound, EffectBusy
  EffectType expected{};              // WrongKind
  std::optional<std::string> detail;  // AudioProcessingFailed, VoiceIsolationFailed: the library's text

  PipelineError() = default;
  explicit PipelineError(Kind k) : kind(k) {}

  static PipelineError index_out_of_bounds(size_t index, const char* argument, size_t limit) {
    PipelineError e(Kind::IndexOutOfBounds);
    e.index = index;
    e.argument = argument;
    e.limit = limit;
    return e;
  }
  static PipelineError effect_not_found(EffectId id) {
    PipelineError e(Kind::EffectNotFound);
    e.id = id;
    return e;
  }
  static PipelineError lock_poisoned() { return PipelineError(Kind::LockPoisoned); }
  static PipelineError wrong_kind(EffectType expected) {
    PipelineError e(Kind::WrongKind);
    e.expected = expected;
    return e;
  }
  static PipelineError effect_busy(EffectId id) {
    PipelineError e(Kind::EffectBusy);
    e.id = id;
    return e;
  }
  // The APM could not be built: the WebRTC error text, or none for an error without a code.
  static PipelineError apm_failed(std::optional<std::string> text) {
    PipelineError e(Kind::AudioProcessingFailed);
    e.detail = std::move(text);
    return e;
  }
  // The voice isolation model could not be loaded or instantiated.
  static PipelineError vi_failed(std::string text) {
    PipelineError e(Kind::VoiceIsolationFailed);
    e.detail = std::move(text);
    return e;
  }
  // The model's hop size differs from the pipeline's 10 ms frame.
  static PipelineError vi_frame_mismatch(size_t model_frame, size_t pipeline_frame) {
    PipelineError e(Kind::VoiceIsolationFailed);
    e.index = model_frame;
    e.limit = pipeline_frame;
    return e;
  }

  std::string message() const;
};

}  // namespace ivra::audio
