#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/base/log.hpp"
#include "media/audio/apm.hpp"
#include "media/audio/pipeline.hpp"
#include "media/audio/resampler.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr size_t kRate = kSampleRate;

// ---- Test signals ----

// Mono 16-bit PCM from a WAV file, as floats in [-1, 1), and its sample rate.
struct Pcm {
  std::vector<float> samples;
  uint32_t rate = 0;
};

std::optional<Pcm> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF") return std::nullopt;
  Pcm pcm;
  uint32_t channels = 0, bits = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 4);
    const size_t size = std::min<size_t>(u32(at + 4), bytes.size() - at - 8);
    if (id == "fmt ") {
      channels = u16(at + 10);
      pcm.rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (id == "data" && channels == 1 && bits == 16) {
      for (size_t i = 0; i + 1 < size; i += 2)
        pcm.samples.push_back(static_cast<float>(static_cast<int16_t>(u16(at + 8 + i))) / 32768.0f);
    }
    at += 8 + size + (size & 1);
  }
  if (pcm.samples.empty()) return std::nullopt;
  return pcm;
}

// Converts mono audio to 48000 Hz with the pipeline's own converter, flushing its delay line.
std::vector<float> to_48k(const Pcm& pcm) {
  Resampler resampler(pcm.rate, kSampleRate, 1);
  std::vector<float> input = pcm.samples;
  input.resize(input.size() + pcm.rate / 10);  // pushes the converter's delay line out
  std::vector<float> out(input.size() * kSampleRate / pcm.rate + 1024);
  std::span<const float> rest(input);
  size_t produced = 0;
  while (!rest.empty()) {
    auto step = resampler.process(rest, std::span<float>(out).subspan(produced));
    if (!step || (step->consumed == 0 && step->produced == 0)) break;
    rest = rest.subspan(step->consumed);
    produced += step->produced;
  }
  out.resize(produced);
  return out;
}

// Speech made by espeak-ng at test time, at 48000 Hz, normalised to a peak of 0.5; nullopt when
// espeak-ng fails or makes no sound. The file lies in a directory of this process's own: ctest runs
// every test in a process of its own, in parallel, and each makes the same sentences.
std::optional<std::vector<float>> speech(const std::string& text, const std::string& voice = "en") {
  std::string pattern = (std::filesystem::temp_directory_path() / "ivra_apm_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  const std::filesystem::path dir = pattern, path = dir / "speech.wav";
  const std::string command = "espeak-ng -v " + voice + " -w '" + path.string() + "' '" + text + "' >/dev/null 2>&1";
  const bool made = std::system(command.c_str()) == 0;
  auto pcm = made ? read_wav(path) : std::nullopt;
  std::filesystem::remove_all(dir);
  if (!made) return std::nullopt;
  if (!pcm) return std::nullopt;
  auto out = to_48k(*pcm);
  float peak = 0;
  for (float x : out) peak = std::max(peak, std::abs(x));
  if (!(peak > 0)) return std::nullopt;
  for (float& x : out) x *= 0.5f / peak;
  return out;
}

// The speech the tests share: two talkers (far end and near end), made once.
struct Voices {
  std::vector<float> far;
  std::vector<float> near;
};
const Voices* voices() {
  static const std::optional<Voices> v = []() -> std::optional<Voices> {
    auto far = speech("The quick brown fox jumps over the lazy dog. A journey of a thousand miles begins with a "
                      "single step. Every cloud has a silver lining, and the early bird catches the worm.");
    auto near = speech("Please call Stella and ask her to bring these things with her from the store.", "en+f3");
    if (!far || !near) return std::nullopt;
    return Voices{std::move(*far), std::move(*near)};
  }();
  return v ? &*v : nullptr;
}

#define REQUIRE_VOICES()                                                   \
  const Voices* v = voices();                                              \
  if (!v) GTEST_FAIL() << "espeak-ng could not make the test speech (./dev setup installs it)"

std::vector<float> noise(size_t n, float rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, rms);
  std::vector<float> out(n);
  for (float& x : out) x = dist(rng);
  return out;
}

