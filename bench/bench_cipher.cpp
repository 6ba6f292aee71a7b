// The cost of the end-to-end cipher against the primitives it is built on, measured in the same
// run: sealing and opening a 100-byte datagram against nettle's AES-256-GCM with a kept key, the
// master-key derivation against the bare PBKDF2 call, and the voice path (encoder, seal, open,
// decoder) per 20 ms block against the same path without a cipher.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/gcm.h>
#include <nettle/pbkdf2.h>

#include "crypto/room_cipher.hpp"
#include "media/audio/decoder.hpp"
#include "media/audio/encoder.hpp"

using namespace ivra;
using namespace ivra::crypto;

namespace {

ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const std::shared_ptr<const MasterKey>& master() {
  static const auto k = std::make_shared<const MasterKey>(MasterKey::generate(text("bench")));
  return k;
}

// A sender and a receiver that knows its key.
struct Pair {
  CipherImpl sender = *CipherImpl::create(master());
  CipherImpl receiver = *CipherImpl::create(master());
  Pair() {
    if (!receiver.decrypt_user_data(1, *sender.encrypt_user_data(text("ud")))) throw std::runtime_error("no key");
  }
};

// An audio datagram of 100 bytes: prefix, kind, media header, then the audio content map.
Bytes datagram_100() {
  Bytes d = {0x00, 0x01, 0x01, 0x91, 0x92, 0x03, 0x10, 0x84, 0x01, 0xce, 0, 0, 0, 1, 0x02, 0xce, 0, 0, 7, 8, 0x04, 0xc4};
  const size_t payload = 100 - d.size() - 1 - 6;
  d.push_back(static_cast<uint8_t>(payload));
  for (size_t i = 0; i < payload; ++i) d.push_back(static_cast<uint8_t>(i * 7));
  const uint8_t ssrc[] = {0x05, 0xce, 0, 0, 0, 7};
  d.insert(d.end(), std::begin(ssrc), std::end(ssrc));
  return d;
}

void BM_CipherSealOpenDatagram100(benchmark::State& state) {
  Pair p;
  const Bytes d = datagram_100();
  for (auto _ : state) {
    auto sealed = p.sender.encrypt_datagram(d);
    auto opened = p.receiver.decrypt_datagram(1, *sealed);
    if (!opened) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CipherSealOpenDatagram100);

// The room's path: a datagram's own bytes become the sealed datagram, then the opened one. A sent
// datagram comes with room for the cipher, and each cipher keeps the buffer it replaced for the
// next datagram, so neither allocates. Opening gives back the plain datagram, which the next round
// seals again.
void BM_CipherSealOpenDatagram100RoomPath(benchmark::State& state) {
  Pair p;
  const Bytes d = datagram_100();
  Bytes buf;
  buf.reserve(d.size() + kDatagramOverhead);
  buf.assign(d.begin(), d.end());
  for (auto _ : state) {
    if (!p.sender.seal_datagram(buf) || !p.receiver.open_datagram(1, buf)) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(buf.data());
  }
  if (buf != d) state.SkipWithError("opened bytes differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CipherSealOpenDatagram100RoomPath);

// Reference: nettle's GCM on the same 100 bytes (the associated data being the clear header, its
// first 7 bytes), sealing and opening with kept keys, the tag compared.
struct ReferenceGcm {
  const Bytes d = datagram_100();
  const size_t ad = 7;
  gcm_aes256_ctx seal_ctx, open_ctx;
  std::vector<uint8_t> buf = std::vector<uint8_t>(d.size()), out = std::vector<uint8_t>(d.size());
  uint8_t tag[16], check[16];
  uint32_t seq = 0;
  ReferenceGcm() {
    std::array<uint8_t, 32> raw{};
    gcm_aes256_set_key(&seal_ctx, raw.data());
    gcm_aes256_set_key(&open_ctx, raw.data());
  }
  bool round() {
    const auto nonce = make_nonce(++seq, DataKind::Datagram);
    gcm_aes256_set_iv(&seal_ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&seal_ctx, ad, d.data());
    gcm_aes256_encrypt(&seal_ctx, d.size() - ad, buf.data(), d.data() + ad);
    gcm_aes256_digest(&seal_ctx, 16, tag);
    gcm_aes256_set_iv(&open_ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&open_ctx, ad, d.data());
    gcm_aes256_decrypt(&open_ctx, d.size() - ad, out.data(), buf.data());
    gcm_aes256_digest(&open_ctx, 16, check);
    benchmark::DoNotOptimize(out.data());
    return std::memcmp(tag, check, 16) == 0;
  }
};

void BM_ReferenceGcmSealOpen100(benchmark::State& state) {
  ReferenceGcm ref;
  for (auto _ : state) {
    if (!ref.round()) state.SkipWithError("tag");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ref.d.size()));
}
BENCHMARK(BM_ReferenceGcmSealOpen100);

// The room's path against the reference in the same run: blocks of rounds of each in turn, so
// that a change of the machine's speed falls on both. Reports the median over the block pairs of
// each one's time per round and of their ratio.
void BM_CipherRoomPathAgainstGcm(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 256;
  ReferenceGcm ref;
  Pair p;
  Bytes buf;
  buf.reserve(ref.d.size() + kDatagramOverhead);
  buf.assign(ref.d.begin(), ref.d.end());
  std::vector<double> ref_ns, cipher_ns, ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i)
      if (!ref.round()) state.SkipWithError("tag");
    const auto t1 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      if (!p.sender.seal_datagram(buf) || !p.receiver.open_datagram(1, buf)) state.SkipWithError("did not open");
      benchmark::DoNotOptimize(buf.data());
    }
    const auto t2 = Clock::now();
    ref_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds);
    cipher_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kRounds);
    ratios.push_back(cipher_ns.back() / ref_ns.back());
  }
  if (buf != ref.d) state.SkipWithError("opened bytes differ");
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  if (!ratios.empty()) {
    state.counters["reference_ns"] = median(ref_ns);
    state.counters["cipher_ns"] = median(cipher_ns);
    state.counters["ratio"] = median(ratios);
  }
}
BENCHMARK(BM_CipherRoomPathAgainstGcm);

