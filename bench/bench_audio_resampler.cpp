// Cost of turning 20 ms of caller audio into a block (and back), against raw libsamplerate and a
// plain copy measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include <samplerate.h>

#include "media/audio/resampler.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

std::vector<float> tone(uint32_t rate, size_t channels, size_t frames) {
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < channels; ++c)
      out[i * channels + c] = 0.5f * std::sin(6.2831853f * 1000.0f * static_cast<float>(i) / static_cast<float>(rate));
  return out;
}

// One 20 ms push per iteration; about one block comes out of each.
void ingress(benchmark::State& state, uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  const auto input = tone(rate, channels, rate / 50);
  IngressResampler resampler(rate, stereo);
  size_t blocks = 0;
  for (auto _ : state) {
    resampler.push(input, [&](Block&& b) {
      benchmark::DoNotOptimize(b.samples.data());
      ++blocks;
    });
  }
  state.counters["blocks/op"] = benchmark::Counter(static_cast<double>(blocks) / static_cast<double>(state.iterations()));
}

void BM_IngressStereo44100(benchmark::State& state) { ingress(state, 44100, true); }
void BM_IngressMono16000(benchmark::State& state) { ingress(state, 16000, false); }
void BM_IngressPassthroughStereo48000(benchmark::State& state) { ingress(state, 48000, true); }
void BM_IngressPassthroughMono48000(benchmark::State& state) { ingress(state, 48000, false); }

// Reference: libsamplerate alone on the same 20 ms, into a plain buffer.
void BM_ReferenceLibsamplerateStereo44100(benchmark::State& state) {
  const auto input = tone(44100, 2, 882);
  std::vector<float> output(2 * 1100);
  int error = 0;
  SRC_STATE* src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
  for (auto _ : state) {
    SRC_DATA data{};
    data.data_in = input.data();
    data.data_out = output.data();
    data.input_frames = 882;
    data.output_frames = 1100;
    data.src_ratio = 48000.0 / 44100.0;
    src_process(src, &data);
    benchmark::DoNotOptimize(output.data());
  }
  src_delete(src);
}

// Reference: copying one block's worth of samples.
void BM_ReferenceCopyBlock(benchmark::State& state) {
  const auto input = tone(48000, 2, 960);
  Block block;
  for (auto _ : state) {
    std::memcpy(block.samples.data(), input.data(), sizeof(float) * kBlockSamples);
    benchmark::DoNotOptimize(block.samples.data());
    benchmark::ClobberMemory();
  }
}

// One 20 ms pop per iteration at the caller's rate, fed from a block that is always ready.
void egress(benchmark::State& state, uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  std::vector<float> output(rate / 50 * channels);
  Block block;
  const auto samples = tone(48000, 2, 960);
  std::copy(samples.begin(), samples.end(), block.samples.begin());
  EgressResampler resampler(rate, stereo);
  struct NoError {
    std::string message() const { return {}; }
  };
  auto source = [&]() -> expected<std::optional<Block>, NoError> { return std::optional<Block>(block); };
  for (auto _ : state) {
    auto r = resampler.process(output, source);
    benchmark::DoNotOptimize(r);
  }
}

void BM_EgressStereo44100(benchmark::State& state) { egress(state, 44100, true); }
void BM_EgressPassthroughStereo48000(benchmark::State& state) { egress(state, 48000, true); }

}  // namespace

BENCHMARK(BM_IngressStereo44100);
BENCHMARK(BM_ReferenceLibsamplerateStereo44100);
BENCHMARK(BM_IngressMono16000);
BENCHMARK(BM_IngressPassthroughStereo48000);
BENCHMARK(BM_IngressPassthroughMono48000);
BENCHMARK(BM_ReferenceCopyBlock);
BENCHMARK(BM_EgressStereo44100);
BENCHMARK(BM_EgressPassthroughStereo48000);
