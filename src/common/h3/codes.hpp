#pragma once
// HTTP/3 protocol constants (RFC 9114, RFC 9204, WebTransport over HTTP/3) and the close and stop
// requests that the sans-I/O layers hand to the QUIC connection.
#include <cstdint>
#include <string>

namespace ivra::h3 {

// Application error codes.
enum class ErrorCode : uint64_t {
  NoError = 0x100,
  GeneralProtocolError = 0x101,
  InternalError = 0x102,
  StreamCreationError = 0x103,
  ClosedCriticalStream = 0x104,
  FrameUnexpected = 0x105,
  FrameError = 0x106,
  ExcessiveLoad = 0x107,
  SettingsError = 0x109,
  MissingSettings = 0x10a,
  RequestRejected = 0x10b,
  RequestIncomplete = 0x10d,
};

constexpr uint64_t code_value(ErrorCode c) { return static_cast<uint64_t>(c); }

namespace frame_type {
inline constexpr uint64_t kData = 0x00;
inline constexpr uint64_t kHeaders = 0x01;
inline constexpr uint64_t kSettings = 0x04;
inline constexpr uint64_t kWebTransportStream = 0x41;
// Grease: 0x1f * N + 0x21.
constexpr bool is_reserved(uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }
}  // namespace frame_type

// Types of unidirectional streams, the first integer on the stream.
enum class StreamType : uint64_t {
  Control = 0x00,
  Push = 0x01,
  QpackEncoder = 0x02,
  QpackDecoder = 0x03,
  WebTransportUni = 0x54,
};

// A request to close the whole QUIC connection with an application error.
struct ConnectionClose {
  ErrorCode code = ErrorCode::NoError;
  std::string reason;
  bool operator==(const ConnectionClose&) const = default;
};

// A request to stop one stream's receive side (STOP_SENDING) with an application error.
struct StopStream {
  ErrorCode code = ErrorCode::NoError;
  bool operator==(const StopStream&) const = default;
};

}  // namespace ivra::h3
