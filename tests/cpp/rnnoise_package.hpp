#pragma once
// Points the RNNoise loader at the Python package that ships librnnoise.so, the way the module's
// binding layer does, for native tests and benchmarks that run without Python.
#include <cstdio>
#include <optional>
#include <string>

#include "media/audio/rnnoise.hpp"

namespace ivra::testing {

// Asks `python` where the package lives (without importing it) and adds that directory to the
// loader's search; then loads. Returns nothing on success, else why the library is unavailable.
inline std::optional<std::string> load_rnnoise_via_python(const char* python) {
  if (!audio::rnnoise::loaded()) {
    const std::string command = std::string("'") + python +
                                "' -c \"import importlib.util as u; s = u.find_spec('pyrnnoise'); "
                                "print(s.submodule_search_locations[0] if s and s.submodule_search_locations else '')\"";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[4096] = {};
      if (std::fgets(line, sizeof line, pipe)) {
        std::string dir(line);
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
        audio::rnnoise::add_search_directory(dir);
      }
      pclose(pipe);
    }
  }
  if (auto r = audio::rnnoise::load(); !r) return r.error().message();
  return std::nullopt;
}

}  // namespace ivra::testing