// A linear echo path: a delay of `delay` samples, then a short decaying FIR, times `gain`.
std::vector<float> echo_of(const std::vector<float>& far, size_t delay, float gain) {
  static constexpr std::array<std::pair<size_t, float>, 4> kTaps{{{0, 1.0f}, {7, 0.35f}, {19, -0.2f}, {45, 0.1f}}};
  std::vector<float> out(far.size());
  for (size_t n = 0; n < far.size(); ++n) {
    float acc = 0;
    for (auto [lag, tap] : kTaps)
      if (n >= delay + lag) acc += tap * far[n - delay - lag];
    out[n] = gain * acc;
  }
  return out;
}

// Samples [from, to) of `x`, zero-padded past its end.
std::vector<float> slice(const std::vector<float>& x, size_t from, size_t to) {
  std::vector<float> out(to - from);
  for (size_t i = from; i < to && i < x.size(); ++i) out[i - from] = x[i];
  return out;
}

std::vector<float> sum(std::vector<float> a, const std::vector<float>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  return a;
}

Block block_at(const std::vector<float>& mono, size_t index) {
  Block b;
  for (size_t i = 0; i < kBlockFrames; ++i) {
    const size_t n = index * kBlockFrames + i;
    b.samples[2 * i] = b.samples[2 * i + 1] = n < mono.size() ? mono[n] : 0.0f;
  }
  return b;
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += double(x[i]) * x[i];
  return e;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

// Runs `capture` through an effect block by block, feeding the matching block of `playback`
// (48000 Hz mono, when given) first, as a device would. Returns the left channel of the output.
std::vector<float> run(ApmEffect& effect, const std::vector<float>& capture,
                       const std::vector<float>* playback = nullptr, uint64_t delay_ms = 40) {
  std::vector<float> out;
  out.reserve(capture.size());
  for (size_t b = 0; b * kBlockFrames < capture.size(); ++b) {
    if (playback) {
      const auto far = slice(*playback, b * kBlockFrames, (b + 1) * kBlockFrames);
      effect.update_playback(far, delay_ms);
    }
    std::optional<Block> block = block_at(capture, b);
    effect.process(block);
    for (size_t i = 0; i < kBlockFrames; ++i) out.push_back(block->samples[2 * i]);
  }
  out.resize(capture.size());
  return out;
}

std::unique_ptr<ApmEffect> make(const ApmConfig& config, uint32_t playback_rate = kSampleRate, bool stereo = false) {
  auto effect = ApmEffect::create(playback_rate, stereo, config);
  if (!effect) ADD_FAILURE() << effect.error().message();
  return effect ? std::move(*effect) : nullptr;
}

ApmConfig aec_config() {
  ApmConfig c;
  c.echo_canceller = true;
  return c;
}

}  // namespace

// ---- Configuration, dump, errors ----

TEST(ApmConfig, BasicConfigAndDump) {
  struct Case {
    ApmConfig config;
    nlohmann::json expected;
  };
  const nlohmann::json off = {
      {"capture_level_adjustment_enabled", false}, {"high_pass_filter_enabled", false},
      {"transient_suppression_enabled", false},    {"echo_canceller_enabled", false},
      {"pre_amplifier_enabled", false},            {"gain_controller_version", nullptr},
      {"voice_activity_detection_mode", nullptr},  {"noise_suppression_level", nullptr},
  };
  auto with = [&](std::initializer_list<std::pair<const char*, nlohmann::json>> changes) {
    nlohmann::json j = off;
    for (const auto& [key, value] : changes) j[key] = value;
    return j;
  };
  const std::vector<Case> cases = {
      {ApmConfig{}, off},
      {ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High), with({{"noise_suppression_level", "High"}})},
      {ApmConfig{true, true, true, NoiseSuppressionLevel::Low, GainControllerVersion::V1},
       with({{"echo_canceller_enabled", true},
             {"high_pass_filter_enabled", true},
             {"transient_suppression_enabled", true},
             {"noise_suppression_level", "Low"},
             {"gain_controller_version", "V1"}})},
      {ApmConfig{false, false, false, NoiseSuppressionLevel::Moderate, GainControllerVersion::V2},
       with({{"noise_suppression_level", "Moderate"}, {"gain_controller_version", "V2"}})},
      {ApmConfig{false, false, false, NoiseSuppressionLevel::VeryHigh, GainControllerVersion::None},
       with({{"noise_suppression_level", "VeryHigh"}})},
  };
  for (const auto& c : cases) {
    auto effect = make(c.config, 44100, true);
    ASSERT_TRUE(effect);
    const nlohmann::json expected = {{"type", "apm"}, {"sample_rate", 44100}, {"stereo", true}, {"config", c.expected}};
    EXPECT_EQ(effect->dump(), expected);
  }
  // Keys in sorted order, as every dump.
  EXPECT_EQ(make(ApmConfig{})->dump().dump(),
            R"({"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,)"
            R"("gain_controller_version":null,"high_pass_filter_enabled":false,"noise_suppression_level":null,)"
            R"("pre_amplifier_enabled":false,"transient_suppression_enabled":false,)"
            R"("voice_activity_detection_mode":null},"sample_rate":48000,"stereo":false,"type":"apm"})");
}

