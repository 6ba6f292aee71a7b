// Cost of the decoder path per 20 ms block (push one datagram, pop one block's worth of samples)
// against raw opus_decode_float measured in the same run, the jitter buffer alone, and the memory
// one decoder holds.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "common/protocol/datagram.hpp"
#include "media/audio/decoder.hpp"
#include "media/audio/jitter.hpp"
#include "media/audio/opus_encoder.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr size_t kPackets = 500;  // 10 s, replayed with advancing sequence numbers and time points

// Speech-like packets from the encoder path's Opus encoder, configured as the encoder configures
// it (VoIP, in-band FEC, 15 % expected loss, constant 32 kbit/s).
const std::vector<Bytes>& packets() {
  static const std::vector<Bytes> p = [] {
    auto enc = OpusStereoEncoder::create(true);
    if (!enc || !enc->set_inband_fec(1) || !enc->set_vbr(false) || !enc->set_packet_loss_perc(15) ||
        !enc->set_bitrate(32000) || !enc->set_signal(OPUS_SIGNAL_VOICE))
      std::abort();
    std::vector<Bytes> out;
    Block block;
    for (size_t k = 0; k < kPackets; ++k) {
      for (size_t i = 0; i < kBlockFrames; ++i) {
        const double t = static_cast<double>(k * kBlockFrames + i) / kSampleRate;
        double v = 0;
        for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi * 180.0 * h * t) / h;
        v *= 0.15 * (1.5 + std::sin(2 * std::numbers::pi * 3.0 * t));
        block.samples[2 * i] = static_cast<float>(v);
        block.samples[2 * i + 1] = static_cast<float>(0.8 * v);
      }
      uint8_t buffer[OpusStereoEncoder::kMaxPacket];
      auto n = enc->encode(block, buffer);
      if (!n) std::abort();
      out.emplace_back(buffer, buffer + *n);
    }
    return out;
  }();
  return p;
}

// Datagrams of the packets; sequence number and time point are patched in place per use.
struct Datagrams {
  static constexpr size_t kSeqOffset = 8;   // 00 01 00 91 90 84 01 CE [seq]
  static constexpr size_t kTimeOffset = 14;  // 02 CE [time point]
  std::vector<Bytes> bytes;

  Datagrams() {
    for (const Bytes& p : packets()) {
      Datagram d;
      d.header.kind = DatagramKind::Audio;
      const Position origin = Position::origin(0);
      d.header.media.set_positions({&origin, 1});
      d.audio = AudioContent{0, 0, false, p, 0x5eed};
      Bytes out = {0x00};
      ByteSink sink(out);
      if (!d.serialize(sink) || out[kSeqOffset - 1] != 0xce || out[kTimeOffset - 1] != 0xce) std::abort();
      bytes.push_back(std::move(out));
    }
  }

