#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opus.h>

#include "common/protocol/datagram.hpp"
#include "media/audio/encoder.hpp"

using namespace ivra;
using namespace ivra::audio;
using namespace std::chrono_literals;

namespace {

using Clock = Encoder::Clock;

// 20 ms of a 440 Hz tone at 48000 Hz, interleaved stereo (or mono).
std::vector<float> tone_block(bool stereo, size_t offset = 0) {
  std::vector<float> out;
  for (size_t i = 0; i < kBlockFrames; ++i) {
    const float s = 0.3f * std::sin(6.2831853f * 440.0f * static_cast<float>(offset + i) / 48000.0f);
    out.push_back(s);
    if (stereo) out.push_back(-s);
  }
  return out;
}

Encoder make(EncoderConfig config = {}, PeerId peer = 0, Clock::time_point now = Clock::now()) {
  auto e = Encoder::create(config, peer, now);
  if (!e) throw std::runtime_error(e.error().message());
  return std::move(*e);
}

// One pop, parsed back with the datagram reader. `none` when nothing was pending.
struct Popped {
  Bytes bytes;
  Datagram datagram;
};
std::optional<Popped> pop(Encoder& e, Clock::time_point now = Clock::now()) {
  std::array<uint8_t, Encoder::kDatagramCapacity> out{};
  auto r = e.pop(out, now);
  if (!r) throw std::runtime_error(r.error().message());
  if (!*r) return std::nullopt;
  Popped p;
  p.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**r));
  auto parsed = parse_datagram(p.bytes);
  if (!parsed) throw std::runtime_error("popped datagram does not parse: " + std::string(parsed.error().message()));
  p.datagram = *parsed;
  // The parsed payload refers into `bytes`, which moves with the struct (vector storage stays).
  return p;
}

std::vector<Channel> channels(const Datagram& d) {
  std::vector<Channel> out;
  for (const auto& p : d.header.media.positions()) out.push_back(p.channel);
  return out;
}

// Marks blocks silent following a script of 'V' (voiced) and 'S' (silent), one letter per block,
// and records the first sample of each block it sees.
class ScriptedVad : public CustomEffect {
 public:
  explicit ScriptedVad(std::string script) : script_(std::move(script)) {}
  void process(std::optional<Block>& block) override {
    if (!block) return;
    seen.push_back(block->samples[0]);
    block->is_silent = next_ < script_.size() && script_[next_] == 'S';
    ++next_;
  }
  nlohmann::json dump() const override { return {{"type", "scripted"}}; }
  std::vector<float> seen;

 private:
  std::string script_;
  size_t next_ = 0;
};

// Holds one block back, like a look-ahead.
class DelayEffect : public CustomEffect {
 public:
  void process(std::optional<Block>& block) override { std::swap(held_, block); }
  nlohmann::json dump() const override { return {{"type", "delay"}}; }

 private:
  std::optional<Block> held_;
};

class ThrowOnce : public CustomEffect {
 public:
  void process(std::optional<Block>&) override {
    if (!thrown_) {
      thrown_ = true;
      throw std::runtime_error("effect failed");
    }
  }
  nlohmann::json dump() const override { return {{"type", "throw"}}; }

 private:
  bool thrown_ = false;
};

}  // namespace

TEST(Encoder, PoppedAudioDatagramLayout) {
  EncoderConfig config = EncoderConfig::music_stereo(48000);
  Encoder e = make(config, 7);
  const uint32_t seq0 = e.audio().sequence_number();
  const uint32_t tp0 = e.audio().time_point();
  e.push(tone_block(true));
  auto p = pop(e);
  ASSERT_TRUE(p);
  EXPECT_FALSE(pop(e));  // one block, one datagram

  // Prefix, kind 1, peer id 7 as a fixint, one position (channel 0 at the origin: empty array),
  // then a four-entry audio map that starts with the sequence number as uint 32.
  const Bytes& b = p->bytes;
  ASSERT_GT(b.size(), 20u);
  EXPECT_EQ((Bytes{b.begin(), b.begin() + 7}), (Bytes{0x00, 0x01, 0x07, 0x91, 0x90, 0x84, 0x01}));
  EXPECT_EQ(b[7], 0xCE);

  const Datagram& d = p->datagram;
  ASSERT_EQ(d.kind(), DatagramKind::Audio);
  EXPECT_EQ(d.header.media.peer_id, 7u);
  ASSERT_EQ(d.header.media.positions().size(), 1u);
  EXPECT_EQ(d.header.media.positions()[0], Position::origin(0));
  EXPECT_EQ(d.audio.sequence_number, seq0);
  EXPECT_EQ(d.audio.time_point, static_cast<uint32_t>(tp0 + kTicksPerBlock));
  EXPECT_EQ(d.audio.ssrc_id, e.audio().ssrc_id());
  EXPECT_FALSE(d.audio.is_end_of_spurt);
  EXPECT_EQ(e.audio().sequence_number(), static_cast<uint32_t>(seq0 + 1));

  // The payload is one 20 ms stereo Opus packet, of the size that 128 kbit/s CBR gives.
  const ByteView payload = d.audio.payload;
  ASSERT_FALSE(payload.empty());
  EXPECT_EQ(opus_packet_get_nb_samples(payload.data(), static_cast<opus_int32>(payload.size()), 48000), 960);
  EXPECT_EQ(opus_packet_get_nb_channels(payload.data()), 2);
  EXPECT_EQ(payload.size(), 128000u / 8 / 50);
}

