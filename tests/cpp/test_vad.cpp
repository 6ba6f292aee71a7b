#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "media/audio/pipeline.hpp"
#include "media/audio/vad.hpp"
#include "rnnoise_reference.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

// Test blocks are sines that start at phase 0, so sample 0 (left) is free to carry a marker that
// identifies the block; scaled by 1e-30 its square underflows and leaves the level unchanged.
constexpr float kMarkerScale = 1e-30f;

enum class Kind { Silence, Tone, Mid, Low };

// Silence: digital zeros (about -758 dBFS). Tone: full-scale 1 kHz sine (about -3 dBFS).
// Mid: -35 dBFS, between the gate's thresholds below. Low: -45 dBFS, under both.
Block make_block(Kind kind, int marker) {
  double rms_db = 0;
  switch (kind) {
    case Kind::Silence: rms_db = -1000; break;
    case Kind::Tone: rms_db = -3.0103; break;
    case Kind::Mid: rms_db = -35; break;
    case Kind::Low: rms_db = -45; break;
  }
  Block b;
  const double amplitude = std::sqrt(2.0) * std::pow(10.0, rms_db / 20);
  for (size_t i = 0; i < kBlockFrames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kSampleRate));
    b.samples[2 * i] = b.samples[2 * i + 1] = v;
  }
  b.samples[0] = static_cast<float>(marker) * kMarkerScale;
  return b;
}

int marker_of(const Block& b) { return static_cast<int>(std::lround(b.samples[0] / kMarkerScale)); }

// What one pass handed on: the block's marker and flag, or nothing.
struct Out {
  int marker;
  bool silent;
  bool operator==(const Out&) const = default;
};
std::ostream& operator<<(std::ostream& os, const std::optional<Out>& o) {
  if (!o) return os << "none";
  return os << "#" << o->marker << (o->silent ? " silent" : " voice");
}

std::optional<Out> pass(Effect& effect, std::optional<Block> block) {
  effect.process(block);
  if (!block) return std::nullopt;
  return Out{marker_of(*block), block->is_silent};
}

std::unique_ptr<VadProcessor> make_vad(const VadProcessorConfig& config) {
  return VadProcessor::create(config);
}

// The voice-activity detector with thresholds of 0 always reports voice, so the gate alone decides
// while the detector's look-ahead is in force: block counts around an onset become exact.
VadProcessorConfig always_voice_with_gate() {
  return {SensitivityRange{0.0f, 0.0f}, SensitivityRange{-30.0f, -40.0f}};
}

}  // namespace

TEST(Vad, DisabledHandsOnEveryBlockAtOnceAsVoice) {
  auto vad = make_vad(VadProcessorConfig::disabled());
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int i = 0; i < 5; ++i) {
    Block in;
    for (float& s : in.samples) s = dist(rng);
    in.is_silent = i % 2 == 0;
    std::optional<Block> block(in);
    vad->process(block);
    ASSERT_TRUE(block) << "pass " << i;
    EXPECT_EQ(block->samples, in.samples);
    EXPECT_FALSE(block->is_silent);
  }
  // Without a block to take, nothing is held that could be handed on.
  std::optional<Block> none;
  vad->process(none);
  EXPECT_FALSE(none);
  EXPECT_EQ(vad->queued(), 0u);
}

TEST(Vad, VolumeGateHysteresisAndHangOver) {
  // Attack at -30 dBFS, release at -40 dBFS; without the detector every block leaves in its own
  // pass, flagged with the decision it produced.
  auto vad = make_vad({std::nullopt, SensitivityRange{-30.0f, -40.0f}});
  struct Step {
    Kind kind;
    int count;
    bool silent;
    const char* why;
  };
  const std::vector<Step> steps = {
      {Kind::Silence, 2, true, "digital silence"},
      {Kind::Mid, 2, true, "-35 dBFS does not reach the attack threshold"},
      {Kind::Tone, 1, false, "a full-scale tone attacks"},
      {Kind::Mid, 20, false, "-35 dBFS stays above the release threshold"},
      {Kind::Low, 15, false, "hang-over: 15 blocks below the release threshold stay voice"},
      {Kind::Low, 1, true, "the 16th releases"},
      {Kind::Mid, 1, true, "attack needed again"},
      {Kind::Tone, 1, false, "attack"},
      {Kind::Silence, 15, false, "hang-over through digital silence"},
      {Kind::Silence, 2, true, "released"},
  };
  int marker = 0;
  for (const Step& step : steps) {
    for (int i = 0; i < step.count; ++i, ++marker) {
      EXPECT_EQ(pass(*vad, make_block(step.kind, marker)), (Out{marker, step.silent})) << step.why << ", block " << i;
    }
  }
  EXPECT_EQ(vad->queued(), 0u);
}

