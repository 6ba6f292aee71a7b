#pragma once
// The voice activity detection effect. It decides block by block whether the audio is voice and
// flags every block it hands on (is_silent = not voice); an encoder suppresses silent blocks.
// Two detectors can be combined: RNNoise's voice-activity probability and a gate on the block's
// level. While no voice is detected the effect holds two blocks back, so that the two blocks
// before an onset leave flagged as voice; after voice it stays active for a hang-over of 15
// blocks.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/audio/block.hpp"
#include "media/audio/effect.hpp"
#include "media/audio/rnnoise.hpp"

namespace ivra::audio {

// A pair of thresholds with hysteresis: voice starts at or above attack_threshold and continues
// at or above release_threshold. Probabilities (0..1) for the voice-activity detector, levels in
// dBFS for the volume gate.
struct SensitivityRange {
  float attack_threshold = 0.9f;   // threshold for entering voice
  float release_threshold = 0.8f;  // threshold for staying in voice

  bool operator==(const SensitivityRange&) const = default;
  // {"attack_threshold": f, "release_threshold": f}
  nlohmann::json to_json() const;
};

struct VadProcessorConfig {
  // RNNoise voice-activity probability thresholds; empty: that detector is off.
  std::optional<SensitivityRange> voice_activity = SensitivityRange{};
  // Block level thresholds in dBFS; empty: the gate is off.
  std::optional<SensitivityRange> volume_gate;

  // Both detectors off: every block is handed on at once, flagged as voice.
  static VadProcessorConfig disabled() { return {std::nullopt, std::nullopt}; }

  bool operator==(const VadProcessorConfig&) const = default;
  // {"voice_activity": null or {...}, "volume_gate": null or {...}}
  nlohmann::json to_json() const;
};

class VadProcessor final : public Effect {
 public:
  static constexpr EffectType kType = EffectType::Vad;
  // Blocks held back while the voice-activity detector is on and no voice is detected.
  static constexpr size_t kLookAheadBlocks = 2;
  // Blocks that stay voice after the last voiced block (300 ms).
  static constexpr int kHangoverBlocks = 15;

  static std::unique_ptr<VadProcessor> create(const VadProcessorConfig& config);

  EffectType type() const override { return kType; }

  // Takes the block (if any) into the queue, updates the decision and hands on the oldest queued
  // block when the queue is longer than the look-ahead; otherwise leaves `block` empty.
  void process(std::optional<Block>& block) override;

  // {"type": "vad", "voice_activity": …, "volume_gate": …, "buffer_size": queued blocks}
  nlohmann::json dump() const override;

  // Replaces the configuration; the decision, the hang-over, the queued blocks and the detector's
  // state stay. Turning the voice-activity detector on for the first time creates it.
  void set_config(const VadProcessorConfig& config);

  // The steps of process(), for owners that drive the effect directly.
  // Queues a block and updates the decision from it.
  void push(Block&& block);
  // The oldest queued block, flagged is_silent = not active, if the queue is longer than the
  // look-ahead; else nothing.
  std::optional<Block> pop();

  const VadProcessorConfig& config() const { return config_; }
  bool active() const { return active_; }
  int hold() const { return hold_; }
  size_t queued() const { return count_; }
  // Blocks held back under the current configuration and decision.
  size_t look_ahead() const { return config_.voice_activity && !active_ ? kLookAheadBlocks : 0; }

 private:
  VadProcessor(const VadProcessorConfig& config, std::optional<RnnoiseState> detector);

  // Whether the block is below the detector's threshold; runs both 10 ms frames of the block.
  bool below_voice_activity(const Block& block, const SensitivityRange& range);
  bool below_volume_gate(const Block& block, const SensitivityRange& range) const;
  void decide(bool no_voice);

  VadProcessorConfig config_;
  bool active_ = false;
  int hold_ = 0;  // hang-over blocks left while active
  std::optional<RnnoiseState> detector_;  // present once the detector has been turned on
  std::array<float, kBlockFrames> mono_{};  // the block folded to mono in 16-bit scale

  // Blocks received and not yet handed on, oldest first: a ring that grows only when full (it
  // holds at most look-ahead + 1 blocks in a pipeline), so steady processing never allocates.
  std::vector<Block> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace ivra::audio
