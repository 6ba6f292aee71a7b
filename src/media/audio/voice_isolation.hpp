#pragma once
// The voice isolation effect: a neural network (DeepFilterNet3, run by the vi_runtime library)
// removes background sound from speech. The model is part of the module's data. The first effect
// loads it into a process-wide template; further effects share the template's networks and keep
// only their own state. The model runs on 10 ms mono frames, so each block is folded to mono,
// processed in two halves and written back to both channels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/expected.hpp"
#include "media/audio/block.hpp"
#include "media/audio/effect.hpp"
#include "media/audio/pipeline_error.hpp"

struct vi_template;
struct vi_instance;

namespace ivra::audio {

// What the program asks for (IvraViConfig).
struct ViConfig {
  bool enabled = true;                  // false: blocks pass unchanged and the model state is frozen
  float attenuation_limit_db = 100.0f;  // most the background is reduced by (magnitude; >= 100: no limit)
};

// Samples per model frame: half a block.
inline constexpr size_t kViFrame = kBlockFrames / 2;

// The embedded model archive (gzip-compressed tar: config.ini and the three graphs).
std::span<const uint8_t> vi_model_archive();

// A loaded model, shared by the effects (and their runtime instances) that use it.
class ViModel {
 public:
  // Loads a model from archive bytes with the effect's runtime parameters. Fails with the
  // runtime's text.
  static expected<std::shared_ptr<const ViModel>, std::string> load(std::span<const uint8_t> archive);

  // The process-wide template: the live one if any effect still holds it, else the embedded model
  // loaded now (under the slot's own lock, so concurrent callers load it once). Fails with
  // VoiceIsolationFailed: the load error, or a hop size other than kViFrame.
  static expected<std::shared_ptr<const ViModel>, PipelineError> shared();
  // How many times shared() has loaded the model in this process.
  static size_t shared_loads();

  ~ViModel();
  ViModel(const ViModel&) = delete;
  ViModel& operator=(const ViModel&) = delete;

  size_t hop_size() const { return hop_size_; }
  const vi_template* handle() const { return handle_; }

 private:
  ViModel(const vi_template* handle, size_t hop_size) : handle_(handle), hop_size_(hop_size) {}

  const vi_template* handle_;
  size_t hop_size_;
};

// One stream's model state: frame in, frame out, with the model's delay. Fails with the runtime's
// text.
class ViStream {
 public:
  static expected<ViStream, std::string> create(std::shared_ptr<const ViModel> model);
  ~ViStream();
  ViStream(ViStream&& other) noexcept;
  ViStream& operator=(ViStream&& other) noexcept;

  // hop_size() samples each.
  expected<void, std::string> process(const float* input, float* output);
  void set_attenuation_limit(float db);
  // Back to the state of a new stream (the attenuation limit stays).
  expected<void, std::string> reset();

 private:
  ViStream(std::shared_ptr<const ViModel> model, vi_instance* handle) : model_(std::move(model)), handle_(handle) {}

  std::shared_ptr<const ViModel> model_;  // keeps the shared networks loaded
  vi_instance* handle_;
};

class VoiceIsolationProcessor final : public Effect {
 public:
  static constexpr EffectType kType = EffectType::Vi;

  // Takes the shared template (loading it if no effect holds it) and builds this effect's state.
  static expected<std::unique_ptr<VoiceIsolationProcessor>, PipelineError> create(const ViConfig& config);

  EffectType type() const override { return kType; }

  // While enabled and not failed: each 10 ms half of the block is folded to mono, enhanced and
  // written to both channels. A model failure is logged once, and the effect passes audio through
  // from then on (the half already processed stays processed).
  void process(std::optional<Block>& block) override;

  // {"type": "vi", "attenuation_limit_db": f, "enabled": b, "failed": b}
  nlohmann::json dump() const override;

  // Switching the effect on resets the model state; a successful reset also clears the failed
  // state (the only way out of it).
  void set_config(const ViConfig& config);

  const ViConfig& config() const { return config_; }
  bool failed() const { return failed_; }

 private:
  VoiceIsolationProcessor(const ViConfig& config, ViStream stream) : stream_(std::move(stream)), config_(config) {}

  ViStream stream_;
  ViConfig config_;
  bool failed_ = false;
  std::array<float, kViFrame> input_{};
  std::array<float, kViFrame> output_{};
};

}  // namespace ivra::audio
