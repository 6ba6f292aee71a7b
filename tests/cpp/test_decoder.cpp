/*
 * Drives the audio decoder end to end: packets from a real Opus encoder are wrapped in datagrams,
 * pushed, and popped as PCM, which several tests compare sample for sample with libopus decoding
 * the same packets. Those tests push and then pop one 20 ms block per step. The first block is
 * silence for the target delay, so step n hands out frame n - 1 while packet n already waits in
 * the buffer with its FEC data. Opus decoders carry state between frames, so a Reference needs the
 * same sequence of calls as the decoder under test.
 */
#include <gtest/gtest.h>

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/protocol/datagram.hpp"
#include "media/audio/decoder.hpp"
#include "media/audio/effect.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr uint32_t kSsrc = 0x5eed;
constexpr uint32_t kStartTime = 0xfffff000u;  // the clock wraps a few frames in
// Frame 2 gets number 0x80000000, so a stream that reaches it crosses from positive to negative
// when read as int32.
constexpr uint32_t kStartSeq = 0x7ffffffeu;

// A voiced test signal: a 180 Hz tone with harmonics, slowly changing level, different per channel.
Block voiced_block(size_t index) {
  Block b;
  for (size_t i = 0; i < kBlockFrames; ++i) {
    // Time runs on from index, so neighbouring blocks join without a phase jump. The peak stays
    // well inside 1: level is at most 0.35 and the harmonics sum to at most 1 + 1/2 + 1/3 + 1/4 +
    // 1/5 = 2.28, which gives 0.35 * 2.28 * 0.5 = 0.4.
    const double t = static_cast<double>(index * kBlockFrames + i) / kSampleRate;
    const double level = 0.25 + 0.1 * std::sin(2 * std::numbers::pi * 1.5 * t);
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi * 180.0 * h * t) / h;
    b.samples[2 * i] = static_cast<float>(level * v * 0.5);
    b.samples[2 * i + 1] = static_cast<float>(level * v * 0.4);
  }
  return b;
}

// Opus packets straight from libopus, configured as the encoder path configures it (VoIP,
// in-band FEC, 15 % expected loss, constant 32 kbit/s).
std::vector<Bytes> encode_packets(size_t count) {
  int error = 0;
  // One encoder makes all packets in order, since the FEC data in packet i describes frame i - 1.
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  // libopus adds FEC data only when it expects loss; with 0 % here the FEC tests would have
  // nothing to decode.
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  std::vector<Bytes> packets;
  for (size_t i = 0; i < count; ++i) {
    const Block b = voiced_block(i);
    uint8_t out[1275];
    const int n = opus_encode_float(enc, b.samples.data(), static_cast<int>(kBlockFrames), out, sizeof out);
    EXPECT_GT(n, 0);
    // EXPECT_GT doesn't stop the loop, so a negative error code is clamped to 0 to keep the end of
    // the range from lying before its start.
    packets.emplace_back(out, out + std::clamp(n, 0, static_cast<int>(sizeof out)));
  }
  opus_encoder_destroy(enc);
  return packets;
}

// Encoded once and shared by the tests. Audio payloads refer into this storage and the index isn't
// checked, so frame numbers have to stay below 600; the longest test uses 500.
const std::vector<Bytes>& packets() {
  static const std::vector<Bytes> p = encode_packets(600);
  return p;
}

struct Media {
  PeerId peer = 3;
  std::vector<Position> positions = {Position::origin(0)};
};

Bytes media_datagram(const Media& m, const AudioContent* audio) {
  Datagram d;
  d.header.kind = audio ? DatagramKind::Audio : DatagramKind::MediaOnly;
  d.header.media.peer_id = m.peer;
  EXPECT_TRUE(d.header.media.set_positions(m.positions));
  if (audio) d.audio = *audio;
  Bytes out = {0x00};
  ByteSink sink(out);
  EXPECT_TRUE(d.serialize(sink).has_value());
  return out;
}

// The datagram of frame `i` of a stream.
Bytes audio_datagram(size_t i, uint32_t ssrc = kSsrc, const Media& m = {}, bool eos = false) {
  const AudioContent a{kStartSeq + static_cast<uint32_t>(i), kStartTime + static_cast<uint32_t>(i) * kFrameTicks, eos,
                       packets()[i], ssrc};
  return media_datagram(m, &a);
}

