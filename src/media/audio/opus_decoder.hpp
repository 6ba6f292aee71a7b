#pragma once
// A libopus decoder fixed at 48000 Hz stereo, owned RAII-style. It decodes one 20 ms block per
// call: a packet, the forward error correction data a packet carries for the frame before it, or
// a concealed frame. Every failure names the libopus call that failed and carries libopus's own
// text for the error code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "media/audio/block.hpp"

struct OpusDecoder;

namespace ivra::audio {

// "{call}: {libopus text}", e.g. "opus_decode_float: corrupted stream".
struct OpusDecoderError {
  const char* call = "";
  int code = 0;
  std::string message() const;
};

class AudioDecoder {
 public:
  // Fails as "opus_decoder_create".
  static expected<AudioDecoder, OpusDecoderError> create();

  // Decodes 960 stereo frames into `out`. `fec` selects the FEC data that `packet` carries for the
  // frame before it instead of the packet's own frame; no packet (or an empty one) asks for packet
  // loss concealment. Returns the frames decoded (a shorter packet leaves the rest of `out` as
  // it was). Fails as "opus_decode_float".
  expected<size_t, OpusDecoderError> decode(std::optional<ByteView> packet, std::span<float, kBlockSamples> out,
                                            bool fec);

  // Forgets the stream (OPUS_RESET_STATE): the next packet decodes as the start of a new one.
  void reset();

  // OPUS_SET_COMPLEXITY (0..10; libopus's default is 0). From 5 up, lost frames are concealed by
  // the deep PLC network; 6 and 7 add the LACE and NoLACE speech enhancers. It stays across
  // reset(). Fails as "opus_decoder_ctl(OPUS_SET_COMPLEXITY)".
  expected<void, OpusDecoderError> set_complexity(int complexity);

  // An OPUS_GET_… request with an opus_int32 result; nothing when libopus refuses it.
  std::optional<int32_t> get(int request) const;
  std::optional<uint32_t> final_range() const;

  // {"bandwidth", "final_range", "gain", "last_packet_duration", "pitch", "sample_rate"}; the
  // bandwidth by name ("Fullband", ...), the rest as numbers, null where a request fails or the
  // bandwidth has no name (before the first packet).
  nlohmann::json dump() const;

  // Bytes of libopus state behind this decoder.
  static size_t state_size();

 private:
  struct Deleter {
    void operator()(::OpusDecoder* decoder) const;
  };
  explicit AudioDecoder(::OpusDecoder* decoder) : decoder_(decoder) {}

  std::unique_ptr<::OpusDecoder, Deleter> decoder_;
};

}  // namespace ivra::audio
