/*
 * Wraps WebRTC's audio processing for a voice pipeline: echo cancellation, noise suppression,
 * filtering and gain on captured audio, with the played-back audio as the echo reference.
 * ApmEffect is the pipeline stage; its process() changes a capture block in place, and
 * update_playback() cuts loopback samples into blocks and only analyses them. Both go through Apm,
 * which splits a block into two 10 ms halves and converts between interleaved samples and the
 * separate channels WebRTC wants. The two directions share one scratch buffer, so calls on one Apm
 * must not overlap. Processing failures never stop the stream: they are returned as an ApmStatus
 * and end up as log warnings.
 */
#include "media/audio/apm.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "api/audio/audio_processing.h"
#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_control.h"
#include "api/scoped_refptr.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "rtc_base/logging.h"

#include "common/base/log.hpp"

namespace ivra::audio {

namespace {

using webrtc::AudioProcessing;

constexpr size_t kHalfFrames = kBlockFrames / 2;  // 10 ms: WebRTC's unit of processing
// Counted in AEC3's own blocks of 4 ms, not in pipeline blocks, so 5 means a starting guess of 20
// ms for the echo delay.
constexpr int kAecDefaultDelayBlocks = 5;

// WebRTC logs to stderr on its own; the module's output goes through Python's logging only.
void silence_webrtc_logging() {
  // The WebRTC log settings are process-wide, so they are set once however many Apm objects are
  // made, also when several threads create one at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
  });
}

// The processing configuration for `config`, starting from WebRTC's defaults.
AudioProcessing::Config processing_config(const ApmConfig& config) {
  // The result is a complete configuration, not a change to the current one: a field not set here
  // goes back to WebRTC's default each time the configuration is applied.
  AudioProcessing::Config c;
  // This caps WebRTC's internal rate. A cap of 32000 would lose everything above 16 kHz.
  c.pipeline.maximum_internal_processing_rate = 48000;
  // Without these two switches WebRTC mixes the channels down to mono before processing.
  c.pipeline.multi_channel_render = true;
  c.pipeline.multi_channel_capture = true;

  // Both input gain stages are off, and their factors of 1.0 are neutral as well, so the level
  // changes only through the gain controllers below.
  c.pre_amplifier.enabled = false;
  c.pre_amplifier.fixed_gain_factor = 1.0f;
  c.capture_level_adjustment.enabled = false;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;

  c.high_pass_filter.enabled = config.high_pass_filter;
  c.high_pass_filter.apply_in_full_band = true;

  c.echo_canceller.enabled = config.echo_canceller;
  c.echo_canceller.mobile_mode = false;
  // When this is true, WebRTC runs the high-pass filter whenever the echo canceller is on. False
  // leaves the decision to config.high_pass_filter alone.
  c.echo_canceller.enforce_high_pass_filtering = false;

  using Ns = AudioProcessing::Config::NoiseSuppression;
  // None only clears the enabled switch; the level then stays at WebRTC's default, which has no
  // effect while suppression is off.
  c.noise_suppression.enabled = config.noise_suppression_level != NoiseSuppressionLevel::None;
  switch (config.noise_suppression_level) {
    case NoiseSuppressionLevel::None: break;
    case NoiseSuppressionLevel::Low: c.noise_suppression.level = Ns::kLow; break;
    case NoiseSuppressionLevel::Moderate: c.noise_suppression.level = Ns::kModerate; break;
    case NoiseSuppressionLevel::High: c.noise_suppression.level = Ns::kHigh; break;
    case NoiseSuppressionLevel::VeryHigh: c.noise_suppression.level = Ns::kVeryHigh; break;
  }

  // Kept for the configuration's sake: this WebRTC has no transient suppressor any more and
  // ignores the switch.
  c.transient_suppression.enabled = config.transient_suppressor;

  // Both controllers start switched off and the switch enables at most one, so the two never
  // adjust the gain on top of each other.
  c.gain_controller1.enabled = false;
  c.gain_controller2.enabled = false;
  switch (config.gain_controller_version) {
    case GainControllerVersion::None: break;
    case GainControllerVersion::V1:
      // Digital only: there is no analog microphone volume to steer.
      c.gain_controller1.enabled = true;
      c.gain_controller1.mode = AudioProcessing::Config::GainController1::kAdaptiveDigital;
      // WebRTC takes this level as a positive number of dB below full scale, so 16 means a target
      // of -16 dBFS.
      c.gain_controller1.target_level_dbfs = 16;
      c.gain_controller1.compression_gain_db = 3;
      c.gain_controller1.enable_limiter = true;
      break;
    case GainControllerVersion::V2: {
      // Adaptive digital gain followed by the limiter; no microphone volume to steer either.
      c.gain_controller2.enabled = true;
      c.gain_controller2.input_volume_controller.enabled = false;
      auto& adaptive = c.gain_controller2.adaptive_digital;
      adaptive.enabled = true;
      adaptive.headroom_db = 5.0f;
      // The gain starts at 15 dB and may rise to 50 dB, but by no more than 6 dB per second, so
      // the full climb of 35 dB takes almost 6 seconds.
      adaptive.max_gain_db = 50.0f;
      adaptive.initial_gain_db = 15.0f;
      adaptive.max_gain_change_db_per_second = 6.0f;
      // This limits the gain by the background noise: with noise at -70 dBFS the gain may reach
      // only 20 dB, even though max_gain_db would allow 50.
      adaptive.max_output_noise_level_dbfs = -50.0f;
      break;
    }
  }
  return c;
}

