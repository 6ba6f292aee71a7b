/*
 * Builds the opening bytes of the client's control stream and enforces the frame order on the
 * server's. The handler has two phases, told apart by whether settings_ is set: before that only
 * an acceptable SETTINGS frame passes, after it only reserved frames do. Any other result becomes
 * a connection close, and closed_ then silences poll().
 */
#include "common/h3/control.hpp"

#include "common/base/log.hpp"
#include "common/h3/varint.hpp"

namespace ivra::h3 {

Bytes client_control_stream_bytes() {
  // The stream type must come first, because the peer reads the first integer to learn what kind
  // of stream this is.
  Bytes out;
  (void)varint::append(out, static_cast<uint64_t>(StreamType::Control));
  (void)Frame{Settings::client_webtransport()}.encode(out);
  return out;
}

ConnectionClose control_stream_open_failed() {
  return {ErrorCode::StreamCreationError, "unable to create control stream"};
}

ConnectionClose control_stream_write_failed() {
  return {ErrorCode::GeneralProtocolError, "unable to send settings over control"};
}

std::optional<ConnectionClose> ControlStreamHandler::close(ErrorCode code, const char* reason) {
  closed_ = true;
  return ConnectionClose{code, reason};
}

std::optional<ConnectionClose> ControlStreamHandler::poll() {
  if (closed_) return std::nullopt;
  for (;;) {
    auto next = reader_.read();
    if (next && std::holds_alternative<NeedMoreData>(*next)) return std::nullopt;
    // A frame longer than this client buffers: the stream cannot be read on.
    if (!next && next.error().kind == FrameError::Kind::TooLarge) {
      // Tested ahead of both phases, so an oversized first frame gives ExcessiveLoad and not
      // SettingsError. Only its type and length were consumed; reading on would take its payload
      // for frames.
      IVRA_WARN("received " + next.error().message() + " in control stream");
      return close(ErrorCode::ExcessiveLoad, "frame too large in control stream");
    }

    // 1. The first frame: valid SETTINGS, with HTTP datagrams enabled.
    if (!settings_) {
      // A decode error, the end of the stream and a frame of another kind all leave `s` null, so
      // each of them closes with SettingsError here.
      const Frame* f = next ? std::get_if<Frame>(&*next) : nullptr;
      const Settings* s = f ? f->get_if<Settings>() : nullptr;
      if (!s) return close(ErrorCode::SettingsError, "first frame must be a valid settings frame");
      IVRA_DEBUG("received " + s->describe());
      if (s->h3_datagram != 1 && s->h3_datagram_draft4 != 1) {
        IVRA_WARN("rejected connection because of invalid settings: " + s->describe());
        return close(ErrorCode::MissingSettings, "datagrams must be enabled");
      }
      // Stored only after the datagram check, so peer_settings() stays empty for refused settings.
      // The loop goes on because more frames may already be buffered.
      settings_ = *s;
      continue;
    }

    // 2. Everything after it.
    if (!next) {
      const FrameError& e = next.error();
      if (e.kind == FrameError::Kind::UnknownFrame) {
        IVRA_WARN("received unknown frame of type " + frame_type_hex(e.type) + " in control stream");
        return close(ErrorCode::FrameUnexpected, "received unknown frame in control stream");
      }
      // What is left here is a payload that did not decode, or a frame cut short by the end of the
      // stream.
      IVRA_WARN("unexpected error in control: " + e.message());
      return close(ErrorCode::FrameError, "unexpected error");
    }
    if (std::holds_alternative<EndOfStream>(*next))
      return close(ErrorCode::ClosedCriticalStream, "control stream closed");
    // NeedMoreData and EndOfStream have both returned by now, so the outcome must hold a Frame. A
    // second SETTINGS frame falls through to the close below.
    const Frame& f = std::get<Frame>(*next);
    if (f.is<ReservedFrame>()) continue;
    IVRA_WARN("received unexpected " + f.describe() + " in control stream");
    return close(ErrorCode::FrameUnexpected, "received forbidden frame in control stream");
  }
}

}  // namespace ivra::h3
