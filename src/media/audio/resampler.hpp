#pragma once
// Sample-rate conversion between the caller's audio (any rate, mono or interleaved stereo) and the
// internal 20 ms blocks at 48000 Hz stereo. Conversion itself is libsamplerate's medium-quality
// sinc converter with one fixed ratio per stream, so its filter history carries across calls.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/base/expected.hpp"
#include "media/audio/block.hpp"

struct SRC_STATE_tag;

namespace ivra::audio {

// A libsamplerate error code; the text is libsamplerate's own.
struct ResamplerError {
  int code = 0;
  std::string message() const;
};

// Counts of one conversion call, in samples (frames x channels).
struct Progress {
  size_t consumed = 0;
  size_t produced = 0;
};

// Either a plain copy (both rates equal) or a libsamplerate converter with a constant ratio.
class Resampler {
 public:
  // Converts audio of `channels` (1 or 2) channels from `input_rate` to `output_rate`. A rate of 0
  // or a ratio beyond libsamplerate's [1/256, 256] is accepted here and fails on every process.
  // Throws std::bad_alloc when libsamplerate cannot allocate its state.
  Resampler(uint32_t input_rate, uint32_t output_rate, int channels);

  bool is_passthrough() const { return state_ == nullptr; }
  int channels() const { return channels_; }
  double ratio() const { return ratio_; }

  // Converts whole frames of `input` into whole frames of `output` (counts are rounded down to a
  // multiple of the channel count). A converter may take input without producing output yet (its
  // delay line) and produce output from what it holds without taking input.
  expected<Progress, ResamplerError> process(std::span<const float> input, std::span<float> output);

 private:
  struct StateDeleter {
    void operator()(SRC_STATE_tag* state) const;
  };
  std::unique_ptr<SRC_STATE_tag, StateDeleter> state_;
  double ratio_ = 1.0;
  int channels_ = 1;
};

// Cuts a stream of the caller's samples into complete blocks.
class IngressResampler {
 public:
  IngressResampler(uint32_t sample_rate, bool stereo);

  // Consumes samples from the front of `input` (shortening it) and yields at most one complete
  // block. Call again, also with an empty view, until it yields nothing: the converter may still
  // hold enough samples for another block. A converter error (an unusable sample rate) yields
  // nothing; the rest of `input` is then left unconverted.
  std::optional<Block> step(std::span<const float>& input);

  // Runs `step` over all of `input` and hands every block to `sink(Block&&)`.
  template <class Sink>
  void push(std::span<const float> input, Sink&& sink) {
    while (auto block = step(input)) sink(std::move(*block));
  }

  uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }
  // A left sample held back until its right partner arrives (stereo only).
  std::optional<float> pending() const { return pending_; }
  // Samples already written into the block being filled (a mono block fills its upper half).
  size_t buffered_samples() const { return stereo_ ? position_ : position_ - kBlockFrames; }

 private:
  std::optional<Block> finish_block();

  Block block_;
  Resampler resampler_;
  std::optional<float> pending_;
  size_t position_;  // next write index into block_.samples; mono samples go to [960, 1920)
  uint32_t sample_rate_;
  bool stereo_;
};

// "pipeline processing failed to finish!": the block source kept reporting that no block was
// ready.
struct PipelineStalled {
  std::string message() const { return "pipeline processing failed to finish!"; }
};

// Why an egress conversion failed: the converter, a stalled source, or the source's own error.
template <class E>
struct EgressError {
  std::variant<ResamplerError, PipelineStalled, E> cause;
  std::string message() const {
    return std::visit([](const auto& c) { return std::string(c.message()); }, cause);
  }
};

struct EgressOutput {
  size_t written = 0;
  bool is_silent = true;  // true only if every block that contributed samples was silent
};

// Turns a stream of blocks into the caller's rate and layout, exactly as many samples as asked.
class EgressResampler {
 public:
  // How often a source may report "no block yet" in a row before the call fails.
  static constexpr int kMaxNotReady = 100;

  EgressResampler(uint32_t sample_rate, bool stereo);

  // Fills all of `output`, pulling blocks from `source` as needed. `source()` returns
  // expected<std::optional<Block>, E>: a block, no block yet (the pipeline is filling a
  // look-ahead; asked again up to kMaxNotReady times in a row), or an error. Samples not yet
  // handed out stay here for the next call. E needs a message().
  template <class Source>
  auto process(std::span<float> output, Source&& source)
      -> expected<EgressOutput, EgressError<typename std::invoke_result_t<Source&>::error_type>> {
    using E = typename std::invoke_result_t<Source&>::error_type;
    std::optional<E> failure;
    auto pull = [&](Block& into) -> Pull {
      auto next = source();
      if (!next) {
        failure.emplace(std::move(next).error());
        return Pull::Failed;
      }
      if (!*next) return Pull::NotReady;
      into = std::move(**next);
      return Pull::Ready;
    };
    auto result = run(output, PullRef(pull));
    if (result) return *result;
    switch (result.error().kind) {
      case Failure::Kind::Resampler: return unexpected(EgressError<E>{result.error().resampler});
      case Failure::Kind::Stalled: return unexpected(EgressError<E>{PipelineStalled{}});
      case Failure::Kind::Source: break;
    }
    return unexpected(EgressError<E>{std::move(*failure)});
  }

  uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  enum class Pull { Ready, NotReady, Failed };
  // A non-owning reference to the pull callable, so the conversion loop lives in one place.
  class PullRef {
   public:
    template <class F>
    explicit PullRef(F& f)
        : context_(&f), call_([](void* c, Block& b) { return (*static_cast<F*>(c))(b); }) {}
    Pull operator()(Block& into) const { return call_(context_, into); }

   private:
    void* context_;
    Pull (*call_)(void*, Block&);
  };
  struct Failure {
    enum class Kind { Resampler, Stalled, Source };
    Kind kind;
    ResamplerError resampler;
  };

  expected<EgressOutput, Failure> run(std::span<float> output, PullRef pull);
  // Converts `input` into `output`; for stereo with an odd `output` the last slot gets the left
  // sample of one more frame and its right sample becomes pending.
  expected<Progress, ResamplerError> emit(std::span<const float> input, std::span<float> output);

  Resampler resampler_;
  std::optional<float> pending_;
  Block buffered_;               // the last block pulled (folded to mono in place for mono output)
  size_t buffered_start_ = 0;    // [start, end) of buffered_.samples not yet converted
  size_t buffered_end_ = 0;
  bool last_silent_ = true;
  uint32_t sample_rate_;
  bool stereo_;
};

}  // namespace ivra::audio
