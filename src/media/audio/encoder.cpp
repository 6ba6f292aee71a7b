/*
 * Turns pushed samples into voice datagrams, one per pop at most. push feeds the resampler, whose
 * finished blocks wait in queue_; pop has next_block run them through the shared pipeline and the
 * silence rule, has AudioEncoder compress and number the chosen one, and serializes it with the
 * position list. positions_due decides whether a pop without audio still writes a datagram.
 * set_position and clear_position edit that list, which stays sorted by channel. The time point
 * moves for each block that leaves the pipeline, the sequence number only for encoded ones.
 */
#include "media/audio/encoder.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>
#include <opus.h>

#include "common/base/random.hpp"

namespace ivra::audio {

namespace {

// Three independent uniform 32-bit values from the operating system's secure source.
std::array<uint32_t, 3> random_start_values() {
  std::array<uint32_t, 3> v{};
  // If the secure source fails, std::random_device fills all three values, so creating an encoder
  // doesn't fail for lack of it.
  if (!secure_random({reinterpret_cast<uint8_t*>(v.data()), sizeof v})) {
    std::random_device device;
    for (auto& x : v) x = device();
  }
  return v;
}

// u32 settings as libopus's opus_int32; values beyond its range stay beyond every valid setting
// instead of wrapping into the negative special values (OPUS_AUTO, OPUS_BITRATE_MAX).
int32_t to_opus_int(uint32_t v) {
  // For example, 4294967295 would cast to -1, which is OPUS_BITRATE_MAX; clamped first, it becomes
  // 2147483647.
  return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
}

// Saturating: an interval of centuries must not overflow the clock.
Encoder::Clock::duration interval_from_ms(uint64_t ms) {
  using namespace std::chrono;
  // The longest clock duration in whole milliseconds. Anything from there up saturates, so the
  // conversion below can't overflow.
  constexpr auto max_ms = static_cast<uint64_t>(duration_cast<milliseconds>(Encoder::Clock::duration::max()).count());
  return ms >= max_ms ? Encoder::Clock::duration::max() : duration_cast<Encoder::Clock::duration>(milliseconds(ms));
}

Encoder::Clock::time_point saturating_add(Encoder::Clock::time_point t, Encoder::Clock::duration d) {
  // Compares d with the room left before the maximum instead of testing t + d, because that sum
  // could already have overflowed.
  if (d > Encoder::Clock::time_point::max() - t) return Encoder::Clock::time_point::max();
  return t + d;
}

}  // namespace

// --- Config and errors ------------------------------------------------------------------------

EncoderConfig EncoderConfig::voice_mono(uint32_t sample_rate) {
  // Values follow the field order of EncoderConfig: mono, VoIP tuning, 32000 bit/s, 15 percent
  // loss, no periodic positions. Reordering the fields means reordering them here and in
  // music_stereo.
  return EncoderConfig{sample_rate, false, true, 32000, 15, 0};
}

EncoderConfig EncoderConfig::music_stereo(uint32_t sample_rate) {
  return EncoderConfig{sample_rate, true, false, 128000, 15, 0};
}

std::string EncoderError::PositionLimit::message() const {
  return "position limit reached (" + std::to_string(kMaxPositions) + ")";
}

std::string EncoderError::WriteFailed::message() const {
  return "failed to encode packet; " + std::string(error.message());
}

std::string EncoderError::message() const {
  // Every alternative of cause needs a message(); the std::string conversion gives the visitor one
  // return type for all of them.
  return std::visit([](const auto& c) { return std::string(c.message()); }, cause);
}

// --- AudioEncoder -----------------------------------------------------------------------------

AudioEncoder::AudioEncoder(OpusStereoEncoder opus) : opus_(std::move(opus)) {
  const auto start = random_start_values();
  ssrc_id_ = start[0];
  time_point_ = start[1];
  sequence_number_ = start[2];
}

expected<AudioEncoder, OpusEncoderError> AudioEncoder::create(const EncoderConfig& config) {
  auto opus = OpusStereoEncoder::create(config.application_voip);
  if (!opus) return unexpected(opus.error());
  // Settings in order, stopping at the first refusal. FEC mode 2 (FEC only where it does not cost
  // quality) is newer than some libopus versions, which then get plain FEC.
  if (auto fec = opus->set_inband_fec(2); !fec) {
    // Only OPUS_BAD_ARG, the answer to an unknown mode, leads to the retry with mode 1; other
    // errors end creation.
    if (fec.error().code != OPUS_BAD_ARG) return unexpected(fec.error());
    if (auto r = opus->set_inband_fec(1); !r) return unexpected(r.error());
  }
  if (auto r = opus->set_vbr(false); !r) return unexpected(r.error());
  if (auto r = opus->set_vbr_constraint(false); !r) return unexpected(r.error());
  if (auto r = opus->set_packet_loss_perc(to_opus_int(config.packet_loss_perc)); !r) return unexpected(r.error());
  if (auto r = opus->set_bitrate(to_opus_int(config.bitrate_bps)); !r) return unexpected(r.error());
  if (auto r = opus->set_signal(config.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC); !r)
    return unexpected(r.error());
  return AudioEncoder(std::move(*opus));
}

expected<AudioContent, OpusEncoderError> AudioEncoder::encode(const Block& block, bool is_end_of_spurt) {
  auto n = opus_.encode(block, payload_);
  if (!n) return unexpected(n.error());
  AudioContent content;
  // Reached only after a successful encode, so a refused block leaves no gap in the sequence
  // numbers, though its time has already passed.
  content.sequence_number = sequence_number_++;
  content.time_point = time_point_;
  content.is_end_of_spurt = is_end_of_spurt;
  content.payload = ByteView(payload_.data(), *n);
  content.ssrc_id = ssrc_id_;
  return content;
}

// --- Encoder ----------------------------------------------------------------------------------

Encoder::Encoder(const EncoderConfig& config, PeerId peer_id, AudioEncoder audio, Clock::time_point now)
    : ingress_(config.sample_rate, config.stereo), audio_(std::move(audio)), pipeline_(std::make_shared<Pipeline>()) {
  media_.peer_id = peer_id;
  // Channel 0 at the origin is listed from the start but not marked as changed; without a periodic
  // schedule it first goes out with audio or after a position call.
  media_.slots[0] = Position::origin(0);
  media_.count = 1;
  // The first deadline is the creation time itself, so the first pop later than that already sends
  // positions. An interval of 0 leaves periodic_ empty.
  if (config.position_update_interval_ms != 0) periodic_ = Periodic{interval_from_ms(config.position_update_interval_ms), now};
}

expected<Encoder, EncoderError> Encoder::create(const EncoderConfig& config, PeerId peer_id, Clock::time_point now) {
  auto audio = AudioEncoder::create(config);
  if (!audio) return unexpected(EncoderError{audio.error()});
  return Encoder(config, peer_id, std::move(*audio), now);
}

void Encoder::push(std::span<const float> samples) {
  ingress_.push(samples, [this](Block&& block) { queue_.push_back(std::move(block)); });
}

expected<bool, EncoderError> Encoder::next_block(std::optional<Block>& block) {
  while (!queue_.empty()) {
    block.emplace(std::move(queue_.front()));
    // Removed before processing, so a block the pipeline fails on isn't tried again by the next
    // pop.
    queue_.pop_front();
    if (auto r = pipeline_->process(block); !r) {
      block.reset();
      return unexpected(EncoderError{r.error()});
    }
    // An effect is filling its look-ahead: try the next queued block.
    if (!block) continue;
    // Every block that leaves the pipeline moves the clock, also a discarded silent one.
    audio_.advance();
    // With is_silent_ starting as true, leading silence is discarded. The sequence voice, silent,
    // silent, voice sends blocks 1, 2 (marked as end of spurt) and 4, at time points 1800, 3600
    // and 7200 past the start value.
    if (!block->is_silent) {
      is_silent_ = false;
      return false;
    }
    if (!is_silent_) {
      // The first silent block after voice is still sent, as the end of the talk spurt.
      is_silent_ = true;
      return true;
    }
    block.reset();
  }
  // False with an empty block means nothing to send, so callers must check the block before
  // reading the flag.
  return false;
}

bool Encoder::positions_due(bool has_audio, Clock::time_point now) {
  if (periodic_ && now > periodic_->deadline) {
    periodic_->deadline = saturating_add(periodic_->deadline, periodic_->interval);
    // Catches up after a long pause so that missed refreshes don't come out in a burst. With a 100
    // ms interval and a deadline of 100, a pop at 350 first gets 200, which is past, and then 450.
    if (periodic_->deadline < now) periodic_->deadline = saturating_add(now, periodic_->interval);
    positions_dirty_ = false;
    return true;
  }
  // Audio carries the positions anyway, so it also settles a pending change.
  if (!has_audio && !positions_dirty_) return false;
  positions_dirty_ = false;
  return true;
}

expected<std::optional<size_t>, EncoderError> Encoder::pop(std::span<uint8_t> out, Clock::time_point now) {
  // 1. Audio: the next block that is to be sent, if any.
  std::optional<Block> block;
  auto end_of_spurt = next_block(block);
  if (!end_of_spurt) return unexpected(std::move(end_of_spurt).error());

  // 2. Encoding.
  Datagram datagram;
  if (block) {
    // The payload is a view into audio_'s buffer; it stays valid here because serialization
    // happens before any further encode.
    auto content = audio_.encode(*block, *end_of_spurt);
    if (!content) return unexpected(EncoderError{content.error()});
    datagram.header.kind = DatagramKind::Audio;
    datagram.audio = *content;
  }

  // 3. Is a datagram due at all?
  if (!positions_due(block.has_value(), now)) return std::optional<size_t>();

  // 4. Prefix, kind, media header with every position, and the audio content.
  datagram.header.media = media_;
  // An empty buffer has no room even for the prefix byte, and both out[0] and subspan(1) need at
  // least one byte.
  if (out.empty()) return unexpected(EncoderError{EncoderError::WriteFailed{{SerializationError::Kind::Io, msgpack::text::kWriteWhole}}});
  out[0] = 0x00;
  ByteSink sink(out.subspan(1));
  if (auto r = datagram.serialize(sink); !r) return unexpected(EncoderError{EncoderError::WriteFailed{r.error()}});
  // The sink counts from the second byte, so the prefix is added back.
  return std::optional<size_t>(1 + sink.size());
}

expected<void, EncoderError> Encoder::set_position(Channel channel, float x, float y, float z) {
  if (channel > kMaxChannel) return unexpected(EncoderError{InvalidChannelError{}});
  // Converted before the list is touched, so refused coordinates leave an existing position as it
  // was.
  auto position = Position::from_floats(channel, x, y, z);
  if (!position) return unexpected(EncoderError{position.error()});
  Position* begin = media_.slots.data();
  Position* end = begin + media_.count;
  // Finds the channel's entry or the place to insert it. With channels 0, 5, 9, setting 7 lands on
  // 9, which shifts up to give 0, 5, 7, 9.
  Position* at = std::lower_bound(begin, end, channel, [](const Position& p, Channel c) { return p.channel < c; });
  if (at != end && at->channel == channel) {
    *at = *position;
  } else {
    if (media_.count == kMaxPositions) return unexpected(EncoderError{EncoderError::PositionLimit{}});
    // Moves from the back because the ranges overlap; the limit check above guarantees the free
    // slot at the end.
    std::move_backward(at, end, end + 1);
    *at = *position;
    ++media_.count;
  }
  // Has no effect with a periodic schedule: the change then waits for the next refresh or audio
  // datagram.
  mark_positions_changed();
  return {};
}

expected<void, EncoderError> Encoder::clear_position(Channel channel) {
  if (channel > kMaxChannel) return unexpected(EncoderError{InvalidChannelError{}});
  Position* begin = media_.slots.data();
  Position* end = begin + media_.count;
  Position* at = std::find_if(begin, end, [channel](const Position& p) { return p.channel == channel; });
  if (at != end) {
    // Closes the gap in order, keeping the sorting that set_position's binary search relies on.
    // Channel 0 can be removed too, leaving an empty list.
    std::move(at + 1, end, at);
    --media_.count;
  }
  // Marked also when nothing was removed: the next pop confirms the current list.
  mark_positions_changed();
  return {};
}

nlohmann::json Encoder::dump() const {
  const size_t entries = queue_.size();
  // The counters are shown as signed 32-bit numbers, so a time point of 4294967295 appears as -1.
  return {
      {"sample_rate", ingress_.sample_rate()},
      {"stereo", ingress_.stereo()},
      {"queue", {{"entries", entries}, {"size", entries * kBlockSamples}}},
      {"encoder",
       {
           {"timestamp", static_cast<int32_t>(audio_.time_point())},
           {"sequence_number", static_cast<int32_t>(audio_.sequence_number())},
           {"is_silent", is_silent_},
           {"opus", audio_.opus().dump()},
       }},
      {"pipeline", pipeline_->dump()},
  };
}

}  // namespace ivra::audio
