// Cost of the encoder path per 20 ms block (push + pop with an empty pipeline) against libopus's
// opus_encode_float alone on the same blocks, measured in the same run. At 44100 Hz the ingress
// resampler alone is measured as well, to show its share.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <opus.h>

#include "media/audio/encoder.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr size_t kBlocks = 50;  // one second of audio, cycled

// A voiced-sounding signal: a few harmonics with a slow vibrato and a little noise, so that Opus
// does real work on every block.
std::vector<float> signal(uint32_t rate, size_t channels, size_t frames) {
  std::vector<float> out(frames * channels);
  uint32_t noise = 12345;
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * (180.0 + 20.0 * std::sin(2 * M_PI * 3.0 * t)) / rate;
    noise = noise * 1664525u + 1013904223u;
    const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
    const float s = static_cast<float>(0.2 * std::sin(phase) + 0.1 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase) + n);
    for (size_t c = 0; c < channels; ++c) out[i * channels + c] = s;
  }
  return out;
}

EncoderConfig config(uint32_t rate, bool stereo) { return EncoderConfig{rate, stereo, true, 32000, 15, 0}; }

// push one 20 ms chunk, pop until nothing is pending.
void encoder_path(benchmark::State& state, uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  const size_t chunk = rate / 50 * channels;
  const auto input = signal(rate, channels, rate / 50 * kBlocks);
  auto encoder = Encoder::create(config(rate, stereo), 0);
  if (!encoder) throw std::runtime_error(encoder.error().message());
  std::array<uint8_t, Encoder::kDatagramCapacity> out{};
  size_t k = 0;
  size_t datagrams = 0;
  for (auto _ : state) {
    encoder->push(std::span<const float>(input).subspan(k * chunk, chunk));
    while (true) {
      auto r = encoder->pop(out);
      if (!r || !*r) break;
      ++datagrams;
      benchmark::DoNotOptimize(out.data());
    }
    k = (k + 1) % kBlocks;
  }
  state.counters["datagrams/op"] =
      benchmark::Counter(static_cast<double>(datagrams) / static_cast<double>(state.iterations()));
}

// The same blocks through a bare libopus encoder with the encoder's settings.
void reference_opus(benchmark::State& state) {
  const auto input = signal(48000, 2, kBlockFrames * kBlocks);
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK) throw std::runtime_error("opus_encoder_create");
  if (opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2)) != OPUS_OK) opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  std::array<uint8_t, 1270> packet{};
  size_t k = 0;
  for (auto _ : state) {
    const opus_int32 n = opus_encode_float(enc, input.data() + k * kBlockSamples, static_cast<int>(kBlockFrames),
                                           packet.data(), static_cast<opus_int32>(packet.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(packet.data());
    k = (k + 1) % kBlocks;
  }
  opus_encoder_destroy(enc);
}

// The ingress resampler alone on the encoder's 44100 Hz input.
void ingress_only(benchmark::State& state, uint32_t rate, bool stereo) {
  const size_t channels = stereo ? 2 : 1;
  const size_t chunk = rate / 50 * channels;
  const auto input = signal(rate, channels, rate / 50 * kBlocks);
  IngressResampler ingress(rate, stereo);
  size_t k = 0;
  for (auto _ : state) {
    ingress.push(std::span<const float>(input).subspan(k * chunk, chunk),
                 [](Block&& b) { benchmark::DoNotOptimize(b.samples.data()); });
    k = (k + 1) % kBlocks;
  }
}

void BM_ReferenceOpusEncodeFloat(benchmark::State& state) { reference_opus(state); }
void BM_EncoderPushPopStereo48000(benchmark::State& state) { encoder_path(state, 48000, true); }
void BM_EncoderPushPopMono48000(benchmark::State& state) { encoder_path(state, 48000, false); }
void BM_EncoderPushPopStereo44100(benchmark::State& state) { encoder_path(state, 44100, true); }
void BM_IngressOnlyStereo44100(benchmark::State& state) { ingress_only(state, 44100, true); }

}  // namespace

BENCHMARK(BM_ReferenceOpusEncodeFloat);
BENCHMARK(BM_EncoderPushPopStereo48000);
BENCHMARK(BM_EncoderPushPopMono48000);
BENCHMARK(BM_EncoderPushPopStereo44100);
BENCHMARK(BM_IngressOnlyStereo44100);
