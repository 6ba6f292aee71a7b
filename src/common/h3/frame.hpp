#pragma once
// HTTP/3 frames: the five kinds this client uses, their encoder, the decoder over a BufferChain,
// and FrameReader, which cuts one receive stream into frames as its bytes arrive.
#include <cstdint>
#include <string>
#include <variant>

#include "common/h3/buffer_chain.hpp"
#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/h3/codes.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/settings.hpp"
#include "common/h3/varint.hpp"

namespace ivra::h3 {

// A frame type as "0x" and at least two lower-case hex digits: "0x07", "0x21", "0x2b603742".
std::string frame_type_hex(uint64_t type);

struct FrameError {
  enum class Kind : uint8_t {
    Settings,      // the SETTINGS payload did not decode
    Headers,       // the HEADERS field section did not decode
    Incomplete,    // the frame is not all there (yet)
    UnknownFrame,  // a frame of a type this client does not use; its bytes were skipped
    TooLarge,      // the frame's length exceeds what this client buffers (limits::kH3FramePayload)
  };
  Kind kind = Kind::Incomplete;
  SettingsError settings;  // Settings
  QpackError headers;      // Headers
  uint64_t needed = 0;     // Incomplete: bytes missing, as far as known
  uint64_t type = 0;       // UnknownFrame

  static FrameError incomplete(uint64_t needed) { return {Kind::Incomplete, {}, {}, needed, 0}; }
  static FrameError unknown(uint64_t type) { return {Kind::UnknownFrame, {}, {}, 0, type}; }
  static FrameError too_large(uint64_t type) { return {Kind::TooLarge, {}, {}, 0, type}; }
  static FrameError of(SettingsError e) { return {Kind::Settings, e, {}, 0, 0}; }
  static FrameError of(QpackError e) { return {Kind::Headers, {}, e, 0, 0}; }

  // "failed parsing settings(...)", "failed parsing headers(...)", "not enough data in buffer",
  // "unknown frame of type 0x07", "frame of type 0x01 too large".
  std::string message() const;
  bool operator==(const FrameError&) const = default;
};

struct DataFrame {
  Bytes payload;
  bool operator==(const DataFrame&) const = default;
};
// A grease frame type (0x1f * N + 0x21), kept so that it can be skipped or sent again as it was.
struct ReservedFrame {
  uint64_t type = 0x21;
  Bytes payload;
  bool operator==(const ReservedFrame&) const = default;
};
// Type 0x41 and the session ID, with no length: the first item on a bidirectional stream of a
// WebTransport session. The frame layer of that stream ends after it.
struct WebTransportBidiStream {
  uint64_t session_id = 0;
  bool operator==(const WebTransportBidiStream&) const = default;
};

struct Frame {
  using Variant = std::variant<DataFrame, Settings, Headers, ReservedFrame, WebTransportBidiStream>;
  Variant v;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v);
  }

  // Appends the encoded frame. Fails only when a type, length or value does not fit a variable-
  // length integer; `out` is then unchanged.
  expected<void, VarIntBoundsExceeded> encode(Bytes& out) const;
  // Decodes one frame at the cursor. Incomplete leaves the cursor where it was; anything else
  // moves it past the frame's bytes (also for UnknownFrame and the payload errors).
  static expected<Frame, FrameError> decode(BufferChain::Cursor& cursor);

  // A short description for log lines, like "Data(12 bytes)".
  std::string describe() const;
  bool operator==(const Frame&) const = default;
};

// The next step of a FrameReader.
struct NeedMoreData {
  bool operator==(const NeedMoreData&) const = default;
};
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};
using FrameReadOutcome = std::variant<NeedMoreData, Frame, EndOfStream>;

// Frames of one receive stream. Feed what the stream delivers, then call read() until it asks for
// more data: it returns a frame, NeedMoreData, EndOfStream after finish() with nothing buffered,
// or an error. A frame is decoded only when all of it has arrived, so a frame whose length exceeds
// limits::kH3FramePayload (limits::kH3FieldSection for HEADERS) is the error TooLarge as soon as its
// header is read: the stream cannot go on and its owner closes it (H3_EXCESSIVE_LOAD).
class FrameReader {
 public:
  void feed(ByteView chunk) { buffer_.push(chunk); }
  void feed(Bytes&& chunk) { buffer_.push(std::move(chunk)); }
  // The stream ended, or reading it failed (the cause does not matter here): buffered bytes are
  // still read, and a partial frame left at the end is the error Incomplete.
  void finish() { finished_ = true; }
  bool finished() const noexcept { return finished_; }

  expected<FrameReadOutcome, FrameError> read();

  // Bytes received but not yet consumed, for the layer that takes the stream over (after the
  // CONNECT response, after a WebTransport stream signal). Leaves the reader empty.
  Bytes take_buffered() { return buffer_.take_all(); }
  size_t buffered() const noexcept { return buffer_.size(); }

 private:
  BufferChain buffer_;
  bool finished_ = false;
};

}  // namespace ivra::h3