TEST(ApmConfig, ErrorCodesNamesAndTexts) {
  const std::vector<std::tuple<int, const char*, const char*>> cases = {
      {0, "NoError", "Ok"},
      {-1, "Unspecified", "The given chunk size is not valid"},
      {-2, "CreationFailed", "Creation failed"},
      {-3, "UnsupportedComponent", "This component is not supported"},
      {-4, "UnsupportedFunction", "This function is not supported"},
      {-5, "NullPointer", "Null pointer in one of the buffers encountered"},
      {-6, "BadParameter", "The given parameter is invalid"},
      {-7, "BadSampleRate", "The given sample rate is not valid"},
      {-8, "BadDataLength", "The data length is invalid"},
      {-9, "BadNumberChannels", "Invalid number of channels"},
      {-10, "File", "File error"},
      {-11, "StreamParameterNotSet", "The parameter on the stream is not set"},
      {-12, "NotEnabled", "Not enabled"},
      {-13, "BadStreamParameter", "The given stream parameter is invalid"},
      {-14, "Unspecified", "The given chunk size is not valid"},
      {1, "Unspecified", "The given chunk size is not valid"},
      {-1000, "Unspecified", "The given chunk size is not valid"},
  };
  for (const auto& [code, name, text] : cases) {
    EXPECT_STREQ(apm_error_name(apm_error_from_code(code)), name) << code;
    EXPECT_STREQ(apm_error_text(apm_error_from_code(code)), text) << code;
  }
  EXPECT_EQ(PipelineError::apm_failed("Creation failed").message(), "failed to initialize apm (Creation failed)");
  EXPECT_EQ(PipelineError::apm_failed(std::nullopt).message(), "unknown apm error");
}

// Every feature and combination processes both streams without a WebRTC error, also across
// reconfigurations of the running instance.
TEST(ApmConfig, EveryConfigurationProcessesWithoutError) {
  std::vector<ApmConfig> configs = {ApmConfig{}, aec_config()};
  for (bool hpf : {false, true})
    for (bool ts : {false, true})
      for (auto ns : {NoiseSuppressionLevel::None, NoiseSuppressionLevel::Low, NoiseSuppressionLevel::VeryHigh})
        for (auto gc : {GainControllerVersion::None, GainControllerVersion::V1, GainControllerVersion::V2})
          configs.push_back(ApmConfig{true, hpf, ts, ns, gc});
  configs.push_back(ApmConfig{false, true, true, NoiseSuppressionLevel::High, GainControllerVersion::V1});
  const auto signal = noise(4 * kBlockFrames, 0.1f, 9);
  auto running = Apm::create(ApmConfig{});
  ASSERT_TRUE(running);
  for (const auto& config : configs) {
    auto fresh = Apm::create(config);
    ASSERT_TRUE(fresh) << fresh.error().message();
    (*running)->apply(config);
    for (Apm* apm : {fresh->get(), running->get()}) {
      for (size_t b = 0; b < 4; ++b) {
        EXPECT_TRUE(apm->process_playback(block_at(signal, (b + 1) % 4)).ok());
        Block block = block_at(signal, b);
        EXPECT_TRUE(apm->process_capture(block).ok());
      }
    }
  }
}

// ---- The effect in a pipeline ----

