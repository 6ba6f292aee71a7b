#pragma once
// The jitter buffer of one remote audio stream: a pure state machine. Packets go in as they
// arrive (late, early, duplicated or not at all); every pop hands out exactly one 20 ms frame
// decision: decode this packet, conceal a lost frame (with the next packet's FEC data when that is
// already here), or play silence. Time is the packets' own 90 kHz time points; the buffer reads no
// clock and owns no thread.
//
// Slot i (0 = front) belongs to time point base + 1800 * (i + 1), where base is the frame handed
// out last. All time-point differences are wrapping 32-bit differences read as signed, so the
// clock may wrap anywhere.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/base/bytes.hpp"

namespace ivra::audio {

// 90 kHz ticks of one 20 ms frame.
inline constexpr uint32_t kFrameTicks = 1800;

// An Opus packet shared by reference count: the FEC hand-out and the log copy no audio.
class Payload {
 public:
  Payload() = default;
  // Copies `bytes` once.
  explicit Payload(ByteView bytes);

  ByteView view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  std::shared_ptr<const uint8_t[]> data_;
  size_t size_ = 0;
};

// A duration as seconds and nanoseconds.
struct RttHint {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};

// One received audio packet.
struct JitterEntry {
  uint32_t ssrc_id = 0;          // stream ID of the sender's encoder
  uint32_t sequence_number = 0;  // per-packet counter of the stream
  uint32_t time_point = 0;       // capture time in 90 kHz ticks
  Payload payload;               // the Opus packet
  bool is_end_of_spurt = false;  // set on the last packet of a talk spurt
  RttHint full_rtt_hint;         // round-trip estimate that sets the target delay
  std::optional<std::vector<double>> qos;  // diagnostic time stamps; absent in this system
};

// What one pop tells the decoder to do.
struct JitterOutput {
  enum class Kind : uint8_t {
    Packet,   // decode `payload`; if `accelerated`, first feed its FEC data for the discarded frame
    Lost,     // conceal the frame: decode `payload` as FEC data when present, else plain concealment
    Silence,  // play a silent block
  };
  Kind kind = Kind::Silence;
  bool accelerated = false;
  std::optional<Payload> payload;
};

// Counters of everything that happened, as the decoder's dump shows them (wrapping 32-bit).
struct JitterStatistics {
  uint32_t packets_seen = 0;               // every push
  uint32_t packets_invalid = 0;            // dropped: not a whole number of frames away from base
  uint32_t packets_too_late = 0;           // dropped: already played, or too far behind
  uint32_t packets_too_early = 0;          // pushes that made the buffer skip ahead
  uint32_t packets_repeated = 0;           // dropped: their slot was already filled
  uint32_t packets_dropped = 0;            // slots discarded when skipping ahead
  uint32_t packets_processed = 0;          // packets handed out for decoding
  uint32_t packets_lost = 0;               // sequence-number gaps between handed-out packets
  uint32_t rewinds = 0;                    // pushes that extended the buffer backwards
  uint32_t audio_voice = 0;                // pops that returned a packet
  uint32_t audio_voice_accelerated = 0;    // packets discarded to shorten the buffer
  uint32_t audio_silence = 0;              // pops that returned silence
  uint32_t audio_silence_accelerated = 0;  // empty slots discarded to shorten the buffer
  uint32_t audio_lost = 0;                 // pops that returned a lost frame
  uint32_t audio_lost_fec = 0;             // lost frames for which FEC data was supplied

  bool operator==(const JitterStatistics&) const = default;
  // {"audio_lost": n, ...}: all fifteen counters by name.
  nlohmann::json to_json() const;
};

// Optional JSON-lines log of every push and pop, one file per decoder. Enabled by the
// IVRA_JITTER_LOG environment variable (a directory). Failing to write never affects audio.
class JitterLogger {
 public:
  // Wall-clock time in seconds since the UNIX epoch.
  using Clock = std::function<double()>;

