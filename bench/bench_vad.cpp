// Cost of the VAD effect per 20 ms block against the raw RNNoise calls it is built on
// (rnnoise_process_frame on the two 10 ms mono frames of the same blocks), measured in the same
// run. The effect adds the mono fold, the decision and the look-ahead queue; the gate alone and
// the effect inside a pipeline are measured as well.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/cpp/rnnoise_reference.hpp"
#include "media/audio/pipeline.hpp"
#include "media/audio/vad.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr size_t kBlocks = 50;  // one second of audio, cycled

// Half a second of a harmonic buzz with a slow vibrato, half a second of faint noise. The network
// judges the buzz mostly not voice; its cost does not depend on the content.
std::vector<Block> blocks() {
  std::vector<Block> out(kBlocks);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t b = 0; b < kBlocks; ++b) {
    const double gain = (b / 25) % 2 == 0 ? 1.0 : 0.0;
    for (size_t i = 0; i < kBlockFrames; ++i) {
      const double t = static_cast<double>(b * kBlockFrames + i) / kSampleRate;
      phase += 2 * M_PI * (180.0 + 20.0 * std::sin(2 * M_PI * 3.0 * t)) / kSampleRate;
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.002;
      const auto s = static_cast<float>(gain * (0.2 * std::sin(phase) + 0.1 * std::sin(2 * phase)) + n);
      out[b].samples[2 * i] = out[b].samples[2 * i + 1] = s;
    }
  }
  return out;
}

std::unique_ptr<VadProcessor> make_vad(const VadProcessorConfig& config) {
  return VadProcessor::create(config);
}

// The effect on its own, as the pipeline runs it: one block in, one block (or none) out.
void vad_effect(benchmark::State& state, const VadProcessorConfig& config) {
  const auto input = blocks();
  auto vad = make_vad(config);
  size_t k = 0;
  size_t voiced = 0;
  for (auto _ : state) {
    std::optional<Block> block(input[k]);
    vad->process(block);
    if (block && !block->is_silent) ++voiced;
    k = (k + 1) % kBlocks;
  }
  state.counters["voiced"] = benchmark::Counter(static_cast<double>(voiced) / static_cast<double>(state.iterations()));
}

void BM_VadEffect(benchmark::State& state) {
  vad_effect(state, VadProcessorConfig{});
}

void BM_VadEffectGateOnly(benchmark::State& state) {
  vad_effect(state, {std::nullopt, SensitivityRange{-30.0f, -40.0f}});
}

void BM_VadEffectInPipeline(benchmark::State& state) {
  const auto input = blocks();
  Pipeline pipeline;
  if (!pipeline.insert(0, make_vad(VadProcessorConfig{}))) throw std::runtime_error("insert");
  size_t k = 0;
  for (auto _ : state) {
    std::optional<Block> block(input[k]);
    if (!pipeline.process(block)) throw std::runtime_error("process");
    benchmark::DoNotOptimize(block);
    k = (k + 1) % kBlocks;
  }
}

// The reference: the same RNNoise sources built separately, called directly on the same audio
// already folded to mono in 16-bit scale, two frames per block.
void BM_ReferenceRnnoiseProcessFrame(benchmark::State& state) {
  const auto input = blocks();
  std::vector<std::array<float, kBlockFrames>> mono(kBlocks);
  for (size_t b = 0; b < kBlocks; ++b)
    for (size_t i = 0; i < kBlockFrames; ++i)
      mono[b][i] = (input[b].samples[2 * i] + input[b].samples[2 * i + 1]) * 0.5f * 32768.0f;

  testing::ReferenceRnnoise reference;
  size_t k = 0;
  for (auto _ : state) {
    const std::span<const float, kBlockFrames> frames(mono[k]);
    const float p1 = reference.process(frames.first<rnnoise::kFrameSize>());
    const float p2 = reference.process(frames.last<rnnoise::kFrameSize>());
    benchmark::DoNotOptimize(p1 + p2);
    k = (k + 1) % kBlocks;
  }
}

}  // namespace

BENCHMARK(BM_ReferenceRnnoiseProcessFrame);
BENCHMARK(BM_VadEffect);
BENCHMARK(BM_VadEffectInPipeline);
BENCHMARK(BM_VadEffectGateOnly);