Decoder make_decoder(uint32_t rate = 48000, bool stereo = true) {
  auto d = Decoder::create(rate, stereo, nullptr);
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// n counts single samples, not frames: at 48 kHz a 20 ms block is kBlockSamples in stereo and
// kBlockFrames in mono. silent is left untouched when the pop fails.
std::vector<float> pop(Decoder& d, size_t n, bool* silent = nullptr) {
  std::vector<float> out(n);
  auto r = d.pop(out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (silent && r) *silent = *r;
  return out;
}

// Reference decoding with libopus alone.
class Reference {
 public:
  explicit Reference(std::optional<int> complexity = std::nullopt) {
    int error = 0;
    dec_ = opus_decoder_create(48000, 2, &error);
    if (complexity) {
      EXPECT_EQ(opus_decoder_ctl(dec_, OPUS_SET_COMPLEXITY(*complexity)), OPUS_OK);
    }
  }
  ~Reference() { opus_decoder_destroy(dec_); }
  // Three modes share this call: a packet without fec decodes its own frame, a packet with fec
  // rebuilds the frame before it, and a null packet makes libopus conceal, whatever fec says. A
  // call moves the decoder's state one frame on, so the order of calls matters even where the
  // output is thrown away.
  std::vector<float> decode(const Bytes* packet, bool fec) {
    std::vector<float> out(kBlockSamples, 0.0f);
    const int n = opus_decode_float(dec_, packet ? packet->data() : nullptr, packet ? static_cast<opus_int32>(packet->size()) : 0,
                                    out.data(), static_cast<int>(kBlockFrames), fec ? 1 : 0);
    EXPECT_EQ(n, static_cast<int>(kBlockFrames));
    return out;
  }

 private:
  OpusDecoder* dec_;
};

double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double{v} * v;
  return std::sqrt(sum / static_cast<double>(std::max<size_t>(s.size(), 1)));
}

}  // namespace

TEST(Decoder, PushRejectsWhatIsNotAMediaDatagram) {
  // 0x40 0x00 is a zero as well, written as a two-byte QUIC varint, yet it is refused: the prefix
  // has to be the single byte 00.
  struct Case {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {{}, "failed to decode packet; h3 frame id must be zero"},
      {{0x01, 0x00, 0x00, 0x90}, "failed to decode packet; h3 frame id must be zero"},
      {{0x40, 0x00, 0x00, 0x00, 0x90}, "failed to decode packet; h3 frame id must be zero"},
      {{0x00}, "failed to decode packet; failed to read MessagePack marker"},
      {{0x00, 0x02, 0x22, 0x00, 0x00, 'x'}, "failed to decode packet; not a media datagram"},
      {{0x00, 0x00, 0x00, 0x90, 0x00}, "failed to decode packet; trailing bytes"},
      {{0x00, 0x01, 0x00, 0x91, 0x91, 0x40}, "failed to decode packet; invalid channel"},
      {{0x00, 0x01, 0x00, 0x90, 0x81, 0x04, 0xc4, 0x05, 0xaa}, "failed to decode packet; failed to fill whole buffer"},
  };
  Decoder d = make_decoder();
  // A good datagram goes first so that there is a state to lose: peer 3, channel 0 and the
  // counters must come through each rejected push unchanged.
  ASSERT_TRUE(d.push(audio_datagram(0)).has_value());
  const auto stats = d.jitter().statistics();
  for (const Case& c : cases) {
    auto r = d.push(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Nothing of a failed datagram is kept.
    EXPECT_EQ(d.peer_id(), 3u);
    EXPECT_EQ(d.active_channels(), 1u);
    EXPECT_EQ(d.jitter().statistics(), stats);
  }
  // A kind unknown to the decoder is ignored, even with a readable media header.
  auto unknown = d.push(Bytes{0x00, 0x05, 0x07, 0x91, 0x91, 0x03});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(d.peer_id(), 3u);
  EXPECT_EQ(d.active_channels(), 1u);
}

TEST(Decoder, PositionsFollowTheLatestDatagram) {
  Decoder d = make_decoder();
  EXPECT_EQ(d.peer_id(), 0u);
  // The z values 0x7fffffff here and 0x7ffffffe below differ by 1 but round to the same float,
  // 2^31, so the step between them fails if coordinates are compared as floats.
  const Position moved{16, -24, 0x7fffffff, 5};
  // changed is what push must return, and it follows the position list alone. A new order counts
  // as a change; the new peer id 10 with the same list doesn't, though peer_id() does move on.
  // Masks have bit n set for channel n, so channels 0 and 5 give 0x1 + 0x20 = 0x21.
  struct Step {
    Media media;
    bool audio;
    bool changed;
    ChannelMask mask;
  } steps[] = {
      {{9, {Position::origin(0)}}, true, true, 0x1},
      {{9, {Position::origin(0)}}, true, false, 0x1},
      {{9, {Position::origin(0)}}, false, false, 0x1},  // a position-only datagram
      {{9, {Position::origin(0), moved}}, true, true, 0x21},
      {{9, {moved, Position::origin(0)}}, true, true, 0x21},  // the same set in another order
      {{10, {moved, Position::origin(0)}}, false, false, 0x21},
      {{10, {Position{16, -24, 0x7ffffffe, 5}, Position::origin(0)}}, true, true, 0x21},
      {{10, {}}, false, true, 0x0},
      {{10, {}}, true, false, 0x0},
  };
  size_t frame = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    auto r = s.audio ? d.push(audio_datagram(frame++, kSsrc, s.media)) : d.push(media_datagram(s.media, nullptr));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, s.changed) << "step " << i;
    EXPECT_EQ(d.active_channels(), s.mask) << "step " << i;
    EXPECT_EQ(d.peer_id(), s.media.peer) << "step " << i;
    EXPECT_TRUE(std::ranges::equal(d.positions(), s.media.positions)) << "step " << i;
  }
  ASSERT_TRUE(d.push(audio_datagram(frame++, kSsrc, {1, {Position::origin(0), moved}})).has_value());
  EXPECT_EQ(d.position(5), moved);
  EXPECT_EQ(d.position(0), Position::origin(0));
  EXPECT_FALSE(d.position(1).has_value());
  EXPECT_FALSE(d.position(63).has_value());
}