TEST(ApmEffect, InPipeline) {
  Pipeline pipeline;
  auto id = pipeline.insert(0, make(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::Moderate)));
  ASSERT_TRUE(id);
  // Without a block (an earlier effect holds audio back) there is nothing to do.
  std::optional<Block> none;
  ASSERT_TRUE(pipeline.process(none));
  EXPECT_FALSE(none);
  // A present block is processed in place; its silence flag is left alone.
  std::optional<Block> block = Block{};
  block->is_silent = true;
  ASSERT_TRUE(pipeline.process(block));
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->is_silent);
  // Reconfiguration goes through the kind check.
  auto result = pipeline.update_effect(*id, [](Effect& e) -> expected<void, PipelineError> {
    auto apm = effect_as<ApmEffect>(e);
    if (!apm) return unexpected(apm.error());
    (*apm)->set_config(aec_config());
    return {};
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(pipeline.dump()[0]["config"]["echo_canceller_enabled"], true);
  EXPECT_EQ(pipeline.dump()[0]["config"]["noise_suppression_level"], nullptr);
}

TEST(ApmEffect, PlaybackIsFedInWholeBlocksThroughItsResampler) {
  auto effect = make(aec_config(), 44100, false);
  ASSERT_TRUE(effect);
  const auto tone = [](size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return x;
  };
  // 10 ms at 44100 Hz is less than one 20 ms block.
  effect->update_playback(tone(441), 0);
  EXPECT_EQ(effect->playback_blocks(), 0u);
  // One second in 10 ms pieces: 50 blocks, less what the converter still holds.
  for (int i = 1; i < 100; ++i) effect->update_playback(tone(441), 0);
  EXPECT_GE(effect->playback_blocks(), 48u);
  EXPECT_LE(effect->playback_blocks(), 50u);

  // Stereo playback at 48000 Hz passes straight through: a block per 1920 samples, the rest waits.
  auto stereo = make(aec_config(), kSampleRate, true);
  stereo->update_playback(std::vector<float>(1920 * 2 + 7, 0.1f), 0);
  EXPECT_EQ(stereo->playback_blocks(), 2u);
  stereo->update_playback(std::vector<float>(1920 - 7, 0.1f), 0);
  EXPECT_EQ(stereo->playback_blocks(), 3u);
}

// A NaN or an infinity in the capture or the playback: the half that holds it passes as it came,
// once logged, and the effect goes on processing what follows as a twin that never saw it does.
// Given to WebRTC, a NaN stays in the high-pass filter for good, and the noise suppressor aborts
// the process on it.
TEST(ApmEffect, AudioThatIsNotFiniteIsLeftOutAndProcessingGoesOn) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const ApmConfig hpf{false, true, false, NoiseSuppressionLevel::None, GainControllerVersion::None};
  const ApmConfig ns = ApmConfig::with_noise_suppression(NoiseSuppressionLevel::Moderate);
  const ApmConfig all{true, true, true, NoiseSuppressionLevel::High, GainControllerVersion::V2};
  struct Case {
    const char* name;
    ApmConfig config;
    float bad;
    bool in_playback;
    uint32_t playback_rate = kSampleRate;
  };
  const std::vector<Case> cases = {
      {"high-pass filter, NaN", hpf, nan, false},
      {"high-pass filter, infinity", hpf, inf, false},
      {"noise suppression, NaN", ns, nan, false},
      {"noise suppression, minus infinity", ns, -inf, false},
      {"everything, NaN", all, nan, false},
      {"everything, NaN in the playback", all, nan, true},
      {"everything, NaN in resampled playback", all, nan, true, 44100},
  };
  constexpr size_t kBlocks = 40, kHit = 10;
  const auto capture = noise(kBlocks * kBlockFrames, 0.1f, 21);
  const auto far = noise(kBlocks * kBlockFrames, 0.1f, 22);
  log::set_threshold(static_cast<int>(log::Level::Warning));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)log::drain();
    auto hit = make(c.config, c.playback_rate), twin = make(c.config, c.playback_rate);
    ASSERT_TRUE(hit && twin);
    double hit_energy = 0, twin_energy = 0;
    for (size_t b = 0; b < kBlocks; ++b) {
      // Two blocks in a row hold a bad sample, on the right channel only.
      const bool bad = b == kHit || b == kHit + 1;
      const size_t bad_at = 2 * (kBlockFrames / 2 + 7) + 1;  // in the second half
      const size_t far_frames = kBlockFrames * c.playback_rate / kSampleRate;
      std::vector<float> feed(far.begin() + static_cast<long>(b * far_frames),
                              far.begin() + static_cast<long>((b + 1) * far_frames));
      twin->update_playback(feed, 40);
      if (bad && c.in_playback) feed[kBlockFrames / 2 + 7] = c.bad;
      hit->update_playback(feed, 40);

      const Block input = block_at(capture, b);
      std::optional<Block> twin_block = input, hit_block = input;
      if (bad && !c.in_playback) hit_block->samples[bad_at] = c.bad;
      const Block hit_input = *hit_block;
      twin->process(twin_block);
      hit->process(hit_block);
      for (size_t i = 0; i < kBlockSamples; ++i) {
        if (bad && !c.in_playback && i >= kBlockSamples / 2) {
          // The half that holds the bad sample passes as it came.
          if (i == bad_at) ASSERT_FALSE(std::isfinite(hit_block->samples[i]));
          else ASSERT_EQ(hit_block->samples[i], hit_input.samples[i]) << b << " " << i;
        } else {
          ASSERT_TRUE(std::isfinite(hit_block->samples[i])) << b << " " << i;
        }
      }
      if (b >= kBlocks - 10) {
        for (size_t i = 0; i < kBlockSamples; ++i) {
          hit_energy += double(hit_block->samples[i]) * hit_block->samples[i];
          twin_energy += double(twin_block->samples[i]) * twin_block->samples[i];
        }
      }
    }
    // The last 200 ms: as loud as the twin's (the twin is not silent).
    std::printf("[ measured ] %s: last 200 ms %+.2f dB against the twin\n", c.name, db(hit_energy / twin_energy));
    ASSERT_GT(twin_energy, 0.01);
    EXPECT_NEAR(db(hit_energy / twin_energy), 0.0, 1.0);
    const auto records = log::drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warning);
    EXPECT_EQ(records[0].message,
              c.in_playback
                  ? "processing loopback stream failed; the audio holds a value that is not finite, leaving it out"
                  : "processing capture stream failed; the audio holds a value that is not finite, passing it through");
  }
}

