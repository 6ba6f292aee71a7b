/*
 * Turns the datagrams of one peer into output samples in two separately called halves that meet in
 * the jitter buffer. The receiving half checks and parses a datagram, replaces the stored header
 * and files any audio as a jitter entry. The playing half is driven by the egress converter, which
 * calls back for blocks; each callback takes one jitter decision, has Opus carry it out and passes
 * the block through the pipeline. Opus keeps state from packet to packet, so it is reset on the
 * receiving side whenever the jitter buffer starts over.
 */
#include "media/audio/decoder.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <opus.h>

namespace ivra::audio {

expected<Decoder, OpusDecoderError> Decoder::create(uint32_t sample_rate, bool stereo) {
  return create(sample_rate, stereo, JitterLogger::from_environment());
}

expected<Decoder, OpusDecoderError> Decoder::create(uint32_t sample_rate, bool stereo,
                                                    std::unique_ptr<JitterLogger> logger) {
  auto opus = AudioDecoder::create();
  if (!opus) return unexpected(opus.error());
  return Decoder(std::move(*opus), sample_rate, stereo, std::move(logger));
}

// The pipeline lives on the heap behind a shared pointer, so handles given to callers stay valid
// when the Decoder itself is moved out of create.
Decoder::Decoder(AudioDecoder opus, uint32_t sample_rate, bool stereo, std::unique_ptr<JitterLogger> logger)
    : jitter_(std::move(logger)),
      opus_(std::move(opus)),
      egress_(sample_rate, stereo),
      pipeline_(std::make_shared<Pipeline>()) {}

std::optional<int32_t> Decoder::opus_complexity() const { return opus_.get(OPUS_GET_COMPLEXITY_REQUEST); }

bool Decoder::is_old_stream(uint32_t ssrc) const {
  const auto old = old_ssrcs();
  return std::find(old.begin(), old.end(), ssrc) != old.end();
}

void Decoder::start_stream(uint32_t ssrc) {
  if (jitter_.statistics().packets_seen > 0) {
    opus_.reset();
    jitter_.reset();
  }
  // Zero is the initial value, so the first stream leaves no entry behind. With 16 IDs held,
  // entries 1 to 15 move down to 0 to 14 and the finished stream takes index 15, which keeps the
  // list oldest first.
  if (ssrc_id_ != 0) {
    if (old_count_ == kMaxOldStreams) {
      std::copy(old_ssrcs_.begin() + 1, old_ssrcs_.end(), old_ssrcs_.begin());
      --old_count_;
    }
    old_ssrcs_[old_count_++] = ssrc_id_;
  }
  ssrc_id_ = ssrc;
}

expected<bool, DecoderError> Decoder::push(ByteView datagram) {
  if (datagram.empty() || datagram[0] != 0x00) return unexpected(DecoderError{decoder_text::kFrameIdNotZero});
  auto parsed = Datagram::parse(datagram.subspan(1));
  if (!parsed) return unexpected(DecoderError{std::string(parsed.error().message())});
  const Datagram& d = *parsed;
  switch (d.kind()) {
    case DatagramKind::Socket: return unexpected(DecoderError{decoder_text::kNotMedia});
    case DatagramKind::Unknown: return false;
    case DatagramKind::MediaOnly:
    case DatagramKind::Audio: break;
  }
  const bool has_audio = d.kind() == DatagramKind::Audio;
  // Stragglers of a finished stream never disturb the current one.
  if (has_audio && d.audio.ssrc_id != ssrc_id_ && is_old_stream(d.audio.ssrc_id)) return false;

  // Must run before header_ is overwritten on the next line. The comparison goes element by
  // element, so the same positions in another order count as a change.
  const bool positions_changed = !std::ranges::equal(header_.positions(), d.header.media.positions());
  header_ = d.header.media;

  if (has_audio) {
    if (d.audio.ssrc_id != ssrc_id_) start_stream(d.audio.ssrc_id);
    JitterEntry entry;
    entry.ssrc_id = d.audio.ssrc_id;
    entry.sequence_number = d.audio.sequence_number;
    entry.time_point = d.audio.time_point;
    entry.payload = Payload(d.audio.payload);
    entry.is_end_of_spurt = d.audio.is_end_of_spurt;
    entry.full_rtt_hint = kRttHint;
    if (jitter_.push(std::move(entry))) opus_.reset();
  }
  return positions_changed;
}

expected<std::optional<Block>, Decoder::BlockError> Decoder::next_block() {
  // The block starts as zeros, and `samples` points into its storage, so the block has to stay in
  // place until decoding is done.
  std::optional<Block> block(std::in_place);
  const std::span<float, kBlockSamples> samples(block->samples);
  const auto decode = [&](std::optional<ByteView> packet, std::span<float, kBlockSamples> into,
                          bool fec) -> std::optional<BlockError> {
    if (auto r = opus_.decode(packet, into, fec); !r) return BlockError{r.error().message()};
    return std::nullopt;
  };

  JitterOutput decision = jitter_.pop();
  std::optional<BlockError> failure;
  switch (decision.kind) {
    case JitterOutput::Kind::Packet:
      if (decision.accelerated) {
        // The frame before this packet was discarded to shorten the buffer: let the decoder's
        // state pass through it by decoding the packet's FEC data, and throw that audio away.
        std::array<float, kBlockSamples> scratch;
        failure = decode(decision.payload->view(), scratch, true);
        if (failure) break;
      }
      failure = decode(decision.payload->view(), samples, false);
      break;
    case JitterOutput::Kind::Lost:
      // A payload here belongs to a later packet, whose FEC data rebuilds the lost frame; without
      // one, Opus must conceal the gap from its own state.
      failure = decode(decision.payload ? std::optional<ByteView>(decision.payload->view()) : std::nullopt, samples, true);
      break;
    case JitterOutput::Kind::Silence:
      // Opus is not called, so its state stands still; the zeroed block still runs through the
      // pipeline.
      block->is_silent = true;
      break;
  }
  if (failure) return unexpected(std::move(*failure));
  // The pipeline may empty `block`; that is returned as a success without a block, not as an
  // error.
  if (auto r = pipeline_->process(block); !r) return unexpected(BlockError{r.error().message()});
  return block;
}

expected<bool, DecoderError> Decoder::pop(std::span<float> out) {
  auto result = egress_.process(out, [this] { return next_block(); });
  if (!result) return unexpected(DecoderError{result.error().message()});
  if (result->written != out.size()) {
    throw std::logic_error("egress conversion wrote " + std::to_string(result->written) + " of " +
                           std::to_string(out.size()) + " samples");
  }
  return result->is_silent;
}

std::optional<Position> Decoder::position(Channel channel) const {
  for (const Position& p : positions())
    if (p.channel == channel) return p;
  return std::nullopt;
}

ChannelMask Decoder::active_channels() const {
  ChannelMask mask = 0;
  // Channels 0 and 3, for example, give 1 | 8 = 9.
  for (const Position& p : positions()) mask |= ChannelMask{1} << p.channel;
  return mask;
}

nlohmann::json Decoder::dump() const {
  const auto sequence = jitter_.last_sequence();
  nlohmann::json decoder = {
      {"timestamp", jitter_.base()},
      {"sequence_number", sequence ? nlohmann::json(static_cast<int32_t>(*sequence)) : nlohmann::json(nullptr)},
      {"is_silent", is_silent()},
      {"jitter_buffer", jitter_.statistics().to_json()},
      {"opus", opus_.dump()},
  };
  return {
      {"sample_rate", sample_rate()},
      {"stereo", stereo()},
      {"decoder", std::move(decoder)},
      {"pipeline", pipeline_->dump()},
  };
}

}  // namespace ivra::audio
