/*
 * Wraps the C runtime's template and instance handles in owning C++ types and runs audio blocks
 * through them. Creating a processor takes the shared model, builds a stream on it and sets the
 * attenuation limit; each block then passes through that stream in two halves. The streams own the
 * model jointly, while the process-wide slot only observes it. Runtime failures come back as error
 * texts, which creation passes to its caller and the processor turns into a lasting pass-through
 * state.
 */
#include "media/audio/voice_isolation.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/base/log.hpp"
#include "media/vi_runtime/vi_runtime.h"

namespace ivra::audio {

namespace {

// The effect's runtime parameters: mono, post filter off, the effect's thresholds. The
// attenuation limit is set per stream.
constexpr vi_params kParams{
    .atten_lim_db = 100.0f,
    .min_db_thresh = -10.0f,
    .max_db_erb_thresh = 30.0f,
    .max_db_df_thresh = 20.0f,
    .post_filter = 0,
    .post_filter_beta = 0.02f,
};

// Takes a runtime error text (or a placeholder when the runtime gave none).
std::string take_error(char* text) {
  // Copies the text before freeing it, since the runtime allocated it and its own function must
  // release it.
  if (text == nullptr) return "unknown error";
  std::string out(text);
  vi_string_free(text);
  return out;
}

// The process-wide template slot: a weak reference, so the model is released with the last
// effect that uses it.
std::mutex g_slot_mutex;
std::weak_ptr<const ViModel> g_slot;  // guarded by g_slot_mutex
std::atomic<size_t> g_loads{0};

}  // namespace

expected<std::shared_ptr<const ViModel>, std::string> ViModel::load(std::span<const uint8_t> archive) {
  char* error = nullptr;
  const vi_template* handle = vi_template_load(archive.data(), archive.size(), &kParams, &error);
  if (handle == nullptr) return unexpected(take_error(error));
  // The constructor is private, so std::make_shared cannot be used here.
  return std::shared_ptr<const ViModel>(new ViModel(handle, vi_template_hop_size(handle)));
}

expected<std::shared_ptr<const ViModel>, PipelineError> ViModel::shared() {
  std::lock_guard lock(g_slot_mutex);
  // Locking the weak reference either yields an owner that keeps the model alive or null once the
  // last owner is gone.
  if (auto live = g_slot.lock()) return live;
  auto model = load(vi_model_archive());
  // Counted before the checks below, so failed loads count too.
  g_loads.fetch_add(1, std::memory_order_relaxed);
  if (!model) return unexpected(PipelineError::vi_failed(std::move(model).error()));
  // The processor's buffers hold kViFrame samples, so another hop size would overrun or underfill
  // them. The slot is not set on this path, so the next call loads again.
  if ((*model)->hop_size() != kViFrame) return unexpected(PipelineError::vi_frame_mismatch((*model)->hop_size(), kViFrame));
  g_slot = *model;
  return *model;
}

size_t ViModel::shared_loads() { return g_loads.load(std::memory_order_relaxed); }

ViModel::~ViModel() { vi_template_free(handle_); }

expected<ViStream, std::string> ViStream::create(std::shared_ptr<const ViModel> model) {
  char* error = nullptr;
  vi_instance* handle = vi_instance_new(model->handle(), &error);
  if (handle == nullptr) return unexpected(take_error(error));
  return ViStream(std::move(model), handle);
}

ViStream::~ViStream() {
  // Runs before model_ is destroyed, so the instance goes before its hold on the model. A
  // moved-from stream has a null handle and frees nothing.
  if (handle_ != nullptr) vi_instance_free(handle_);
}

ViStream::ViStream(ViStream&& other) noexcept
    : model_(std::move(other.model_)), handle_(std::exchange(other.handle_, nullptr)) {}

ViStream& ViStream::operator=(ViStream&& other) noexcept {
  if (this != &other) {
    // The old instance must go first: the next assignment may release the last reference to its
    // model.
    if (handle_ != nullptr) vi_instance_free(handle_);
    model_ = std::move(other.model_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

expected<void, std::string> ViStream::process(const float* input, float* output) {
  char* error = nullptr;
  if (vi_instance_process(handle_, input, output, model_->hop_size(), &error) != 0) return unexpected(take_error(error));
  return {};
}

void ViStream::set_attenuation_limit(float db) { vi_instance_set_atten_lim(handle_, db); }

expected<void, std::string> ViStream::reset() {
  char* error = nullptr;
  if (vi_instance_reset(handle_, &error) != 0) return unexpected(take_error(error));
  return {};
}

expected<std::unique_ptr<VoiceIsolationProcessor>, PipelineError> VoiceIsolationProcessor::create(
    const ViConfig& config) {
  auto model = ViModel::shared();
  if (!model) return unexpected(std::move(model).error());
  auto stream = ViStream::create(std::move(*model));
  if (!stream) return unexpected(PipelineError::vi_failed(std::move(stream).error()));
  stream->set_attenuation_limit(config.attenuation_limit_db);
  return std::unique_ptr<VoiceIsolationProcessor>(new VoiceIsolationProcessor(config, std::move(*stream)));
}

void VoiceIsolationProcessor::process(std::optional<Block>& block) {
  if (!block || !config_.enabled || failed_) return;
  float* samples = block->samples.data();
  for (size_t half = 0; half < 2; ++half) {
    float* frames = samples + half * kViFrame * kChannels;
    for (size_t i = 0; i < kViFrame; ++i) {
      // Folds interleaved left and right into one sample. With both at 0.5 the model gets about
      // 0.707, and the kInvSqrt2 factor on the way back restores 0.5 if the model changes nothing.
      input_[i] = (frames[2 * i] * kSqrt2 + frames[2 * i + 1] * kSqrt2) * 0.5f;
    }
    // The model writes to output_, not to the block, so a half that fails keeps its original
    // samples.
    if (auto r = stream_.process(input_.data(), output_.data()); !r) {
      IVRA_WARN("voice isolation failed, passing audio through; " + r.error());
      failed_ = true;
      return;
    }
    for (size_t i = 0; i < kViFrame; ++i) {
      frames[2 * i] = frames[2 * i + 1] = output_[i] * kInvSqrt2;
    }
  }
}

nlohmann::json VoiceIsolationProcessor::dump() const {
  return {{"type", "vi"},
          {"enabled", config_.enabled},
          {"attenuation_limit_db", config_.attenuation_limit_db},
          {"failed", failed_}};
}

void VoiceIsolationProcessor::set_config(const ViConfig& config) {
  // Compares with the old config, so config_ is assigned last. Passing an enabled config to an
  // effect already on does not reset it; a failed one must be switched off and on again.
  if (config.enabled && !config_.enabled) {
    if (auto r = stream_.reset(); !r) {
      IVRA_WARN("voice isolation reset failed, passing audio through; " + r.error());
      failed_ = true;
    } else {
      failed_ = false;
    }
  }
  stream_.set_attenuation_limit(config.attenuation_limit_db);
  config_ = config;
}

}  // namespace ivra::audio
