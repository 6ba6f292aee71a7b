#pragma once
// The interface every pipeline effect implements. Each kind lives in its own file (vad, apm,
// voice_isolation) and derives from Effect; embedding code supplies its own effects by deriving
// from CustomEffect.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/base/expected.hpp"
#include "media/audio/block.hpp"
#include "media/audio/pipeline_error.hpp"

namespace ivra::audio {

// The kinds of effect a pipeline can hold.
enum class EffectType : uint8_t { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };
// "Vad", "Apm", "Vi", "Custom".
const char* effect_type_name(EffectType type);

class Effect {
 public:
  virtual ~Effect() = default;

  virtual EffectType type() const = 0;

  // One pass of the pipeline. `block` is empty when an earlier effect is holding audio back. An
  // effect changes a present block in place, or takes it and hands on another block or none (a
  // look-ahead). Runs under the effect's own lock, on the owner's thread; an exception poisons
  // that lock.
  virtual void process(std::optional<Block>& block) = 0;

  // The effect's entry in the pipeline dump: a JSON object (keys sorted).
  virtual nlohmann::json dump() const = 0;
};

// Base for effects supplied by embedding code; reported as EffectType::Custom.
class CustomEffect : public Effect {
 public:
  EffectType type() const final { return EffectType::Custom; }
};

// The effect as its concrete class T (which names its kind as `static constexpr EffectType kType`),
// or "effect is not of type {}" naming that kind. For the reconfiguration operations that
// update_effect runs.
template <class T>
expected<T*, PipelineError> effect_as(Effect& effect) {
  if (auto* concrete = dynamic_cast<T*>(&effect)) return concrete;
  return unexpected(PipelineError::wrong_kind(T::kType));
}

}  // namespace ivra::audio
