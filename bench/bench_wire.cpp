// Wire-format costs: reading an audio datagram with 12 positions and computing its channel mask,
// writing the same datagram into a fixed buffer, skipping a 1 KiB server event, and cutting a large
// event out of a room stream that delivers it in packet-sized pieces.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "common/protocol/datagram.hpp"
#include "common/msgpack/msgpack.hpp"

using namespace ivra;

// Counts heap allocations so that the benchmarks can show that reading allocates nothing.
static std::atomic<uint64_t> g_allocations{0};
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

void report_allocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

Datagram twelve_position_audio(const Bytes& payload) {
  Datagram d;
  d.header.kind = DatagramKind::Audio;
  std::array<Position, 12> ps;
  for (uint8_t i = 0; i < 12; ++i) ps[i] = Position{i * 40 - 200, -i * 1000, i * 70000, static_cast<Channel>(i * 5)};
  d.header.media.peer_id = 4711;
  d.header.media.set_positions(ps);
  d.audio = AudioContent{123456, 1800 * 999, false, payload, 0xdeadbeef};
  return d;
}

Bytes serialized(const Datagram& d) {
  Bytes out = {0x00};
  ByteSink sink(out);
  (void)d.serialize(sink);
  return out;
}

std::array<Position, 12> own_positions() {
  std::array<Position, 12> own;
  for (uint8_t i = 0; i < 12; ++i) own[i] = Position{i * 40 - 200, -i * 1000, i * 70000 + 8, static_cast<Channel>(i * 5)};
  return own;
}

void BM_ParseAudioDatagramAndMask(benchmark::State& state) {
  const Bytes payload(80, 0x5a);
  const Bytes bytes = serialized(twelve_position_audio(payload));
  const auto own = own_positions();
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto d = parse_datagram(bytes);
    ChannelMask m = proximity_mask(d->header.media.positions(), own);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(d->audio.payload.data());
  }
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseAudioDatagramAndMask);

void BM_SerializeAudioDatagram(benchmark::State& state) {
  const Bytes payload(80, 0x5a);
  const Datagram d = twelve_position_audio(payload);
  std::array<uint8_t, 1500> buf;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    buf[0] = 0x00;
    ByteSink sink(std::span<uint8_t>(buf).subspan(1));
    auto r = d.serialize(sink);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf.data());
  }
  report_allocations(state, before);
}
BENCHMARK(BM_SerializeAudioDatagram);

// A "PeerJoined"-like event of about 1 KiB: nested maps, strings, binary user data, numbers.
Bytes event_1k() {
  Bytes out;
  ByteSink sink(out);
  msgpack::Writer w(sink);
  w.map_header(1).str("PeerJoined").map_header(5);
  w.str("peer_id").uint(77);
  w.str("user_data").bin(Bytes(300, 7));
  w.str("tags").array_header(20);
  for (int i = 0; i < 20; ++i) w.str("tag-number-" + std::to_string(i));
  w.str("parameters").map_header(20);
  for (int i = 0; i < 20; ++i) w.str("key" + std::to_string(i)).sint(i * -1000);
  w.str("positions").array_header(12);
  for (int i = 0; i < 12; ++i) w.map_header(2).str("bits").sint(i * 12345).str("f").f64(i * 0.5);
  out.resize(std::max<size_t>(out.size(), 1));
  return out;
}

void BM_SkipEvent1KiB(benchmark::State& state) {
  const Bytes ev = event_1k();
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    msgpack::Reader r(ev);
    auto ok = r.skip();
    benchmark::DoNotOptimize(ok);
  }
  report_allocations(state, before);
  state.counters["event_bytes"] = static_cast<double>(ev.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ev.size()));
}
BENCHMARK(BM_SkipEvent1KiB);

// An event of 256 Ki small values (about 256 KiB: an array of fixints) arriving in pieces of 1200
// bytes, the stream decoder asked for a value after each piece as the room does. The time per
// event grows linearly with its size only if the decoder resumes its scan where it stopped.
void BM_StreamDecoderLargeEventInPieces(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes event;
  ByteSink sink(event);
  msgpack::Writer w(sink);
  w.array_header(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) w.uint(i % 128);
  for (auto _ : state) {
    msgpack::BytesDecoder d;
    size_t values = 0;
    for (size_t at = 0; at < event.size(); at += 1200) {
      d.feed(ByteView(event).subspan(at, std::min<size_t>(1200, event.size() - at)));
      auto next = d.next();
      if (!next) state.SkipWithError("decoder failed");
      values += next && *next;
    }
    if (values != 1) state.SkipWithError("no event");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * event.size()));
}
BENCHMARK(BM_StreamDecoderLargeEventInPieces)->Arg(16 * 1024)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
