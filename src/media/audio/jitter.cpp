#include "media/audio/jitter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/base/base64.hpp"

namespace ivra::audio {

namespace {

// a - b on the wrapping 32-bit clock, read as signed.
int32_t wrapping_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// `frames` frames as a tick offset on the wrapping clock.
uint32_t frame_ticks(int64_t frames) { return static_cast<uint32_t>(static_cast<uint64_t>(frames) * kFrameTicks); }

}  // namespace

Payload::Payload(ByteView bytes) : size_(bytes.size()) {
  if (bytes.empty()) return;
  auto data = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  data_ = std::move(data);
}

nlohmann::json JitterStatistics::to_json() const {
  return {
      {"packets_seen", packets_seen},
      {"packets_invalid", packets_invalid},
      {"packets_too_late", packets_too_late},
      {"packets_too_early", packets_too_early},
      {"packets_repeated", packets_repeated},
      {"packets_dropped", packets_dropped},
      {"packets_processed", packets_processed},
      {"packets_lost", packets_lost},
      {"rewinds", rewinds},
      {"audio_voice", audio_voice},
      {"audio_voice_accelerated", audio_voice_accelerated},
      {"audio_silence", audio_silence},
      {"audio_silence_accelerated", audio_silence_accelerated},
      {"audio_lost", audio_lost},
      {"audio_lost_fec", audio_lost_fec},
  };
}

// --- Log -------------------------------------------------------------------------------------

JitterLogger::JitterLogger(std::filesystem::path directory, Clock clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {}

JitterLogger::~JitterLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<JitterLogger> JitterLogger::from_environment() {
  const char* directory = std::getenv("IVRA_JITTER_LOG");
  if (!directory) return nullptr;
  return std::make_unique<JitterLogger>(directory);
}

double JitterLogger::system_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void JitterLogger::push(const JitterEntry& entry) {
  pending_.push_back(entry);
  last_ssrc_ = entry.ssrc_id;
}

void JitterLogger::pop(int32_t timestamp) noexcept {
  try {
    const double now = clock_();
    if (fd_ < 0) {
      const auto seconds = static_cast<uint64_t>(std::max(0.0, std::floor(now)));
      auto path = directory_ / ("jitter_" + std::to_string(last_ssrc_) + "_" + std::to_string(seconds) + ".json");
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        pending_.clear();
        return;
      }
      path_ = std::move(path);
    }
    // Keys in a fixed order, not sorted.
    nlohmann::ordered_json pushes = nlohmann::ordered_json::array();
    for (const JitterEntry& e : pending_) {
      nlohmann::ordered_json entry;
      entry["ssrc_id"] = e.ssrc_id;
      entry["sequence_number"] = e.sequence_number;
      entry["time_point"] = e.time_point;
      entry["payload"] = base64::encode(e.payload.view());
      entry["is_end_of_spurt"] = e.is_end_of_spurt;
      entry["full_rtt_hint"] = {{"secs", e.full_rtt_hint.secs}, {"nanos", e.full_rtt_hint.nanos}};
      entry["qos"] = e.qos ? nlohmann::ordered_json(*e.qos) : nlohmann::ordered_json(nullptr);
      pushes.push_back(std::move(entry));
    }
    pending_.clear();
    nlohmann::ordered_json line;
    line["time"] = now;
    line["timestamp"] = timestamp;
    line["pushes"] = std::move(pushes);
    const std::string text = line.dump() + "\n";
    // A failed or short write loses this line only.
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // Out of memory while formatting: the line is lost, audio goes on.
    pending_.clear();
  }
}

// --- Buffer ----------------------------------------------------------------------------------

JitterBuffer::JitterBuffer(std::unique_ptr<JitterLogger> logger) : logger_(std::move(logger)) {}

int64_t JitterBuffer::target_delay(RttHint rtt) {
  // a = ceil(max(0, rtt * 90000 * 0.1)) ticks, saturated to 32 bits; D = 2 + a / 1800.
  const double seconds = static_cast<double>(rtt.secs) + static_cast<double>(rtt.nanos) / 1e9;
  const double ticks = std::ceil(std::max(0.0, seconds * 90000.0 * 0.1));
  int32_t a = 0;
  if (std::isnan(ticks)) {
    a = 0;
  } else if (ticks >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    a = std::numeric_limits<int32_t>::max();
  } else {
    a = static_cast<int32_t>(ticks);
  }
  return (int64_t{a} + 2 * kFrameTicks) / kFrameTicks;
}

std::optional<JitterEntry> JitterBuffer::take_front() {
  std::optional<JitterEntry> front = std::move(slots_[head_]);
  slots_[head_].reset();
  head_ = (head_ + 1) % kMaxSlots;
  --len_;
  return front;
}

void JitterBuffer::clear_slots() {
  while (len_ > 0) take_front();
  head_ = 0;
}

void JitterBuffer::anchor(uint32_t time_point, int64_t delay) {
  base_ = time_point - frame_ticks(delay);
  played_ = false;
}

bool JitterBuffer::push(JitterEntry entry) {
  stats_.packets_seen += 1;
  rtt_hint_ = entry.full_rtt_hint;
  if (logger_) logger_->push(entry);
  const int64_t delay = target_delay();

  // A new playout run after a long silence with nothing buffered.
  if (len_ == 0 && silence_ticks_ >= kAnchorSilenceTicks) anchor(entry.time_point, delay);

  int64_t diff = wrapping_diff(entry.time_point, base_);
  bool resynced = false;
  if (diff % kFrameTicks != 0) {
    // Misaligned: dropped, unless it is the third in a row, which means the sender's clock moved.
    if (++misaligned_run_ < 3) {
      stats_.packets_invalid += 1;
      return false;
    }
    clear_slots();
    accelerated_ = false;
    has_sequence_ = false;
    in_spurt_ = false;
    silence_ticks_ = kAnchorSilenceTicks;
    anchor(entry.time_point, delay);
    resyncs_ += 1;
    diff = delay * kFrameTicks;
    resynced = true;
  }
  misaligned_run_ = 0;
  const int64_t k = diff / kFrameTicks;  // frames ahead of base
  int64_t r = k - 1;                     // target slot

  if (k <= 0) {
    // Late: behind the playout position.
    if (played_ && wrapping_diff(last_played_, entry.time_point) >= 0) {
      stats_.packets_too_late += 1;
      return resynced;
    }
    const int64_t extra = 1 - k;
    if (static_cast<int64_t>(len_) + extra > static_cast<int64_t>(kMaxSlots)) {
      stats_.packets_too_late += 1;
      return resynced;
    }
    // Not yet played: extend the buffer backwards.
    head_ = (head_ + kMaxSlots - static_cast<size_t>(extra)) % kMaxSlots;
    len_ += static_cast<size_t>(extra);
    base_ -= frame_ticks(extra);
    stats_.rewinds += 1;
    r = 0;
  } else if (k <= static_cast<int64_t>(kMaxSlots)) {
    if (r < static_cast<int64_t>(len_) && slot(static_cast<size_t>(r))) {
      stats_.packets_repeated += 1;
      return resynced;
    }
  } else {
    // Too early: skip ahead so that the packet lands in the last slots.
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len_), k - static_cast<int64_t>(kMaxSlots)));
    for (size_t i = 0; i < n; ++i) take_front();
    stats_.packets_dropped += static_cast<uint32_t>(n);
    size_t m = 0;
    while (len_ > 0 && !slot(0)) {
      take_front();
      ++m;
    }
    base_ += frame_ticks(k - static_cast<int64_t>(kMaxSlots) + static_cast<int64_t>(m));
    stats_.packets_too_early += 1;
    r = static_cast<int64_t>(kMaxSlots) - 1 - static_cast<int64_t>(m);
  }

  const auto target = static_cast<size_t>(r);
  if (target >= len_) len_ = target + 1;  // slots past the old end are empty already
  slot(target) = std::move(entry);
  return resynced;
}

