#pragma once
// The unit of all audio work inside the encoder, the decoder and the effect pipeline: 20 ms of
// interleaved stereo at 48000 Hz.
#include <array>
#include <cstddef>
#include <cstdint>

namespace ivra::audio {

inline constexpr uint32_t kSampleRate = 48000;  // internal rate in Hz
inline constexpr size_t kChannels = 2;
inline constexpr size_t kBlockFrames = 960;
inline constexpr size_t kBlockSamples = kBlockFrames * kChannels;  // 1920
inline constexpr uint32_t kBlockMillis = 20;

// 1/sqrt(2) and sqrt(2) in single precision: mono is spread over two channels at equal power and
// folded back with the inverse gain.
inline constexpr float kInvSqrt2 = 0.70710677f;
inline constexpr float kSqrt2 = 1.4142135f;

struct Block {
  // Interleaved L, R, L, R, ...; a new block is all zeros.
  std::array<float, kBlockSamples> samples{};
  // Set by the decoder's jitter path and by the VAD effect.
  bool is_silent = false;
};

}  // namespace ivra::audio
