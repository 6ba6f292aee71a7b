#include "media/audio/resampler.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include <samplerate.h>

#include "common/base/log.hpp"

namespace ivra::audio {

std::string ResamplerError::message() const {
  const char* text = src_strerror(code);
  return text ? text : "unknown libsamplerate error " + std::to_string(code);
}

void Resampler::StateDeleter::operator()(SRC_STATE_tag* state) const { src_delete(state); }

Resampler::Resampler(uint32_t input_rate, uint32_t output_rate, int channels) : channels_(channels) {
  if (input_rate == output_rate) return;
  // A zero rate gives a ratio of 0 or infinity, which libsamplerate rejects on every call.
  ratio_ = input_rate == 0 ? std::numeric_limits<double>::infinity()
                           : static_cast<double>(output_rate) / static_cast<double>(input_rate);
  int error = 0;
  state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, channels, &error));
  // With 1 or 2 channels only an allocation can fail.
  if (!state_) throw std::bad_alloc();
}

expected<Progress, ResamplerError> Resampler::process(std::span<const float> input, std::span<float> output) {
  const size_t channels = static_cast<size_t>(channels_);
  if (!state_) {
    const size_t n = std::min(input.size(), output.size());
    std::copy_n(input.begin(), n, output.begin());
    return Progress{n, n};
  }
  SRC_DATA data{};
  data.data_in = input.data();
  data.data_out = output.data();
  data.input_frames = static_cast<long>(input.size() / channels);
  data.output_frames = static_cast<long>(output.size() / channels);
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  if (const int error = src_process(state_.get(), &data); error != 0) return unexpected(ResamplerError{error});
  return Progress{static_cast<size_t>(data.input_frames_used) * channels,
                  static_cast<size_t>(data.output_frames_gen) * channels};
}

// --- Ingress ---------------------------------------------------------------------------------

IngressResampler::IngressResampler(uint32_t sample_rate, bool stereo)
    : resampler_(sample_rate, kSampleRate, stereo ? 2 : 1),
      position_(stereo ? 0 : kBlockFrames),
      sample_rate_(sample_rate),
      stereo_(stereo) {
  IVRA_DEBUG("creating ingress resampler with " + std::to_string(sample_rate) +
             " Hz (stereo: " + (stereo ? "true" : "false") + ")");
}

std::optional<Block> IngressResampler::step(std::span<const float>& input) {
  const auto space = [this] { return std::span<float>(block_.samples).subspan(position_); };

  // 1. Nothing new: only a converter can still hold samples for the block.
  if (input.empty()) {
    if (resampler_.is_passthrough()) return std::nullopt;
    auto r = resampler_.process({}, space());
    if (!r || r->produced == 0) return std::nullopt;
    position_ += r->produced;
    if (position_ < kBlockSamples) return std::nullopt;
    return finish_block();
  }

  // 2. Complete the frame whose left sample was held back.
  if (pending_) {
    const float frame[2] = {*pending_, input[0]};
    pending_.reset();
    auto r = resampler_.process(frame, space());
    if (!r) {
      pending_ = frame[0];
      return std::nullopt;
    }
    position_ += r->produced;
    if (r->consumed == 2) {
      input = input.subspan(1);
    } else {
      // The converter filled the block from what it holds; the frame goes in with the next call.
      pending_ = frame[0];
    }
  }

  // 3. Convert whole frames until the block is full or the input is used up.
  while (!pending_ && position_ < kBlockSamples && !input.empty()) {
    const size_t usable = stereo_ ? input.size() & ~size_t{1} : input.size();
    auto r = resampler_.process(input.first(usable), space());
    if (!r) return std::nullopt;  // 4. the rest of the input is not converted
    input = input.subspan(r->consumed);
    position_ += r->produced;
    if (stereo_ && input.size() == 1 && position_ <= kBlockSamples - 1) {
      pending_ = input[0];
      input = {};
      return std::nullopt;
    }
    // A converter always takes input or produces output while both have room; stop otherwise
    // rather than spin.
    if (r->consumed == 0 && r->produced == 0) break;
  }

  if (position_ < kBlockSamples) return std::nullopt;
  return finish_block();
}

