/*
 * Maps an effect kind to a fixed string; a value outside the four enumerators also yields
 * "Custom".
 */
#include "media/audio/effect.hpp"

namespace ivra::audio {

const char* effect_type_name(EffectType type) {
  switch (type) {
    case EffectType::Vad: return "Vad";
    case EffectType::Apm: return "Apm";
    case EffectType::Vi: return "Vi";
    case EffectType::Custom: return "Custom";
  }
  return "Custom";
}

}  // namespace ivra::audio
