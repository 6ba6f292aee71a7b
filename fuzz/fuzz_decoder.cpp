// Plays another peer's datagrams into one remote-peer decoder: pushes of datagrams (raw bytes, or
// audio datagrams built from input fields so that streams, sequence numbers and time points vary
// in ways the jitter buffer must absorb) interleaved with pops of varying lengths. Checks that a
// push fails exactly for a datagram that does not read (or is a socket datagram), that the jitter
// counters never decrease, count exactly the audio that reached the buffer, and that the packets
// handed out, discarded and still buffered add up to those filed.
//
// Input: one byte for the output format (48 kHz, the codec's own rate, unless its bits 4-6 are all
// set: then bits 0-2 pick a rate that goes through the resampler, which costs most of the time of
// an input), then operations, each a byte whose low two bits pick it:
//   0  raw datagram: a length byte, then that many bytes (the 0x00 prefix included)
//   1  audio datagram: stream (2 bits) and flags in the next byte, sequence and time-point steps
//      (signed bytes, the time point in frames with an optional misalignment), payload length and
//      payload
//   2  pop of 1 + 8 * (next byte) samples
//   3  pop of one 20 ms frame at the output rate
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/protocol/datagram.hpp"
#include "media/audio/decoder.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

constexpr uint32_t kRates[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  bool empty() const { return p_ == end_; }
  uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  ByteView bytes(size_t n) {
    n = std::min<size_t>(n, end_ - p_);
    ByteView out(p_, n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Every counter, in the struct's order.
std::vector<uint32_t> counters(const JitterStatistics& s) {
  return {s.packets_seen,      s.packets_invalid,         s.packets_too_late,         s.packets_too_early,
          s.packets_repeated,  s.packets_dropped,         s.packets_processed,        s.packets_lost,
          s.rewinds,           s.audio_voice,             s.audio_voice_accelerated,  s.audio_silence,
          s.audio_silence_accelerated, s.audio_lost,      s.audio_lost_fec};
}

struct Stream {
  uint32_t sequence = 0;
  uint32_t time_point = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t format = in.byte();
  const uint32_t rate = (format & 0x70) == 0x70 ? kRates[format & 7] : 48000;
  auto created = Decoder::create(rate, (format & 8) != 0, nullptr);
  if (!created) abort();
  Decoder& dec = *created;

  Stream streams[4] = {{0, 0}, {100, 90000}, {0xfffffff0u, 0xffff0000u}, {5, 1800 * 7}};
  std::vector<float> out;
  bool cleared = false;  // slots were emptied without being counted (resync or new stream)
  std::vector<uint32_t> before = counters(dec.jitter().statistics());

  for (int ops = 0; !in.empty() && ops < 256; ++ops) {
    const uint8_t op = in.byte();
    Bytes built;
    ByteView datagram;
    switch (op & 3) {
      case 0:
        datagram = in.bytes(in.byte());
        break;
      case 1: {
        const uint8_t flags = in.byte();
        Stream& s = streams[flags & 3];
        s.sequence += static_cast<uint32_t>(static_cast<int8_t>(in.byte()));
        const auto frames = static_cast<int8_t>(in.byte());
        s.time_point += static_cast<uint32_t>(frames) * kFrameTicks + ((flags & 4) ? 1 : 0);
        Datagram d;
        d.header.kind = DatagramKind::Audio;
        d.header.media.peer_id = 7;
        const Position p{16, 0, 0, static_cast<Channel>(flags >> 4)};
        d.header.media.set_positions({&p, (flags & 8) ? 1u : 0u});
        d.audio.sequence_number = s.sequence;
        d.audio.time_point = s.time_point;
        d.audio.is_end_of_spurt = (flags & 0x80) != 0;
        d.audio.ssrc_id = 1 + (flags & 3);
        d.audio.payload = in.bytes(in.byte());
        built.push_back(0x00);
        ByteSink sink(built);
        if (!d.serialize(sink)) abort();
        datagram = built;
        break;
      }
      case 2:
        out.assign(1 + 8 * size_t{in.byte()}, 0.0f);
        (void)dec.pop(out);
        break;
      case 3:
        out.assign(rate / 50 * ((format & 8) ? 2 : 1), 0.0f);
        (void)dec.pop(out);
        break;
    }

    if ((op & 3) <= 1) {
      // What the push must do, judged from the datagram and the decoder before it.
      std::optional<Datagram> d;
      if (!datagram.empty() && datagram[0] == 0x00)
        if (auto parsed = Datagram::parse(datagram.subspan(1))) d = *parsed;
      const bool readable = d && d->kind() != DatagramKind::Socket;
      const bool old = d && d->kind() == DatagramKind::Audio && d->audio.ssrc_id != dec.ssrc_id() &&
                       std::ranges::find(dec.old_ssrcs(), d->audio.ssrc_id) != dec.old_ssrcs().end();
      const bool files = readable && d->kind() == DatagramKind::Audio && !old;
      const bool restarts = files && d->audio.ssrc_id != dec.ssrc_id() && before[0] > 0;
      const uint32_t resyncs = dec.jitter().resyncs();
      auto pushed = dec.push(datagram);
      if (pushed.has_value() != readable) abort();
      if (dec.jitter().statistics().packets_seen != before[0] + (files ? 1 : 0)) abort();
      cleared = cleared || restarts || dec.jitter().resyncs() != resyncs;
    }

    const JitterStatistics& s = dec.jitter().statistics();
    const std::vector<uint32_t> now = counters(s);
    for (size_t i = 0; i < now.size(); ++i)
      if (now[i] < before[i]) abort();
    before = now;
    if (s.audio_voice != s.packets_processed || s.audio_lost_fec > s.audio_lost) abort();
    uint64_t buffered = 0;
    for (size_t i = 0; i < dec.jitter().len(); ++i) buffered += dec.jitter().slot(i).has_value();
    const uint64_t filed = uint64_t{s.packets_seen} - s.packets_invalid - s.packets_too_late - s.packets_repeated;
    const uint64_t left = uint64_t{s.packets_processed} + s.audio_voice_accelerated + buffered;
    if (left > filed) abort();
    if (!cleared && left + s.packets_dropped < filed) abort();
  }
  (void)dec.dump().dump();
  return 0;
}