// Leaves the capture alone: the echo control while the echo canceller is switched off.
class NoEchoControl final : public webrtc::EchoControl {
 public:
  void AnalyzeRender(webrtc::AudioBuffer*) override {}
  void AnalyzeCapture(webrtc::AudioBuffer*) override {}
  void ProcessCapture(webrtc::AudioBuffer*, bool) override {}
  void ProcessCapture(webrtc::AudioBuffer*, webrtc::AudioBuffer*, bool) override {}
  Metrics GetMetrics() const override { return {}; }
  void SetAudioBufferDelay(int) override {}
  // False tells WebRTC that this echo control does not alter the capture signal.
  bool ActiveProcessing() const override { return false; }
};

// WebRTC runs the echo control of an injected factory whatever echo_canceller.enabled says, and
// asks the factory for a new one whenever that switch changes. So the factory hands out AEC3 (with
// `config`, and no separate configuration for multichannel audio) while the switch (read through
// `enabled`) is on, and NoEchoControl while it is off.
class SwitchedEchoControlFactory final : public webrtc::EchoControlFactory {
 public:
  SwitchedEchoControlFactory(const webrtc::EchoCanceller3Config& config, const bool* enabled)
      : config_(config), enabled_(enabled) {}
  std::unique_ptr<webrtc::EchoControl> Create(int sample_rate_hz, int num_render_channels,
                                              int num_capture_channels) override {
    // The switch is read at each call rather than copied at construction, so a change made by
    // Apm::apply takes effect the next time WebRTC asks for an echo control.
    if (!*enabled_) return std::make_unique<NoEchoControl>();
    return std::make_unique<webrtc::EchoCanceller3>(config_, std::nullopt, sample_rate_hz,
                                                    static_cast<size_t>(num_render_channels),
                                                    static_cast<size_t>(num_capture_channels));
  }

 private:
  const webrtc::EchoCanceller3Config config_;
  // Not owned: it points into Apm::Impl, which must outlive the AudioProcessing object that holds
  // this factory.
  const bool* enabled_;
};

// Splits one 10 ms half of an interleaved block into two channel buffers.
void deinterleave(const float* interleaved, float* left, float* right) {
  // Frame i has its left sample at 2i and its right sample at 2i + 1; frame 3, for example, is
  // read from positions 6 and 7.
  for (size_t i = 0; i < kHalfFrames; ++i) {
    left[i] = interleaved[2 * i];
    right[i] = interleaved[2 * i + 1];
  }
}

// Whether one 10 ms half of an interleaved block holds only finite samples.
bool finite_half(const float* interleaved) {
  // One bad sample in either channel rejects the whole half for both channels, since the channels
  // are processed together.
  for (size_t i = 0; i < kHalfFrames * kChannels; ++i)
    if (!std::isfinite(interleaved[i])) return false;
  return true;
}

void interleave(const float* left, const float* right, float* interleaved) {
  for (size_t i = 0; i < kHalfFrames; ++i) {
    interleaved[2 * i] = left[i];
    interleaved[2 * i + 1] = right[i];
  }
}

}  // namespace