JitterOutput JitterBuffer::pop() {
  const int64_t delay = target_delay();
  JitterOutput out;

  // Shortening: at most one slot per pop once the buffer is well past its target.
  const auto len = static_cast<int64_t>(len_);
  if (len > delay + 3) {
    if (!slot(0)) {
      take_front();
      base_ += kFrameTicks;
      stats_.audio_silence_accelerated += 1;
    } else if (len > delay + 5 &&
               (!accelerated_ || wrapping_diff(base_, accel_base_) >= kAccelerationSpacingTicks)) {
      take_front();
      base_ += kFrameTicks;
      accelerated_ = true;
      accel_base_ = base_;
      stats_.audio_voice_accelerated += 1;
      out.accelerated = true;
    }
  }

  base_ += kFrameTicks;
  if (logger_) logger_->pop(base());

  if (len_ > 0) {
    if (std::optional<JitterEntry> front = take_front()) {
      if (front->time_point != base_) {
        throw std::logic_error("jitter buffer slot holds time point " + std::to_string(front->time_point) +
                               " at playout position " + std::to_string(base_));
      }
      played_ = true;
      last_played_ = front->time_point;
      silence_ticks_ = 0;
      in_spurt_ = !front->is_end_of_spurt;
      stats_.packets_processed += 1;
      if (has_sequence_) {
        // Gap as a signed 32-bit difference; one that overflows counts nothing.
        const int64_t gap = int64_t{static_cast<int32_t>(front->sequence_number)} - static_cast<int32_t>(last_sequence_);
        if (gap > 1 && gap <= std::numeric_limits<int32_t>::max()) stats_.packets_lost += static_cast<uint32_t>(gap - 1);
      }
      has_sequence_ = true;
      last_sequence_ = front->sequence_number;
      stats_.audio_voice += 1;
      out.kind = JitterOutput::Kind::Packet;
      out.payload = std::move(front->payload);
      return out;
    }
  }

  // No packet for this frame (a shortening before it only matters for a packet).
  out.accelerated = false;
  silence_ticks_ = silence_ticks_ > std::numeric_limits<int32_t>::max() - static_cast<int32_t>(kFrameTicks)
                       ? std::numeric_limits<int32_t>::max()
                       : silence_ticks_ + static_cast<int32_t>(kFrameTicks);
  if (silence_ticks_ > kAnchorSilenceTicks) {
    in_spurt_ = false;
    stats_.audio_silence += 1;
    out.kind = JitterOutput::Kind::Silence;
    return out;
  }
  if (in_spurt_) {
    stats_.audio_lost += 1;
    out.kind = JitterOutput::Kind::Lost;
    if (len_ > 0 && slot(0)) {
      out.payload = slot(0)->payload;
      stats_.audio_lost_fec += 1;
      // The FEC data is this frame's own audio, so the frame counts as played: its packet arriving
      // late now is dropped instead of being rewound into and heard a second time. A frame that
      // was only concealed stays open to a late packet, which then lengthens the buffer by a frame.
      played_ = true;
      last_played_ = base_;
    }
    return out;
  }
  stats_.audio_silence += 1;
  out.kind = JitterOutput::Kind::Silence;
  return out;
}

void JitterBuffer::reset() {
  clear_slots();
  base_ = 0;
  played_ = false;
  accelerated_ = false;
  has_sequence_ = false;
  in_spurt_ = false;
  misaligned_run_ = 0;
  silence_ticks_ = kAnchorSilenceTicks;
}

}  // namespace ivra::audio
