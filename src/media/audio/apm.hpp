#pragma once
// The APM effect: every captured block runs through WebRTC's audio processing module (AEC3 echo
// cancellation, noise suppression, high-pass filter, automatic gain control). For the echo
// canceller the program feeds the audio it plays on the local device (the far end) through
// update_playback. WebRTC's own headers stay inside apm.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "common/base/expected.hpp"
#include "media/audio/block.hpp"
#include "media/audio/effect.hpp"
#include "media/audio/pipeline_error.hpp"
#include "media/audio/resampler.hpp"

namespace ivra::audio {

// Strength of WebRTC's noise suppressor; None leaves it off.
enum class NoiseSuppressionLevel : uint8_t { None = 0, Low = 1, Moderate = 2, High = 3, VeryHigh = 4 };
// Which automatic gain controller runs; None leaves both off.
enum class GainControllerVersion : uint8_t { None = 0, V1 = 1, V2 = 2 };

// "Low", "Moderate", "High", "VeryHigh", "V1", "V2" (and "None").
const char* noise_suppression_level_name(NoiseSuppressionLevel level);
const char* gain_controller_version_name(GainControllerVersion version);

// What the program asks for (IvraApmConfig).
struct ApmConfig {
  bool echo_canceller = false;        // AEC3 on the capture stream, fed by the playback stream
  bool high_pass_filter = false;      // removes DC and low rumble, in the full band
  bool transient_suppressor = false;  // stored and reported; this WebRTC has no transient suppressor
  NoiseSuppressionLevel noise_suppression_level = NoiseSuppressionLevel::None;
  GainControllerVersion gain_controller_version = GainControllerVersion::None;

  // Every switch off, no gain control, noise suppression at `level`.
  static ApmConfig with_noise_suppression(NoiseSuppressionLevel level) {
    ApmConfig config;
    config.noise_suppression_level = level;
    return config;
  }
};

// The effect's stored configuration, in the shape of its dump.
struct BasicConfig {
  bool capture_level_adjustment_enabled = false;  // never used
  bool high_pass_filter_enabled = false;
  bool transient_suppression_enabled = false;
  bool echo_canceller_enabled = false;
  bool pre_amplifier_enabled = false;  // never used
  std::optional<GainControllerVersion> gain_controller_version;
  // WebRTC's standalone voice activity detection is never enabled: always null in the dump.
  std::optional<NoiseSuppressionLevel> noise_suppression_level;

  static BasicConfig from(const ApmConfig& config);
  // The eight fields by name; absent options are null, levels and versions their names.
  nlohmann::json to_json() const;
};

// A WebRTC status code by name: the code negated (0 NoError ... 13 BadStreamParameter); any other
// code is Unspecified.
enum class ApmError : uint8_t {
  NoError,
  Unspecified,
  CreationFailed,
  UnsupportedComponent,
  UnsupportedFunction,
  NullPointer,
  BadParameter,
  BadSampleRate,
  BadDataLength,
  BadNumberChannels,
  File,
  StreamParameterNotSet,
  NotEnabled,
  BadStreamParameter,
};
ApmError apm_error_from_code(int code);
const char* apm_error_name(ApmError error);  // "NoError", "Unspecified", ...
const char* apm_error_text(ApmError error);  // "Ok", "The given chunk size is not valid", ...

// How processing a block went.
struct ApmStatus {
  ApmError error = ApmError::NoError;  // the WebRTC status of a half that failed
  bool non_finite = false;             // a half held a NaN or an infinity and was left out
  bool ok() const { return error == ApmError::NoError && !non_finite; }
};

// One WebRTC audio processing instance with all four streams at 48000 Hz stereo, processing
// blocks in two 10 ms halves.
class Apm {
 public:
  // Builds the instance: AEC3 with a default delay of 5 blocks (only while the echo canceller is
  // switched on), the processing configuration for `config`. Fails with
  // "failed to initialize apm (...)" or "unknown apm error".
  static expected<std::unique_ptr<Apm>, PipelineError> create(const ApmConfig& config);
  ~Apm();
  Apm(const Apm&) = delete;
  Apm& operator=(const Apm&) = delete;

  // Applies a new processing configuration to the running instance: features whose settings stay
  // the same keep their state (the echo canceller what it has learned). Switching a feature on or
  // off makes WebRTC re-initialize all of them with the next block, though.
  void apply(const ApmConfig& config);

  // Processes a captured block in place, per 10 ms half; a half whose processing fails stays as
  // it was and its error is returned (the other half is still processed). A half holding a value
  // that is not finite is never given to WebRTC, whose filters would carry it for good (and whose
  // noise suppressor aborts on it): it stays as it was too.
  ApmStatus process_capture(Block& block);
  // Feeds a block of the far end (what the local device plays) to the echo canceller, leaving
  // out a half that holds a value that is not finite.
  ApmStatus process_playback(const Block& block);
  // The delay between playing a sample and capturing its echo. Out-of-range values are WebRTC's
  // to clamp (to 0..=500); returns its status.
  ApmError set_stream_delay_ms(int delay_ms);
  int stream_delay_ms() const;

 private:
  struct Impl;
  explicit Apm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The pipeline effect: an Apm, its configuration and the playback feed.
class ApmEffect final : public Effect {
 public:
  static constexpr EffectType kType = EffectType::Apm;

  // `playback_sample_rate` and `playback_stereo` describe the audio later passed to
  // update_playback.
  static expected<std::unique_ptr<ApmEffect>, PipelineError> create(uint32_t playback_sample_rate,
                                                                    bool playback_stereo, const ApmConfig& config);

  EffectType type() const override { return kType; }
  // Processes a present block in place (nothing without a block). Failures are logged; the block
  // stays usable and its is_silent flag is untouched. Audio holding a NaN or an infinity passes
  // as it came, logged once until a block processes again.
  void process(std::optional<Block>& block) override;
  // {"type": "apm", "sample_rate": ..., "stereo": ..., "config": {...}}
  nlohmann::json dump() const override;

  // Replaces the processing configuration of the running instance.
  void set_config(const ApmConfig& config);
  // Sets the playback-to-capture delay (above 2147483647 ms counts as 0), then converts `samples`
  // (at the playback rate and layout; a partial block waits for the next call) and feeds every
  // complete block to the echo canceller (audio that is not finite is left out, logged once
  // until a block is fed again).
  void update_playback(std::span<const float> samples, uint64_t delay_ms);

  const BasicConfig& config() const { return config_; }
  // The playback-to-capture delay WebRTC holds, in ms.
  int stream_delay_ms() const { return apm_->stream_delay_ms(); }
  // Blocks of playback fed to the echo canceller so far.
  uint64_t playback_blocks() const { return playback_blocks_; }

 private:
  ApmEffect(std::unique_ptr<Apm> apm, uint32_t playback_sample_rate, bool playback_stereo, const ApmConfig& config);

  std::unique_ptr<Apm> apm_;
  IngressResampler playback_;
  BasicConfig config_;
  uint64_t playback_blocks_ = 0;
  // Whether the last capture or playback block held audio that is not finite (it was logged).
  bool capture_non_finite_ = false;
  bool playback_non_finite_ = false;
};

}  // namespace ivra::audio