// The names appear in the dumped configuration. The return after the switch covers a value outside
// the enum, such as one cast from an integer.
const char* noise_suppression_level_name(NoiseSuppressionLevel level) {
  switch (level) {
    case NoiseSuppressionLevel::None: return "None";
    case NoiseSuppressionLevel::Low: return "Low";
    case NoiseSuppressionLevel::Moderate: return "Moderate";
    case NoiseSuppressionLevel::High: return "High";
    case NoiseSuppressionLevel::VeryHigh: return "VeryHigh";
  }
  return "None";
}

const char* gain_controller_version_name(GainControllerVersion version) {
  switch (version) {
    case GainControllerVersion::None: return "None";
    case GainControllerVersion::V1: return "V1";
    case GainControllerVersion::V2: return "V2";
  }
  return "None";
}

BasicConfig BasicConfig::from(const ApmConfig& config) {
  BasicConfig basic;
  basic.high_pass_filter_enabled = config.high_pass_filter;
  basic.transient_suppression_enabled = config.transient_suppressor;
  basic.echo_canceller_enabled = config.echo_canceller;
  // None is not stored but leaves the optional unset, which to_json writes as null rather than as
  // the string "None".
  if (config.gain_controller_version != GainControllerVersion::None)
    basic.gain_controller_version = config.gain_controller_version;
  if (config.noise_suppression_level != NoiseSuppressionLevel::None)
    basic.noise_suppression_level = config.noise_suppression_level;
  return basic;
}

nlohmann::json BasicConfig::to_json() const {
  // Each element is a pair that starts with a string, which is why nlohmann::json builds an object
  // here and not an array of arrays.
  return {
      {"capture_level_adjustment_enabled", capture_level_adjustment_enabled},
      {"high_pass_filter_enabled", high_pass_filter_enabled},
      {"transient_suppression_enabled", transient_suppression_enabled},
      {"echo_canceller_enabled", echo_canceller_enabled},
      {"pre_amplifier_enabled", pre_amplifier_enabled},
      {"gain_controller_version",
       gain_controller_version ? nlohmann::json(gain_controller_version_name(*gain_controller_version)) : nullptr},
      {"voice_activity_detection_mode", nullptr},
      {"noise_suppression_level",
       noise_suppression_level ? nlohmann::json(noise_suppression_level_name(*noise_suppression_level)) : nullptr},
  };
}

// WebRTC reports errors as zero or negative codes, and the enum holds the same numbers without the
// sign: -7 becomes the enumerator of value 7, while 1 or -99 becomes Unspecified.
// BadStreamParameter must stay the highest value, as it sets the bound. The range check comes
// before the negation, so even the smallest int cannot overflow.
ApmError apm_error_from_code(int code) {
  if (code > 0 || code < -static_cast<int>(ApmError::BadStreamParameter)) return ApmError::Unspecified;
  return static_cast<ApmError>(-code);
}

const char* apm_error_name(ApmError error) {
  switch (error) {
    case ApmError::NoError: return "NoError";
    case ApmError::Unspecified: return "Unspecified";
    case ApmError::CreationFailed: return "CreationFailed";
    case ApmError::UnsupportedComponent: return "UnsupportedComponent";
    case ApmError::UnsupportedFunction: return "UnsupportedFunction";
    case ApmError::NullPointer: return "NullPointer";
    case ApmError::BadParameter: return "BadParameter";
    case ApmError::BadSampleRate: return "BadSampleRate";
    case ApmError::BadDataLength: return "BadDataLength";
    case ApmError::BadNumberChannels: return "BadNumberChannels";
    case ApmError::File: return "File";
    case ApmError::StreamParameterNotSet: return "StreamParameterNotSet";
    case ApmError::NotEnabled: return "NotEnabled";
    case ApmError::BadStreamParameter: return "BadStreamParameter";
  }
  return "Unspecified";
}

// These sentences go into the PipelineError when creation fails, whereas the warnings logged
// during processing use the short names from apm_error_name.
const char* apm_error_text(ApmError error) {
  switch (error) {
    case ApmError::NoError: return "Ok";
    case ApmError::Unspecified: return "The given chunk size is not valid";
    case ApmError::CreationFailed: return "Creation failed";
    case ApmError::UnsupportedComponent: return "This component is not supported";
    case ApmError::UnsupportedFunction: return "This function is not supported";
    case ApmError::NullPointer: return "Null pointer in one of the buffers encountered";
    case ApmError::BadParameter: return "The given parameter is invalid";
    case ApmError::BadSampleRate: return "The given sample rate is not valid";
    case ApmError::BadDataLength: return "The data length is invalid";
    case ApmError::BadNumberChannels: return "Invalid number of channels";
    case ApmError::File: return "File error";
    case ApmError::StreamParameterNotSet: return "The parameter on the stream is not set";
    case ApmError::NotEnabled: return "Not enabled";
    case ApmError::BadStreamParameter: return "The given stream parameter is invalid";
  }
  return "The given chunk size is not valid";
}

