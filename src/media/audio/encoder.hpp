#pragma once
// The encoder path: the caller's samples are cut into 20 ms blocks, run through the effect
// pipeline, silence is suppressed, the rest is Opus-encoded, and each result is written as one
// voice datagram (HTTP datagram prefix 0x00, media header with the sender's positions, audio
// content). Everything runs synchronously on the owner's thread; only the pipeline is shared.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/protocol/datagram.hpp"
#include "common/base/expected.hpp"
#include "common/protocol/position.hpp"
#include "media/audio/block.hpp"
#include "media/audio/opus_encoder.hpp"
#include "media/audio/pipeline.hpp"
#include "media/audio/resampler.hpp"

namespace ivra::audio {

// The 90 kHz clock of time points: one block is 1800 ticks.
inline constexpr uint32_t kTicksPerBlock = 1800;

struct EncoderConfig {
  uint32_t sample_rate = kSampleRate;     // the caller's rate in Hz; resampled to 48000 inside
  bool stereo = false;                    // the caller's samples are interleaved L, R, L, R, …
  bool application_voip = true;           // tune Opus for voice (VoIP) rather than music/audio
  uint32_t bitrate_bps = 32000;           // Opus target bitrate, constant
  uint32_t packet_loss_perc = 15;         // expected packet loss in percent (tunes FEC)
  uint64_t position_update_interval_ms = 0;  // re-send positions this often; 0: only when changed

  // The bitrate that an unset bitrate becomes: 128000 for stereo, 32000 for mono.
  static constexpr uint32_t default_bitrate(bool stereo) { return stereo ? 128000 : 32000; }
  static EncoderConfig voice_mono(uint32_t sample_rate);
  static EncoderConfig music_stereo(uint32_t sample_rate);
};

struct EncoderError {
  // "position limit reached (12)": a thirteenth channel.
  struct PositionLimit {
    std::string message() const;
  };
  // "failed to encode packet; {}": the datagram did not fit the output buffer.
  struct WriteFailed {
    SerializationError error;
    std::string message() const;
  };
  std::variant<OpusEncoderError, PipelineError, WriteFailed, PositionLimit, InvalidChannelError, PositionError> cause;

  std::string message() const;
};

// The Opus side of an encoder: the codec and the numbering of one stream.
class AudioEncoder {
 public:
  // An encoder configured as `config` asks, with random stream id and start values.
  static expected<AudioEncoder, OpusEncoderError> create(const EncoderConfig& config);

  // One more block has passed (encoded or not): the time point moves on by 1800 ticks.
  void advance() { time_point_ += kTicksPerBlock; }
  // Encodes `block` as the next packet of the stream. The content's payload refers into this
  // encoder's buffer until the next call. The sequence number moves on only on success.
  expected<AudioContent, OpusEncoderError> encode(const Block& block, bool is_end_of_spurt);

  uint32_t ssrc_id() const { return ssrc_id_; }
  uint32_t time_point() const { return time_point_; }
  uint32_t sequence_number() const { return sequence_number_; }  // of the next packet
  const OpusStereoEncoder& opus() const { return opus_; }

 private:
  explicit AudioEncoder(OpusStereoEncoder opus);

  OpusStereoEncoder opus_;
  uint32_t ssrc_id_ = 0;
  uint32_t time_point_ = 0;
  uint32_t sequence_number_ = 0;
  std::array<uint8_t, OpusStereoEncoder::kMaxPacket> payload_{};
};

class Encoder {
 public:
  using Clock = std::chrono::steady_clock;
  // The buffer size that always holds one datagram of this encoder.
  static constexpr size_t kDatagramCapacity = 2048;

  // Creates the Opus encoder and applies the config (in-band FEC, constant bitrate, loss
  // percentage, bitrate, signal); fails with the libopus call that refused. `now` starts the
  // periodic position schedule. The encoder transmits on channel 0 at the origin.
  static expected<Encoder, EncoderError> create(const EncoderConfig& config, PeerId peer_id,
                                                Clock::time_point now = Clock::now());

  // Resamples and queues the caller's samples as blocks; nothing is encoded here.
  void push(std::span<const float> samples);

  // Writes the next datagram, prefix byte included, into `out` and returns its length; nothing
  // when no audio is pending and no position update is due. At most one block is encoded per
  // call, so the owner calls again until nothing comes. On an error the failing block is gone
  // and the encoder stays usable.
  expected<std::optional<size_t>, EncoderError> pop(std::span<uint8_t> out, Clock::time_point now = Clock::now());

  // Transmits on `channel` (0..=63) at (x, y, z), replacing its position if it has one; at most
  // 12 channels. Coordinates are rounded to 1/16; NaN and infinities are refused.
  expected<void, EncoderError> set_position(Channel channel, float x, float y, float z);
  // Stops transmitting on `channel`; a channel without a position is no error.
  expected<void, EncoderError> clear_position(Channel channel);

  std::span<const Position> positions() const { return media_.positions(); }
  PeerId peer_id() const { return media_.peer_id; }
  bool is_silent() const { return is_silent_; }
  uint32_t sample_rate() const { return ingress_.sample_rate(); }
  bool stereo() const { return ingress_.stereo(); }
  size_t queued_blocks() const { return queue_.size(); }
  const AudioEncoder& audio() const { return audio_; }
  // The effect pipeline every block passes before encoding; shared with its Python handles.
  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }

  // Resampler, queue, Opus state and pipeline as a JSON object.
  nlohmann::json dump() const;

 private:
  struct Periodic {
    Clock::duration interval;
    Clock::time_point deadline;
  };

  Encoder(const EncoderConfig& config, PeerId peer_id, AudioEncoder audio, Clock::time_point now);
  // Takes queued blocks through the pipeline and the silence rule until one is to be sent: it is
  // left in `block` and the result tells whether it ends a talk spurt. `block` stays empty when
  // the queue runs empty.
  expected<bool, EncoderError> next_block(std::optional<Block>& block);
  // Whether this pop writes a datagram: always with audio, else when the positions changed or a
  // periodic refresh is due. Moves the refresh deadline on and clears the dirty flag.
  bool positions_due(bool has_audio, Clock::time_point now);
  void mark_positions_changed() {
    if (!periodic_) positions_dirty_ = true;
  }

  IngressResampler ingress_;
  std::deque<Block> queue_;
  AudioEncoder audio_;
  MediaHeader media_;  // peer id and positions, sorted by channel
  std::shared_ptr<Pipeline> pipeline_;
  std::optional<Periodic> periodic_;
  bool positions_dirty_ = false;
  bool is_silent_ = true;
};

}  // namespace ivra::audio