TEST(ApmEffect, PlaybackDelayIsPassedInWholeMillisecondsOrZero) {
  auto effect = make(aec_config());
  ASSERT_TRUE(effect);
  // WebRTC keeps delays in 0..=500 ms; anything beyond a 32-bit int counts as unknown (0), also
  // a value whose low 32 bits would look like a small delay.
  const std::vector<std::pair<uint64_t, int>> cases = {
      {120, 120}, {0, 0}, {499, 499}, {3000000000ull, 0}, {(1ull << 32) + 100, 0}, {2147483647ull, 500},
  };
  for (const auto& [delay, expected] : cases) {
    effect->update_playback({}, delay);
    EXPECT_EQ(effect->stream_delay_ms(), expected) << delay;
  }
}

// ---- What the processing achieves ----

// The far end's echo through a linear path (40 ms, -6 dB, a short FIR) over a quiet noise floor.
// With the playback fed, AEC3 removes most of it once converged; without the playback, or with
// the canceller off, the echo stays.
TEST(ApmEffect, EchoCancellerRemovesTheEchoOfThePlayback) {
  REQUIRE_VOICES();
  const auto& far = v->far;
  const auto capture = sum(echo_of(far, 40 * kRate / 1000, 0.5f), noise(far.size(), 3e-4f, 1));
  const size_t tail = far.size() - 3 * kRate;  // the last three seconds, long after convergence

  auto aec = make(aec_config());
  const auto out = run(*aec, capture, &far);
  const double erle = db(energy(capture, tail, capture.size()) / energy(out, tail, out.size()));
  std::printf("[ measured ] ERLE after convergence: %.1f dB\n", erle);
  EXPECT_GT(erle, 20.0);

  auto deaf = make(aec_config());
  const auto unreferenced = run(*deaf, capture);
  const double deaf_erle = db(energy(capture, tail, capture.size()) / energy(unreferenced, tail, capture.size()));
  std::printf("[ measured ] without the playback: %.1f dB\n", deaf_erle);
  EXPECT_LT(deaf_erle, 3.0);

  // Switched off, the echo stays even with the playback fed; switched on later, it goes.
  auto off = make(ApmConfig{});
  const auto passed = run(*off, capture, &far);
  EXPECT_LT(std::abs(db(energy(capture, tail, capture.size()) / energy(passed, tail, capture.size()))), 1.0);
  off->set_config(aec_config());
  const auto switched_on = run(*off, capture, &far);
  EXPECT_GT(db(energy(capture, tail, capture.size()) / energy(switched_on, tail, capture.size())), 20.0);
  off->set_config(ApmConfig{});
  const auto switched_off = run(*off, capture, &far);
  EXPECT_LT(std::abs(db(energy(capture, tail, capture.size()) / energy(switched_off, tail, capture.size()))), 1.0);
}