// ---- Apm ----

struct Apm::Impl {
  // Members are destroyed in reverse order, so declaring this before `processing` keeps the
  // factory's pointer to it valid until WebRTC is gone.
  bool echo_canceller = false;  // read by the echo control factory; outlives `processing`
  rtc::scoped_refptr<AudioProcessing> processing;
  const webrtc::StreamConfig stream{static_cast<int>(kSampleRate), kChannels};
  // The two channels of one 10 ms half, processed in place (Impl never moves).
  std::array<float, kHalfFrames * kChannels> scratch{};
  // Declared after `scratch` because its initialiser takes addresses inside that array. A copied
  // Impl would still point into the old object's buffer.
  std::array<float*, kChannels> channels{scratch.data(), scratch.data() + kHalfFrames};
};

Apm::Apm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
Apm::~Apm() = default;

expected<std::unique_ptr<Apm>, PipelineError> Apm::create(const ApmConfig& config) {
  silence_webrtc_logging();
  webrtc::EchoCanceller3Config aec;
  aec.delay.default_delay = kAecDefaultDelayBlocks;
  auto impl = std::make_unique<Impl>();
  // Must be set before the builder runs, because WebRTC may ask the factory for an echo control as
  // soon as the processing object is made. The address passed on below stays good when `impl` is
  // moved, since only the pointer moves and not the Impl.
  impl->echo_canceller = config.echo_canceller;
  auto echo_control = std::make_unique<SwitchedEchoControlFactory>(aec, &impl->echo_canceller);
  impl->processing = webrtc::AudioProcessingBuilder()
                         .SetConfig(processing_config(config))
                         .SetEchoControlFactory(std::move(echo_control))
                         .Create();
  // A null result carries no WebRTC code, so the error has no text, unlike a failed Initialize
  // below.
  if (!impl->processing) return unexpected(PipelineError::apm_failed(std::nullopt));
  webrtc::ProcessingConfig streams;
  // Capture input, capture output, playback input and playback output all use the same rate and
  // channel count, so one StreamConfig serves every call.
  for (auto& s : streams.streams) s = impl->stream;
  if (const int code = impl->processing->Initialize(streams); code != AudioProcessing::kNoError)
    return unexpected(PipelineError::apm_failed(std::string(apm_error_text(apm_error_from_code(code)))));
  return std::unique_ptr<Apm>(new Apm(std::move(impl)));
}

void Apm::apply(const ApmConfig& config) {
  // The order matters: ApplyConfig makes WebRTC ask for a new echo control when the switch
  // changes, and the factory then reads this flag. Set afterwards, the flag would still hold the
  // old value and the wrong echo control would be handed out.
  impl_->echo_canceller = config.echo_canceller;
  impl_->processing->ApplyConfig(processing_config(config));
}

// The halves are handled independently. If the first fails and the second succeeds, the block
// holds 10 ms of original audio followed by 10 ms of processed audio, and the status still reports
// the error. When both fail, the second error replaces the first.
ApmStatus Apm::process_capture(Block& block) {
  ApmStatus result;
  for (size_t half = 0; half < 2; ++half) {
    float* interleaved = block.samples.data() + half * kHalfFrames * kChannels;
    // A NaN or infinity could settle in WebRTC's adaptive filters and spoil the audio that
    // follows, so such a half is kept away from them and stays in the block as it came.
    if (!finite_half(interleaved)) {
      result.non_finite = true;
      continue;
    }
    deinterleave(interleaved, impl_->channels[0], impl_->channels[1]);
    float* const* channels = impl_->channels.data();
    // The same buffers serve as source and destination. The block itself is written only on
    // success, so a failed half keeps its original samples.
    const int code = impl_->processing->ProcessStream(channels, impl_->stream, impl_->stream, channels);
    if (code == AudioProcessing::kNoError) {
      interleave(impl_->channels[0], impl_->channels[1], interleaved);
    } else {
      result.error = apm_error_from_code(code);
    }
  }
  return result;
}

