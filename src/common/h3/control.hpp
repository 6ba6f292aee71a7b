#pragma once
// The two HTTP/3 control streams of a connection: the bytes of the client's own (written once
// right after the handshake and then kept open), and the rules for the server's.
#include <optional>

#include "common/base/bytes.hpp"
#include "common/h3/codes.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/settings.hpp"

namespace ivra::h3 {

// Everything the client writes on its control stream, in one write: the stream type 0x00 and one
// SETTINGS frame (Settings::client_webtransport()). Nothing follows; the stream stays open until
// the connection closes.
Bytes client_control_stream_bytes();

// Closes for failures of the client's own control stream.
ConnectionClose control_stream_open_failed();   // H3_STREAM_CREATION_ERROR
ConnectionClose control_stream_write_failed();  // H3_GENERAL_PROTOCOL_ERROR

// The server's control stream, from the byte after its stream type. The first frame must be
// SETTINGS that enable HTTP datagrams; after it only reserved frames may follow, and the stream
// must stay open. Every violation, and the end of the stream, closes the connection.
class ControlStreamHandler {
 public:
  void feed(ByteView chunk) { reader_.feed(chunk); }
  void feed(Bytes&& chunk) { reader_.feed(std::move(chunk)); }
  // The stream ended or failed.
  void finish() { reader_.finish(); }

  // Works through the buffered frames. Returns the close that the connection must perform, once;
  // nothing while the stream is in order (or after the close was returned).
  std::optional<ConnectionClose> poll();

  // The server's settings, once its first frame was accepted.
  const std::optional<Settings>& peer_settings() const noexcept { return settings_; }
  bool closed() const noexcept { return closed_; }

 private:
  std::optional<ConnectionClose> close(ErrorCode code, const char* reason);

  FrameReader reader_;
  std::optional<Settings> settings_;
  bool closed_ = false;
};

}  // namespace ivra::h3
