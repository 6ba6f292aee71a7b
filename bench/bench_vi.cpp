// The voice isolation effect: CPU per 20 ms block against real time (counter "rtf": CPU time of
// one block over 20 ms; the goal is at most 0.1 on one core), the time to load the model, the time
// of an insertion that shares an already loaded model, and the heap taken by the model and by each
// further effect. bench/vi_compare.py sets the effect against the independent Python reference
// on the same audio.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "media/audio/voice_isolation.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr size_t kBlocks = 100;  // two seconds, cycled

// A voiced buzz with a vibrato over white noise 20 dB below it, all the time: the model runs all
// its stages (encoder, gains and deep filter) on every frame, the costliest case.
std::vector<Block> blocks() {
  std::vector<Block> out(kBlocks);
  uint32_t noise = 4242;
  double phase = 0;
  for (size_t b = 0; b < kBlocks; ++b) {
    const double gain = 1.0;
    for (size_t i = 0; i < kBlockFrames; ++i) {
      const double t = static_cast<double>(b * kBlockFrames + i) / kSampleRate;
      phase += 2 * M_PI * (160.0 + 25.0 * std::sin(2 * M_PI * 4.0 * t)) / kSampleRate;
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
      const auto s = static_cast<float>(gain * (0.2 * std::sin(phase) + 0.1 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase)) + n);
      out[b].samples[2 * i] = out[b].samples[2 * i + 1] = s;
    }
  }
  return out;
}

std::unique_ptr<VoiceIsolationProcessor> make_effect(const ViConfig& config = {}) {
  auto effect = VoiceIsolationProcessor::create(config);
  if (!effect) throw std::runtime_error(effect.error().message());
  return std::move(*effect);
}

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_ViBlock(benchmark::State& state) {
  const auto input = blocks();
  auto effect = make_effect();
  size_t k = 0;
  for (auto _ : state) {
    std::optional<Block> block(input[k]);
    effect->process(block);
    benchmark::DoNotOptimize(block->samples.data());
    k = (k + 1) % kBlocks;
  }
  if (effect->failed()) state.SkipWithError("the effect failed");
  // CPU seconds per block over the block's 20 ms.
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockMillis / 1000.0,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ViBlock)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Loading the embedded model: decompressing, parsing and optimising the three networks.
void BM_ViModelLoad(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    auto model = ViModel::load(vi_model_archive());
    if (!model) {
      state.SkipWithError(model.error().c_str());
      return;
    }
    bytes = heap_in_use() - before;
  }
  state.counters["template_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ViModelLoad)->Iterations(3)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// An insertion while another effect holds the model: the shared template plus this effect's own
// state, and the heap that state takes.
void BM_ViSecondInsertion(benchmark::State& state) {
  auto first = make_effect();
  std::vector<std::unique_ptr<VoiceIsolationProcessor>> more;
  more.reserve(200);
  const size_t before = heap_in_use();
  for (auto _ : state) more.push_back(make_effect());
  const double per = static_cast<double>(heap_in_use() - before) / static_cast<double>(more.size());
  state.counters["instance_KiB"] = per / 1024;
}
BENCHMARK(BM_ViSecondInsertion)->Iterations(200)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The per-effect heap after it has processed audio (the networks' states grow on first use).
void BM_ViInstanceMemoryAfterUse(benchmark::State& state) {
  const auto input = blocks();
  auto first = make_effect();
  double per = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::vector<std::unique_ptr<VoiceIsolationProcessor>> effects;
    for (int i = 0; i < 8; ++i) {
      effects.push_back(make_effect());
      for (size_t k = 0; k < kBlocks; ++k) {
        std::optional<Block> block(input[k]);
        effects.back()->process(block);
      }
    }
    per = static_cast<double>(heap_in_use() - before) / 8;
  }
  state.counters["instance_KiB"] = per / 1024;
}
BENCHMARK(BM_ViInstanceMemoryAfterUse)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
