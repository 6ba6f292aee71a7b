#pragma once
// Names of the values libopus reports, as the encoder and decoder dumps show them.
#include <cstdint>

#include <nlohmann/json.hpp>
#include <opus.h>

namespace ivra::audio {

// The bandwidth by name; null for a value without a name.
inline nlohmann::json opus_bandwidth_name(int32_t v) {
  switch (v) {
    case OPUS_AUTO: return "Auto";
    case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
    default: return nullptr;
  }
}

}  // namespace ivra::audio