TEST(Decoder, NewStreamsResetAndOldStreamsAreIgnored) {
  Decoder d = make_decoder();
  const uint32_t a = 100;
  ASSERT_TRUE(d.push(audio_datagram(0, a)).has_value());
  EXPECT_EQ(d.ssrc_id(), a);
  EXPECT_TRUE(d.old_ssrcs().empty());  // the initial 0 is no stream
  // Two blocks: the first is the silent target delay, the second holds frame 0, so the decoder is
  // playing sound when stream B cuts in.
  pop(d, 2 * kBlockSamples);
  ASSERT_FALSE(d.is_silent());

  // Stream B starts elsewhere on the clock: the jitter buffer starts over, the statistics go on.
  const uint32_t b = 200;
  const AudioContent b0{5, 777 * kFrameTicks, false, packets()[0], b};
  ASSERT_TRUE(d.push(media_datagram({}, &b0)).has_value());
  EXPECT_EQ(d.ssrc_id(), b);
  EXPECT_TRUE(std::ranges::equal(d.old_ssrcs(), std::vector<uint32_t>{a}));
  EXPECT_TRUE(d.is_silent());
  EXPECT_EQ(d.jitter().statistics().packets_seen, 2u);
  // The base lies two frames before the first packet, 777 - 2 = 775, which makes the first pop
  // silent and lets the second deliver the packet.
  EXPECT_EQ(d.jitter().base(), static_cast<int32_t>(775 * kFrameTicks));

  // Stragglers of A change nothing, not even the positions.
  auto late = d.push(audio_datagram(1, a, {42, {Position::origin(7)}}));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(*late);
  EXPECT_EQ(d.peer_id(), 3u);
  EXPECT_EQ(d.active_channels(), 1u);
  EXPECT_EQ(d.ssrc_id(), b);
  EXPECT_EQ(d.jitter().statistics().packets_seen, 2u);

  // Sixteen more streams push A out of the list; then A is a new stream again.
  for (uint32_t s = 1; s <= 16; ++s) ASSERT_TRUE(d.push(audio_datagram(s, b + s)).has_value());
  ASSERT_EQ(d.old_ssrcs().size(), Decoder::kMaxOldStreams);
  EXPECT_EQ(d.old_ssrcs().front(), b);
  EXPECT_EQ(d.old_ssrcs().back(), b + 15);
  auto again = d.push(audio_datagram(20, a, {42, {Position::origin(7)}}));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(d.ssrc_id(), a);
  EXPECT_EQ(d.old_ssrcs().back(), b + 16);
}