ApmStatus Apm::process_playback(const Block& block) {
  ApmStatus result;
  for (size_t half = 0; half < 2; ++half) {
    const float* interleaved = block.samples.data() + half * kHalfFrames * kChannels;
    if (!finite_half(interleaved)) {
      result.non_finite = true;
      continue;
    }
    deinterleave(interleaved, impl_->channels[0], impl_->channels[1]);
    float* const* channels = impl_->channels.data();
    // WebRTC learns the echo reference here. Its output lands in the scratch buffer and is
    // dropped, so what is played back does not change.
    const int code = impl_->processing->ProcessReverseStream(channels, impl_->stream, impl_->stream, channels);
    if (code != AudioProcessing::kNoError) result.error = apm_error_from_code(code);
  }
  return result;
}

ApmError Apm::set_stream_delay_ms(int delay_ms) {
  return apm_error_from_code(impl_->processing->set_stream_delay_ms(delay_ms));
}

int Apm::stream_delay_ms() const { return impl_->processing->stream_delay_ms(); }

// ---- ApmEffect ----

ApmEffect::ApmEffect(std::unique_ptr<Apm> apm, uint32_t playback_sample_rate, bool playback_stereo,
                     const ApmConfig& config)
    : apm_(std::move(apm)), playback_(playback_sample_rate, playback_stereo), config_(BasicConfig::from(config)) {}

// The playback rate and stereo flag describe only the samples given to update_playback; Apm itself
// always runs at the fixed block format.
expected<std::unique_ptr<ApmEffect>, PipelineError> ApmEffect::create(uint32_t playback_sample_rate,
                                                                     bool playback_stereo, const ApmConfig& config) {
  auto apm = Apm::create(config);
  if (!apm) return unexpected(std::move(apm).error());
  return std::unique_ptr<ApmEffect>(new ApmEffect(std::move(*apm), playback_sample_rate, playback_stereo, config));
}

void ApmEffect::process(std::optional<Block>& block) {
  if (!block) return;
  const ApmStatus status = apm_->process_capture(*block);
  if (status.error != ApmError::NoError)
    IVRA_WARN(std::string("processing capture stream failed; ") + apm_error_name(status.error));
  // Warns only when bad audio begins: statuses of bad, bad, good, bad give two warnings. Errors
  // reported by WebRTC are logged for each failing block instead.
  if (status.non_finite && !capture_non_finite_)
    IVRA_WARN("processing capture stream failed; the audio holds a value that is not finite, passing it through");
  capture_non_finite_ = status.non_finite;
}

nlohmann::json ApmEffect::dump() const {
  return {
      {"type", "apm"},
      {"sample_rate", playback_.sample_rate()},
      {"stereo", playback_.stereo()},
      {"config", config_.to_json()},
  };
}

// Replaces the whole configuration and the copy that dump() reports, while the playback format and
// any samples already collected stay as they are.
void ApmEffect::set_config(const ApmConfig& config) {
  apm_->apply(config);
  config_ = BasicConfig::from(config);
}

void ApmEffect::update_playback(std::span<const float> samples, uint64_t delay_ms) {
  // WebRTC takes the delay as an int; a value that does not fit means "unknown" and counts as 0.
  constexpr auto kMaxDelay = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  // A delay of 3000000000 ms exceeds the limit of 2147483647 and becomes 0; a bare cast would turn
  // it into a negative number.
  const int delay = delay_ms > kMaxDelay ? 0 : static_cast<int>(delay_ms);
  // The delay is set once, before any of these samples is analysed, and holds for every block the
  // push below produces.
  apm_->set_stream_delay_ms(delay);
  playback_.push(samples, [this](Block&& block) {
    // Counts each block handed to WebRTC, including those that fail or are left out for non-finite
    // samples.
    ++playback_blocks_;
    const ApmStatus status = apm_->process_playback(block);
    if (status.error != ApmError::NoError)
      IVRA_WARN(std::string("processing loopback stream failed; ") + apm_error_name(status.error));
    if (status.non_finite && !playback_non_finite_)
      IVRA_WARN("processing loopback stream failed; the audio holds a value that is not finite, leaving it out");
    playback_non_finite_ = status.non_finite;
  });
}

}  // namespace ivra::audio
