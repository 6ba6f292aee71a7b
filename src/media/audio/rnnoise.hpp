#pragma once
// RNNoise, the recurrent-network noise suppressor, used for its voice-activity probability. The
// classic model and its C sources are compiled into the module; only its public C API is called.
#include <array>
#include <cstddef>
#include <span>

namespace ivra::audio {

namespace rnnoise {
// One frame: 10 ms at 48000 Hz, mono, in 16-bit sample scale (±32768).
inline constexpr size_t kFrameSize = 480;
}  // namespace rnnoise

// One RNNoise state: filter memories, pitch history and network state, kept across frames.
class RnnoiseState {
 public:
  // A state with the built-in classic model. Throws std::bad_alloc when memory runs out.
  RnnoiseState();

  RnnoiseState(RnnoiseState&& other) noexcept;
  RnnoiseState& operator=(RnnoiseState&& other) noexcept;
  RnnoiseState(const RnnoiseState&) = delete;
  RnnoiseState& operator=(const RnnoiseState&) = delete;
  ~RnnoiseState();

  // Runs one frame through the network and returns its voice-activity probability in [0, 1].
  // The denoised audio is not used.
  float process(std::span<const float, rnnoise::kFrameSize> frame);

 private:
  void* state_;                                        // the library's DenoiseState
  std::array<float, rnnoise::kFrameSize> denoised_{};  // the library's output, discarded
};

}  // namespace ivra::audio