TEST(Encoder, LinksLibopusWithFecMode2) {
  EXPECT_EQ(std::string(opus_get_version_string()).rfind("libopus 1.6", 0), 0u) << opus_get_version_string();
  EXPECT_EQ(make().dump()["encoder"]["opus"]["inband_fec"], 2);
}

// The encoder's packets are exactly what libopus itself makes of the same 48 kHz stereo blocks
// with the encoder's settings applied in their order (FEC mode 2 accepted, not downgraded).
TEST(Encoder, PayloadsEqualRawLibopusWithTheSameSettings) {
  struct Case {
    bool voip;
    uint32_t bitrate;
    uint32_t loss;
  };
  for (const Case c : {Case{true, 32000, 15}, Case{false, 128000, 15}, Case{true, 24000, 0}}) {
    SCOPED_TRACE(::testing::Message() << "voip " << c.voip << ", " << c.bitrate << " bit/s, loss " << c.loss);
    Encoder e = make({48000, true, c.voip, c.bitrate, c.loss, 0});
    int error = 0;
    OpusEncoder* raw = opus_encoder_create(48000, 2, c.voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
    ASSERT_EQ(error, OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(2)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_VBR(0)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_VBR_CONSTRAINT(0)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(c.loss))), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(c.bitrate))), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_SIGNAL(c.voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC)), OPUS_OK);
    std::vector<unsigned char> want(1270);
    // A second of a gliding two-channel tone with a pause, so that the modes and FEC change.
    for (size_t k = 0; k < 50; ++k) {
      std::vector<float> block(kBlockSamples);
      for (size_t i = 0; i < kBlockFrames; ++i) {
        const double t = static_cast<double>(k * kBlockFrames + i) / 48000.0;
        const double gain = (k >= 20 && k < 26) ? 0.0 : 0.3;
        block[2 * i] = static_cast<float>(gain * std::sin(2 * M_PI * (180.0 + 400.0 * t) * t));
        block[2 * i + 1] = static_cast<float>(gain * 0.5 * std::sin(2 * M_PI * 330.0 * t));
      }
      e.push(block);
      auto p = pop(e);
      ASSERT_TRUE(p) << "block " << k;
      const opus_int32 n = opus_encode_float(raw, block.data(), 960, want.data(), static_cast<opus_int32>(want.size()));
      ASSERT_GT(n, 0);
      const ByteView got = p->datagram.audio.payload;
      ASSERT_EQ(Bytes(got.begin(), got.end()), Bytes(want.begin(), want.begin() + n)) << "block " << k;
    }
    opus_encoder_destroy(raw);
    EXPECT_EQ(e.dump()["encoder"]["opus"]["inband_fec"], 2);
  }
}

TEST(Encoder, DecodesBackToTheInput) {
  // Independent check of the whole path: libopus's own decoder recovers the tone.
  Encoder e = make(EncoderConfig::voice_mono(48000));
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> decoded(kBlockSamples);
  double energy = 0;
  for (size_t k = 0; k < 10; ++k) {
    e.push(tone_block(false, k * kBlockFrames));
    auto p = pop(e);
    ASSERT_TRUE(p);
    const ByteView payload = p->datagram.audio.payload;
    ASSERT_EQ(opus_decode_float(dec, payload.data(), static_cast<opus_int32>(payload.size()), decoded.data(), 960, 0), 960);
    if (k >= 5)
      for (float s : decoded) energy += static_cast<double>(s) * s;
  }
  opus_decoder_destroy(dec);
  // Mono 0.3 amplitude spread over two channels at 1/sqrt(2): RMS per sample 0.3 / 2.
  const double rms = std::sqrt(energy / (5.0 * kBlockSamples));
  EXPECT_NEAR(rms, 0.15, 0.03);
}

