/*
 * Drives a libopus encoder state through its control interface and turns libopus return codes into
 * errors that name the failed call. The setters funnel into one private helper, and encoding then
 * uses whatever settings the state holds at that moment. The dump reads the values back from
 * libopus rather than from a cached copy, translating some numbers into names or booleans on the
 * way.
 */
#include "media/audio/opus_encoder.hpp"
#include "media/audio/opus_names.hpp"

#include <string>

#include <nlohmann/json.hpp>
#include <opus.h>

namespace ivra::audio {

namespace {

// Names of the values that libopus reports for bitrate and signal; null for a value
// without a name.
nlohmann::json bitrate_name(int32_t v) {
  // The two special values are tested first, as they are markers and not rates; a plain 32000
  // becomes "Bits(32000)".
  switch (v) {
    case OPUS_AUTO: return "Auto";
    case OPUS_BITRATE_MAX: return "Max";
    default: return "Bits(" + std::to_string(v) + ")";
  }
}

nlohmann::json signal_name(int32_t v) {
  switch (v) {
    case OPUS_AUTO: return "Auto";
    case OPUS_SIGNAL_VOICE: return "Voice";
    case OPUS_SIGNAL_MUSIC: return "Music";
    default: return nullptr;
  }
}

// Applies `f` only when a value is there, so the naming functions need no case for a refused
// request. `f` may return json itself or a plain number or bool.
template <class T, class F>
nlohmann::json or_null(const std::optional<T>& v, F&& f) {
  return v ? nlohmann::json(f(*v)) : nlohmann::json(nullptr);
}

}  // namespace

std::string OpusEncoderError::message() const { return std::string(call) + ": " + opus_strerror(code); }

// Runs only for a non-null pointer, as unique_ptr guarantees; an encoder that was moved from
// therefore frees nothing.
void OpusStereoEncoder::Deleter::operator()(::OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

expected<OpusStereoEncoder, OpusEncoderError> OpusStereoEncoder::create(bool voip) {
  int error = OPUS_OK;
  ::OpusEncoder* encoder = opus_encoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(kChannels),
                                               voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
  // A null state with the code still at OPUS_OK is reported as OPUS_ALLOC_FAIL, so a failure
  // always carries a real error code.
  if (!encoder) return unexpected(OpusEncoderError{"opus_encoder_create", error == OPUS_OK ? OPUS_ALLOC_FAIL : error});
  return OpusStereoEncoder(encoder);
}

// The error keeps the `call` pointer without copying the text, so pass a string literal or
// something else that outlives the error.
expected<void, OpusEncoderError> OpusStereoEncoder::set(int request, int32_t value, const char* call) {
  // opus_encoder_ctl is variadic and reads the argument back as opus_int32, so the value has to be
  // passed with exactly that type.
  const int error = opus_encoder_ctl(encoder_.get(), request, static_cast<opus_int32>(value));
  if (error != OPUS_OK) return unexpected(OpusEncoderError{call, error});
  return {};
}

// Takes a number where the VBR setters take a bool, and leaves the range check to libopus.
expected<void, OpusEncoderError> OpusStereoEncoder::set_inband_fec(int32_t mode) {
  return set(OPUS_SET_INBAND_FEC_REQUEST, mode, "opus_encoder_ctl(OPUS_SET_INBAND_FEC)");
}
expected<void, OpusEncoderError> OpusStereoEncoder::set_vbr(bool enabled) {
  return set(OPUS_SET_VBR_REQUEST, enabled ? 1 : 0, "opus_encoder_ctl(OPUS_SET_VBR)");
}
expected<void, OpusEncoderError> OpusStereoEncoder::set_vbr_constraint(bool constrained) {
  return set(OPUS_SET_VBR_CONSTRAINT_REQUEST, constrained ? 1 : 0, "opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)");
}
expected<void, OpusEncoderError> OpusStereoEncoder::set_packet_loss_perc(int32_t percent) {
  return set(OPUS_SET_PACKET_LOSS_PERC_REQUEST, percent, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)");
}
expected<void, OpusEncoderError> OpusStereoEncoder::set_bitrate(int32_t bits_per_second) {
  return set(OPUS_SET_BITRATE_REQUEST, bits_per_second, "opus_encoder_ctl(OPUS_SET_BITRATE)");
}
expected<void, OpusEncoderError> OpusStereoEncoder::set_signal(int32_t signal) {
  return set(OPUS_SET_SIGNAL_REQUEST, signal, "opus_encoder_ctl(OPUS_SET_SIGNAL)");
}

expected<size_t, OpusEncoderError> OpusStereoEncoder::encode(const Block& block, std::span<uint8_t> out) {
  // libopus refuses an empty buffer itself, but must not be handed the null pointer of one.
  if (out.empty()) return unexpected(OpusEncoderError{"opus_encode_float", OPUS_BAD_ARG});
  // Capping at kMaxPacket also keeps the cast in range: a 4000-byte buffer gives 1270, a 500-byte
  // one gives 500. libopus treats this as a hard limit on the packet it writes.
  const auto capacity = static_cast<opus_int32>(out.size() < kMaxPacket ? out.size() : kMaxPacket);
  // The frame size is per channel, so 960 goes with 1920 interleaved floats.
  const opus_int32 n =
      opus_encode_float(encoder_.get(), block.samples.data(), static_cast<int>(kBlockFrames), out.data(), capacity);
  if (n < 0) return unexpected(OpusEncoderError{"opus_encode_float", n});
  return static_cast<size_t>(n);
}

// Use it only for requests that write an opus_int32, since libopus stores through the pointer
// without knowing its real type.
std::optional<int32_t> OpusStereoEncoder::get(int request) const {
  opus_int32 value = 0;
  if (opus_encoder_ctl(encoder_.get(), request, &value) != OPUS_OK) return std::nullopt;
  return value;
}

// The range coder's final state uses all 32 bits, hence the unsigned variable. A decoder that has
// decoded the same packet reports the same number, which makes the two dumps comparable.
std::optional<uint32_t> OpusStereoEncoder::final_range() const {
  opus_uint32 value = 0;
  if (opus_encoder_ctl(encoder_.get(), OPUS_GET_FINAL_RANGE_REQUEST, &value) != OPUS_OK) return std::nullopt;
  return value;
}

nlohmann::json OpusStereoEncoder::dump() const {
  // The generic parameter keeps the type it is given, so final_range stays unsigned in the JSON.
  const auto number = [](auto v) { return v; };
  const auto flag = [](int32_t v) { return v != 0; };
  return {
      {"bandwidth", or_null(get(OPUS_GET_BANDWIDTH_REQUEST), opus_bandwidth_name)},
      {"bitrate", or_null(get(OPUS_GET_BITRATE_REQUEST), bitrate_name)},
      {"final_range", or_null(final_range(), number)},
      {"inband_fec", or_null(get(OPUS_GET_INBAND_FEC_REQUEST), number)},
      {"lookahead", or_null(get(OPUS_GET_LOOKAHEAD_REQUEST), number)},
      {"packet_loss_perc", or_null(get(OPUS_GET_PACKET_LOSS_PERC_REQUEST), number)},
      {"sample_rate", or_null(get(OPUS_GET_SAMPLE_RATE_REQUEST), number)},
      {"signal", or_null(get(OPUS_GET_SIGNAL_REQUEST), signal_name)},
      {"vbr", or_null(get(OPUS_GET_VBR_REQUEST), flag)},
      {"vbr_constraint", or_null(get(OPUS_GET_VBR_CONSTRAINT_REQUEST), flag)},
  };
}

}  // namespace ivra::audio
