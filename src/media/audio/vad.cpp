/*
 * Judges each incoming block with the detectors that are switched on, queues it and hands out the
 * oldest queued one. push runs the detectors and then decide, which updates the active state and
 * the hang-over; pop reads that state to choose both how many blocks to keep back and how to flag
 * the one that leaves. Blocks must arrive in stream order, because the detector and the decision
 * carry over between them.
 */
#include "media/audio/vad.hpp"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>

#include "common/base/log.hpp"

namespace ivra::audio {

namespace {

// A single-precision threshold as the JSON number of its shortest decimal form (0.9, not
// 0.8999999761581421).
nlohmann::json json_number(float value) {
  if (!std::isfinite(value)) return nullptr;  // JSON has no NaN or infinity
  char text[32];
  // Leaves one byte free for the terminator that strtod needs.
  const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(text, nullptr);
}

nlohmann::json json_range(const std::optional<SensitivityRange>& range) {
  return range ? range->to_json() : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json SensitivityRange::to_json() const {
  return {{"attack_threshold", json_number(attack_threshold)}, {"release_threshold", json_number(release_threshold)}};
}

nlohmann::json VadProcessorConfig::to_json() const {
  return {{"voice_activity", json_range(voice_activity)}, {"volume_gate", json_range(volume_gate)}};
}

std::unique_ptr<VadProcessor> VadProcessor::create(const VadProcessorConfig& config) {
  std::optional<RnnoiseState> detector;
  if (config.voice_activity) detector.emplace();
  IVRA_DEBUG("vad processor created with config " + config.to_json().dump());
  return std::unique_ptr<VadProcessor>(new VadProcessor(config, std::move(detector)));
}

VadProcessor::VadProcessor(const VadProcessorConfig& config, std::optional<RnnoiseState> detector)
    : config_(config), detector_(std::move(detector)), ring_(kLookAheadBlocks + 2) {}

void VadProcessor::set_config(const VadProcessorConfig& config) {
  // Comes before the assignment so that a failed allocation leaves the old configuration in force;
  // below_voice_activity dereferences the detector unchecked.
  if (config.voice_activity && !detector_) detector_.emplace();
  config_ = config;
  IVRA_DEBUG("vad processor config set to " + config_.to_json().dump());
}

bool VadProcessor::below_voice_activity(const Block& block, const SensitivityRange& range) {
  // With the default range, a probability of 0.85 keeps an active state going but cannot start
  // one.
  const float threshold = active_ ? range.release_threshold : range.attack_threshold;
  // Fold to mono in the 16-bit sample scale the network was trained on.
  for (size_t i = 0; i < kBlockFrames; ++i)
    mono_[i] = (block.samples[2 * i] + block.samples[2 * i + 1]) * 0.5f * 32768.0f;
  const std::span<const float, kBlockFrames> mono(mono_);
  // Both halves run, earlier one first, so the network hears the stream without gaps; the higher
  // probability counts.
  const float p1 = detector_->process(mono.first<rnnoise::kFrameSize>());
  const float p2 = detector_->process(mono.last<rnnoise::kFrameSize>());
  // fmax ignores a NaN probability rather than letting it decide.
  return !(std::fmax(p2, std::fmax(p1, 0.0f)) >= threshold);
}

bool VadProcessor::below_volume_gate(const Block& block, const SensitivityRange& range) const {
  const float threshold = active_ ? range.release_threshold : range.attack_threshold;
  float sum = 0.0f;
  for (const float x : block.samples) sum = std::fma(x, x, sum);
  const float rms = std::sqrt(sum / static_cast<float>(kBlockSamples));
  // The floor keeps digital silence from giving minus infinity. A constant 0.1 gives -20 dB.
  const float level = 20.0f * std::log10(std::max(rms, FLT_MIN));
  // Written as a negation so that a NaN level counts as below the gate.
  return !(level >= threshold);
}

void VadProcessor::decide(bool no_voice) {
  const bool was_active = active_;
  if (no_voice) {
    // After the last voiced block, 15 unvoiced ones count hold_ down to 0 while still active, and
    // the 16th ends the state.
    if (active_ && hold_ > 0)
      --hold_;
    else
      active_ = false;
  } else {
    hold_ = kHangoverBlocks;
    active_ = true;
  }
  if (active_ != was_active) IVRA_DEBUG(std::string("vad processor state changed to ") + (active_ ? "active" : "inactive"));
}

void VadProcessor::push(Block&& block) {
  // 1., 2. The detectors that are on; each is judged against its threshold for the current state.
  bool no_voice = false;
  // Either detector alone can veto voice. With both off, no_voice stays false and the state turns
  // active.
  if (config_.voice_activity && below_voice_activity(block, *config_.voice_activity)) no_voice = true;
  if (config_.volume_gate && below_volume_gate(block, *config_.volume_gate)) no_voice = true;

  // 3. Queue the block, growing the ring only when it is full.
  if (count_ == ring_.size()) {
    std::vector<Block> grown(ring_.size() * 2);
    // Unwraps the ring oldest first, so that head_ can restart at 0.
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(block);
  ++count_;

  // 4., 5. The decision.
  decide(no_voice);
}

std::optional<Block> VadProcessor::pop() {
  // Uses the decision just updated: with A and B held back, a voiced C drops the look-ahead to 0,
  // so A leaves now, flagged as voice, and B and C follow on later calls.
  if (count_ <= look_ahead()) return std::nullopt;
  std::optional<Block> out(std::move(ring_[head_]));
  head_ = (head_ + 1) % ring_.size();
  --count_;
  out->is_silent = !active_;
  return out;
}

void VadProcessor::process(std::optional<Block>& block) {
  // An empty input still reaches pop, so a caller can drain blocks that the look-ahead no longer
  // holds.
  if (block) push(std::move(*block));
  block = pop();
}

nlohmann::json VadProcessor::dump() const {
  nlohmann::json value = config_.to_json();
  value["type"] = "vad";
  value["buffer_size"] = count_;
  return value;
}

}  // namespace ivra::audio