// The device plays 16000 Hz mono and hands it over in 10 ms pieces: the effect's own converter
// turns it into the blocks the canceller needs, in step with what was played.
TEST(ApmEffect, EchoCancellerWorksOnResampledPlayback) {
  REQUIRE_VOICES();
  Resampler down(kSampleRate, 16000, 1);
  std::vector<float> far16(v->far.size() / 3 + 16);
  auto progress = down.process(v->far, far16);
  ASSERT_TRUE(progress);
  far16.resize(progress->produced);
  // What the device plays: the 16 kHz signal brought to 48 kHz by the same kind of converter.
  std::vector<float> played;
  IngressResampler device(16000, false);
  device.push(far16, [&](Block&& b) {
    for (size_t i = 0; i < kBlockFrames; ++i) played.push_back(b.samples[2 * i]);
  });
  const auto capture = sum(echo_of(played, 40 * kRate / 1000, 0.5f), noise(played.size(), 3e-4f, 6));

  auto effect = make(aec_config(), 16000, false);
  std::vector<float> out;
  constexpr size_t kPiece = 160;  // 10 ms at 16000 Hz
  for (size_t b = 0; b * kBlockFrames < capture.size(); ++b) {
    for (size_t piece = 2 * b; piece < 2 * b + 2; ++piece)
      effect->update_playback(slice(far16, piece * kPiece, (piece + 1) * kPiece), 40);
    std::optional<Block> block = block_at(capture, b);
    effect->process(block);
    for (size_t i = 0; i < kBlockFrames; ++i) out.push_back(block->samples[2 * i]);
  }
  const size_t tail = capture.size() - 3 * kRate;
  const double erle = db(energy(capture, tail, capture.size()) / energy(out, tail, capture.size()));
  std::printf("[ measured ] ERLE with 16 kHz playback in 10 ms pieces: %.1f dB\n", erle);
  EXPECT_GT(erle, 20.0);
}

// After convergence, a near-end talker alone (the far end silent) comes through, and changing a
// setting keeps what the canceller has learned.
TEST(ApmEffect, NearEndPassesAndReconfigurationKeepsTheCanceller) {
  REQUIRE_VOICES();
  const size_t warmup = v->far.size();
  std::vector<float> far = v->far;
  far.resize(warmup + v->near.size() + 2 * kRate);  // then silence on the far end
  std::vector<float> near(warmup, 0.0f);
  near.insert(near.end(), v->near.begin(), v->near.end());
  near.resize(far.size());
  const auto echo = echo_of(far, 40 * kRate / 1000, 0.5f);
  const auto floor = noise(far.size(), 3e-4f, 2);
  const auto capture = sum(sum(echo, near), floor);

  auto effect = make(ApmConfig{true, false, false, NoiseSuppressionLevel::Low, GainControllerVersion::None});
  const auto out = run(*effect, capture, &far);
  const size_t near_end = warmup + v->near.size();
  const double near_gain = db(energy(out, warmup, near_end) / energy(capture, warmup, near_end));
  std::printf("[ measured ] near-end level through the converged canceller: %+.1f dB\n", near_gain);
  EXPECT_GT(near_gain, -3.0);
  EXPECT_LT(near_gain, 1.0);

  // Then both talk at once, just after the noise suppression level is raised. A canceller that
  // had to start over would damp the near end while it learns the echo path (as a fresh one
  // does); the converged one lets it through.
  const ApmConfig with_ns{true, false, false, NoiseSuppressionLevel::High, GainControllerVersion::None};
  effect->set_config(with_ns);
  const auto both = sum(sum(echo_of(v->far, 40 * kRate / 1000, 0.5f), v->near), noise(v->far.size(), 3e-4f, 3));
  auto fresh = make(with_ns);
  const auto kept_out = run(*effect, both, &v->far);
  const auto fresh_out = run(*fresh, both, &v->far);
  const size_t half = kRate / 2;
  const double kept = db(energy(kept_out, 0, half) / energy(v->near, 0, half));
  const double started_over = db(energy(fresh_out, 0, half) / energy(v->near, 0, half));
  std::printf("[ measured ] near end in the first 0.5 s of double talk: %+.1f dB (a fresh canceller: %+.1f dB)\n",
              kept, started_over);
  EXPECT_GT(kept, -4.5);
  EXPECT_GT(kept, started_over + 3.0);
}

