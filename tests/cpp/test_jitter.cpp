/*
 * Drives the jitter buffer with scripted pushes and pops, with a simulated bad network and with a
 * log writer attached, and compares outputs, playout position and counters. Small helpers build
 * the steps of a scenario, and `run` plays them on a fresh buffer with all time points shifted by
 * a clock base, so that wrapping arithmetic gets the same checks as plain arithmetic. Each test
 * payload made by `entry` carries its packet's sequence number, which lets a popped frame be
 * traced back to its push. The log tests hand the buffer a logger with a controlled clock and read
 * the file back from a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/audio/jitter.hpp"

using namespace ivra;
using namespace ivra::audio;

namespace {

// Ticks per frame. `kBases` and the log tests write the same length as a literal 1800, so they
// have to change together with it.
constexpr int64_t F = kFrameTicks;
// Gives a target delay of two frames, which is why most scenarios see one silent pop before the
// first packet.
constexpr RttHint kRtt100ms{0, 100'000'000};

// Bases at which every scenario must behave the same: the clock wraps at 2^32 and crosses the
// signed boundary at 2^31, here between frames 0 and 1, or a few frames in.
const uint32_t kBases[] = {0u,          123456u,     0x80000000u - 1800u + 5u, 0x7fffffffu - 3 * 1800u + 17u,
                           0u - 1800u + 10u, 0xffffffffu - 2 * 1800u, 0x80000000u};

// The payload names the packet: its sequence number, little endian.
Payload payload_of(uint32_t seq) {
  uint8_t b[4];
  std::memcpy(b, &seq, 4);
  return Payload(ByteView(b, 4));
}
uint32_t seq_of(const Payload& p) {
  uint32_t seq = 0;
  EXPECT_EQ(p.size(), 4u);
  // A failed EXPECT does not leave the function, so the size is tested again to avoid reading past
  // a short payload. The result is then 0.
  if (p.size() == 4) std::memcpy(&seq, p.view().data(), 4);
  return seq;
}

JitterEntry entry(uint32_t base, int64_t frame, uint32_t seq, bool eos = false, int32_t offset = 0,
                  RttHint rtt = kRtt100ms) {
  JitterEntry e;
  e.ssrc_id = 7;
  e.sequence_number = seq;
  // Unsigned arithmetic wraps modulo 2^32, as the clock does. Frame -100 becomes `base` minus
  // 180000 ticks even when `base` is 0, and negative offsets work the same way.
  e.time_point = base + static_cast<uint32_t>(frame * F) + static_cast<uint32_t>(offset);
  e.payload = payload_of(seq);
  e.is_end_of_spurt = eos;
  e.full_rtt_hint = rtt;
  return e;
}

// One step of a scenario: a push (with the expected resync flag), a pop with its expected result,
// or a check of length and playout position (in frames relative to the scenario's base).
struct Op {
  // One struct serves all three kinds of step, so some fields change meaning with `type`. The
  // helpers below set what their kind needs and leave the rest at defaults that expect nothing
  // special: no resync, no acceleration, silence.
  enum Type { Push, Pop, Check } type;
  int64_t frame = 0;  // Push: time point in frames; Check: expected base
  uint32_t seq = 0;   // Push: sequence number; Pop: expected packet or FEC sequence (0: none)
  bool eos = false;
  int32_t offset = 0;  // Push: ticks off the frame grid
  bool resync = false;
  JitterOutput::Kind kind = JitterOutput::Kind::Silence;
  bool accelerated = false;
  size_t len = 0;  // Check
  int repeat = 1;  // Pop: the same expectation this many times
};

Op push(int64_t frame, uint32_t seq, bool eos = false) { return {Op::Push, frame, seq, eos}; }
// For time points off the frame grid. `resync` is what `push` must return: whether this packet
// made the buffer re-anchor.
Op push_off(int64_t frame, uint32_t seq, int32_t offset, bool resync) {
  Op o{Op::Push, frame, seq};
  o.offset = offset;
  o.resync = resync;
  return o;
}
Op packet(uint32_t seq, bool accelerated = false) {
  Op o{Op::Pop, 0, seq};
  o.kind = JitterOutput::Kind::Packet;
  o.accelerated = accelerated;
  return o;
}
// `fec_seq` names the packet after the gap, whose data comes along to restore the missing frame;
// that packet is still played at its own turn. With 0 the pop must carry no payload. Ten such pops
// in a row are the most a spurt allows, the eleventh being silence.
Op lost(uint32_t fec_seq = 0, int repeat = 1) {
  Op o{Op::Pop, 0, fec_seq};
  o.kind = JitterOutput::Kind::Lost;
  o.repeat = repeat;
  return o;
}
Op silence(int repeat = 1) {
  Op o{Op::Pop};
  o.repeat = repeat;
  return o;
}
// The base is the time point of the frame popped last, so the front slot lies one frame after it.
// After a first push at frame 0 the base is -2 and the length 2: slots -1 (empty) and 0 (the
// packet).
Op check(size_t len, int64_t base_frames, int32_t offset = 0) {
  Op o{Op::Check, base_frames};
  o.len = len;
  o.offset = offset;
  return o;
}

// `stats` and `resyncs` are the totals after the last step, not per step.
struct Scenario {
  const char* name;
  std::vector<Op> ops;
  JitterStatistics stats;
  uint32_t resyncs = 0;
};

void run(const Scenario& s, uint32_t base) {
  SCOPED_TRACE(std::string(s.name) + " at base " + std::to_string(base));
  JitterBuffer jb;
  for (size_t i = 0; i < s.ops.size(); ++i) {
    const Op& op = s.ops[i];
    SCOPED_TRACE("op " + std::to_string(i));
    switch (op.type) {
      case Op::Push:
        // `push` reports a re-anchoring, so an unexpected one fails at the step that caused it and
        // not just in the final count.
        EXPECT_EQ(jb.push(entry(base, op.frame, op.seq, op.eos, op.offset)), op.resync);
        break;
      case Op::Check:
        EXPECT_EQ(jb.len(), op.len);
        // The subtraction is done unsigned and read as signed, which gives the short way round the
        // clock. With base 0 and a playout position of -3600 the difference is -3600, or -2
        // frames, and it stays so when the clock wraps in between.
        EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(jb.base()) - base), op.frame * F + op.offset);
        break;
      case Op::Pop:
        for (int r = 0; r < op.repeat; ++r) {
          const JitterOutput out = jb.pop();
          // Leaves `run` on a mismatch, as later steps would fail merely as a consequence. The
          // caller still goes on to the next base.
          ASSERT_EQ(out.kind, op.kind) << "pop " << r;
          EXPECT_EQ(out.accelerated, op.accelerated);
          // Sequence 0 means "no payload" for lost frames only. A `Packet` is compared even with
          // 0, which the scenario with the wrapping sequence number depends on.
          if (op.kind == JitterOutput::Kind::Silence || (op.kind == JitterOutput::Kind::Lost && op.seq == 0)) {
            EXPECT_FALSE(out.payload.has_value());
          } else {
            ASSERT_TRUE(out.payload.has_value());
            EXPECT_EQ(seq_of(*out.payload), op.seq);
          }
        }
        break;
    }
  }
  // Compares all the counters at once, so one that a scenario does not list must have kept its
  // initial value.
  EXPECT_EQ(jb.statistics(), s.stats) << jb.statistics().to_json().dump();
  EXPECT_EQ(jb.resyncs(), s.resyncs);
}

// Takes pairs of a member pointer and a value, so a scenario names just the counters that it
// expects to move.
JitterStatistics stats(std::initializer_list<std::pair<uint32_t JitterStatistics::*, uint32_t>> values) {
  JitterStatistics st;
  for (const auto& [field, value] : values) st.*field = value;
  return st;
}

using S = JitterStatistics;

// Two traces. In the voice acceleration scenario eight packets wait behind base 0; the pop drops
// packet 2 and returns packet 3, moving the base to 2 and the length to 6. Four ordinary pops
// follow although the buffer is long again, then packet 8 is dropped for 9; both drops appear in
// `packets_lost`. In the scenario 3 s ahead, frame 150 must be the last of 100 slots, so the base
// jumps to 50. The 99 empty frames before it are used up by 51 silent pops and 48 dropped slots.
const Scenario kScenarios[] = {
    {"first packet waits for the target delay",
     {push(0, 1), check(1 + 1, -2), silence(), packet(1)},
     stats({{&S::packets_seen, 1}, {&S::packets_processed, 1}, {&S::audio_voice, 1}, {&S::audio_silence, 1}})},
    {"a gap in a spurt is concealed with the next packet's FEC data",
     {push(0, 1), push(2, 3), silence(), packet(1), lost(3), packet(3)},
     stats({{&S::packets_seen, 2}, {&S::packets_processed, 2}, {&S::packets_lost, 1}, {&S::audio_voice, 2},
            {&S::audio_silence, 1}, {&S::audio_lost, 1}, {&S::audio_lost_fec, 1}})},
    {"duplicates: buffered ones are repeated, played ones too late",
     {push(0, 1), push(1, 2), push(1, 2), silence(), packet(1), push(0, 1), packet(2), push(0, 1), push(1, 2),
      lost()},
     stats({{&S::packets_seen, 6}, {&S::packets_too_late, 3}, {&S::packets_repeated, 1}, {&S::packets_processed, 2},
            {&S::audio_voice, 2}, {&S::audio_silence, 1}, {&S::audio_lost, 1}})},
    {"the third misaligned push in a row re-anchors",
     {push(0, 1), push_off(1, 2, 7, false), push_off(2, 3, 7, false), push_off(3, 4, 7, true), check(2, 1, 7),
      silence(), packet(4)},
     stats({{&S::packets_seen, 4}, {&S::packets_invalid, 2}, {&S::packets_processed, 1}, {&S::audio_voice, 1},
            {&S::audio_silence, 1}}),
     1},
    {"an aligned push ends a misaligned run",
     {push(0, 1), push_off(1, 2, 900, false), push_off(2, 3, -5, false), push(3, 4), push_off(4, 5, 7, false),
      push_off(5, 6, 7, false), silence(), packet(1), lost(), lost(4), packet(4)},
     stats({{&S::packets_seen, 6}, {&S::packets_invalid, 4}, {&S::packets_processed, 2}, {&S::packets_lost, 2},
            {&S::audio_voice, 2}, {&S::audio_silence, 1}, {&S::audio_lost, 2}, {&S::audio_lost_fec, 1}})},
    {"sequence gaps add up to packets_lost",
     {push(0, 10), push(1, 11), push(2, 14), silence(), packet(10), packet(11), packet(14)},
     stats({{&S::packets_seen, 3}, {&S::packets_processed, 3}, {&S::packets_lost, 2}, {&S::audio_voice, 3},
            {&S::audio_silence, 1}})},
    {"a wrapping sequence number is no gap",
     {push(0, 0xfffffffe), push(1, 0xffffffff), push(2, 0), push(3, 2), silence(), packet(0xfffffffe),
      packet(0xffffffff), packet(0), packet(2)},
     stats({{&S::packets_seen, 4}, {&S::packets_processed, 4}, {&S::packets_lost, 1}, {&S::audio_voice, 4},
            {&S::audio_silence, 1}})},
    {"eleven empty pops end the spurt",
     {push(0, 1), silence(), packet(1), lost(0, 10), silence(2)},
     stats({{&S::packets_seen, 1}, {&S::packets_processed, 1}, {&S::audio_voice, 1}, {&S::audio_silence, 3},
            {&S::audio_lost, 10}})},
    {"after the end of a spurt an empty pop is silence",
     {push(0, 1, true), silence(), packet(1), silence()},
     stats({{&S::packets_seen, 1}, {&S::packets_processed, 1}, {&S::audio_voice, 1}, {&S::audio_silence, 2}})},
    {"an early packet of a new spurt re-anchors after the silence",
     {push(0, 1, true), silence(), packet(1), silence(10), push(40, 2), check(2, 38), silence(), packet(2)},
     stats({{&S::packets_seen, 2}, {&S::packets_processed, 2}, {&S::audio_voice, 2}, {&S::audio_silence, 12}})},
    {"a late packet not yet played extends the buffer backwards",
     {push(2, 3), check(2, 0), push(0, 1), check(3, -1), push(1, 2), packet(1), packet(2), packet(3)},
     stats({{&S::packets_seen, 3}, {&S::packets_processed, 3}, {&S::rewinds, 1}, {&S::audio_voice, 3}})},
    {"a late packet whose frame was restored from FEC data is not played again",
     {push(0, 1), push(2, 3), silence(), packet(1), lost(3), push(1, 2), check(1, 1), packet(3)},
     stats({{&S::packets_seen, 3}, {&S::packets_too_late, 1}, {&S::packets_processed, 2}, {&S::packets_lost, 1},
            {&S::audio_voice, 2}, {&S::audio_silence, 1}, {&S::audio_lost, 1}, {&S::audio_lost_fec, 1}})},
    {"a late packet whose frame was only concealed still extends the buffer backwards",
     {push(0, 1), silence(), packet(1), lost(), push(1, 2), check(1, 0), packet(2), push(2, 3), packet(3)},
     stats({{&S::packets_seen, 3}, {&S::packets_processed, 3}, {&S::rewinds, 1}, {&S::audio_voice, 3},
            {&S::audio_silence, 1}, {&S::audio_lost, 1}})},
    {"a rewind beyond 100 slots is too late",
     {push(0, 1), push(-100, 2), check(2, -2), push(-99, 3), check(100, -100)},
     stats({{&S::packets_seen, 3}, {&S::packets_too_late, 1}, {&S::rewinds, 1}})},
    {"a long buffer drops an empty front slot per pop",
     {push(0, 1), push(5, 6), check(7, -2), packet(1), check(5, 0), lost(0, 3), lost(6), packet(6)},
     stats({{&S::packets_seen, 2}, {&S::packets_processed, 2}, {&S::packets_lost, 4}, {&S::audio_voice, 2},
            {&S::audio_silence_accelerated, 1}, {&S::audio_lost, 4}, {&S::audio_lost_fec, 1}})},
    {"voice acceleration, at most one per 100 ms",
     {push(0, 1), silence(), packet(1),
      push(1, 2), push(2, 3), push(3, 4), push(4, 5), push(5, 6), push(6, 7), push(7, 8), push(8, 9),
      check(8, 0), packet(3, true), check(6, 2),
      push(9, 10), push(10, 11), push(11, 12), push(12, 13), push(13, 14), push(14, 15), push(15, 16), push(16, 17),
      packet(4), packet(5), packet(6), packet(7), check(10, 6), packet(9, true), packet(10)},
     stats({{&S::packets_seen, 17}, {&S::packets_processed, 8}, {&S::packets_lost, 2}, {&S::audio_voice, 8},
            {&S::audio_voice_accelerated, 2}, {&S::audio_silence, 1}})},
    {"a packet 3 s ahead empties the buffer and lands in the last slot",
     {push(0, 1), push(1, 2), push(150, 3), check(100, 50), silence(51), packet(3)},
     stats({{&S::packets_seen, 3}, {&S::packets_too_early, 1}, {&S::packets_dropped, 3}, {&S::packets_processed, 1},
            {&S::audio_voice, 1}, {&S::audio_silence, 51}, {&S::audio_silence_accelerated, 48}})},
    {"skipping ahead also drops the empty slots that follow",
     // ... and a voice acceleration throws away the packet in front of an empty slot.
     {push(0, 1), push(3, 4), check(5, -2), push(100, 5), check(98, 2), silence(), check(96, 4)},
     stats({{&S::packets_seen, 3}, {&S::packets_too_early, 1}, {&S::packets_dropped, 2},
            {&S::audio_voice_accelerated, 1}, {&S::audio_silence, 1}})},
};

}  // namespace

TEST(JitterBuffer, ScenariosAtEveryClockBase) {
  // A new buffer for each pair of scenario and base; nothing carries over from one run to the
  // next.
  for (const Scenario& s : kScenarios)
    for (uint32_t base : kBases) run(s, base);
}

TEST(JitterBuffer, TargetDelayFromRoundTripHint) {
  struct Case {
    RttHint rtt;
    // The result is (a + 3600) / 1800 rounded down, where a is a tenth of the round trip in ticks,
    // rounded up. For 1 s, a is 9000 and 12600 / 1800 gives 7. For 199 ms, 1791 + 3600 = 5391
    // stays just below three frames, and 200 ms reaches 5400. The last row shows that a stops at
    // INT32_MAX and does not overflow.
    int64_t frames;
  } cases[] = {
      {{0, 0}, 2},
      {{0, 1}, 2},                     // a = ceil(0.000009) = 1 tick
      {{0, 100'000'000}, 2},           // the decoder's fixed hint: 40 ms
      {{0, 199'000'000}, 2},           // a = 1791
      {{0, 199'999'999}, 3},           // a = ceil(1799.99999) = 1800
      {{0, 200'000'000}, 3},
      {{1, 0}, 7},
      {{3, 500'000'000}, 19},          // a = 31500
      {{UINT64_MAX, 999'999'999}, (int64_t{INT32_MAX} + 3600) / 1800},  // saturated
  };
  for (const auto& c : cases) EXPECT_EQ(JitterBuffer::target_delay(c.rtt), c.frames) << c.rtt.secs << "s " << c.rtt.nanos << "ns";
}

TEST(JitterBuffer, FirstPacketComesOutAfterTheTargetDelay) {
  for (const RttHint rtt : {RttHint{0, 100'000'000}, RttHint{1, 0}, RttHint{3, 0}}) {
    JitterBuffer jb;
    const int64_t d = JitterBuffer::target_delay(rtt);
    jb.push(entry(5000, 0, 1, false, 0, rtt));
    // Expects d - 1 silent pops, then the packet on pop d: with 1 s of round trip, six silences
    // and the packet on the seventh.
    for (int64_t i = 0; i + 1 < d; ++i) EXPECT_EQ(jb.pop().kind, JitterOutput::Kind::Silence) << "rtt " << rtt.secs;
    EXPECT_EQ(jb.pop().kind, JitterOutput::Kind::Packet) << "rtt " << rtt.secs;
  }
}

TEST(JitterBuffer, ResetForgetsTheStreamButKeepsStatistics) {
  JitterBuffer jb;
  jb.push(entry(0, 0, 1));
  jb.push(entry(0, 1, 2));
  jb.pop();
  jb.pop();
  // Makes sure there is a spurt to forget. The two pops gave silence and packet 1, and packet 2 is
  // still buffered when `reset` is called.
  ASSERT_TRUE(jb.in_spurt());
  const JitterStatistics before = jb.statistics();
  jb.reset();
  EXPECT_EQ(jb.len(), 0u);
  EXPECT_EQ(jb.base(), 0);
  EXPECT_FALSE(jb.in_spurt());
  EXPECT_FALSE(jb.last_sequence().has_value());
  EXPECT_EQ(jb.statistics(), before);
  // The next packet (of any time point) anchors a new run at once.
  jb.push(entry(987654321u, 0, 50));
  // Two frames before the new packet, the same start as for a fresh buffer, however far this time
  // point is from the old stream.
  EXPECT_EQ(jb.base(), static_cast<int32_t>(987654321u - 3600u));
  EXPECT_EQ(jb.pop().kind, JitterOutput::Kind::Silence);
  const JitterOutput out = jb.pop();
  ASSERT_EQ(out.kind, JitterOutput::Kind::Packet);
  EXPECT_EQ(seq_of(*out.payload), 50u);
  // Packet 1 was played before the reset. Had its number been remembered, the step to 50 would
  // have counted 48 lost packets.
  EXPECT_EQ(jb.statistics().packets_lost, 0u);  // no gap across the reset
}

// A long seeded run of a talking sender over a bad network: packets dropped, delayed, reordered and
// duplicated, talk spurts and pauses. Whatever arrives, the buffer keeps its invariants (pop would
// throw on a slot that does not match its time point), never hands out a packet twice nor the audio
// of one frame twice (its packet after its FEC data), accounts for every pop, and behaves
// identically wherever the clock starts.
namespace {

// What must be identical for one seed at all clock bases. It holds no time points, as those shift
// with the base.
struct RunLog {
  std::vector<std::pair<int, uint32_t>> outputs;  // (kind, sequence or 0)
  JitterStatistics stats;
};

// All randomness comes from `rng`, and no draw depends on `base` or on what the buffer returns.
// Equal seeds thus give equal arrivals and pops, which the comparison between bases needs. A draw
// that depends on an output would break this.
RunLog impaired_run(uint32_t base, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  JitterBuffer jb;
  struct Arrival {
    int64_t step;
    JitterEntry e;
  };
  std::vector<Arrival> in_flight;
  std::set<uint32_t> handed_out;
  // Keyed by time point. The run covers about 36 million ticks, far less than 2^32, so a repeated
  // key is a repeated frame and not a wrapped clock.
  std::set<int32_t> heard;  // frames decoded from data: their packet or the next one's FEC data
  RunLog log;
  // Starts at 1, which leaves 0 free to mean "no payload" in the log.
  uint32_t seq = 1;
  int64_t frame = 0;
  bool talking = true;
  int64_t pops = 0;
  for (int64_t step = 0; step < 20000; ++step) {
    // The sender: one packet per step while talking; spurts and pauses of random length.
    if (talking) {
      // One packet in fifty ends the spurt on average, and a pause lasts about 20 steps.
      const bool eos = u(rng) < 0.02;
      // The number is used up even if the packet is dropped below, so the buffer sees a gap in the
      // sequence.
      JitterEntry e = entry(base, frame, seq++, eos);
      if (u(rng) >= 0.10) {
        in_flight.push_back({step + static_cast<int64_t>(u(rng) * 4), e});  // 0..3 steps of delay
        // The duplicate is due 1 to 6 steps after sending and the original 0 to 3, so the copy can
        // overtake it.
        if (u(rng) < 0.05) in_flight.push_back({step + 1 + static_cast<int64_t>(u(rng) * 6), e});
      }
      if (eos) talking = false;
    } else if (u(rng) < 0.05) {
      talking = true;
    }
    // Frames go on through pauses and losses, unlike sequence numbers. Time points thus keep pace
    // with the player while the sequence shows no gap across a pause.
    ++frame;
    // The network delivers what is due, in its own order.
    std::shuffle(in_flight.begin(), in_flight.end(), rng);
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (it->step <= step) {
        jb.push(it->e);
        it = in_flight.erase(it);
      } else {
        ++it;
      }
    }
    // The player: usually one pop per step, sometimes none or two (its clock drifts).
    const double r = u(rng);
    // No pop in 2 % of the steps, two in another 2 %, otherwise one. The average stays at one per
    // step, so the drift does not build up in one direction.
    const int n = r < 0.02 ? 0 : r < 0.04 ? 2 : 1;
    for (int i = 0; i < n; ++i) {
      const JitterOutput out = jb.pop();
      ++pops;
      EXPECT_LE(jb.len(), JitterBuffer::kMaxSlots);
      uint32_t id = 0;
      if (out.kind == JitterOutput::Kind::Packet) {
        id = seq_of(*out.payload);
        // Just real packets are recorded here. A packet that first lent its FEC data to a lost
        // frame is rightly returned once more as itself.
        EXPECT_TRUE(handed_out.insert(id).second) << "packet " << id << " handed out twice";
      } else if (out.payload) {
        id = seq_of(*out.payload);
      }
      if (out.payload) {
        // After a pop the base is the frame just played. Inserting it for packets and FEC data
        // alike catches a late packet played after its frame had been restored.
        EXPECT_TRUE(heard.insert(jb.base()).second) << "frame at " << jb.base() << " heard twice";
      }
      log.outputs.emplace_back(static_cast<int>(out.kind), id);
    }
  }
  log.stats = jb.statistics();
  const JitterStatistics& st = log.stats;
  // Each pop counts once as voice, silence or lost; the accelerated counters come on top and stay
  // out of the sum. It is widened to 64 bits so that it cannot wrap.
  EXPECT_EQ(uint64_t{st.audio_voice} + st.audio_silence + st.audio_lost, static_cast<uint64_t>(pops));
  EXPECT_EQ(st.audio_voice, st.packets_processed);
  EXPECT_EQ(st.packets_processed, handed_out.size());
  EXPECT_LE(st.audio_lost_fec, st.audio_lost);
  return log;
}

}  // namespace

TEST(JitterBuffer, ImpairedNetworkKeepsInvariantsAtEveryClockBase) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const RunLog reference = impaired_run(0, seed);
    // The run exercised the interesting paths.
    EXPECT_GT(reference.stats.audio_lost_fec, 0u);
    EXPECT_GT(reference.stats.packets_repeated + reference.stats.packets_too_late, 0u);
    EXPECT_GT(reference.stats.audio_silence, 0u);
    // The bases include 0, so the reference run is also repeated unchanged, which shows that the
    // simulation itself is deterministic.
    for (uint32_t base : kBases) {
      const RunLog shifted = impaired_run(base, seed);
      EXPECT_EQ(shifted.stats, reference.stats) << "seed " << seed << " base " << base;
      EXPECT_EQ(shifted.outputs, reference.outputs) << "seed " << seed << " base " << base;
    }
  }
}

// --- Log -------------------------------------------------------------------------------------

namespace {

// A fresh directory per test, removed with its contents. The tests declare it before the buffer or
// logger, so those are destroyed first, while the directory still exists.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ivra_jitter_XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, hence the writable string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened yields no lines, so a missing log shows up as a wrong line count.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(JitterLog, WritesOneOrderedLinePerPop) {
  TempDir dir;
  double now = 1700000000.25;
  // The clock captures `now` by reference, so the test moves time by changing the variable.
  auto logger = std::make_unique<JitterLogger>(dir.path(), [&] { return now; });
  // The buffer takes ownership below; this pointer is valid for as long as `jb` lives.
  JitterLogger* log = logger.get();
  JitterBuffer jb(std::move(logger));

  JitterEntry e = entry(90000, 0, 5, true);
  e.ssrc_id = 4242;
  const uint8_t opus[] = {0xf8, 0xff, 0xfe};
  e.payload = Payload(opus);
  e.qos = std::vector<double>{1.5, 2.0};
  jb.push(e);
  jb.pop();
  now += 0.02;
  jb.pop();  // no pushes since the last pop

  // The name is made of the `ssrc_id` of the packet and the clock in whole seconds, the fraction
  // .25 being cut off.
  const auto file = dir.path() / "jitter_4242_1700000000.json";
  EXPECT_EQ(log->path(), file);
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  // Compared as text, because parsing would hide the order of the fields. The timestamp is the
  // base after the pop: 90000 - 3600 + 1800 = 88200. The three payload bytes appear in base64.
  EXPECT_EQ(lines[0],
            R"({"time":1700000000.25,"timestamp":88200,"pushes":[{"ssrc_id":4242,"sequence_number":5,)"
            R"("time_point":90000,"payload":"+P/+","is_end_of_spurt":true,"full_rtt_hint":{"secs":0,"nanos":100000000},)"
            R"("qos":[1.5,2.0]}]})");
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["timestamp"], 90000);
  EXPECT_EQ(second["pushes"], nlohmann::json::array());
  // Adding 0.02 to a number this large is not exact in a double, so the time is compared with a
  // tolerance.
  EXPECT_NEAR(second["time"].get<double>(), 1700000000.27, 1e-6);

  // Permissions 0666 before the umask.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(JitterLog, TimestampIsSignedAndQosNullWhenAbsent) {
  TempDir dir;
  JitterBuffer jb(std::make_unique<JitterLogger>(dir.path(), [] { return 5.0; }));
  jb.push(entry(0, 0, 1));
  jb.pop();  // base -3600 + 1800
  const auto lines = lines_of(dir.path() / "jitter_7_5.json");
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  // Written as unsigned, this would be 4294965496.
  EXPECT_EQ(line["timestamp"], -1800);
  // `entry` leaves `qos` unset, and the key must still be present with a null value.
  EXPECT_TRUE(line["pushes"][0]["qos"].is_null());
}

TEST(JitterLog, AnUnwritableDirectoryNeverAffectsAudioAndIsRetried) {
  TempDir dir;
  const auto missing = dir.path() / "later";
  JitterBuffer logged(std::make_unique<JitterLogger>(missing, [] { return 10.0; }));
  // The same traffic without a logger. Any difference in outputs or counters would come from the
  // failing log.
  JitterBuffer plain;
  for (int i = 0; i < 3; ++i) {
    logged.push(entry(0, i, static_cast<uint32_t>(i + 1)));
    plain.push(entry(0, i, static_cast<uint32_t>(i + 1)));
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(logged.pop().kind, plain.pop().kind);
  EXPECT_EQ(logged.statistics(), plain.statistics());

  // Once the directory exists the next pop opens the file; entries collected before were dropped.
  std::filesystem::create_directory(missing);
  logged.push(entry(0, 3, 4));
  logged.pop();
  const auto lines = lines_of(missing / "jitter_7_10.json");
  // One line for the one pop since the directory appeared: the two earlier pops are not written
  // afterwards.
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  ASSERT_EQ(line["pushes"].size(), 1u);
  EXPECT_EQ(line["pushes"][0]["sequence_number"], 4);
}

TEST(JitterLog, EnabledByTheEnvironment) {
  TempDir dir;
  // Cleared first, so that a value inherited from the calling shell does not decide the result.
  unsetenv("IVRA_JITTER_LOG");
  EXPECT_EQ(JitterLogger::from_environment(), nullptr);
  setenv("IVRA_JITTER_LOG", dir.path().c_str(), 1);
  auto logger = JitterLogger::from_environment();
  // Cleared before the assertions, since a failing ASSERT leaves the test and would pass the
  // setting on to later ones.
  unsetenv("IVRA_JITTER_LOG");
  ASSERT_NE(logger, nullptr);
  // Called directly with a base of 0 and without a push before it; even then the pop has to create
  // the file.
  logger->pop(0);
  EXPECT_EQ(logger->path().parent_path(), dir.path());
  EXPECT_TRUE(std::filesystem::exists(logger->path()));
}
