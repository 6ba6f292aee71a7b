/*
 * Builds the display text for an error by switching on its kind, with each case reading just the
 * fields that the matching factory function filled in.
 */
#include "media/audio/pipeline_error.hpp"

#include "media/audio/effect.hpp"

namespace ivra::audio {

std::string PipelineError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::IndexOutOfBounds:
      return "index " + to_string(index) + " out of bounds for " + argument + " (max: " + to_string(limit) + ")";
    case Kind::EffectNotFound: return "effect with id " + to_string(id) + " not found";
    case Kind::LockPoisoned: return "lock poisoned";
    case Kind::AudioProcessingFailed:
      return detail ? "failed to initialize apm (" + *detail + ")" : std::string("unknown apm error");
    case Kind::VoiceIsolationFailed:
      // The library's text wins; without it, index and limit hold the two frame sizes stored by
      // vi_frame_mismatch.
      if (detail) return "failed to initialize voice isolation (" + *detail + ")";
      return "voice isolation model expects " + to_string(index) + " samples per frame, pipeline delivers " +
             to_string(limit);
    case Kind::WrongKind: return std::string("effect is not of type ") + effect_type_name(expected);
    case Kind::EffectBusy: return "effect with id " + to_string(id) + " is busy";
  }
  // Reached only when kind holds a value outside the enumerators, since every case returns.
  return "lock poisoned";
}

}  // namespace ivra::audio