  explicit JitterLogger(std::filesystem::path directory, Clock clock = system_time);
  JitterLogger(const JitterLogger&) = delete;
  JitterLogger& operator=(const JitterLogger&) = delete;
  ~JitterLogger();

  // A logger into the directory named by IVRA_JITTER_LOG, or none when it is not set.
  static std::unique_ptr<JitterLogger> from_environment();
  static double system_time();

  // Collects a copy of the entry for the next line.
  void push(const JitterEntry& entry);
  // Writes one line {"time", "timestamp", "pushes"} with the entries collected since the last
  // pop, opening "jitter_{ssrc}_{unix seconds}.json" on first use. If the file cannot be opened,
  // the collected entries are dropped and the next pop tries again.
  void pop(int32_t timestamp) noexcept;

  // The open log file, if any.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path directory_;
  Clock clock_;
  std::vector<JitterEntry> pending_;
  uint32_t last_ssrc_ = 0;
  std::filesystem::path path_;
  int fd_ = -1;
};

class JitterBuffer {
 public:
  static constexpr size_t kMaxSlots = 100;
  // Without a handed-out packet for this long (10 frames) an empty buffer re-anchors on the next push.
  static constexpr int32_t kAnchorSilenceTicks = 18000;
  // Voice accelerations are at least this far apart (100 ms).
  static constexpr int32_t kAccelerationSpacingTicks = 9000;
  // The round-trip hint before the first push.
  static constexpr RttHint kDefaultRtt{0, 100'000'000};

  explicit JitterBuffer(std::unique_ptr<JitterLogger> logger = nullptr);

  // Files the entry into its slot, or drops it (counted). Returns true exactly when the push
  // forced a resync (the third misaligned time point in a row): the caller then resets its Opus
  // decoder.
  bool push(JitterEntry entry);

  // The decision for the next 20 ms frame; advances base by one frame (two when shortening).
  JitterOutput pop();

  // Forgets the stream (a new stream ID): empty slots, base 0, no playout run. The statistics and
  // the round-trip hint stay.
  void reset();

  // Target delay in frames for a round-trip hint: 2 plus one per full 200 ms.
  static int64_t target_delay(RttHint rtt);
  int64_t target_delay() const { return target_delay(rtt_hint_); }

  // The time point of the frame handed out last, as a signed 32-bit number.
  int32_t base() const { return static_cast<int32_t>(base_); }
  std::optional<uint32_t> last_sequence() const {
    return has_sequence_ ? std::optional<uint32_t>(last_sequence_) : std::nullopt;
  }
  bool in_spurt() const { return in_spurt_; }
  const JitterStatistics& statistics() const { return stats_; }
  uint32_t resyncs() const { return resyncs_; }
  size_t len() const { return len_; }
  // The entry in slot i (i < len()), or none for an empty slot.
  const std::optional<JitterEntry>& slot(size_t i) const { return slots_[(head_ + i) % kMaxSlots]; }

 private:
  std::optional<JitterEntry>& slot(size_t i) { return slots_[(head_ + i) % kMaxSlots]; }
  std::optional<JitterEntry> take_front();
  void clear_slots();
  void anchor(uint32_t time_point, int64_t delay);

  // Ring of slots [head_, head_ + len_); slots outside it are always empty.
  std::array<std::optional<JitterEntry>, kMaxSlots> slots_{};
  size_t head_ = 0;
  size_t len_ = 0;
  uint32_t base_ = 0;
  int32_t silence_ticks_ = kAnchorSilenceTicks;  // saturates instead of wrapping
  uint32_t misaligned_run_ = 0;
  bool played_ = false;
  uint32_t last_played_ = 0;
  bool has_sequence_ = false;
  uint32_t last_sequence_ = 0;
  bool accelerated_ = false;
  uint32_t accel_base_ = 0;
  RttHint rtt_hint_ = kDefaultRtt;
  bool in_spurt_ = false;
  JitterStatistics stats_;
  uint32_t resyncs_ = 0;
  std::unique_ptr<JitterLogger> logger_;
};

}  // namespace ivra::audio
