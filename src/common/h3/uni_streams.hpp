#pragma once
// The unidirectional streams that the server opens: classification by stream type, the one
// control stream, the QPACK streams that are only kept open, and WebTransport streams, handed
// over raw after their session ID (what they carry is the application's). Also the stream credit
// that follows how many WebTransport streams are open.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/base/bytes.hpp"
#include "common/h3/codes.hpp"
#include "common/h3/control.hpp"
#include "common/h3/varint.hpp"

namespace ivra::h3 {

// Counts the open WebTransport unidirectional streams of one connection and moves the peer's
// stream limit with them: when an accepted stream leaves 10 or fewer free, the limit rises by 10;
// when a dropped stream leaves more than 29 free, it falls by 20.
class OpenUniStreamTracker {
 public:
  // Receives the new limit of concurrent peer-initiated unidirectional streams; called with the
  // tracker's lock held, so limits reach the connection in the order they were decided.
  using ApplyLimit = std::function<void(uint32_t limit)>;
  // The initial credit the QUIC transport configuration gives the peer.
  static constexpr uint32_t kInitialLimit = 20;

  static std::shared_ptr<OpenUniStreamTracker> create(ApplyLimit apply) {
    return std::shared_ptr<OpenUniStreamTracker>(new OpenUniStreamTracker(std::move(apply)));
  }

  uint32_t open() const;
  uint32_t limit() const;

 private:
  friend class OpenUniStreamGuard;
  explicit OpenUniStreamTracker(ApplyLimit apply) : apply_(std::move(apply)) {}
  void on_accept();
  void on_drop();

  mutable std::mutex lock_;
  uint32_t open_ = 0;
  uint32_t limit_ = kInitialLimit;
  ApplyLimit apply_;
};

// One accepted WebTransport unidirectional stream, as the tracker counts it. Move-only; the
// stream counts as dropped when the guard is destroyed (if the tracker still exists).
class OpenUniStreamGuard {
 public:
  OpenUniStreamGuard() = default;
  static OpenUniStreamGuard accept(const std::shared_ptr<OpenUniStreamTracker>& tracker);
  OpenUniStreamGuard(OpenUniStreamGuard&& o) noexcept : tracker_(std::move(o.tracker_)) { o.tracker_.reset(); }
  OpenUniStreamGuard& operator=(OpenUniStreamGuard&& o) noexcept;
  OpenUniStreamGuard(const OpenUniStreamGuard&) = delete;
  OpenUniStreamGuard& operator=(const OpenUniStreamGuard&) = delete;
  ~OpenUniStreamGuard() { release(); }

  void release();
  bool holds() const noexcept { return !tracker_.expired(); }

 private:
  std::weak_ptr<OpenUniStreamTracker> tracker_;
};

// A WebTransport unidirectional stream after its type and session ID: the stream continues with
// `buffered` and whatever arrives after it. It counts as open until `guard` is released.
struct IncomingUniStream {
  uint64_t session_id = 0;  // as sent; not compared with the session's
  Bytes buffered;         // bytes after the session ID, already received
  bool finished = false;  // the stream already ended after `buffered`
  OpenUniStreamGuard guard;
};

// What the connection must do with a peer-opened unidirectional stream.
namespace uni {
struct Pending {};  // nothing now; feed more bytes (or the end) and poll again
struct Drop {};     // forget the stream, stopping its receive side if it is still open
struct KeepOpen {};  // a QPACK stream: keep reading it, feed what arrives and poll again
// The server's control stream: from now on feed its bytes to `handler` and poll that.
struct ControlStream {
  ControlStreamHandler handler;
};
}  // namespace uni

using UniStreamAction =
    std::variant<uni::Pending, uni::Drop, uni::KeepOpen, uni::ControlStream, IncomingUniStream, StopStream, ConnectionClose>;

// One peer-opened unidirectional stream until its type (and, for WebTransport, its session ID) is read.
// Feed it what the stream delivers, then ask the connection's UniStreamAcceptor what to do.
class PendingUniStream {
 public:
  void feed(ByteView chunk);
  // The stream ended.
  void finish() { finished_ = true; }
  // Reading the stream failed (reset by the peer, connection error); `reason` is logged.
  void fail(std::string reason);

 private:
  friend class UniStreamAcceptor;
  enum class Stage : uint8_t { Type, SessionId, KeptOpen, Done };

  // The varint at the front of buffer_, removed from it; nothing while it is incomplete.
  std::optional<uint64_t> take_varint();
  // Why the stream cannot go on: the read failure, or the end of the stream.
  std::string end_reason(const char* ended) const { return failure_.empty() ? ended : failure_; }

  Stage stage_ = Stage::Type;
  Bytes buffer_;  // received bytes not yet used
  bool finished_ = false;
  std::string failure_;  // set by fail()
};

// Connection-wide part of the acceptance: at most one control stream, one credit tracker.
class UniStreamAcceptor {
 public:
  explicit UniStreamAcceptor(std::shared_ptr<OpenUniStreamTracker> tracker) : tracker_(std::move(tracker)) {}

  // Decides about `stream` with what it has received so far. A final action (anything but
  // Pending and KeepOpen) spends the stream object; later polls return Pending.
  UniStreamAction poll(PendingUniStream& stream);

  bool has_control_stream() const noexcept { return control_seen_; }
  const std::shared_ptr<OpenUniStreamTracker>& tracker() const noexcept { return tracker_; }

 private:
  UniStreamAction classify(PendingUniStream& s);
  UniStreamAction read_session_id(PendingUniStream& s);

  std::shared_ptr<OpenUniStreamTracker> tracker_;
  bool control_seen_ = false;
};

}  // namespace ivra::h3