TEST(Vad, DefaultConfigHoldsTheFirstTwoBlocks) {
  auto vad = make_vad(VadProcessorConfig{});
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 0)), std::nullopt);
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 1)), std::nullopt);
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 2)), (Out{0, true}));
  EXPECT_EQ(vad->queued(), 2u);
  // A pass without a block hands nothing on while the look-ahead is not exceeded.
  EXPECT_EQ(pass(*vad, std::nullopt), std::nullopt);
  EXPECT_EQ(vad->dump()["buffer_size"], 2);
}

TEST(Vad, LookAheadKeepsTheTwoBlocksBeforeAnOnset) {
  auto vad = make_vad(always_voice_with_gate());
  std::vector<std::optional<Out>> got;
  std::vector<std::optional<Out>> want;
  int marker = 0;
  const auto feed = [&](Kind kind, int count) {
    for (int i = 0; i < count; ++i) got.push_back(pass(*vad, make_block(kind, marker++)));
  };
  feed(Kind::Silence, 4);
  feed(Kind::Tone, 2);
  feed(Kind::Silence, 17);
  // Two passes fill the look-ahead; then silence leaves two blocks late.
  want = {std::nullopt, std::nullopt, Out{0, true}, Out{1, true}};
  // The onset at block 4 releases the two blocks before it as voice, and the delay of two blocks
  // stays during voice and its hang-over (blocks 6..20 are the 15 hang-over blocks).
  for (int m = 2; m <= 18; ++m) want.push_back(Out{m, false});
  // Block 21 ends the hang-over: the decision is inactive when blocks 19 and 20 leave.
  want.push_back(Out{19, true});
  want.push_back(Out{20, true});
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "pass " << i;
  EXPECT_FALSE(vad->active());
  EXPECT_EQ(vad->queued(), 2u);
}

TEST(Vad, SetConfigKeepsQueuedBlocksAndTheDecision) {
  auto vad = make_vad(always_voice_with_gate());
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 0)), std::nullopt);
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 1)), std::nullopt);
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 2)), (Out{0, true}));
  EXPECT_EQ(pass(*vad, make_block(Kind::Tone, 3)), (Out{1, false}));
  ASSERT_TRUE(vad->active());
  ASSERT_EQ(vad->queued(), 2u);

  // Gate only: no look-ahead any more, but the queued blocks and the decision stay; passes without
  // a block drain the queue one block at a time.
  vad->set_config({std::nullopt, SensitivityRange{-30.0f, -40.0f}});
  EXPECT_TRUE(vad->active());
  EXPECT_EQ(vad->hold(), VadProcessor::kHangoverBlocks);
  EXPECT_EQ(vad->dump()["buffer_size"], 2);
  EXPECT_EQ(pass(*vad, std::nullopt), (Out{2, false}));
  EXPECT_EQ(pass(*vad, std::nullopt), (Out{3, false}));
  EXPECT_EQ(pass(*vad, std::nullopt), std::nullopt);
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 4)), (Out{4, false}));  // hang-over goes on
  EXPECT_EQ(vad->hold(), VadProcessor::kHangoverBlocks - 1);

  // Everything off: blocks pass as voice.
  vad->set_config(VadProcessorConfig::disabled());
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 5)), (Out{5, false}));
}

TEST(Vad, TurningTheDetectorOnLaterCreatesIt) {
  auto vad = make_vad({std::nullopt, SensitivityRange{-30.0f, -40.0f}});
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 0)), (Out{0, true}));
  vad->set_config(VadProcessorConfig{});
  // Inactive with the detector on: the look-ahead of two blocks now applies.
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 1)), std::nullopt);
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 2)), std::nullopt);
  EXPECT_EQ(pass(*vad, make_block(Kind::Silence, 3)), (Out{1, true}));
}

TEST(Vad, RnnoiseRejectsSteadyNoise) {
  // Seeded white noise at about -30 dBFS for two seconds: never voice at the default thresholds.
  auto vad = make_vad(VadProcessorConfig{});
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.0316f);
  int voiced = 0;
  for (int i = 0; i < 100; ++i) {
    Block b;
    for (float& s : b.samples) s = noise(rng);
    if (auto out = pass(*vad, b); out && !out->silent) ++voiced;
  }
  EXPECT_EQ(voiced, 0);
}