TEST(Encoder, SilenceRulesSequenceNumbersAndTimePoints) {
  // Each script lists what the VAD says per block; `sent` lists the blocks that go out and `eos`
  // which of them end a talk spurt.
  struct Case {
    std::string script;
    std::vector<size_t> sent;
    std::vector<size_t> eos;
  } cases[] = {
      {"VVV", {0, 1, 2}, {}},
      {"VVSSSV", {0, 1, 2, 5}, {2}},
      {"SSV", {2}, {}},              // silence before the first voice is never sent
      {"SSSS", {}, {}},
      {"VSVS", {0, 1, 2, 3}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Encoder e = make();
    ASSERT_TRUE(e.pipeline()->insert(0, std::make_unique<ScriptedVad>(c.script)).has_value());
    const uint32_t seq0 = e.audio().sequence_number();
    const uint32_t tp0 = e.audio().time_point();
    for (size_t i = 0; i < c.script.size(); ++i) e.push(tone_block(false, i * kBlockFrames));

    std::vector<Popped> out;
    while (auto p = pop(e)) out.push_back(std::move(*p));
    ASSERT_EQ(out.size(), c.sent.size());
    for (size_t k = 0; k < out.size(); ++k) {
      const AudioContent& a = out[k].datagram.audio;
      ASSERT_EQ(out[k].datagram.kind(), DatagramKind::Audio);
      EXPECT_EQ(a.sequence_number, static_cast<uint32_t>(seq0 + k));
      // The clock counts every block that left the pipeline, discarded ones included.
      EXPECT_EQ(a.time_point, static_cast<uint32_t>(tp0 + kTicksPerBlock * (c.sent[k] + 1)));
      const bool eos = std::find(c.eos.begin(), c.eos.end(), c.sent[k]) != c.eos.end();
      EXPECT_EQ(a.is_end_of_spurt, eos) << "datagram " << k;
    }
    EXPECT_EQ(e.audio().time_point(), static_cast<uint32_t>(tp0 + kTicksPerBlock * c.script.size()));
    EXPECT_EQ(e.is_silent(), c.script.back() == 'S');
    EXPECT_EQ(e.queued_blocks(), 0u);
  }
}

TEST(Encoder, LookAheadEffectsAndMonoSpreading) {
  // A mono block reaches the pipeline as L = R = x / sqrt(2); an effect that holds one block back
  // makes pop take the next queued block instead, and the clock moves only for blocks that came out.
  Encoder e = make(EncoderConfig::voice_mono(48000));
  auto vad = std::make_unique<ScriptedVad>("VV");
  ScriptedVad* probe = vad.get();
  ASSERT_TRUE(e.pipeline()->insert(0, std::make_unique<DelayEffect>()).has_value());
  ASSERT_TRUE(e.pipeline()->insert(1, std::move(vad)).has_value());
  const uint32_t tp0 = e.audio().time_point();

  e.push(std::vector<float>(kBlockFrames, 0.5f));
  e.push(std::vector<float>(kBlockFrames, 0.25f));
  auto first = pop(e);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->datagram.audio.time_point, static_cast<uint32_t>(tp0 + kTicksPerBlock));
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_FLOAT_EQ(probe->seen[0], 0.5f * kInvSqrt2);
  EXPECT_EQ(e.queued_blocks(), 0u);
  EXPECT_FALSE(pop(e));  // the second block is still held by the delay
}

TEST(Encoder, PipelineFailuresLoseOnlyTheirBlock) {
  Encoder e = make();
  auto id = e.pipeline()->insert(0, std::make_unique<ThrowOnce>());
  ASSERT_TRUE(id.has_value());
  for (int i = 0; i < 3; ++i) e.push(tone_block(false));
  std::array<uint8_t, Encoder::kDatagramCapacity> out{};

  // The effect's exception leaves its lock poisoned; each pop then fails with the pipeline's
  // message and drops one block, the rest stay queued.
  EXPECT_THROW((void)e.pop(out), std::runtime_error);
  EXPECT_EQ(e.queued_blocks(), 2u);
  auto r = e.pop(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "lock poisoned");
  EXPECT_EQ(e.queued_blocks(), 1u);

  // Removing the effect heals the pipeline: the encoder goes on.
  ASSERT_TRUE(e.pipeline()->remove(*id).has_value());
  auto p = pop(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->datagram.kind(), DatagramKind::Audio);
}