TEST(Decoder, DecodesExactlyLikeLibopus) {
  Decoder d = make_decoder();
  Reference ref;
  bool silent = false;
  for (size_t i = 0; i < 60; ++i) {
    ASSERT_TRUE(d.push(audio_datagram(i)).has_value());
    const auto out = pop(d, kBlockSamples, &silent);
    if (i == 0) {
      // The first block waits for the target delay.
      EXPECT_TRUE(silent);
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
      continue;
    }
    EXPECT_FALSE(silent);
    EXPECT_EQ(out, ref.decode(&packets()[i - 1], false)) << "frame " << i - 1;
  }
  EXPECT_EQ(d.jitter().statistics().packets_lost, 0u);  // across the sequence number's sign boundary
}

TEST(Decoder, ConcealsLossWithFecWhenTheNextPacketIsThere) {
  // Frame 4 lost (FEC from 5), frames 7 and 8 lost (7 concealed, 8 from the FEC of 9).
  const std::vector<size_t> dropped = {4, 7, 8};
  const auto is_dropped = [&](size_t f) { return std::find(dropped.begin(), dropped.end(), f) != dropped.end(); };
  Decoder d = make_decoder();
  // ref mirrors the decoder; plc gets the same packets but conceals each lost frame, even where
  // FEC data exists. Both are fed in each branch so that neither falls a frame behind. The
  // EXPECT_NE below is also what moves plc on, so it can't simply be removed.
  Reference ref, plc;
  for (size_t step = 0; step <= 12; ++step) {
    if (!is_dropped(step)) {
      ASSERT_TRUE(d.push(audio_datagram(step)).has_value());
    }
    const auto out = pop(d, kBlockSamples);
    if (step == 0) continue;
    const size_t f = step - 1;
    std::vector<float> expected;
    if (!is_dropped(f)) {
      expected = ref.decode(&packets()[f], false);
      plc.decode(&packets()[f], false);
    } else if (!is_dropped(f + 1)) {
      expected = ref.decode(&packets()[f + 1], true);
      // FEC data really is there: plain concealment sounds different.
      EXPECT_NE(expected, plc.decode(nullptr, true)) << "frame " << f;
    } else {
      expected = ref.decode(nullptr, true);
      plc.decode(nullptr, true);
    }
    EXPECT_EQ(out, expected) << "frame " << f;
  }
  const auto& st = d.jitter().statistics();
  EXPECT_EQ(st.audio_lost, 3u);
  EXPECT_EQ(st.audio_lost_fec, 2u);
  EXPECT_EQ(st.packets_lost, 3u);
}

// At each complexity (deep PLC from 5, LACE at 6, NoLACE at 7) the decoder's blocks are libopus's
// own at that complexity, through FEC and concealment, and the setting survives a stream change.
TEST(Decoder, DecodesLikeLibopusAtEachComplexity) {
  for (const int complexity : {0, 5, 6, 7}) {
    SCOPED_TRACE(::testing::Message() << "complexity " << complexity);
    Decoder d = make_decoder();
    // Set before the first push, so the value has to survive the reset that comes with the stream
    // change. ref can start fresh because that reset leaves the decoder without history too.
    ASSERT_TRUE(d.set_opus_complexity(complexity).has_value());
    // One datagram of another stream first: the switch to kSsrc resets the Opus decoder.
    ASSERT_TRUE(d.push(audio_datagram(0, kSsrc + 1)).has_value());
    pop(d, kBlockSamples);
    EXPECT_EQ(d.opus_complexity(), complexity);
    Reference ref(complexity);
    const std::vector<size_t> dropped = {4, 7, 8, 9, 15};
    const auto is_dropped = [&](size_t f) { return std::find(dropped.begin(), dropped.end(), f) != dropped.end(); };
    for (size_t step = 0; step <= 20; ++step) {
      if (!is_dropped(step)) {
        ASSERT_TRUE(d.push(audio_datagram(step)).has_value());
      }
      const auto out = pop(d, kBlockSamples);
      if (step == 0) continue;
      const size_t f = step - 1;
      std::vector<float> expected;
      if (!is_dropped(f)) expected = ref.decode(&packets()[f], false);
      else if (!is_dropped(f + 1)) expected = ref.decode(&packets()[f + 1], true);
      else expected = ref.decode(nullptr, true);
      ASSERT_EQ(out, expected) << "frame " << f;
    }
    EXPECT_EQ(d.opus_complexity(), complexity);
  }
  Decoder d = make_decoder();
  for (const int bad : {-1, 11}) {
    auto r = d.set_opus_complexity(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "opus_decoder_ctl(OPUS_SET_COMPLEXITY): invalid argument");
  }
}

