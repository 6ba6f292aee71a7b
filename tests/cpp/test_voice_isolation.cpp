/*
 * Tests voice isolation at three levels: archives loaded into a ViModel, single frames sent
 * through a ViStream made from it, and stereo blocks sent through the VoiceIsolationProcessor
 * effect. Seeded helper signals make runs repeatable, so outputs can be compared exactly, while
 * the noise and speech tests measure levels in dB. A stream carries state from frame to frame, so
 * two outputs only match when both streams start fresh and receive the same frames in the same
 * order. The load counter and the log are shared between tests, so the tests using them first take
 * a baseline or drain them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/base/log.hpp"
#include "media/audio/pipeline.hpp"
#include "media/audio/voice_isolation.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

// Seeded noise with a tone burst in the middle: enough for the model to run every stage.
std::vector<float> test_signal(size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  // The length is a whole number of model frames, which run() depends on.
  std::vector<float> x(frames * kViFrame);
  for (size_t i = 0; i < x.size(); ++i) {
    // The tone covers the middle half: with 200 frames it lasts from about frame 50 to frame 150.
    const bool burst = i > x.size() / 4 && i < 3 * x.size() / 4;
    x[i] = noise(rng) + (burst ? 0.3f * std::sin(0.05f * static_cast<float>(i)) : 0.0f);
  }
  return x;
}

// Sends x through the stream one model frame at a time, continuing from whatever state the stream
// has. The size of x must be a multiple of kViFrame, or the last call would reach past the end of
// both vectors.
std::vector<float> run(ViStream& stream, const std::vector<float>& x) {
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); i += kViFrame) {
    auto r = stream.process(x.data() + i, y.data() + i);
    EXPECT_TRUE(r) << r.error();
  }
  return y;
}

// Throws because the ASSERT macros cannot be used in a function that returns a value; GoogleTest
// reports the exception as a failure of the running test.
ViStream new_stream(const std::shared_ptr<const ViModel>& model) {
  auto s = ViStream::create(model);
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// Level over the samples from begin up to, but not including, end. The range must not be empty, as
// the mean would then divide zero by zero.
double rms(const std::vector<float>& x, size_t begin, size_t end) {
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(end - begin));
}

// A block whose left and right channels carry different signals.
Block stereo_block(size_t index, uint32_t seed) {
  // Seeding by index makes each block depend only on its arguments, so a test can build the same
  // block twice and in any order.
  std::mt19937 rng(seed + static_cast<uint32_t>(index));
  std::normal_distribution<float> noise(0.0f, 0.02f);
  Block b;
  for (size_t i = 0; i < kBlockFrames; ++i) {
    // Time counts on from block to block, so the sines continue without a phase jump at block
    // borders.
    const float t = static_cast<float>(index * kBlockFrames + i);
    b.samples[2 * i] = 0.3f * std::sin(0.05f * t) + noise(rng);
    b.samples[2 * i + 1] = 0.2f * std::sin(0.031f * t) + noise(rng);
  }
  return b;
}

// espeak-ng speech at 48000 Hz (resampled by sox without dither), or nothing when either tool
// fails.
std::optional<std::vector<float>> speak(const std::string& text, const std::string& voice) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const std::string base = ::testing::TempDir() + "ivra_vi_" + std::to_string(::getpid());
  const std::string wav = base + ".wav", raw = base + ".f32";
  // The text is put between single quotes for the shell, so it must not contain an apostrophe. sox
  // runs only if espeak-ng succeeded.
  const std::string command = "espeak-ng -v " + voice + " -w '" + wav + "' '" + text + "' && sox -D '" + wav +
                              "' -t raw -e floating-point -b 32 -L -c 1 -r 48000 '" + raw + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  // The file holds bare 32-bit little-endian floats without a header, so the bytes are copied as
  // they are; this expects a little-endian host.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// Scale-invariant signal-to-distortion ratio of `estimate` against `target`, in dB.
double si_sdr(const float* estimate, const float* target, size_t n) {
  double et = 0, tt = 0;
  for (size_t i = 0; i < n; ++i) {
    et += double(estimate[i]) * target[i];
    tt += double(target[i]) * target[i];
  }
  // The gain that fits the target best to the estimate; what remains after it counts as error, so
  // loudness alone does not change the result. For target (1, 1) and estimate (3, 1), a is 4 / 2 =
  // 2, signal is 8, error is 2, and the result is about 6 dB. The target must not be all zeros.
  const double a = et / tt;
  double signal = 0, error = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s = a * target[i];
    signal += s * s;
    error += (estimate[i] - s) * (estimate[i] - s);
  }
  return 10 * std::log10(signal / error);
}

}  // namespace

TEST(ViModel, EmbeddedArchiveLoadsWithTenMillisecondFrames) {
  ASSERT_GT(vi_model_archive().size(), 1000000u);
  auto model = ViModel::load(vi_model_archive());
  ASSERT_TRUE(model) << model.error();
  // Callers step through their buffers by kViFrame, so the model's own hop must be the same.
  EXPECT_EQ((*model)->hop_size(), kViFrame);
}

// The module embeds the archive repacked (its bytes in planes); the runtime must restore exactly
// the published graphs, so both forms give the same samples, bit for bit.
TEST(ViModel, EmbeddedArchiveRunsExactlyAsThePublishedOne) {
  std::ifstream in(IVRA_VI_PUBLISHED_MODEL, std::ios::binary);
  ASSERT_TRUE(in) << IVRA_VI_PUBLISHED_MODEL;
  const std::vector<uint8_t> published((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto embedded = vi_model_archive();
  ASSERT_NE(embedded.size(), published.size());  // the embedded form really is the repacked one
  auto from_published = ViModel::load(published);
  ASSERT_TRUE(from_published) << from_published.error();
  auto from_embedded = ViModel::load(embedded);
  ASSERT_TRUE(from_embedded) << from_embedded.error();
  const auto x = test_signal(200, 11);
  auto a = new_stream(*from_published);
  auto b = new_stream(*from_embedded);
  const auto ya = run(a, x);
  const auto yb = run(b, x);
  ASSERT_EQ(ya.size(), yb.size());
  // Compares the bit patterns, which is stricter than == on floats: 0.0 and -0.0 would count as
  // different.
  EXPECT_EQ(std::memcmp(ya.data(), yb.data(), ya.size() * sizeof(float)), 0);
  EXPECT_GT(rms(yb, 0, yb.size()), 0.01);  // the model really ran
}

TEST(ViModel, DamagedArchivesFailWithATextNotAnAbort) {
  const auto archive = vi_model_archive();
  std::vector<uint8_t> flipped(archive.begin(), archive.end());
  // Inverting all bits guarantees that the byte changes, whatever its value was.
  flipped[flipped.size() / 2] ^= 0xff;
  const std::vector<uint8_t> garbage(4096, 0x5a);
  const struct {
    const char* name;
    // Only a view: the vectors it points to are declared before the table and outlive it.
    std::span<const uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", garbage},
      {"truncated", archive.first(archive.size() / 3)},
      {"flipped byte", flipped},
  };
  for (const auto& c : cases) {
    auto model = ViModel::load(c.bytes);
    ASSERT_FALSE(model) << c.name;
    EXPECT_FALSE(model.error().empty()) << c.name;
  }
}

TEST(ViModel, SharedTemplateLoadsOncePerLifetime) {
  // Counted from here because earlier tests may already have loaded the template. The sums below
  // also need that nobody still holds it at this point.
  const size_t loads = ViModel::shared_loads();
  auto first = ViModel::shared();
  ASSERT_TRUE(first);
  auto second = ViModel::shared();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(ViModel::shared_loads(), loads + 1);

  // A stream keeps the template alive after the caller's references are gone.
  std::optional<ViStream> stream(new_stream(*first));
  // These drop the references inside the two results, which leaves the stream as the only owner.
  first->reset();
  second->reset();
  ASSERT_TRUE(ViModel::shared());
  EXPECT_EQ(ViModel::shared_loads(), loads + 1);
  // The last owner goes here, so the next call has to load again and the count rises to loads + 2.
  stream.reset();
  ASSERT_TRUE(ViModel::shared());
  EXPECT_EQ(ViModel::shared_loads(), loads + 2);
}

TEST(ViStream, InstancesOfOneTemplateShareNoState) {
  auto model = ViModel::shared();
  ASSERT_TRUE(model);
  const auto x = test_signal(120, 7);
  ViStream a = new_stream(*model);
  const auto expected = run(a, x);
  // Guards the comparisons below, which would prove little if the output were silence.
  ASSERT_GT(rms(expected, 0, expected.size()), 1e-3);

  // A second instance gives the same output bit for bit, also when two run interleaved.
  ViStream b = new_stream(*model);
  ViStream c = new_stream(*model);
  std::vector<float> yb(x.size()), yc(x.size());
  // Both streams advance one frame per turn, so any state they shared would make the outputs
  // differ from the run done alone.
  for (size_t i = 0; i < x.size(); i += kViFrame) {
    ASSERT_TRUE(b.process(x.data() + i, yb.data() + i));
    ASSERT_TRUE(c.process(x.data() + i, yc.data() + i));
  }
  EXPECT_EQ(yb, expected);
  EXPECT_EQ(yc, expected);

  // Reset returns an instance to the fresh state.
  ASSERT_TRUE(a.reset());
  // Exact equality shows that nothing of the first run, such as delayed samples, is left after the
  // reset.
  EXPECT_EQ(run(a, x), expected);
}

TEST(ViStream, AttenuationLimitBoundsTheReduction) {
  auto model = ViModel::shared();
  ASSERT_TRUE(model);
  // Noise only: the model removes it, the limit lets that much of it through.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(200 * kViFrame);
  for (float& v : x) v = noise(rng);
  const size_t begin = 50 * kViFrame;  // past the delay and the model's settling
  const struct {
    float limit_db;
    double min_db, max_db;  // the reduction of the noise level
  } cases[] = {
      {100.0f, 25.0, 400.0},
      {12.0f, 11.5, 12.5},
      {-12.0f, 11.5, 12.5},  // only the magnitude counts
      {0.0f, -0.01, 0.01},   // no reduction: the input passes unchanged
  };
  for (const auto& c : cases) {
    // A new stream for each limit, so no case starts with the state of the one before.
    ViStream s = new_stream(*model);
    s.set_attenuation_limit(c.limit_db);
    const auto y = run(s, x);
    // The floor avoids a division by zero when the output is completely silent. The input level is
    // about 0.05, so the largest possible value is about 374 dB, which is why the first case
    // allows up to 400.
    const double reduction = 20 * std::log10(rms(x, begin, x.size()) / std::max(rms(y, begin, y.size()), 1e-20));
    EXPECT_GE(reduction, c.min_db) << "limit " << c.limit_db;
    EXPECT_LE(reduction, c.max_db) << "limit " << c.limit_db;
  }
}

TEST(VoiceIsolationProcessor, FoldsToMonoAndWritesBothChannels) {
  auto effect = VoiceIsolationProcessor::create({});
  ASSERT_TRUE(effect) << effect.error().message();
  auto model = ViModel::shared();
  ASSERT_TRUE(model);
  ViStream mono = new_stream(*model);
  for (size_t n = 0; n < 20; ++n) {
    std::optional<Block> block = stereo_block(n, 11);
    // What the effect must produce: (L + R) / sqrt(2) through the model, times 1/sqrt(2).
    std::vector<float> in(kBlockFrames), out(kBlockFrames);
    // The results are compared exactly, so this has to round as the effect does. With both
    // channels at 1 the sum gives sqrt(2), and the factor 1/sqrt(2) on the output brings it back
    // to 1.
    for (size_t i = 0; i < kBlockFrames; ++i)
      in[i] = (block->samples[2 * i] * kSqrt2 + block->samples[2 * i + 1] * kSqrt2) * 0.5f;
    // A block holds two model frames, and the stream's state requires them in this order.
    ASSERT_TRUE(mono.process(in.data(), out.data()));
    ASSERT_TRUE(mono.process(in.data() + kViFrame, out.data() + kViFrame));
    // Set although the block has sound: the effect must neither clear the flag nor skip the block
    // because of it.
    block->is_silent = true;
    (*effect)->process(block);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->is_silent);  // untouched
    for (size_t i = 0; i < kBlockFrames; ++i) {
      ASSERT_EQ(block->samples[2 * i], out[i] * kInvSqrt2) << n << ":" << i;
      ASSERT_EQ(block->samples[2 * i + 1], block->samples[2 * i]);
    }
  }
  std::optional<Block> none;
  (*effect)->process(none);
  EXPECT_FALSE(none);
}

TEST(VoiceIsolationProcessor, DisabledPassesAndSwitchingOnStartsFresh) {
  // This one sees no block until the last loop, where it serves as the reference for a new state.
  auto fresh = VoiceIsolationProcessor::create({});
  auto effect = VoiceIsolationProcessor::create({.enabled = false, .attenuation_limit_db = 100.0f});
  ASSERT_TRUE(fresh && effect);
  for (size_t n = 0; n < 10; ++n) {
    const Block input = stereo_block(n, 5);
    std::optional<Block> block = input;
    (*effect)->process(block);
    EXPECT_EQ(block->samples, input.samples);
  }
  // Processed while enabled, then switched off and on: the state restarts, as in a new effect.
  (*effect)->set_config({});
  // Blocks from another seed leave a state behind that would show in the last loop if switching on
  // did not restart it.
  for (size_t n = 0; n < 5; ++n) {
    std::optional<Block> block = stereo_block(n, 6);
    (*effect)->process(block);
  }
  (*effect)->set_config({.enabled = false});
  (*effect)->set_config({});
  for (size_t n = 0; n < 10; ++n) {
    std::optional<Block> a = stereo_block(n, 5), b = stereo_block(n, 5);
    (*effect)->process(a);
    (*fresh)->process(b);
    EXPECT_EQ(a->samples, b->samples) << n;
  }
}

TEST(VoiceIsolationProcessor, FailureTurnsTheEffectIntoAPassThroughUntilSwitchedOn) {
  auto effect = VoiceIsolationProcessor::create({.enabled = true, .attenuation_limit_db = 6.0f});
  ASSERT_TRUE(effect);
  EXPECT_EQ((*effect)->dump().dump(), R"({"attenuation_limit_db":6.0,"enabled":true,"failed":false,"type":"vi"})");
  log::set_threshold(static_cast<int>(log::Level::Warning));
  // Removes records left by earlier tests, so that the count below is exact.
  log::drain();

  // A non-finite sample in the second half: the first half stays processed, the rest passes.
  Block input = stereo_block(0, 9);
  // Left channel of the fourth sample in the second model frame; the fold to mono carries it into
  // the model's input.
  input.samples[2 * (kViFrame + 3)] = std::numeric_limits<float>::quiet_NaN();
  std::optional<Block> block = input;
  (*effect)->process(block);
  EXPECT_TRUE((*effect)->failed());
  // The input channels differ, so equal ones show that this half was processed.
  EXPECT_EQ(block->samples[0], block->samples[1]);
  // Samples are interleaved, so the second model frame starts at index 2 * kViFrame. The NaN is
  // left out because it never compares equal to itself.
  for (size_t i = 2 * kViFrame; i < kBlockSamples; ++i)
    if (!std::isnan(input.samples[i])) {
      ASSERT_EQ(block->samples[i], input.samples[i]) << i;
    }
  const auto records = log::drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warning);
  // rfind with position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(records[0].message.rfind("voice isolation failed, passing audio through; ", 0), 0u) << records[0].message;

  const Block next = stereo_block(1, 9);
  block = next;
  (*effect)->process(block);
  EXPECT_EQ(block->samples, next.samples);
  EXPECT_TRUE(log::drain().empty());  // logged once
  EXPECT_EQ((*effect)->dump()["failed"], true);

  // A new limit alone keeps it failed; switching off and on resets and recovers.
  (*effect)->set_config({.enabled = true, .attenuation_limit_db = 20.0f});
  // Recovery hangs on the switch from off to on, not on any change of the configuration.
  EXPECT_TRUE((*effect)->failed());
  (*effect)->set_config({.enabled = false, .attenuation_limit_db = 20.0f});
  (*effect)->set_config({.enabled = true, .attenuation_limit_db = 20.0f});
  // Already cleared by set_config, before another block arrives.
  EXPECT_FALSE((*effect)->failed());
  block = next;
  (*effect)->process(block);
  EXPECT_NE(block->samples, next.samples);
}

TEST(VoiceIsolationProcessor, InsertsIntoAPipelineAndDumps) {
  Pipeline pipeline;
  auto effect = VoiceIsolationProcessor::create({.enabled = false, .attenuation_limit_db = 12.5f});
  ASSERT_TRUE(effect);
  // The pipeline takes over ownership, so the effect is inspected through the pipeline's dump from
  // here on.
  auto id = pipeline.insert(0, std::move(*effect));
  ASSERT_TRUE(id);
  EXPECT_EQ(pipeline.dump().dump(), R"([{"attenuation_limit_db":12.5,"enabled":false,"failed":false,"type":"vi"}])");
}

// Real speech in white noise 5 dB below the speech level, through the effect as a pipeline runs
// it (stereo blocks): the output, 30 ms late, is much closer to the clean speech than the input.
TEST(VoiceIsolationProcessor, CleansSpeechInWhiteNoise) {
  auto first = speak("Please call Stella and ask her to bring these things.", "en");
  auto second = speak("Six spoons of fresh snow peas.", "en+f3");
  if (!first || !second) GTEST_FAIL() << "espeak-ng and sox could not make the test speech (./dev setup installs them)";
  // 0.6 s of silence at 48000 Hz, placed before, between and after the sentences.
  const std::vector<float> gap(28800, 0.0f);
  std::vector<float> clean;
  for (const std::vector<float>* part : std::initializer_list<const std::vector<float>*>{&gap, &*first, &gap, &*second, &gap}) clean.insert(clean.end(), part->begin(), part->end());
  // Rounds up to whole blocks, so the block loop below never reads past the end. With blocks of
  // 960, 1000 samples would become 1920.
  clean.resize((clean.size() + kBlockFrames - 1) / kBlockFrames * kBlockFrames, 0.0f);
  double active = 0;
  size_t count = 0;
  for (float v : clean)
    if (v != 0.0f) active += double(v) * v, ++count;
  // The level is taken over non-zero samples only, so the gaps do not lower it. The speech ends up
  // at an RMS of 0.1 and the noise at about 0.056, which is 5 dB less.
  const float scale = static_cast<float>(0.1 / std::sqrt(active / double(count)));
  std::mt19937 rng(2024);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(0.1 * std::pow(10.0, -5.0 / 20)));
  std::vector<float> noisy(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    // Scaled in place, because the clean signal is also the target of the measurements below.
    clean[i] *= scale;
    noisy[i] = clean[i] + noise(rng);
  }

  auto effect = VoiceIsolationProcessor::create({});
  ASSERT_TRUE(effect);
  std::vector<float> out(noisy.size());
  for (size_t start = 0; start < noisy.size(); start += kBlockFrames) {
    std::optional<Block> block(std::in_place);
    // With equal channels the fold and the output factor cancel out, so the level stays as it was,
    // and reading back the left channel is enough.
    for (size_t i = 0; i < kBlockFrames; ++i) block->samples[2 * i] = block->samples[2 * i + 1] = noisy[start + i];
    (*effect)->process(block);
    for (size_t i = 0; i < kBlockFrames; ++i) out[start + i] = block->samples[2 * i];
  }
  // 30 ms at 48000 Hz.
  constexpr size_t kDelay = 1440;
  // Shortened so that the delayed output stays within its buffer. The samples left out lie in the
  // closing gap, so no speech is lost.
  const size_t n = clean.size() - kDelay;
  const double before = si_sdr(noisy.data(), clean.data(), n);
  // The output is read kDelay samples later to line it up with the clean speech; the noisy input
  // needs no such shift.
  const double after = si_sdr(out.data() + kDelay, clean.data(), n);
  EXPECT_GT(after - before, 9.0) << "SI-SDR " << before << " dB -> " << after << " dB";
}
