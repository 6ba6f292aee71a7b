/*
 * Owns one native denoiser state from allocation to release and feeds it frames in stream order,
 * since its memory carries over from one frame to the next.
 */
#include "media/audio/rnnoise.hpp"

#include <cstdlib>
#include <new>
#include <utility>

extern "C" {
#include <rnnoise.h>
}

namespace ivra::audio {

namespace {
DenoiseState* as_state(void* state) { return static_cast<DenoiseState*>(state); }
}  // namespace

RnnoiseState::RnnoiseState() : state_(std::malloc(static_cast<size_t>(rnnoise_get_size()))) {
  // rnnoise_create would initialise the state without checking the allocation; rnnoise_destroy
  // frees it with free().
  if (!state_) throw std::bad_alloc();
  rnnoise_init(as_state(state_), nullptr);  // null: the built-in model
}

// Leaves the source with a null state, which its destructor skips; it may then only be destroyed
// or assigned to, not asked to process.
RnnoiseState::RnnoiseState(RnnoiseState&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), denoised_(other.denoised_) {}

RnnoiseState& RnnoiseState::operator=(RnnoiseState&& other) noexcept {
  if (this != &other) {
    if (state_) rnnoise_destroy(as_state(state_));
    // denoised_ stays behind because nothing reads it between calls.
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

RnnoiseState::~RnnoiseState() {
  if (state_) rnnoise_destroy(as_state(state_));
}

float RnnoiseState::process(std::span<const float, rnnoise::kFrameSize> frame) {
  return rnnoise_process_frame(as_state(state_), denoised_.data(), frame.data());
}

}  // namespace ivra::audio