TEST(Decoder, AnAcceleratedPacketFirstFeedsItsFecData) {
  Decoder d = make_decoder();
  Reference ref;
  ASSERT_TRUE(d.push(audio_datagram(0)).has_value());
  pop(d, kBlockSamples);
  EXPECT_EQ(pop(d, kBlockSamples), ref.decode(&packets()[0], false));
  for (size_t i = 1; i <= 8; ++i) ASSERT_TRUE(d.push(audio_datagram(i)).has_value());
  // Frame 1 is discarded to shorten the buffer; the decoder passes through it on 2's FEC data.
  const auto out = pop(d, kBlockSamples);
  ref.decode(&packets()[2], true);
  EXPECT_EQ(out, ref.decode(&packets()[2], false));
  EXPECT_EQ(d.jitter().statistics().audio_voice_accelerated, 1u);
  EXPECT_EQ(pop(d, kBlockSamples), ref.decode(&packets()[3], false));
}

// Ten seconds of speech over a network that drops 10 % of the datagrams (seeded), delays some by
// a frame (so they overtake each other) and duplicates others: the output never drops out, and
// the statistics count exactly what happened.
TEST(Decoder, StaysContinuousOverAnImpairedNetwork) {
  constexpr size_t kFrames = 500;
  std::mt19937 rng(20240607);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  struct Arrival {
    size_t step;
    size_t frame;
  };
  std::vector<Arrival> arrivals;
  std::vector<bool> dropped(kFrames + 1, false), delayed(kFrames + 1, false);
  size_t duplicates = 0;
  // Frame 0 is neither dropped nor delayed, which fixes where the stream's clock starts. The draws
  // from rng come in a set order; one more or one less changes the whole scenario after it.
  for (size_t f = 0; f < kFrames; ++f) {
    if (f > 0 && u(rng) < 0.10) {
      dropped[f] = true;
      continue;
    }
    // A delayed frame f arrives at step f + 1, just before the pop that hands it out, so it can
    // still be played.
    delayed[f] = f > 0 && u(rng) < 0.3;
    arrivals.push_back({f + (delayed[f] ? 1 : 0), f});
    if (u(rng) < 0.05) {
      // u * 3 truncates to 0, 1 or 2, so the copy arrives at steps f + 1 to f + 3, either while
      // the frame still waits or after it was played; hence the sum of repeated and too late
      // packets below.
      arrivals.push_back({f + 1 + static_cast<size_t>(u(rng) * 3), f});
      ++duplicates;
    }
  }
  // Shuffling first and then sorting stably by step keeps a random order within a step: frame 7,
  // delayed to step 8, can land before or after frame 8.
  std::shuffle(arrivals.begin(), arrivals.end(), rng);
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.step < b.step; });

  Decoder d = make_decoder(48000, false);
  std::vector<float> out;
  size_t next = 0, pushes = 0;
  for (size_t step = 0; step <= kFrames; ++step) {
    for (; next < arrivals.size() && arrivals[next].step == step; ++next, ++pushes)
      ASSERT_TRUE(d.push(audio_datagram(arrivals[next].frame)).has_value());
    const auto block = pop(d, kBlockFrames);
    out.insert(out.end(), block.begin(), block.end());
  }

  size_t lost = 0, lost_fec = 0, gaps = 0;
  for (size_t f = 0; f < kFrames; ++f) {
    if (!dropped[f]) continue;
    ++lost;
    // Frame f is due at step f + 1, but a delayed packet f + 1 arrives only at step f + 2, too
    // late to lend its FEC data.
    if (f + 1 < kFrames && !dropped[f + 1] && !delayed[f + 1]) ++lost_fec;
    // A sequence gap shows once a later packet is handed out.
    if (std::find(dropped.begin() + static_cast<std::ptrdiff_t>(f), dropped.begin() + kFrames, false) !=
        dropped.begin() + kFrames)
      ++gaps;
  }
  ASSERT_GT(lost, 30u);
  const auto& st = d.jitter().statistics();
  EXPECT_EQ(st.packets_seen, pushes);
  EXPECT_EQ(st.packets_repeated + st.packets_too_late, duplicates);
  EXPECT_EQ(st.packets_processed, kFrames - lost);
  EXPECT_EQ(st.packets_lost, gaps);
  EXPECT_EQ(st.audio_lost, lost);
  EXPECT_EQ(st.audio_lost_fec, lost_fec);
  EXPECT_EQ(st.audio_silence, 1u);  // only the target delay at the start
  EXPECT_EQ(st.audio_voice_accelerated + st.audio_silence_accelerated, 0u);

  // Every 20 ms after the start carries sound: concealed frames are quieter, but never drop out.
  const double level = rms(std::span<const float>(out).subspan(kBlockFrames * 10, kBlockFrames * 100));
  // Block b holds frame b - 1; block 0 is the silent delay and block 1 the decoder's first frame.
  // The signal's own level factor moves only between 0.15 and 0.35, so a fall to a tenth of the
  // average can't come from the signal itself.
  for (size_t b = 2; b <= kFrames; ++b) {
    const double r = rms(std::span<const float>(out).subspan(b * kBlockFrames, kBlockFrames));
    EXPECT_GT(r, 0.1 * level) << "block " << b << (dropped[b - 1] ? " (lost)" : "");
  }
}

