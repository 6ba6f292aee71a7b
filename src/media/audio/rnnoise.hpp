#pragma once
// RNNoise, the recurrent-network noise suppressor, used for its voice-activity probability. The
// library is a registry build of librnnoise.so, installed beside the module, that is opened at first
// use, so that the module loads (and the volume gate works) without it. Only its public C API is called.
//
// Where the library is looked for, in order:
//   1. the file named by the environment variable IVRA_RNNOISE_LIBRARY;
//   2. librnnoise.so in each directory added with add_search_directory (the binding layer adds
//      the module's own directory);
//   3. the system's library path (librnnoise.so, then librnnoise.so.0).
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/base/expected.hpp"

namespace ivra::audio {

// The library could not be loaded: every place that was tried, with the loader's reason.
struct RnnoiseLoadError {
  std::vector<std::string> attempts;

  // "failed to load the RNNoise library for voice activity detection (tried: …); …"
  std::string message() const;
};

namespace rnnoise {

inline constexpr const char* kEnvironmentOverride = "IVRA_RNNOISE_LIBRARY";
inline constexpr const char* kLibraryName = "librnnoise.so";
// One frame: 10 ms at 48000 Hz, mono, in 16-bit sample scale (±32768).
inline constexpr size_t kFrameSize = 480;

// Adds a directory to look in for librnnoise.so (after the environment override, before the
// system path). A directory that is already listed is not added again. Any thread.
void add_search_directory(std::string directory);

// Opens the library once per process; after a success every call returns at once. A failure is
// not remembered: the next call tries every place again (the environment may have changed).
expected<void, RnnoiseLoadError> load();

// Whether load() has succeeded.
bool loaded();

// The path (or bare name) the library was loaded from; empty before load() has succeeded.
std::string loaded_from();

}  // namespace rnnoise

// One RNNoise state: filter memories, pitch history and network state, kept across frames.
class RnnoiseState {
 public:
  // Loads the library if needed and creates a state with the library's built-in model.
  static expected<RnnoiseState, RnnoiseLoadError> create();

  RnnoiseState(RnnoiseState&& other) noexcept;
  RnnoiseState& operator=(RnnoiseState&& other) noexcept;
  RnnoiseState(const RnnoiseState&) = delete;
  RnnoiseState& operator=(const RnnoiseState&) = delete;
  ~RnnoiseState();

  // Runs one frame through the network and returns its voice-activity probability in [0, 1].
  // The denoised audio is not used.
  float process(std::span<const float, rnnoise::kFrameSize> frame);

 private:
  explicit RnnoiseState(void* state) : state_(state) {}

  void* state_;                                      // the library's DenoiseState
  std::array<float, rnnoise::kFrameSize> denoised_{};  // the library's output, discarded
};

}  // namespace ivra::audio