TEST(Encoder, PositionsAreSortedLimitedAndSentWhenChanged) {
  Encoder e = make();
  EXPECT_FALSE(pop(e));  // nothing changed, nothing queued

  ASSERT_TRUE(e.set_position(5, 1.0f, -1.5f, 0.03125f).has_value());
  auto p = pop(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->datagram.kind(), DatagramKind::MediaOnly);
  ASSERT_EQ(channels(p->datagram), (std::vector<Channel>{0, 5}));
  EXPECT_EQ(p->datagram.header.media.positions()[1], (Position{16, -24, 0, 5}));
  EXPECT_FALSE(pop(e));  // sent once

  // Insertion order does not matter; the list stays sorted and holds at most 12 channels.
  for (Channel c : {63, 9, 1, 40, 2, 33, 8, 7, 6}) ASSERT_TRUE(e.set_position(c, 0, 0, 0).has_value()) << int(c);
  EXPECT_EQ(e.positions().size(), 11u);
  ASSERT_TRUE(e.set_position(10, 0, 0, 0).has_value());
  auto full = e.set_position(11, 0, 0, 0);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "position limit reached (12)");
  EXPECT_TRUE(e.set_position(63, 2, 2, 2).has_value());  // replacing never fails
  p = pop(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(channels(p->datagram), (std::vector<Channel>{0, 1, 2, 5, 6, 7, 8, 9, 10, 33, 40, 63}));
  EXPECT_EQ(p->datagram.header.media.positions().back(), (Position{32, 32, 32, 63}));

  // Refused input changes nothing.
  struct Bad {
    Channel channel;
    float x;
    const char* message;
  } bad[] = {
      {64, 0.0f, "invalid channel"},
      {5, std::numeric_limits<float>::quiet_NaN(), "position coordinates must be finite numbers"},
      {5, std::numeric_limits<float>::infinity(), "position coordinates must be finite numbers"},
  };
  for (const auto& c : bad) {
    auto r = e.set_position(c.channel, c.x, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(e.clear_position(64).error().message(), "invalid channel");
  EXPECT_FALSE(pop(e));

  // Clearing marks the list as changed, also when the channel had no position.
  ASSERT_TRUE(e.clear_position(3).has_value());
  p = pop(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->datagram.header.media.count, 12u);
}

TEST(Encoder, ClearingEveryChannelSendsAnEmptyList) {
  Encoder e = make({}, 42);
  ASSERT_TRUE(e.clear_position(0).has_value());
  auto p = pop(e);
  ASSERT_TRUE(p);
  // Prefix, kind 0, peer id 42, empty array: nothing after it.
  EXPECT_EQ(p->bytes, (Bytes{0x00, 0x00, 42, 0x90}));

  // Audio goes out without positions as well.
  e.push(tone_block(false));
  p = pop(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->datagram.kind(), DatagramKind::Audio);
  EXPECT_TRUE(p->datagram.header.media.positions().empty());
}

TEST(Encoder, PeriodicPositionRefresh) {
  const auto t0 = Clock::time_point{} + 1000h;
  EncoderConfig config;
  config.position_update_interval_ms = 1000;
  Encoder e = make(config, 0, t0);
  auto due = [&](Clock::duration at) { return pop(e, t0 + at).has_value(); };

  EXPECT_FALSE(due(0ms));  // not later than the creation instant
  EXPECT_TRUE(due(1ns));   // the first refresh; next deadline t0 + 1 s
  EXPECT_FALSE(due(500ms));
  // Changes wait for the schedule instead of going out at once.
  ASSERT_TRUE(e.set_position(3, 1, 1, 1).has_value());
  EXPECT_FALSE(due(999ms));
  auto p = pop(e, t0 + 1001ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(channels(p->datagram), (std::vector<Channel>{0, 3}));
  // After a long pause the schedule restarts from now instead of catching up.
  EXPECT_TRUE(due(10s));
  EXPECT_FALSE(due(10500ms));
  EXPECT_TRUE(due(11001ms));

  // Audio always goes out; a due refresh rides along with it.
  e.push(tone_block(false));
  p = pop(e, t0 + 11100ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->datagram.kind(), DatagramKind::Audio);
  EXPECT_FALSE(due(11200ms));
}

TEST(Encoder, HugeRefreshIntervalDoesNotOverflow) {
  EncoderConfig config;
  config.position_update_interval_ms = std::numeric_limits<uint64_t>::max();
  const auto t0 = Clock::now();
  Encoder e = make(config, 0, t0);
  EXPECT_TRUE(pop(e, t0 + 1ms).has_value());
  EXPECT_FALSE(pop(e, t0 + 24h * 365 * 100).has_value());
}

TEST(Encoder, OpusFailuresNameTheCall) {
  struct Case {
    EncoderConfig config;
    const char* message;
  } cases[] = {
      {{48000, false, true, 0, 15, 0}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
      {{48000, false, true, 32000, 101, 0}, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
      {{48000, true, false, 128000, 0xFFFFFFFFu, 0}, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
  };
  for (const auto& c : cases) {
    auto e = Encoder::create(c.config, 0);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.message);
  }
  // Bitrates beyond opus_int32 do not wrap into OPUS_AUTO or OPUS_BITRATE_MAX.
  auto huge = Encoder::create({48000, false, true, 0xFFFFFFFFu, 15, 0}, 0);
  ASSERT_TRUE(huge.has_value());
  EXPECT_NE(huge->dump()["encoder"]["opus"]["bitrate"], "Max");

  auto opus = OpusStereoEncoder::create(true);
  ASSERT_TRUE(opus.has_value());
  auto encoded = opus->encode(Block{}, std::span<uint8_t>());
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message(), "opus_encode_float: invalid argument");
}

TEST(Encoder, DatagramThatDoesNotFitIsAnError) {
  // The writer's own text tells where it stopped: inside a MessagePack value or in the raw payload
  // (prefix, kind, peer, positions, map, sequence number, time point and bin header are 21 bytes).
  struct Case {
    size_t capacity;
    const char* message;
  } cases[] = {
      {0, "failed to encode packet; failed to write whole buffer"},
      {16, "failed to encode packet; error while writing multi-byte MessagePack value"},
      {24, "failed to encode packet; failed to write whole buffer"},
  };
  Encoder e = make();
  for (const auto& c : cases) {
    e.push(tone_block(false));
    std::vector<uint8_t> out(c.capacity);
    auto r = e.pop(out);
    ASSERT_FALSE(r.has_value()) << c.capacity;
    EXPECT_EQ(r.error().message(), c.message) << c.capacity;
  }
  // Still usable.
  e.push(tone_block(false));
  EXPECT_TRUE(pop(e).has_value());
}

TEST(Encoder, DumpDescribesTheState) {
  Encoder e = make(EncoderConfig::music_stereo(44100));
  e.push(std::vector<float>(44100 / 10 * 2, 0.0f));  // 100 ms
  const nlohmann::json d = e.dump();
  EXPECT_EQ(d["sample_rate"], 44100);
  EXPECT_EQ(d["stereo"], true);
  const size_t entries = e.queued_blocks();
  EXPECT_GE(entries, 3u);
  EXPECT_EQ(d["queue"], (nlohmann::json{{"entries", entries}, {"size", entries * kBlockSamples}}));
  EXPECT_EQ(d["encoder"]["timestamp"], static_cast<int32_t>(e.audio().time_point()));
  EXPECT_EQ(d["encoder"]["sequence_number"], static_cast<int32_t>(e.audio().sequence_number()));
  EXPECT_EQ(d["encoder"]["is_silent"], true);
  const nlohmann::json& opus = d["encoder"]["opus"];
  EXPECT_EQ(opus["bitrate"], "Bits(128000)");
  EXPECT_EQ(opus["signal"], "Music");
  EXPECT_EQ(opus["sample_rate"], 48000);
  EXPECT_EQ(opus["packet_loss_perc"], 15);
  EXPECT_EQ(opus["vbr"], false);
  EXPECT_EQ(opus["vbr_constraint"], false);
  EXPECT_GE(opus["inband_fec"].get<int>(), 1);
  for (const char* key : {"bandwidth", "final_range", "lookahead"}) EXPECT_TRUE(opus.contains(key)) << key;
  EXPECT_EQ(d["pipeline"], nlohmann::json::array());
}