TEST(Vad, DumpIsTheEffectsPipelineEntry) {
  Pipeline pipeline;
  auto vad = make_vad({std::nullopt, SensitivityRange{-30.5f, -40.0f}});
  auto id = pipeline.insert(0, std::move(vad));
  ASSERT_TRUE(id);
  EXPECT_EQ(pipeline.dump().dump(),
            R"([{"buffer_size":0,"type":"vad","voice_activity":null,)"
            R"("volume_gate":{"attack_threshold":-30.5,"release_threshold":-40.0}}])");

  // Reconfiguration through the pipeline, as IvraPipeline.set_vad_config does it.
  auto r = pipeline.update_effect(*id, [](Effect& e) -> expected<bool, PipelineError> {
    auto v = effect_as<VadProcessor>(e);
    if (!v) return unexpected(v.error());
    (*v)->set_config(VadProcessorConfig::disabled());
    return true;
  });
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(pipeline.dump().dump(), R"([{"buffer_size":0,"type":"vad","voice_activity":null,"volume_gate":null}])");

  // The default thresholds read as written, not as their binary expansions.
  EXPECT_EQ(VadProcessorConfig{}.to_json().dump(),
            R"({"voice_activity":{"attack_threshold":0.9,"release_threshold":0.8},"volume_gate":null})");
}

// A voiced buzz (harmonics of a 150-250 Hz vibrato) between stretches of faint seeded noise: the
// probabilities span the whole range.
std::vector<Block> buzz_between_noise() {
  std::vector<Block> blocks(60);
  uint32_t noise = 7;
  double phase = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const double gain = (b >= 20 && b < 45) ? 0.5 : 0.0;
    for (size_t i = 0; i < kBlockFrames; ++i) {
      const double t = static_cast<double>(b * kBlockFrames + i) / kSampleRate;
      phase += 2 * M_PI * (200.0 + 50.0 * std::sin(2 * M_PI * 2.0 * t)) / kSampleRate;
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.003;
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
      const auto s = static_cast<float>(gain * 0.4 * v + n);
      blocks[b].samples[2 * i] = s;
      blocks[b].samples[2 * i + 1] = 0.5f * s;  // unequal channels: the fold averages them
    }
  }
  return blocks;
}

// The linked detector against the same RNNoise sources built separately, frame by frame, and the
// effect's onset against the one the reference probabilities place.
TEST(Vad, DetectorMatchesTheReferenceBuildFrameByFrame) {
  const auto blocks = buzz_between_noise();
  RnnoiseState linked;
  ::ivra::testing::ReferenceRnnoise reference;
  std::vector<float> block_max;
  float lowest = 1, highest = 0;
  for (const Block& b : blocks) {
    std::array<float, kBlockFrames> mono{};
    for (size_t i = 0; i < kBlockFrames; ++i) mono[i] = (b.samples[2 * i] + b.samples[2 * i + 1]) * 0.5f * 32768.0f;
    const std::span<const float, kBlockFrames> frames(mono);
    float m = 0;
    for (const auto frame : {frames.first<rnnoise::kFrameSize>(), frames.last<rnnoise::kFrameSize>()}) {
      const float want = reference.process(frame);
      ASSERT_EQ(linked.process(frame), want) << "block " << block_max.size();
      m = std::max(m, want);
      lowest = std::min(lowest, want);
      highest = std::max(highest, want);
    }
    block_max.push_back(m);
  }
  EXPECT_LT(lowest, 0.1f);
  EXPECT_GT(highest, 0.9f);

  // The effect (detector only, default thresholds) hands on its first voice block two blocks
  // before the first block whose reference probability reaches the attack threshold.
  const auto onset = std::find_if(block_max.begin(), block_max.end(), [](float p) { return p >= 0.9f; }) - block_max.begin();
  ASSERT_GE(onset, 2);
  auto vad = make_vad(VadProcessorConfig{});
  // Blocks leave in order, so the n-th block handed on is block n.
  std::optional<long> first_voice;
  long handed_on = 0;
  for (size_t i = 0; i < blocks.size() && !first_voice; ++i) {
    std::optional<Block> b = blocks[i];
    vad->process(b);
    if (!b) continue;
    if (!b->is_silent) first_voice = handed_on;
    ++handed_on;
  }
  ASSERT_TRUE(first_voice);
  EXPECT_EQ(*first_voice, onset - 2);
}
