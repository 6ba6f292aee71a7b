/*
 * Wraps a libopus decoder state in calls that return either a value or an error naming the libopus
 * function that failed. Creation hands the raw state to a unique_ptr whose deleter frees it.
 * Decoding advances that state block by block, so calls have to follow playout order. Queries read
 * the state one request at a time, and the JSON dump is put together from them.
 */
#include "media/audio/opus_decoder.hpp"
#include "media/audio/opus_names.hpp"

#include <limits>

#include <nlohmann/json.hpp>
#include <opus.h>

namespace ivra::audio {

namespace {

// The bandwidth of the last decoded packet by name; null before the first one.
nlohmann::json bandwidth_name(std::optional<int32_t> v) { return v ? opus_bandwidth_name(*v) : nullptr; }

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  // Both arms are built as json because a number and nullptr have no common type for the
  // conditional operator.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string OpusDecoderError::message() const { return std::string(call) + ": " + opus_strerror(code); }

void AudioDecoder::Deleter::operator()(::OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

expected<AudioDecoder, OpusDecoderError> AudioDecoder::create() {
  int error = OPUS_OK;
  ::OpusDecoder* decoder = opus_decoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(kChannels), &error);
  // OPUS_ALLOC_FAIL stands in when libopus returns no state but leaves the code at OPUS_OK, so the
  // error never reads as success.
  if (!decoder) return unexpected(OpusDecoderError{"opus_decoder_create", error == OPUS_OK ? OPUS_ALLOC_FAIL : error});
  return AudioDecoder(decoder);
}

expected<size_t, OpusDecoderError> AudioDecoder::decode(std::optional<ByteView> packet,
                                                        std::span<float, kBlockSamples> out, bool fec) {
  const unsigned char* data = nullptr;
  opus_int32 length = 0;
  // No packet and an empty one both leave a null pointer and length 0, which libopus takes as a
  // lost frame.
  if (packet && !packet->empty()) {
    // Longer than any Opus packet can be; libopus reports it as corrupted.
    if (packet->size() > static_cast<size_t>(std::numeric_limits<opus_int32>::max()))
      return unexpected(OpusDecoderError{"opus_decode_float", OPUS_INVALID_PACKET});
    data = packet->data();
    length = static_cast<opus_int32>(packet->size());
  }
  // The size counts samples per channel: 960 for the 1920 floats of `out`. It is the room for a
  // normal packet, but the exact length to produce for concealment or FEC.
  const int frames = opus_decode_float(decoder_.get(), data, length, out.data(), static_cast<int>(kBlockFrames), fec ? 1 : 0);
  if (frames < 0) return unexpected(OpusDecoderError{"opus_decode_float", frames});
  return static_cast<size_t>(frames);
}

// Settings such as the complexity survive this; only the signal history goes.
void AudioDecoder::reset() { opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE); }

expected<void, OpusDecoderError> AudioDecoder::set_complexity(int complexity) {
  if (const int r = opus_decoder_ctl(decoder_.get(), OPUS_SET_COMPLEXITY(complexity)); r != OPUS_OK)
    return unexpected(OpusDecoderError{"opus_decoder_ctl(OPUS_SET_COMPLEXITY)", r});
  return {};
}

std::optional<int32_t> AudioDecoder::get(int request) const {
  opus_int32 value = 0;
  if (opus_decoder_ctl(decoder_.get(), request, &value) != OPUS_OK) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Separate from get() because this request writes an unsigned value: 0x90000000 would come out
// negative as an int32_t.
std::optional<uint32_t> AudioDecoder::final_range() const {
  opus_uint32 value = 0;
  if (opus_decoder_ctl(decoder_.get(), OPUS_GET_FINAL_RANGE_REQUEST, &value) != OPUS_OK) return std::nullopt;
  return static_cast<uint32_t>(value);
}

nlohmann::json AudioDecoder::dump() const {
  return {
      {"bandwidth", bandwidth_name(get(OPUS_GET_BANDWIDTH_REQUEST))},
      {"final_range", or_null(final_range())},
      {"sample_rate", or_null(get(OPUS_GET_SAMPLE_RATE_REQUEST))},
      {"gain", or_null(get(OPUS_GET_GAIN_REQUEST))},
      {"last_packet_duration", or_null(get(OPUS_GET_LAST_PACKET_DURATION_REQUEST))},
      {"pitch", or_null(get(OPUS_GET_PITCH_REQUEST))},
  };
}

size_t AudioDecoder::state_size() { return static_cast<size_t>(opus_decoder_get_size(static_cast<int>(kChannels))); }

}  // namespace ivra::audio