TEST(Decoder, PopSizesDoNotChangeTheOutput) {
  // Odd sizes end in the middle of a stereo pair, 961 for instance after a left sample, so the
  // decoder has to keep the rest for the next pop.
  struct Case {
    uint32_t rate;
    bool stereo;
    std::vector<size_t> sizes;  // repeated until the total is reached
  } cases[] = {
      {48000, true, {961, 959, 1, 3, 1920, 2}},
      {44100, false, {441, 882, 1000, 7, 1}},
      {16000, true, {641, 3, 320}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.stereo ? " stereo" : " mono"));
    Decoder whole = make_decoder(c.rate, c.stereo), pieces = make_decoder(c.rate, c.stereo);
    // All pushes first: both jitter buffers then see the same sequence of pops.
    for (size_t i = 0; i < 40; ++i) {
      ASSERT_TRUE(whole.push(audio_datagram(i)).has_value());
      ASSERT_TRUE(pieces.push(audio_datagram(i)).has_value());
    }
    const size_t per_block = c.rate / 50 * (c.stereo ? 2 : 1);
    const size_t total = per_block * 30;
    const auto expected = pop(whole, total);
    std::vector<float> got;
    for (size_t k = 0; got.size() < total; ++k) {
      const size_t n = std::min(c.sizes[k % c.sizes.size()], total - got.size());
      const auto part = pop(pieces, n);
      ASSERT_EQ(part.size(), n);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);
    // About one 20 ms block per 20 ms of output, whatever the rate.
    const auto& st = pieces.jitter().statistics();
    const uint32_t blocks = st.audio_voice + st.audio_lost + st.audio_silence;
    // Resampling may draw blocks ahead of the output it returns, hence the margin of 2.
    EXPECT_NEAR(static_cast<double>(blocks), 30.0, 2.0);
  }
}