  // The datagram of the n-th frame of the stream.
  ByteView at(uint64_t n) {
    Bytes& b = bytes[n % bytes.size()];
    const uint32_t seq = static_cast<uint32_t>(n), time = static_cast<uint32_t>(n * kFrameTicks);
    const uint8_t s[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    const uint8_t t[4] = {uint8_t(time >> 24), uint8_t(time >> 16), uint8_t(time >> 8), uint8_t(time)};
    std::memcpy(b.data() + kSeqOffset, s, 4);
    std::memcpy(b.data() + kTimeOffset, t, 4);
    return b;
  }
};

// One push and one 20 ms pop per iteration, steady state (the jitter buffer holds its 40 ms).
void decoder_push_pop(benchmark::State& state, uint32_t rate, bool stereo) {
  Datagrams datagrams;
  auto decoder = Decoder::create(rate, stereo, nullptr);
  if (!decoder) {
    state.SkipWithError("no decoder");
    return;
  }
  std::vector<float> out(rate / 50 * (stereo ? 2 : 1));
  uint64_t n = 0;
  for (; n < 10; ++n) {
    (void)decoder->push(datagrams.at(n));
    (void)decoder->pop(out);
  }
  for (auto _ : state) {
    auto pushed = decoder->push(datagrams.at(n++));
    auto popped = decoder->pop(out);
    if (!pushed || !popped) state.SkipWithError("decoder failed");
    benchmark::DoNotOptimize(out.data());
  }
  const auto& st = decoder->jitter().statistics();
  if (st.audio_lost + st.audio_voice_accelerated + st.audio_silence_accelerated != 0) state.SkipWithError("not steady");
}

void BM_DecoderPushPop48000Stereo(benchmark::State& state) { decoder_push_pop(state, 48000, true); }
void BM_DecoderPushPop48000Mono(benchmark::State& state) { decoder_push_pop(state, 48000, false); }
void BM_DecoderPushPop44100Stereo(benchmark::State& state) { decoder_push_pop(state, 44100, true); }
void BM_DecoderPushPop44100Mono(benchmark::State& state) { decoder_push_pop(state, 44100, false); }

// Reference: libopus alone decoding the same packets in the same order.
void BM_ReferenceOpusDecodeFloat(benchmark::State& state) {
  const auto& p = packets();
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &error);
  std::vector<float> out(kBlockSamples);
  size_t n = 0;
  for (; n < 10; ++n)
    benchmark::DoNotOptimize(opus_decode_float(dec, p[n].data(), static_cast<opus_int32>(p[n].size()), out.data(),
                                               static_cast<int>(kBlockFrames), 0));
  for (auto _ : state) {
    const Bytes& packet = p[n++ % p.size()];
    const int frames = opus_decode_float(dec, packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                         static_cast<int>(kBlockFrames), 0);
    if (frames != static_cast<int>(kBlockFrames)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  opus_decoder_destroy(dec);
}

// The jitter buffer alone: one push and one pop per iteration, steady state.
void BM_JitterPushPop(benchmark::State& state) {
  JitterBuffer jb;
  const Payload payload(packets()[0]);
  uint32_t n = 0;
  const auto entry = [&] {
    JitterEntry e;
    e.ssrc_id = 1;
    e.sequence_number = n;
    e.time_point = n * kFrameTicks;
    e.payload = payload;
    e.full_rtt_hint = Decoder::kRttHint;
    ++n;
    return e;
  };
  for (int i = 0; i < 10; ++i) {
    jb.push(entry());
    jb.pop();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(jb.push(entry()));
    auto out = jb.pop();
    benchmark::DoNotOptimize(out);
  }
  if (jb.statistics().audio_lost != 0) state.SkipWithError("not steady");
}

// Memory of one decoder: the object itself and the heap it owns (libopus and libsamplerate state,
// the pipeline), measured by the allocator; then with a full jitter buffer.
void decoder_memory(benchmark::State& state, uint32_t rate, bool stereo) {
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto decoder = std::make_unique<Decoder>(*Decoder::create(rate, stereo, nullptr));
    const size_t created = mallinfo2().uordblks;
    Datagrams datagrams;
    const size_t with_datagrams = mallinfo2().uordblks;
    for (uint64_t n = 0; n < JitterBuffer::kMaxSlots; ++n) (void)decoder->push(datagrams.at(n));
    const size_t full = mallinfo2().uordblks;
    state.counters["sizeof"] = static_cast<double>(sizeof(Decoder));
    state.counters["heap_incl_object"] = static_cast<double>(created - before);
    state.counters["opus_state"] = static_cast<double>(AudioDecoder::state_size());
    state.counters["full_buffer_extra"] = static_cast<double>(full - with_datagrams);
    benchmark::DoNotOptimize(decoder.get());
  }
}

void BM_DecoderMemory48000Stereo(benchmark::State& state) { decoder_memory(state, 48000, true); }
void BM_DecoderMemory44100Mono(benchmark::State& state) { decoder_memory(state, 44100, false); }

}  // namespace

BENCHMARK(BM_ReferenceOpusDecodeFloat);
BENCHMARK(BM_DecoderPushPop48000Stereo);
BENCHMARK(BM_DecoderPushPop48000Mono);
BENCHMARK(BM_DecoderPushPop44100Stereo);
BENCHMARK(BM_DecoderPushPop44100Mono);
BENCHMARK(BM_JitterPushPop);
BENCHMARK(BM_DecoderMemory48000Stereo)->Iterations(1);
BENCHMARK(BM_DecoderMemory44100Mono)->Iterations(1);
