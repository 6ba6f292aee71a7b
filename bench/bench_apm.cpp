// Cost of the APM effect per 20 ms block with every feature on (echo canceller fed with the
// playback, high-pass filter, noise suppression, gain control V2; the transient suppression switch
// too, which this WebRTC ignores), against the bare WebRTC calls on the same audio in the same
// run: the reference gets the audio already split into channels and pays only for WebRTC's own
// processing.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "api/audio/audio_processing.h"
#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "rtc_base/logging.h"

#include "media/audio/apm.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr size_t kBlocks = 250;  // 5 s of audio, played in a loop
constexpr size_t kHalf = kBlockFrames / 2;

// A far-end signal with the rhythm of speech (tones switched on and off every few hundred ms over
// a little noise) and the capture that hears its echo (40 ms, -6 dB) plus a near-end noise floor.
struct Audio {
  std::vector<Block> far;
  std::vector<Block> capture;
};

const Audio& audio() {
  static const Audio a = [] {
    Audio out;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<float> far(kBlocks * kBlockFrames);
    for (size_t n = 0; n < far.size(); ++n) {
      const float t = static_cast<float>(n) / static_cast<float>(kSampleRate);
      const bool on = (n / 9600) % 3 != 2;  // 200 ms segments, every third one silent
      const float voice = 0.2f * std::sin(6.2831853f * 180.0f * t) + 0.1f * std::sin(6.2831853f * 720.0f * t) +
                          0.05f * std::sin(6.2831853f * 2300.0f * t);
      far[n] = (on ? voice : 0.0f) + noise(rng);
    }
    constexpr size_t kDelay = 40 * kSampleRate / 1000;
    for (size_t b = 0; b < kBlocks; ++b) {
      Block f, c;
      for (size_t i = 0; i < kBlockFrames; ++i) {
        const size_t n = b * kBlockFrames + i;
        f.samples[2 * i] = f.samples[2 * i + 1] = far[n];
        const float echo = n >= kDelay ? 0.5f * far[n - kDelay] : 0.0f;
        c.samples[2 * i] = c.samples[2 * i + 1] = echo + 0.1f * noise(rng);
      }
      out.far.push_back(f);
      out.capture.push_back(c);
    }
    return out;
  }();
  return a;
}

ApmConfig everything_on() {
  return ApmConfig{true, true, true, NoiseSuppressionLevel::High, GainControllerVersion::V2};
}

// The effect as a pipeline runs it: the playback block through update_playback (48000 Hz stereo,
// so its converter only copies), then the captured block through process.
void BM_ApmEffectEverythingOn(benchmark::State& state) {
  const Audio& a = audio();
  auto effect = ApmEffect::create(kSampleRate, true, everything_on());
  if (!effect) {
    state.SkipWithError(effect.error().message().c_str());
    return;
  }
  size_t b = 0;
  for (auto _ : state) {
    (*effect)->update_playback(a.far[b].samples, 40);
    std::optional<Block> block = a.capture[b];
    (*effect)->process(block);
    benchmark::DoNotOptimize(block->samples.data());
    b = (b + 1) % kBlocks;
  }
}
BENCHMARK(BM_ApmEffectEverythingOn);

// AEC3 with the given configuration, as the reference's echo control.
class Aec3Factory final : public webrtc::EchoControlFactory {
 public:
  explicit Aec3Factory(const webrtc::EchoCanceller3Config& config) : config_(config) {}
  std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz, int num_render_channels,
                                              int num_capture_channels) override {
    return std::make_unique<webrtc::EchoCanceller3>(config_, std::nullopt, sample_rate_hz,
                                                    static_cast<size_t>(num_render_channels),
                                                    static_cast<size_t>(num_capture_channels));
  }

 private:
  const webrtc::EchoCanceller3Config config_;
};

// Reference: the same configuration built directly, the same audio pre-split into channels; per
// block the stream delay, two reverse and two capture calls.
void BM_ReferenceWebrtcEverythingOn(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  const Audio& a = audio();
  using Halves = std::array<std::array<float, kHalf>, 4>;  // [half][channel] as half * 2 + channel
  std::vector<Halves> far(kBlocks), capture(kBlocks);
  for (size_t b = 0; b < kBlocks; ++b)
    for (size_t i = 0; i < kBlockFrames; ++i)
      for (size_t ch = 0; ch < 2; ++ch) {
        far[b][(i / kHalf) * 2 + ch][i % kHalf] = a.far[b].samples[2 * i + ch];
        capture[b][(i / kHalf) * 2 + ch][i % kHalf] = a.capture[b].samples[2 * i + ch];
      }

  webrtc::EchoCanceller3Config aec;
  aec.delay.default_delay = 5;
  webrtc::AudioProcessing::Config config;
  config.pipeline.multi_channel_render = config.pipeline.multi_channel_capture = true;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = true;
  config.echo_canceller.enforce_high_pass_filtering = false;
  config.noise_suppression.enabled = true;
  config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
  config.transient_suppression.enabled = true;
  config.gain_controller2.enabled = true;
  config.gain_controller2.adaptive_digital.enabled = true;
  config.gain_controller2.adaptive_digital.headroom_db = 5;
  config.gain_controller2.adaptive_digital.max_gain_db = 50;
  config.gain_controller2.adaptive_digital.initial_gain_db = 15;
  config.gain_controller2.adaptive_digital.max_gain_change_db_per_second = 6;
  config.gain_controller2.adaptive_digital.max_output_noise_level_dbfs = -50;
  auto apm = webrtc::AudioProcessingBuilder()
                 .SetConfig(config)
                 .SetEchoControlFactory(std::make_unique<Aec3Factory>(aec))
                 .Create();
  const webrtc::StreamConfig stream(static_cast<int>(kSampleRate), 2);
  webrtc::ProcessingConfig streams;
  for (auto& s : streams.streams) s = stream;
  if (!apm || apm->Initialize(streams) != 0) {
    state.SkipWithError("cannot build the WebRTC instance");
    return;
  }
  Halves work;
  size_t b = 0;
  for (auto _ : state) {
    apm->set_stream_delay_ms(40);
    for (size_t half = 0; half < 2; ++half) {
      work[0] = far[b][half * 2];
      work[1] = far[b][half * 2 + 1];
      float* render[2] = {work[0].data(), work[1].data()};
      apm->ProcessReverseStream(render, stream, stream, render);
    }
    for (size_t half = 0; half < 2; ++half) {
      work[2] = capture[b][half * 2];
      work[3] = capture[b][half * 2 + 1];
      float* channels[2] = {work[2].data(), work[3].data()};
      apm->ProcessStream(channels, stream, stream, channels);
      benchmark::DoNotOptimize(work[2].data());
    }
    b = (b + 1) % kBlocks;
  }
}
BENCHMARK(BM_ReferenceWebrtcEverythingOn);

}  // namespace