// Opening at voice rates: one datagram every 20 ms, with other work between, finds the cipher's
// code and key schedule gone from the core's caches. Each opening here follows a walk over a
// buffer twice the size of a core's L2 cache (which on the machines measured holds L1), timed on
// its own; against nettle's GCM opening the same way.
constexpr size_t kEvictBytes = 2u << 20;
constexpr int kColdRounds = 4000;

void evict(std::vector<uint8_t>& junk) {
  for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<uint8_t>(junk[i] + 1);
  benchmark::ClobberMemory();
}

// As the room sees it: the QUIC packet that carried the datagram was opened just before with the
// TLS library's AES-GCM (another key), after the caches were emptied; `quic` says whether it was.
void open_cold(benchmark::State& state, bool quic) {
  using Clock = std::chrono::steady_clock;
  std::array<uint8_t, 32> raw{};
  gnutls_datum_t quic_key{raw.data(), static_cast<unsigned>(raw.size())};
  gnutls_aead_cipher_hd_t packet_key = nullptr;
  if (gnutls_aead_cipher_init(&packet_key, GNUTLS_CIPHER_AES_128_GCM, &quic_key) != 0) state.SkipWithError("no key");
  std::array<uint8_t, 12> packet_nonce{};
  std::array<uint8_t, 140> packet{};
  size_t packet_len = packet.size();
  (void)gnutls_aead_cipher_encrypt(packet_key, packet_nonce.data(), packet_nonce.size(), packet.data(), 20, 16,
                                   packet.data() + 20, packet.size() - 36, packet.data() + 20, &packet_len);
  std::array<uint8_t, 140> packet_out{};
  Pair p;
  const Bytes d = datagram_100();
  std::vector<Bytes> sealed;
  for (int i = 0; i < kColdRounds; ++i) {
    Bytes b;
    b.reserve(d.size() + kDatagramOverhead);
    b.assign(d.begin(), d.end());
    if (!p.sender.seal_datagram(b)) state.SkipWithError("did not seal");
    sealed.push_back(std::move(b));
  }
  std::vector<uint8_t> junk(kEvictBytes);
  size_t next = 0;
  for (auto _ : state) {
    if (next == sealed.size()) {
      state.SkipWithError("out of datagrams");
      break;
    }
    evict(junk);
    if (quic) {
      size_t out_len = packet_out.size();
      if (gnutls_aead_cipher_decrypt(packet_key, packet_nonce.data(), packet_nonce.size(), packet.data(), 20, 16,
                                     packet.data() + 20, packet_len, packet_out.data(), &out_len) != 0)
        state.SkipWithError("packet did not open");
    }
    const auto t0 = Clock::now();
    const bool ok = p.receiver.open_datagram(1, sealed[next]).has_value();
    const auto t1 = Clock::now();
    if (!ok) state.SkipWithError("did not open");
    ++next;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  gnutls_aead_cipher_deinit(packet_key);
}

void BM_CipherOpenDatagramCold(benchmark::State& state) { open_cold(state, false); }
void BM_CipherOpenDatagramAfterQuicPacket(benchmark::State& state) { open_cold(state, true); }
BENCHMARK(BM_CipherOpenDatagramCold)->UseManualTime()->Iterations(kColdRounds)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CipherOpenDatagramAfterQuicPacket)->UseManualTime()->Iterations(kColdRounds)->Unit(benchmark::kNanosecond);

