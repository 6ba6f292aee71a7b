#pragma once
// A libopus encoder fixed at 48000 Hz stereo, owned RAII-style. Every failure names the libopus
// call that failed and carries libopus's own text for the error code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/base/expected.hpp"
#include "media/audio/block.hpp"

struct OpusEncoder;

namespace ivra::audio {

// "{call}: {libopus text}", e.g. "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument".
struct OpusEncoderError {
  const char* call = "";
  int code = 0;
  std::string message() const;
};

class OpusStereoEncoder {
 public:
  // The largest packet written: the payload buffer of an encoder.
  static constexpr size_t kMaxPacket = 1270;

  // A 48000 Hz two-channel encoder optimised for voice (OPUS_APPLICATION_VOIP) or for general
  // audio (OPUS_APPLICATION_AUDIO). Fails as "opus_encoder_create".
  static expected<OpusStereoEncoder, OpusEncoderError> create(bool voip);

  // Settings, each failing as "opus_encoder_ctl(OPUS_SET_…)".
  expected<void, OpusEncoderError> set_inband_fec(int32_t mode);
  expected<void, OpusEncoderError> set_vbr(bool enabled);
  expected<void, OpusEncoderError> set_vbr_constraint(bool constrained);
  expected<void, OpusEncoderError> set_packet_loss_perc(int32_t percent);
  expected<void, OpusEncoderError> set_bitrate(int32_t bits_per_second);
  expected<void, OpusEncoderError> set_signal(int32_t signal);

  // Encodes one block (960 stereo frames, 20 ms) into `out` (at most kMaxPacket bytes are used)
  // and returns the packet's length. Fails as "opus_encode_float".
  expected<size_t, OpusEncoderError> encode(const Block& block, std::span<uint8_t> out);

  // An OPUS_GET_… request with an opus_int32 result; nothing when libopus refuses it.
  std::optional<int32_t> get(int request) const;
  std::optional<uint32_t> final_range() const;

  // The current settings as a JSON object (keys sorted): "bandwidth", "bitrate" and "signal" as
  // names ("Fullband", "Bits(32000)", "Voice", …), "vbr" and "vbr_constraint" as booleans, the
  // rest as numbers; null where a request fails or a value has no name.
  nlohmann::json dump() const;

 private:
  struct Deleter {
    void operator()(::OpusEncoder* encoder) const;
  };
  explicit OpusStereoEncoder(::OpusEncoder* encoder) : encoder_(encoder) {}
  expected<void, OpusEncoderError> set(int request, int32_t value, const char* call);

  std::unique_ptr<::OpusEncoder, Deleter> encoder_;
};

}  // namespace ivra::audio