TEST(Decoder, DumpDescribesTheDecoder) {
  Decoder d = make_decoder(44100, false);
  // Before a packet has arrived there is no sequence number or bandwidth, which shows as null,
  // while the timestamp is 0. Opus runs at 48000 although the output rate is 44100.
  const auto fresh = d.dump();
  EXPECT_EQ(fresh["sample_rate"], 44100);
  EXPECT_EQ(fresh["stereo"], false);
  EXPECT_EQ(fresh["pipeline"], nlohmann::json::array());
  EXPECT_EQ(fresh["decoder"]["timestamp"], 0);
  EXPECT_TRUE(fresh["decoder"]["sequence_number"].is_null());
  EXPECT_EQ(fresh["decoder"]["is_silent"], true);
  EXPECT_TRUE(fresh["decoder"]["opus"]["bandwidth"].is_null());
  EXPECT_EQ(fresh["decoder"]["opus"]["sample_rate"], 48000);
  EXPECT_EQ(fresh["decoder"]["jitter_buffer"].size(), 15u);

  // kStartSeq + 2 is past the signed boundary: shown as a negative number.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(d.push(audio_datagram(i)).has_value());
  pop(d, 882 * 4);
  const auto dump = d.dump();
  const auto& st = d.jitter().statistics();
  const uint32_t pops = st.audio_voice + st.audio_lost + st.audio_silence;  // the converter may have pulled ahead
  EXPECT_EQ(dump["decoder"]["sequence_number"], static_cast<int32_t>(kStartSeq + 2));
  // The timestamp is that of the frame handed out last: after 4 pops (delay, then frames 0, 1 and
  // 2) it is kStartTime plus 4 - 2 = 2 frames.
  EXPECT_EQ(dump["decoder"]["timestamp"], static_cast<int32_t>(kStartTime + (pops - 2) * kFrameTicks));
  EXPECT_EQ(dump["decoder"]["is_silent"], false);
  EXPECT_TRUE(dump["decoder"]["opus"]["bandwidth"].is_string());
  EXPECT_EQ(dump["decoder"]["opus"]["last_packet_duration"], 960);
  EXPECT_EQ(dump["decoder"]["jitter_buffer"]["packets_processed"], 3);
  EXPECT_EQ(dump["decoder"]["jitter_buffer"]["audio_silence"], 1);
}

namespace {

// Holds every block back, as an effect filling a look-ahead that never ends would.
class Swallow : public CustomEffect {
 public:
  void process(std::optional<Block>& block) override { block.reset(); }
  nlohmann::json dump() const override { return {{"type", "swallow"}}; }
};

}  // namespace

TEST(Decoder, PopFailuresAreReportedAndTheDecoderStaysUsable) {
  {
    Decoder d = make_decoder();
    // Read as Opus, 0xaa announces two frames with a length byte for the first; 0xbb then claims
    // 187 bytes where one remains, so libopus refuses the packet.
    const Bytes corrupt = {0xaa, 0xbb, 0xcc};
    const AudioContent a{1, 1800, false, corrupt, 7};
    ASSERT_TRUE(d.push(media_datagram({}, &a)).has_value());
    // Two blocks, since the first is the silent delay and only the second reaches the packet.
    std::vector<float> out(2 * kBlockSamples);
    auto r = d.pop(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to decode packet; opus_decode_float: corrupted stream");
    EXPECT_TRUE(d.pop(out).has_value());  // concealment goes on
  }
  {
    Decoder d = make_decoder();
    ASSERT_TRUE(d.pipeline()->insert(0, std::make_unique<Swallow>()).has_value());
    std::vector<float> out(10);
    auto r = d.pop(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to decode packet; pipeline processing failed to finish!");
    // pop gives up after 100 blocks without output instead of looping forever; with nothing
    // pushed, they all count as silence.
    EXPECT_EQ(d.jitter().statistics().audio_silence, 100u);
  }
  {
    // Rate 0 passes create and fails at the first pop that needs converted samples; an empty pop
    // needs none and succeeds.
    Decoder d = make_decoder(0, false);
    std::vector<float> out(10);
    auto r = d.pop(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to decode packet; SRC ratio outside [1/256, 256] range.");
    std::vector<float> none;
    EXPECT_TRUE(d.pop(none).has_value());
  }
}

TEST(Decoder, JitterLogFromTheEnvironment) {
  // mkdtemp writes the real name over the X's, so the string must be writable.
  std::string pattern = (std::filesystem::temp_directory_path() / "ivra_decoder_XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  setenv("IVRA_JITTER_LOG", dir.c_str(), 1);
  auto d = Decoder::create(48000, true);
  // Cleared right after create, so the log has to be set up from the value read there, and later
  // tests don't inherit the setting.
  unsetenv("IVRA_JITTER_LOG");
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->push(audio_datagram(0)).has_value());
  pop(*d, kBlockSamples);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("jitter_" + std::to_string(kSsrc) + "_"));
  // d is still alive here, so log data has to reach the file while decoding goes on, not just when
  // the decoder is destroyed.
  EXPECT_GT(std::filesystem::file_size(files[0]), 0u);
  std::filesystem::remove_all(dir);
}