void BM_ReferenceGcmOpenCold(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  ReferenceGcm ref;
  const auto nonce = make_nonce(1, DataKind::Datagram);
  gcm_aes256_set_iv(&ref.seal_ctx, nonce.size(), nonce.data());
  gcm_aes256_update(&ref.seal_ctx, ref.ad, ref.d.data());
  gcm_aes256_encrypt(&ref.seal_ctx, ref.d.size() - ref.ad, ref.buf.data(), ref.d.data() + ref.ad);
  gcm_aes256_digest(&ref.seal_ctx, 16, ref.tag);
  std::vector<uint8_t> junk(kEvictBytes);
  for (auto _ : state) {
    evict(junk);
    const auto t0 = Clock::now();
    gcm_aes256_set_iv(&ref.open_ctx, nonce.size(), nonce.data());
    gcm_aes256_update(&ref.open_ctx, ref.ad, ref.d.data());
    gcm_aes256_decrypt(&ref.open_ctx, ref.d.size() - ref.ad, ref.out.data(), ref.buf.data());
    gcm_aes256_digest(&ref.open_ctx, 16, ref.check);
    const bool ok = std::memcmp(ref.tag, ref.check, 16) == 0;
    const auto t1 = Clock::now();
    if (!ok) state.SkipWithError("tag");
    benchmark::DoNotOptimize(ref.out.data());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_ReferenceGcmOpenCold)->UseManualTime()->Iterations(kColdRounds)->Unit(benchmark::kNanosecond);

void BM_CipherMasterKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MasterKey::generate(text("correct horse battery staple")));
}
BENCHMARK(BM_CipherMasterKey)->Unit(benchmark::kMillisecond);

void BM_ReferencePbkdf2(benchmark::State& state) {
  const ByteView pw = text("correct horse battery staple");
  const std::string_view salt = kMasterKeySalt;
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    pbkdf2_hmac_sha256(pw.size(), pw.data(), 600000, salt.size(), reinterpret_cast<const uint8_t*>(salt.data()), out.size(),
                       out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ReferencePbkdf2)->Unit(benchmark::kMillisecond);

// The voice path per 20 ms block: one block into the encoder, its datagram (sealed and opened
// when `sealed`) into the decoder, one block out.
void voice_path(benchmark::State& state, bool sealed) {
  using namespace ivra::audio;
  constexpr size_t kBlock = 960;
  std::vector<float> input(kBlock * 50);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 180.0 * static_cast<double>(i) / 48000.0));
  auto encoder = Encoder::create(EncoderConfig{48000, false, true, 32000, 15, 0}, 1);
  auto decoder = Decoder::create(48000, false, nullptr);
  if (!encoder || !decoder) throw std::runtime_error("no codec");
  Pair p;
  std::array<uint8_t, Encoder::kDatagramCapacity> out{};
  std::vector<float> samples(kBlock);
  size_t k = 0;
  for (auto _ : state) {
    encoder->push(std::span<const float>(input).subspan(k * kBlock, kBlock));
    k = (k + 1) % 50;
    while (true) {
      auto r = encoder->pop(out);
      if (!r || !*r) break;
      // Bytes of their own, as the room sends and receives them, which become the sealed and then
      // the opened datagram.
      Bytes d;
      d.reserve(**r + kDatagramOverhead);
      d.assign(out.data(), out.data() + **r);
      if (sealed && (!p.sender.seal_datagram(d) || !p.receiver.open_datagram(1, d))) state.SkipWithError("did not open");
      (void)decoder->push(d);
    }
    (void)decoder->pop(samples);
    benchmark::DoNotOptimize(samples.data());
  }
}
void BM_VoicePathSealed(benchmark::State& state) { voice_path(state, true); }
void BM_VoicePathPlain(benchmark::State& state) { voice_path(state, false); }
BENCHMARK(BM_VoicePathSealed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoicePathPlain)->Unit(benchmark::kMicrosecond);

}  // namespace