std::optional<Block> IngressResampler::finish_block() {
  // 5. A mono block holds its 960 samples in the upper half: spread them over both channels in
  // ascending order (write index 2i and 2i+1 never pass read index 960+i).
  if (!stereo_) {
    auto& s = block_.samples;
    for (size_t i = 0; i < kBlockFrames; ++i) {
      const float v = s[kBlockFrames + i] * kInvSqrt2;
      s[2 * i] = v;
      s[2 * i + 1] = v;
    }
    position_ = kBlockFrames;
  } else {
    position_ = 0;
  }
  std::optional<Block> full(std::move(block_));
  block_.samples.fill(0.0f);
  block_.is_silent = false;
  return full;
}

// --- Egress ----------------------------------------------------------------------------------

EgressResampler::EgressResampler(uint32_t sample_rate, bool stereo)
    : resampler_(kSampleRate, sample_rate, stereo ? 2 : 1), sample_rate_(sample_rate), stereo_(stereo) {
  IVRA_DEBUG("creating egress resampler with " + std::to_string(sample_rate) +
             " Hz (stereo: " + (stereo ? "true" : "false") + ")");
}

expected<Progress, ResamplerError> EgressResampler::emit(std::span<const float> input, std::span<float> output) {
  const size_t even = stereo_ ? output.size() & ~size_t{1} : output.size();
  auto r = resampler_.process(input, output.first(even));
  if (!r) return r;
  Progress p = *r;
  if (stereo_ && even != output.size() && p.produced == even && p.consumed < input.size()) {
    // One slot left for a stereo frame: convert one more frame, hand out its left sample now and
    // keep its right sample for the start of the next call.
    float frame[2] = {0.0f, 0.0f};
    auto extra = resampler_.process(input.subspan(p.consumed), frame);
    if (!extra) return extra;
    p.consumed += extra->consumed;
    if (extra->produced == 2) {
      output[even] = frame[0];
      pending_ = frame[1];
      p.produced += 1;
    }
  }
  return p;
}

expected<EgressOutput, EgressResampler::Failure> EgressResampler::run(std::span<float> output, PullRef pull) {
  EgressOutput out;
  const auto rest = [&] { return output.subspan(out.written); };
  const auto converter_failed = [](const ResamplerError& e) {
    return unexpected(Failure{Failure::Kind::Resampler, e});
  };
  const auto has_remainder = [this] { return buffered_start_ < buffered_end_; };
  const auto emit_remainder = [&]() -> expected<Progress, ResamplerError> {
    auto r = emit(std::span<const float>(buffered_.samples).subspan(buffered_start_, buffered_end_ - buffered_start_),
                  rest());
    if (!r) return r;
    buffered_start_ += r->consumed;
    out.written += r->produced;
    return r;
  };

  // 1. The right sample of a split frame comes first.
  if (pending_ && !output.empty()) {
    output[0] = *pending_;
    pending_.reset();
    out.written = 1;
    out.is_silent = last_silent_;
  }

  // 2. Then what is left of the last block.
  if (has_remainder()) {
    out.is_silent = last_silent_;
    if (out.written < output.size()) {
      if (auto r = emit_remainder(); !r) return converter_failed(r.error());
    }
  }

  // 3. Then new blocks until the output is full.
  while (out.written < output.size()) {
    if (!has_remainder()) {
      int not_ready = 0;
      for (;;) {
        const Pull result = pull(buffered_);
        if (result == Pull::Ready) break;
        if (result == Pull::Failed) return unexpected(Failure{Failure::Kind::Source, {}});
        if (++not_ready >= kMaxNotReady) return unexpected(Failure{Failure::Kind::Stalled, {}});
      }
      last_silent_ = buffered_.is_silent;
      out.is_silent = out.is_silent && buffered_.is_silent;
      buffered_start_ = 0;
      buffered_end_ = kBlockSamples;
      if (!stereo_) {
        // Fold in place to 960 mono samples, (L + R) / sqrt(2).
        auto& s = buffered_.samples;
        for (size_t i = 0; i < kBlockFrames; ++i) s[i] = (s[2 * i] * kSqrt2 + s[2 * i + 1] * kSqrt2) * 0.5f;
        buffered_end_ = kBlockFrames;
      }
    }
    auto r = emit_remainder();
    if (!r) return converter_failed(r.error());
    // A converter always takes input or produces output while both have room; never spin.
    if (r->consumed == 0 && r->produced == 0) break;
  }
  return out;
}

}  // namespace ivra::audio
