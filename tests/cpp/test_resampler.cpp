/*
 * Checks that ingress turns caller-rate mono or stereo samples into 48 kHz stereo blocks of 960
 * frames, and that egress turns such blocks back into samples at the caller's rate. Ingress is fed
 * spans and hands finished blocks to a callback; egress pulls blocks from a source until the
 * requested span is full, with a queue joining the two in the round trip. Both carry state between
 * calls, so one object must see a stream from its start and in order. Where only the chunking
 * differs, samples must match exactly; converted tones are judged by a sine fit and, on ingress,
 * by zero crossings as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "media/audio/resampler.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

// A source error for egress tests.
struct SourceError {
  std::string text;
  // The egress error must return this text unchanged from its own message(), which the source
  // failure test compares.
  std::string message() const { return text; }
};
using SourceResult = expected<std::optional<Block>, SourceError>;

// Interleaved test signal: channel c is amplitude[c] * sin(2 pi f[c] t + phase[c]).
struct Tone {
  // In Hz. Index 0 is the left channel and index 1 the right; a mono signal uses index 0 alone.
  double freq[2] = {1000.0, 1000.0};
  double amplitude[2] = {0.5, 0.5};
  double phase[2] = {0.0, 0.0};
};

// The length is given in frames, so passing the rate yields one second whatever the channel count.
// The phase is computed afresh from the index in double precision, so no rounding error builds up
// along the signal.
std::vector<float> make_tone(const Tone& tone, uint32_t rate, bool stereo, size_t frames) {
  const size_t channels = stereo ? 2 : 1;
  std::vector<float> out(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<float>(
          tone.amplitude[c] * std::sin(2.0 * std::numbers::pi * tone.freq[c] * static_cast<double>(i) / rate + tone.phase[c]));
  return out;
}

// Least-squares fit of y ~ a sin(wn) + b cos(wn) + d at a known frequency: the amplitude, and the
// signal-to-residual ratio in dB. A wrong rate, a dropped or a repeated sample ruins the fit.
struct Fit {
  double amplitude;
  double snr_db;
  // The worst single sample. One click barely moves the energy ratio over a whole second but shows
  // up here.
  double max_residual;
};

// The frequency is given, not searched for, which keeps the problem linear: a three by three
// system for sine, cosine and offset. The input must be one channel, not interleaved, and long
// enough to tell the three terms apart.
Fit fit_sine(const std::vector<double>& y, double freq, double rate) {
  // Radians per sample: 1000 Hz at 48000 Hz gives 2 pi / 48, a period of 48 samples.
  const double w = 2.0 * std::numbers::pi * freq / rate;
  // Normal equations for [sin, cos, 1].
  double m[3][4] = {};
  for (size_t n = 0; n < y.size(); ++n) {
    const double basis[3] = {std::sin(w * n), std::cos(w * n), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      // Column 3 is the right-hand side, so the elimination below carries it along with the
      // matrix.
      m[r][3] += basis[r] * y[n];
    }
  }
  for (int p = 0; p < 3; ++p)  // Gauss-Jordan; the matrix is well conditioned
    for (int r = 0; r < 3; ++r) {
      // Subtracting the pivot row from itself would wipe it out.
      if (r == p) continue;
      // The factor must be taken before the inner loop, whose first step overwrites m[r][p] with
      // zero.
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  // Elimination has left only the diagonal and the right-hand side, so each unknown is a single
  // division.
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], d = m[2][3] / m[2][2];
  double signal = 0, noise = 0, max_residual = 0;
  for (size_t n = 0; n < y.size(); ++n) {
    const double model = a * std::sin(w * n) + b * std::cos(w * n) + d;
    signal += model * model;
    noise += (y[n] - model) * (y[n] - model);
    max_residual = std::max(max_residual, std::abs(y[n] - model));
  }
  // The hypotenuse of the sine and cosine parts is the amplitude whatever the phase, so a
  // converter delay does not affect it. The floor on the noise avoids a division by zero when the
  // fit is exact.
  return {std::hypot(a, b), 10.0 * std::log10(signal / std::max(noise, 1e-300)), max_residual};
}

// Frequency from rising zero crossings, interpolated linearly: an estimate independent of the fit.
double zero_crossing_frequency(const std::vector<double>& y, double rate) {
  // Negative means no crossing seen yet; real crossing times start at 0, so the two cannot be
  // confused.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t n = 1; n < y.size(); ++n) {
    // One strict and one inclusive comparison make a sample of exactly zero count once, not twice.
    if (y[n - 1] < 0 && y[n] >= 0) {
      // With -0.1 at index 10 and 0.3 at index 11, the crossing lies at 10 + 0.1 / 0.4 = 10.25.
      const double t = (n - 1) + (-y[n - 1]) / (y[n] - y[n - 1]);
      // The first crossing only opens the interval, so the counter holds whole periods, not
      // crossings.
      if (first < 0) first = t;
      else ++crossings;
      last = t;
    }
  }
  // Crossings at 10.25, 58.25 and 106.25 are 2 periods in 96 samples: 2 * 48000 / 96 = 1000 Hz.
  // The signal must contain at least two rising crossings.
  return crossings * rate / (last - first);
}

// Blocks are interleaved stereo even when the input was mono, hence the fixed stride of 2.
// Skipping leading blocks keeps the converter's start-up out of the measurement.
std::vector<double> channel_of(const std::vector<Block>& blocks, size_t channel, size_t skip_blocks) {
  std::vector<double> out;
  for (size_t b = skip_blocks; b < blocks.size(); ++b)
    for (size_t i = 0; i < kBlockFrames; ++i) out.push_back(blocks[b].samples[2 * i + channel]);
  return out;
}

// The chunk size counts samples, not frames, and must not be zero or the loop would never advance.
// Samples that do not fill a last block stay inside the ingress and are not returned.
std::vector<Block> push_all(IngressResampler& ingress, std::span<const float> input, size_t chunk) {
  std::vector<Block> blocks;
  while (!input.empty()) {
    const size_t n = std::min(chunk, input.size());
    ingress.push(input.first(n), [&](Block&& b) { blocks.push_back(std::move(b)); });
    input = input.subspan(n);
  }
  return blocks;
}

// A source that hands out queued blocks and reports "not ready" when the queue is empty.
struct QueueSource {
  // Borrowed, so the queue must outlive the source. Because the position lives in the queue, a
  // fresh source on the same queue carries on where the last one stopped; only the pull count
  // starts again.
  std::deque<Block>* queue;
  int pulls = 0;
  SourceResult operator()() {
    ++pulls;
    if (queue->empty()) return std::optional<Block>();
    Block b = std::move(queue->front());
    queue->pop_front();
    return std::optional<Block>(std::move(b));
  }
};

// A caller-side stream format.
struct Layout {
  uint32_t rate;
  bool stereo;
  std::string name() const { return std::to_string(rate) + (stereo ? " stereo" : " mono"); }
};

// Values rise by 1 per sample, so a wrong offset is visible at once. They are small whole numbers,
// which float holds exactly, so tests may compare with ==.
Block numbered_block(float base) {
  Block b;
  for (size_t i = 0; i < kBlockSamples; ++i) b.samples[i] = base + static_cast<float>(i);
  return b;
}

}  // namespace

// --- Ingress ----------------------------------------------------------------------------------

TEST(IngressResampler, StereoPassthroughHoldsOddSampleUntilItsPartnerArrives) {
  std::vector<float> input(1920);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) / 4096.0f;
  IngressResampler ingress(48000, true);

  // 961 samples are 480 whole frames and one lone left sample.
  std::span<const float> first(input.data(), 961);
  EXPECT_FALSE(ingress.step(first).has_value());
  // A step advances the caller's span past what it consumed, so an empty span means that all input
  // was taken.
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(ingress.pending().has_value());
  EXPECT_EQ(*ingress.pending(), input[960]);
  // The lone sample is held apart from the buffer and is not counted here.
  EXPECT_EQ(ingress.buffered_samples(), 960u);

  std::span<const float> second(input.data() + 961, 959);
  auto block = ingress.step(second);
  ASSERT_TRUE(block.has_value());
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(block->is_silent);
  for (size_t i = 0; i < kBlockSamples; ++i) ASSERT_EQ(block->samples[i], input[i]) << i;
  EXPECT_FALSE(ingress.step(second).has_value());
  EXPECT_FALSE(ingress.pending().has_value());
  EXPECT_EQ(ingress.buffered_samples(), 0u);
}

TEST(IngressResampler, MonoPassthroughSpreadsEachSampleOverBothChannels) {
  std::vector<float> input(960);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.9f;
  IngressResampler ingress(48000, false);
  std::span<const float> view(input);
  auto block = ingress.step(view);
  ASSERT_TRUE(block.has_value());
  for (size_t i = 0; i < kBlockFrames; ++i) {
    // Each side gets the sample times 1/sqrt(2), so both channels together carry the power of the
    // mono sample.
    ASSERT_EQ(block->samples[2 * i], input[i] * 0.70710677f) << i;
    ASSERT_EQ(block->samples[2 * i + 1], input[i] * 0.70710677f) << i;
  }
  // The next block starts empty again.
  EXPECT_EQ(ingress.buffered_samples(), 0u);
  std::span<const float> part(input.data(), 10);
  EXPECT_FALSE(ingress.step(part).has_value());
  // Counted in mono input samples: 10, not the 20 they become in the block.
  EXPECT_EQ(ingress.buffered_samples(), 10u);
}

TEST(IngressResampler, EmptyInputChangesNothingAtPassthrough) {
  IngressResampler ingress(48000, true);
  std::vector<float> three = {0.1f, 0.2f, 0.3f};
  std::span<const float> view(three);
  EXPECT_FALSE(ingress.step(view).has_value());
  std::span<const float> empty;
  // An empty step must neither flush the buffered frame nor release the unpaired 0.3.
  EXPECT_FALSE(ingress.step(empty).has_value());
  EXPECT_EQ(ingress.buffered_samples(), 2u);
  EXPECT_EQ(ingress.pending(), std::optional<float>(0.3f));
}

// The converter starts with a delay line, then yields one block per 320 input samples at 16 kHz.
TEST(IngressResampler, Mono16kYieldsOneBlockPer320Samples) {
  IngressResampler ingress(16000, false);
  // 320 samples at 16 kHz last 20 ms, as do 960 frames at 48 kHz, so this is input for 100 blocks.
  const auto input = make_tone({}, 16000, false, 320 * 100);
  size_t blocks = 0;
  std::vector<size_t> blocks_after_push;
  for (size_t i = 0; i < 100; ++i) {
    ingress.push(std::span<const float>(input).subspan(i * 320, 320), [&](Block&&) { ++blocks; });
    blocks_after_push.push_back(blocks);
  }
  EXPECT_EQ(blocks_after_push[0], 0u);  // the delay line is still filling
  EXPECT_GE(blocks, 98u);
  EXPECT_LE(blocks, 100u);
  // In the steady state every push yields exactly one block.
  for (size_t i = 10; i < 100; ++i) EXPECT_EQ(blocks_after_push[i] - blocks_after_push[i - 1], 1u) << i;
}

// Chunk boundaries (odd, single samples, empty pushes) must not change a single output sample.
TEST(IngressResampler, OutputDoesNotDependOnHowInputIsChunked) {
  const Layout cases[] = {{44100, true}, {44100, false}, {48000, true}, {48000, false}, {16000, true}, {96000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name());
    // Half a second is 25 blocks of 20 ms; the check below allows for one still held in the
    // converter.
    const auto input = make_tone({{440.0, 1250.0}, {0.7, 0.3}, {0.0, 1.0}}, c.rate, c.stereo, c.rate / 2);
    IngressResampler whole(c.rate, c.stereo);
    const auto reference = push_all(whole, input, input.size());

    IngressResampler chunked(c.rate, c.stereo);
    std::vector<Block> blocks;
    // A seed derived from the case makes a failure repeatable, with different chunk sizes for each
    // layout.
    std::mt19937 rng(c.rate + c.stereo);
    std::span<const float> rest(input);
    while (!rest.empty()) {
      const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(0, 1501)(rng), rest.size());
      chunked.push(rest.first(n), [&](Block&& b) { blocks.push_back(std::move(b)); });
      rest = rest.subspan(n);
    }
    ASSERT_EQ(blocks.size(), reference.size());
    ASSERT_GE(blocks.size(), 24u);
    for (size_t b = 0; b < blocks.size(); ++b)
      for (size_t i = 0; i < kBlockSamples; ++i)
        ASSERT_EQ(blocks[b].samples[i], reference[b].samples[i]) << "block " << b << " sample " << i;
  }
}

// A tone keeps its frequency and level through the ingress, for mono and stereo input.
TEST(IngressResampler, ToneKeepsFrequencyAndLevel) {
  for (uint32_t rate : {44100u, 16000u, 48000u, 22050u, 96000u}) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(std::to_string(rate) + (stereo ? " stereo" : " mono"));
      const Tone tone{{1000.0, 1500.0}, {0.5, 0.25}, {0.0, 0.3}};
      const auto input = make_tone(tone, rate, stereo, rate);  // one second
      IngressResampler ingress(rate, stereo);
      // Pushes of 10 ms, in samples: 44100 / 100 * 2 = 882 for stereo.
      const auto blocks = push_all(ingress, input, rate / 100 * (stereo ? 2 : 1));
      ASSERT_GE(blocks.size(), 49u);
      ASSERT_LE(blocks.size(), 50u);
      for (size_t ch = 0; ch < 2; ++ch) {
        const auto y = channel_of(blocks, ch, 2);
        // Mono input appears on both output channels, so both are checked against the first tone,
        // at 0.5 * 0.7071 = 0.354.
        const double freq = stereo ? tone.freq[ch] : tone.freq[0];
        const double level = stereo ? tone.amplitude[ch] : tone.amplitude[0] * 0.70710677;
        const Fit fit = fit_sine(y, freq, 48000.0);
        EXPECT_NEAR(fit.amplitude / level, 1.0, 0.002) << "channel " << ch;
        EXPECT_GT(fit.snr_db, 80.0) << "channel " << ch;
        EXPECT_NEAR(zero_crossing_frequency(y, 48000.0), freq, 0.05) << "channel " << ch;
      }
    }
  }
}

// libsamplerate only accepts ratios in [1/256, 256]: pushes at such rates vanish silently.
TEST(IngressResampler, UnusableRatesYieldNothing) {
  // 48000 / 187 is about 256.7, just beyond the limit, and a rate of 0 gives no finite ratio at
  // all.
  for (uint32_t rate : {0u, 100u, 187u}) {
    IngressResampler ingress(rate, true);
    std::vector<float> input(4000, 0.25f);
    size_t blocks = 0;
    for (int i = 0; i < 5; ++i) ingress.push(input, [&](Block&&) { ++blocks; });
    EXPECT_EQ(blocks, 0u) << rate;
  }
  IngressResampler lowest(188, false);  // 48000 / 188 < 256
  std::vector<float> input(188, 0.25f);
  size_t blocks = 0;
  lowest.push(input, [&](Block&&) { ++blocks; });
  EXPECT_GT(blocks, 0u);
}

// --- Egress -----------------------------------------------------------------------------------

TEST(EgressResampler, StereoSplitsAFrameAcrossCalls) {
  EgressResampler egress(48000, true);
  // The bases keep the value ranges apart, 0 to 1919 and 10000 to 11919, so each output sample
  // shows which block it came from.
  std::deque<Block> queue{numbered_block(0.0f), numbered_block(10000.0f)};
  QueueSource source{&queue};

  float out[3] = {};
  auto r = egress.process(out, source);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->written, 3u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 2.0f);

  // The next call starts with the right sample of the split frame, then continues seamlessly.
  std::vector<float> rest(1920 + 5);
  r = egress.process(rest, source);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->written, rest.size());
  // The first call took 3 of the first block's 1920 samples, leaving 1917; the other 8 of the 1925
  // requested come from the second block.
  for (size_t i = 0; i < 1917; ++i) ASSERT_EQ(rest[i], static_cast<float>(i + 3)) << i;
  for (size_t i = 1917; i < rest.size(); ++i) ASSERT_EQ(rest[i], 10000.0f + static_cast<float>(i - 1917)) << i;
  EXPECT_EQ(source.pulls, 2);
}

TEST(EgressResampler, MonoFoldsAndRestoresAMonoIngressBlock) {
  std::vector<float> mono(960);
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = std::cos(static_cast<float>(i) * 0.02f) * 0.8f;
  IngressResampler ingress(48000, false);
  std::deque<Block> queue;
  ingress.push(mono, [&](Block&& b) { queue.push_back(std::move(b)); });
  ASSERT_EQ(queue.size(), 1u);
  Block lr = numbered_block(0.0f);
  lr.samples[0] = 0.25f;
  lr.samples[1] = -0.75f;
  queue.push_back(lr);

  EgressResampler egress(48000, false);
  // 960 samples use up the ingress block and one more folds the first frame of the second.
  std::vector<float> out(961);
  auto r = egress.process(out, QueueSource{&queue});
  ASSERT_TRUE(r.has_value());
  // Ingress scales by 1/sqrt(2) and the fold is (L + R) / sqrt(2), so the factors cancel. The
  // product is not exactly 1 in float, hence the tolerant comparison.
  for (size_t i = 0; i < 960; ++i) ASSERT_FLOAT_EQ(out[i], mono[i]) << i;
  EXPECT_FLOAT_EQ(out[960], (0.25f - 0.75f) / std::sqrt(2.0f));
}

TEST(EgressResampler, SilenceIsTrueOnlyIfEveryContributingBlockWasSilent) {
  EgressResampler egress(48000, true);
  Block silent, voiced;
  // Only the flag is set and no samples are written, so the reported silence has to come from the
  // flag.
  silent.is_silent = true;
  // Requests of 1000 drift against blocks of 1920. The first leaves 920; the next takes those and
  // 80 of the second block, leaving 1840, then 840. The fifth step thus reaches 160 samples into
  // the voiced block, and the seventh takes its last 760 and 240 of the fourth.
  std::deque<Block> queue{silent, silent, voiced, silent};
  QueueSource source{&queue};
  std::vector<float> out(1000);

  struct Step {
    size_t n;
    bool silent;
    int pulls;  // total so far
  } steps[] = {
      {0, true, 0},      // nothing asked, nothing pulled
      {1000, true, 1},   // inside the first silent block
      {1000, true, 2},   // its rest, then the second silent block
      {1000, true, 2},   // only the second block's remainder
      {1000, false, 3},  // its rest, then the voiced block
      {1000, false, 3},  // only the voiced remainder: last_silent is false
      {1000, false, 4},  // the voiced rest and the beginning of the fourth, silent block
      {1000, true, 4},   // only the fourth block
  };
  for (const auto& s : steps) {
    auto r = egress.process(std::span<float>(out).first(s.n), source);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->written, s.n);
    EXPECT_EQ(r->is_silent, s.silent) << "pulls " << s.pulls;
    EXPECT_EQ(source.pulls, s.pulls);
  }
}

TEST(EgressResampler, SourceFailuresAndStalls) {
  std::vector<float> out(10);
  {
    // 99 "not ready" answers in a row are tolerated.
    EgressResampler egress(48000, true);
    int calls = 0;
    auto r = egress.process(out, [&]() -> SourceResult {
      // The count rises before the comparison, so calls 1 to 99 answer "not ready" and call 100
      // delivers a block, which is enough for the 10 samples requested.
      if (++calls < EgressResampler::kMaxNotReady) return std::optional<Block>();
      return std::optional<Block>(Block{});
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(calls, 100);
  }
  {
    EgressResampler egress(48000, true);
    int calls = 0;
    auto r = egress.process(out, [&]() -> SourceResult { ++calls; return std::optional<Block>(); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "pipeline processing failed to finish!");
    // The hundredth "not ready" in a row ends the call with an error, so a stalled source cannot
    // hold it forever.
    EXPECT_EQ(calls, 100);
  }
  {
    EgressResampler egress(48000, true);
    auto r = egress.process(out, []() -> SourceResult { return unexpected(SourceError{"opus_decode_float: corrupted stream"}); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "opus_decode_float: corrupted stream");
    // The cause keeps the source's own error type, so callers can tell it from a stall or a
    // converter failure.
    EXPECT_TRUE(std::holds_alternative<SourceError>(r.error().cause));
  }
}

TEST(EgressResampler, UnusableRatesFailWithTheConverterText) {
  // Here the ratio is the caller's rate over 48000, the inverse of ingress: 187 falls below 1/256
  // and 12288001 just exceeds 256.
  for (uint32_t rate : {0u, 187u, 12288001u}) {
    EgressResampler egress(rate, false);
    // Blocks are available, so the failure cannot be put down to a source that ran dry.
    std::deque<Block> queue(3);
    std::vector<float> out(100);
    auto r = egress.process(out, QueueSource{&queue});
    ASSERT_FALSE(r.has_value()) << rate;
    EXPECT_EQ(r.error().message(), "SRC ratio outside [1/256, 256] range.") << rate;
    // Asking for nothing needs no conversion.
    auto empty = egress.process(std::span<float>(), QueueSource{&queue});
    EXPECT_TRUE(empty.has_value()) << rate;
  }
  // 256 * 48000 = 12288000, so the upper limit itself is accepted.
  EgressResampler highest(12288000, false);
  std::deque<Block> queue(3);
  std::vector<float> out(100);
  EXPECT_TRUE(highest.process(out, QueueSource{&queue}).has_value());
}

// Pop sizes (0, 1, odd, larger than a block) must not change a single output sample.
TEST(EgressResampler, OutputDoesNotDependOnPopSizes) {
  const Layout cases[] = {{44100, true}, {44100, false}, {48000, true}, {48000, false}, {8000, true}, {96000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name());
    std::deque<Block> blocks;
    // At 48 kHz stereo the ingress passes samples through unchanged and serves here only to cut
    // the tone into blocks.
    IngressResampler ingress(48000, true);
    ingress.push(make_tone({{700.0, 1900.0}, {0.6, 0.4}, {0.0, 2.0}}, 48000, true, 48000 / 2),
                 [&](Block&& b) { blocks.push_back(std::move(b)); });
    const size_t total = c.rate / 4 * (c.stereo ? 2 : 1);  // 250 ms of the 500 ms queued

    // Pulling removes blocks from the queue, so each of the two runs needs a copy of its own.
    auto whole_queue = blocks;
    EgressResampler whole(c.rate, c.stereo);
    std::vector<float> reference(total);
    ASSERT_TRUE(whole.process(reference, QueueSource{&whole_queue}).has_value());

    auto chunk_queue = blocks;
    EgressResampler chunked(c.rate, c.stereo);
    std::vector<float> out(total);
    std::mt19937 rng(c.rate + 7 * c.stereo);
    size_t done = 0;
    while (done < total) {
      // Up to 2500 samples, more than the 1920 in a block, so one pop can span several blocks,
      // while odd sizes split stereo frames.
      const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(0, 2500)(rng), total - done);
      auto r = chunked.process(std::span<float>(out).subspan(done, n), QueueSource{&chunk_queue});
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->written, n);
      done += n;
    }
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(out[i], reference[i]) << i;
  }
}

// Ingress then egress at the caller's rate gives back a clean tone: no sample lost or repeated
// across block, chunk and frame boundaries.
TEST(ResamplerRoundTrip, ToneSurvivesIngressAndEgressContinuously) {
  for (uint32_t rate : {44100u, 16000u, 48000u}) {
    for (bool stereo : {false, true}) {
      SCOPED_TRACE(std::to_string(rate) + (stereo ? " stereo" : " mono"));
      // Both channels share a frequency but differ in level and phase, so swapped channels would
      // fail the amplitude check.
      const Tone tone{{1000.0, 1000.0}, {0.5, 0.3}, {0.0, 0.5}};
      const size_t channels = stereo ? 2 : 1;
      const auto input = make_tone(tone, rate, stereo, rate);  // one second
      IngressResampler ingress(rate, stereo);
      EgressResampler egress(rate, stereo);
      std::deque<Block> queue;
      std::vector<float> output;
      std::mt19937 rng(rate);
      std::span<const float> rest(input);
      // Push ahead in odd chunks, pop behind in other odd chunks.
      while (!rest.empty()) {
        const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(1, 1999)(rng), rest.size());
        ingress.push(rest.first(n), [&](Block&& b) { queue.push_back(std::move(b)); });
        rest = rest.subspan(n);
        // Popping starts at nine queued blocks and takes about three at most, so the source keeps
        // answering with blocks and no stall interrupts the tone.
        while (queue.size() > 8) {
          // At most three blocks' worth, so the queue never runs dry.
          std::vector<float> out(std::uniform_int_distribution<size_t>(1, rate / 50 * channels * 3)(rng));
          auto r = egress.process(out, QueueSource{&queue});
          ASSERT_TRUE(r.has_value());
          ASSERT_EQ(r->written, out.size());
          output.insert(output.end(), out.begin(), out.end());
        }
      }
      ASSERT_GT(output.size(), rate / 2 * channels);
      for (size_t ch = 0; ch < channels; ++ch) {
        std::vector<double> y;
        // Skips the first 50 ms. The offset is a whole number of frames, 2205 * 2 = 4410 samples
        // for 44.1 kHz stereo, so adding ch still selects the right channel.
        for (size_t i = rate / 20 * channels + ch; i < output.size(); i += channels) y.push_back(output[i]);
        const Fit fit = fit_sine(y, tone.freq[ch], rate);
        // No 0.7071 factor for mono here: the egress fold undoes the ingress scaling.
        EXPECT_NEAR(fit.amplitude / tone.amplitude[ch], 1.0, 0.003) << "channel " << ch;
        EXPECT_GT(fit.snr_db, 70.0) << "channel " << ch;
        EXPECT_LT(fit.max_residual, 2e-3) << "channel " << ch;
      }
    }
  }
}

TEST(EgressResampler, Mono44100AlwaysWritesTheRequestedCount) {
  EgressResampler egress(44100, false);
  // Ten blocks more than the 50 pops should need, so the converter can read ahead without meeting
  // an empty queue.
  std::deque<Block> queue(60);
  QueueSource source{&queue};
  // 882 mono samples at 44.1 kHz are exactly 20 ms, the length of one block.
  std::vector<float> out(882);
  for (int i = 0; i < 50; ++i) {
    auto r = egress.process(out, source);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->written, 882u);
  }
  // 50 x 20 ms of output need about 50 blocks, plus the converter's delay line.
  EXPECT_GE(source.pulls, 50);
  // The upper bound matters too: a higher count would mean that blocks were pulled without being
  // turned into output.
  EXPECT_LE(source.pulls, 52);
}
