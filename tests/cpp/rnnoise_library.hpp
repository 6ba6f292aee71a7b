#pragma once
// Points the RNNoise loader at the library the build bundles with the module (IVRA_RNNOISE_DIR, set
// by CMake), for native tests and benchmarks that run without Python.
#include <optional>
#include <string>

#include "media/audio/rnnoise.hpp"

namespace ivra::testing {

// Returns nothing once the library is loaded, else why it is unavailable.
inline std::optional<std::string> load_bundled_rnnoise() {
#ifdef IVRA_RNNOISE_DIR
  audio::rnnoise::add_search_directory(IVRA_RNNOISE_DIR);
#endif
  if (auto r = audio::rnnoise::load(); !r) return r.error().message();
  return std::nullopt;
}

}  // namespace ivra::testing
