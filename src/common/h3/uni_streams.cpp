/*
 * Decides what becomes of a unidirectional stream the server opened. Received bytes gather in a
 * PendingUniStream; UniStreamAcceptor::poll() reads the type, and for WebTransport the session ID,
 * from the front of that buffer and answers with an action. The stage lives in the stream, while
 * the acceptor keeps what spans the connection: whether a control stream was seen, and the credit
 * tracker. An accepted WebTransport stream carries a guard whose release gives its place back to
 * the tracker.
 */
#include "common/h3/uni_streams.hpp"

#include <algorithm>

#include "common/base/limits.hpp"
#include "common/base/log.hpp"

namespace ivra::h3 {

// ---- OpenUniStreamTracker ----

uint32_t OpenUniStreamTracker::open() const {
  std::lock_guard g(lock_);
  return open_;
}

uint32_t OpenUniStreamTracker::limit() const {
  std::lock_guard g(lock_);
  return limit_;
}

void OpenUniStreamTracker::on_accept() {
  std::lock_guard g(lock_);
  ++open_;
  // The peer cannot open more than the limit, but a tracker must not wrap if it ever did.
  // The credit never passes its ceiling: a peer that keeps streams open then waits.
  if ((open_ >= limit_ || limit_ - open_ <= 10) && limit_ < limits::kPeerUniStreamsMax) {
    // Starting from a limit of 20, the tenth open stream leaves 10 free and the limit becomes 30,
    // or the ceiling if that is lower.
    limit_ = static_cast<uint32_t>(std::min<uint64_t>(limit_ + 10, limits::kPeerUniStreamsMax));
    // Runs under lock_, which is not recursive: the callback must not call open() or limit(), nor
    // release a guard of this tracker.
    if (apply_) apply_(limit_);
  }
}

void OpenUniStreamTracker::on_drop() {
  std::lock_guard g(lock_);
  if (open_ == 0) return;
  --open_;
  // With a limit of 30, closing the last stream leaves 30 free and the limit falls to 10; the next
  // accept leaves 9 free and raises it to 20 again.
  if (limit_ - open_ > 29) {
    limit_ -= 20;
    if (apply_) apply_(limit_);
  }
}

// ---- OpenUniStreamGuard ----

OpenUniStreamGuard OpenUniStreamGuard::accept(const std::shared_ptr<OpenUniStreamTracker>& tracker) {
  OpenUniStreamGuard g;
  if (!tracker) return g;
  tracker->on_accept();
  g.tracker_ = tracker;
  return g;
}

OpenUniStreamGuard& OpenUniStreamGuard::operator=(OpenUniStreamGuard&& o) noexcept {
  if (this != &o) {
    release();
    tracker_ = std::move(o.tracker_);
    o.tracker_.reset();
  }
  return *this;
}

void OpenUniStreamGuard::release() {
  // The tracker may be gone already, and the reset makes a second release() do nothing.
  if (auto t = tracker_.lock()) t->on_drop();
  tracker_.reset();
}

// ---- PendingUniStream ----

void PendingUniStream::feed(ByteView chunk) {
  if (stage_ == Stage::Done) return;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

void PendingUniStream::fail(std::string reason) {
  // The first reason stays. It must not be empty, since end_reason() takes an empty one for an
  // ordinary end.
  if (failure_.empty()) failure_ = reason.empty() ? "stream read failed" : std::move(reason);
  finished_ = true;
}

std::optional<uint64_t> PendingUniStream::take_varint() {
  auto d = varint::decode(buffer_);
  // The buffer is left whole, so the next poll starts again at the first byte of the varint.
  if (!d) return std::nullopt;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(d->length));
  return d->value;
}

// ---- UniStreamAcceptor ----

UniStreamAction UniStreamAcceptor::poll(PendingUniStream& s) {
  using Stage = PendingUniStream::Stage;
  switch (s.stage_) {
    case Stage::Type:
      return classify(s);
    case Stage::SessionId:
      return read_session_id(s);
    case Stage::KeptOpen:
      // Data is checked before the end: a stream that brought both is stopped, not dropped.
      if (!s.buffer_.empty()) {
        IVRA_WARN("received data on a stream, that was only kept open");
        s.stage_ = Stage::Done;
        return StopStream{ErrorCode::InternalError};
      }
      if (s.finished_) {
        s.stage_ = Stage::Done;
        return uni::Drop{};
      }
      return uni::KeepOpen{};
    case Stage::Done:
      break;
  }
  return uni::Pending{};
}

UniStreamAction UniStreamAcceptor::classify(PendingUniStream& s) {
  using Stage = PendingUniStream::Stage;
  auto type = s.take_varint();
  if (!type) {
    if (!s.finished_) return uni::Pending{};
    IVRA_DEBUG("failed reading stream type: " + s.end_reason("stream ended before its type"));
    s.stage_ = Stage::Done;
    return uni::Drop{};
  }
  switch (*type) {
    case static_cast<uint64_t>(StreamType::Control): {
      if (control_seen_) {
        s.stage_ = Stage::Done;
        return ConnectionClose{ErrorCode::StreamCreationError, "multiple control streams per connection"};
      }
      control_seen_ = true;
      uni::ControlStream out;
      out.handler.feed(std::move(s.buffer_));
      if (s.finished_) out.handler.finish();
      s.buffer_.clear();
      s.stage_ = Stage::Done;
      return out;
    }
    case static_cast<uint64_t>(StreamType::Push):
      IVRA_INFO("h3 push not implemented");
      s.stage_ = Stage::Done;
      return StopStream{ErrorCode::StreamCreationError};
    case static_cast<uint64_t>(StreamType::QpackEncoder):
    case static_cast<uint64_t>(StreamType::QpackDecoder):
      s.stage_ = Stage::KeptOpen;
      // Polled at once, so that bytes which arrived behind the type are noticed now.
      return poll(s);
    case static_cast<uint64_t>(StreamType::WebTransportUni):
      s.stage_ = Stage::SessionId;
      // The session ID may be here already: 40 54 00 aa gives type 0x54, session 0 and one byte,
      // aa, left for the application.
      return read_session_id(s);
    default:
      // Unknown and grease types alike.
      IVRA_DEBUG("failed reading stream type: No discriminant in enum `StreamType` matches the value `" +
                 std::to_string(*type) + "`");
      s.stage_ = Stage::Done;
      return uni::Drop{};
  }
}

UniStreamAction UniStreamAcceptor::read_session_id(PendingUniStream& s) {
  using Stage = PendingUniStream::Stage;
  auto id = s.take_varint();
  if (!id) {
    if (!s.finished_) return uni::Pending{};
    IVRA_WARN("reading session id for new uni stream failed: " + s.end_reason("stream ended before the session id"));
    s.stage_ = Stage::Done;
    s.buffer_.clear();
    return uni::Drop{};
  }
  // From here on the stream counts against the peer's credit until its guard is released.
  IncomingUniStream out;
  out.session_id = *id;
  out.buffered = std::move(s.buffer_);
  out.finished = s.finished_;
  out.guard = OpenUniStreamGuard::accept(tracker_);
  s.buffer_.clear();
  s.stage_ = Stage::Done;
  return out;
}

}  // namespace ivra::h3
