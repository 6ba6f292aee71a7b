#pragma once
// The decoder of one remote peer: voice datagrams in, playable audio out at the caller's rate and
// layout. It learns the peer's ID, stream ID and positions from the datagrams, files the audio into
// its jitter buffer, and on every pop decodes exactly the blocks the output needs, runs them
// through its effect pipeline and converts them. It serves successive streams of the peer: a new
// stream ID resets the jitter buffer and the Opus decoder, and late packets of the previous
// streams are ignored. Single-threaded: the owner calls it on one thread (only the pipeline is
// shared).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/base/bytes.hpp"
#include "common/protocol/datagram.hpp"
#include "common/base/expected.hpp"
#include "common/protocol/position.hpp"
#include "media/audio/jitter.hpp"
#include "media/audio/opus_decoder.hpp"
#include "media/audio/pipeline.hpp"
#include "media/audio/resampler.hpp"

namespace ivra::audio {

// "failed to decode packet; {}" with the reason: a malformed datagram, an Opus or pipeline error,
// or the output conversion.
struct DecoderError {
  std::string reason;
  std::string message() const { return "failed to decode packet; " + reason; }
};

namespace decoder_text {
inline constexpr const char* kFrameIdNotZero = "h3 frame id must be zero";
inline constexpr const char* kNotMedia = "not a media datagram";
}  // namespace decoder_text

class Decoder {
 public:
  // Previous stream IDs of the peer that are remembered (and ignored), oldest dropped first.
  static constexpr size_t kMaxOldStreams = 16;
  // The round-trip hint filed with every packet: a target delay of 2 frames (40 ms).
  static constexpr RttHint kRttHint{0, 100'000'000};

  // Output at `sample_rate` Hz, interleaved stereo or mono. The jitter log is enabled when
  // IVRA_JITTER_LOG names a directory. Fails when libopus cannot create its decoder.
  static expected<Decoder, OpusDecoderError> create(uint32_t sample_rate, bool stereo);
  // The same with an explicit jitter log (none to disable it).
  static expected<Decoder, OpusDecoderError> create(uint32_t sample_rate, bool stereo,
                                                    std::unique_ptr<JitterLogger> logger);

  // Takes one datagram including its 0x00 prefix. Returns whether the channel positions changed.
  // Late, early, repeated and misaligned packets are absorbed by the jitter buffer; only a datagram
  // that cannot be read (or a socket datagram) fails, and then nothing changes. A datagram of an
  // unknown kind, and one of an earlier stream of this peer, is ignored (false).
  expected<bool, DecoderError> push(ByteView datagram);

  // Fills all of `out` (interleaved for stereo; a split frame continues on the next call) and
  // returns whether every block that contributed was silence. Blocks are decoded only as `out`
  // needs them. On failure the samples of this call are lost; the decoder stays usable.
  expected<bool, DecoderError> pop(std::span<float> out);

  // The position on `channel` from the latest datagram, if it was transmitted on that channel.
  std::optional<Position> position(Channel channel) const;
  std::span<const Position> positions() const { return header_.positions(); }
  // Bit c set for every channel c of positions().
  ChannelMask active_channels() const;

  PeerId peer_id() const { return header_.peer_id; }
  uint32_t ssrc_id() const { return ssrc_id_; }
  // Earlier stream IDs, oldest first.
  std::span<const uint32_t> old_ssrcs() const { return {old_ssrcs_.data(), old_count_}; }
  // Whether the output is silence now (no talk spurt in progress).
  bool is_silent() const { return !jitter_.in_spurt(); }
  uint32_t sample_rate() const { return egress_.sample_rate(); }
  bool stereo() const { return egress_.stereo(); }

  // The Opus decoder's complexity (AudioDecoder::set_complexity); libopus's default until set.
  expected<void, OpusDecoderError> set_opus_complexity(int complexity) { return opus_.set_complexity(complexity); }
  std::optional<int32_t> opus_complexity() const;

  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  const JitterBuffer& jitter() const { return jitter_; }

  // {"sample_rate", "stereo", "decoder": {"timestamp", "sequence_number", "is_silent",
  // "jitter_buffer": {statistics}, "opus": {...}}, "pipeline": [...]}.
  nlohmann::json dump() const;

 private:
  Decoder(AudioDecoder opus, uint32_t sample_rate, bool stereo, std::unique_ptr<JitterLogger> logger);

  // Why a block could not be made: an Opus or pipeline message.
  struct BlockError {
    std::string text;
    const std::string& message() const { return text; }
  };

  bool is_old_stream(uint32_t ssrc) const;
  void start_stream(uint32_t ssrc);
  // The next block for the output: one jitter decision, decoded and run through the pipeline
  // (which may hold it back: then no block).
  expected<std::optional<Block>, BlockError> next_block();

  JitterBuffer jitter_;
  AudioDecoder opus_;
  EgressResampler egress_;
  std::shared_ptr<Pipeline> pipeline_;
  MediaHeader header_;  // peer ID and positions of the latest accepted datagram
  uint32_t ssrc_id_ = 0;
  std::array<uint32_t, kMaxOldStreams> old_ssrcs_{};
  size_t old_count_ = 0;
};

}  // namespace ivra::audio