// Speech in stationary white noise at about 5 dB SNR: each level lowers the noise floor, more the
// higher it is, while the speech stays.
TEST(ApmEffect, NoiseSuppressionRaisesTheSpeechToNoiseRatio) {
  REQUIRE_VOICES();
  const size_t lead = 2 * kRate;  // noise alone: the suppressor learns the noise
  std::vector<float> clean(lead, 0.0f);
  clean.insert(clean.end(), v->near.begin(), v->near.end());
  clean.resize(clean.size() + kRate);
  const auto noisy = sum(clean, noise(clean.size(), 0.03f, 4));
  const size_t speech_from = lead, speech_to = lead + v->near.size();
  const size_t noise_from = speech_to + kRate / 4, noise_to = clean.size();

  // Speech-to-noise ratio: speech-region power over the noise floor after the speech.
  auto snr = [&](const std::vector<float>& x) {
    const double p_noise = energy(x, noise_from, noise_to) / double(noise_to - noise_from);
    const double p_all = energy(x, speech_from, speech_to) / double(speech_to - speech_from);
    return db((p_all - p_noise) / p_noise);
  };
  const double before = snr(noisy);
  double previous_gain = 0;
  for (auto level : {NoiseSuppressionLevel::Low, NoiseSuppressionLevel::Moderate, NoiseSuppressionLevel::High,
                     NoiseSuppressionLevel::VeryHigh}) {
    auto effect = make(ApmConfig::with_noise_suppression(level));
    const auto out = run(*effect, noisy);
    const double gain = snr(out) - before;
    const double speech_kept = db(energy(out, speech_from, speech_to) / energy(clean, speech_from, speech_to));
    std::printf("[ measured ] noise suppression %-8s: SNR %.1f dB -> %.1f dB (+%.1f), speech region %+.1f dB\n",
                noise_suppression_level_name(level), before, snr(out), gain, speech_kept);
    EXPECT_GT(gain, 4.0) << noise_suppression_level_name(level);
    EXPECT_GT(gain, previous_gain) << noise_suppression_level_name(level);
    EXPECT_GT(speech_kept, -6.0) << noise_suppression_level_name(level);
    previous_gain = gain;
  }
}

// A quiet talker (peaks at -40 dBFS): both gain controllers bring the speech up.
TEST(ApmEffect, GainControlRaisesAQuietTalker) {
  REQUIRE_VOICES();
  std::vector<float> once = v->near;
  for (float& x : once) x *= 0.02f;  // peak 0.5 * 0.02 = 0.01
  once = sum(once, noise(once.size(), 1e-5f, 5));
  std::vector<float> quiet = once;  // heard twice: the second time counts
  quiet.insert(quiet.end(), once.begin(), once.end());
  const size_t from = once.size(), to = quiet.size();
  for (auto version : {GainControllerVersion::V1, GainControllerVersion::V2}) {
    ApmConfig config;
    config.gain_controller_version = version;
    auto effect = make(config);
    const auto out = run(*effect, quiet);
    const double gain = db(energy(out, from, to) / energy(quiet, from, to));
    std::printf("[ measured ] gain controller %s raises a -40 dBFS talker by %.1f dB\n",
                gain_controller_version_name(version), gain);
    // V1 steers a (missing) analog volume and adds a limited digital gain; V2 is all digital.
    EXPECT_GT(gain, version == GainControllerVersion::V1 ? 6.0 : 20.0) << gain_controller_version_name(version);
  }
}
