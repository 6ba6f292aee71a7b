#pragma once
// The client's side of one WebTransport session over HTTP/3, without I/O: our control stream and
// the server's control and QPACK streams, the extended CONNECT that opens the session and its
// answer, the acceptance of the server's unidirectional streams, the refusal of the server's
// bidirectional streams and requests, and the framing of our own streams and datagrams.
//
// The driver tells it what QUIC did (a stream opened by the server, bytes or the end of a stream,
// a datagram, the end of the connection) and carries out what it asks for (next_transmit: write,
// stop, reset, close). What the session has to say to its user comes out of next_event(). A
// stream the session handed out as WtStream is no longer fed to it: what follows on it belongs to
// the application.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/base/bytes.hpp"
#include "common/base/expected.hpp"
#include "common/h3/codes.hpp"
#include "common/h3/control.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/uni_streams.hpp"

namespace ivra::h3 {

// Why the session did not open, or why it ended.
struct RequestError {
  enum class Kind { Rejected, Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded, Ended };
  Kind kind;
  std::string detail;
  // "\"403\"", "server does not support api version", else the detail.
  std::string message() const;
  bool operator==(const RequestError&) const = default;
};

// The answer the client gives to a CONNECT request that the server sends it: "421", "400" or
// "501" (it serves no session of its own).
std::string classify_request(const Headers& request);

// The extended CONNECT that opens a session on `path`: ":authority" is a single full stop
// whatever the host is, and the only regular header is "origin: null".
Headers connect_request(std::string path);

// ---- Events for the session's user ----

// The server answered the CONNECT with 200.
struct SessionReady {
  uint64_t session_id = 0;  // the CONNECT stream's ID
  bool operator==(const SessionReady&) const = default;
};
// The session did not open, or it ended (the server ended the CONNECT stream, the connection
// closed). Given once; nothing follows it.
struct SessionClosed {
  RequestError error;
  bool operator==(const SessionClosed&) const = default;
};
// A WebTransport stream the server opened: `head` holds the bytes after its stream header that
// have already arrived; the rest of the stream is read from QUIC directly. A unidirectional
// stream counts against the server's stream credit until `guard` is released. One may come before
// SessionReady (the server need not wait for its answer to arrive): the user keeps it until the
// session is ready. After SessionClosed none comes; such streams are stopped.
struct WtStream {
  int64_t id = -1;
  bool uni = true;
  uint64_t session_id = 0;  // as sent; not compared with the session's
  Bytes head;
  bool finished = false;  // the stream already ended after `head`
  OpenUniStreamGuard guard;
};
// A datagram of this session, without its prefix.
struct WtDatagram {
  Bytes payload;
};
using SessionEvent = std::variant<SessionReady, SessionClosed, WtStream, WtDatagram>;

// ---- What the driver must do on the QUIC connection ----

// Queue `data` (and the end of the stream when `fin`) on stream `id`. If QUIC refuses, tell the
// session with write_failed() before taking the next transmit.
struct StreamWrite {
  int64_t id = -1;
  Bytes data;
  bool fin = false;
  bool operator==(const StreamWrite&) const = default;
};
// STOP_SENDING: the receive side of `id` is read no more.
struct StreamStop {
  int64_t id = -1;
  ErrorCode code = ErrorCode::NoError;
  bool operator==(const StreamStop&) const = default;
};
// RESET_STREAM: the send side of `id` is abandoned.
struct StreamReset {
  int64_t id = -1;
  ErrorCode code = ErrorCode::NoError;
  bool operator==(const StreamReset&) const = default;
};
using Transmit = std::variant<StreamWrite, StreamStop, StreamReset, ConnectionClose>;

class Session {
 public:
  // `tracker` counts the server's open WebTransport unidirectional streams and moves its stream
  // credit with them (it may be null: nothing is counted).
  explicit Session(std::shared_ptr<OpenUniStreamTracker> tracker);

  // 1. Set-up, in any order. Our control stream was opened as `id` (or could not be opened).
  void control_stream_opened(int64_t id);
  void control_stream_failed();
  // The CONNECT goes out on the bidirectional stream `id`. Fails (and the session is closed)
  // when a length does not fit a varint.
  void connect(int64_t id, std::string path);
  // The CONNECT stream could not be opened: the session closes with Connection.
  void connect_failed(std::string reason);

  // 2. QUIC events. A stream the server opened (bidirectional or unidirectional by its ID).
  void stream_opened(int64_t id);
  // Bytes of a stream, and whether the stream ended after them.
  void stream_data(int64_t id, ByteView data, bool fin);
  // The server reset a stream (a read failure counts the same).
  void stream_reset(int64_t id, uint64_t code);
  // A datagram, prefix included: one of this session's, once it is ready, comes out as a
  // WtDatagram; others (another session's, a broken prefix, too early) are dropped.
  void datagram_received(ByteView datagram);
  // The connection ended: pending streams are forgotten, the session closes with `reason`.
  void connection_closed(std::string reason);
  // QUIC refused the StreamWrite last taken from next_transmit() (stream `id`); ignored for any
  // other stream.
  void write_failed(int64_t id, std::string reason);

  // 3. Framing of our own streams and datagrams. The head to write first on a WebTransport
  // stream we opened (type 0x41 or 0x54 and the session ID).
  Bytes open_stream(bool uni) const;
  // `payload` behind the session's datagram prefix (the quarter of the session ID).
  Bytes datagram(ByteView payload) const;

  // 4. Results, in the order they arose.
  std::optional<SessionEvent> next_event();
  std::optional<Transmit> next_transmit();

  bool ready() const noexcept { return state_ == State::Ready; }
  bool closed() const noexcept { return state_ == State::Closed; }
  uint64_t session_id() const noexcept { return session_id_; }
  // The server's settings, once its control stream brought them.
  std::optional<Settings> peer_settings() const;
  // Whether the session still reads stream `id`: the driver feeds it what the stream delivers
  // while this holds (the CONNECT stream, control and QPACK streams, server streams not yet
  // decided), and stops once the stream was handed out, refused or the connection is gone.
  bool reads(int64_t id) const;
  // Server streams the session still reads (tests check that decided streams go away).
  size_t pending_streams() const noexcept { return uni_.size() + bidi_.size() + (control_ ? 1 : 0); }

 private:
  enum class State : uint8_t { Idle, Connecting, Ready, Closed };
  struct ServerControl {
    int64_t id = -1;
    ControlStreamHandler handler;
  };

  void read_connect_answer();
  void read_connect_stream(ByteView data, bool ended);
  void poll_uni(int64_t id);
  void poll_control();
  void read_bidi(int64_t id);
  void close_session(RequestError error);
  // Asks the driver to close the connection; the session ends with it.
  void close_connection(ConnectionClose close);
  // Everything the server sent is read no more; a pending CONNECT fails on its partial answer.
  void end_of_connection(std::string reason);

  UniStreamAcceptor acceptor_;
  State state_ = State::Idle;
  bool connection_gone_ = false;  // closed by us or by QUIC: nothing more is transmitted
  int64_t own_control_ = -1;
  int64_t connect_stream_ = -1;
  uint64_t session_id_ = 0;
  FrameReader connect_reader_;
  std::optional<ServerControl> control_;  // the server's, once classified; kept to the end
  std::map<int64_t, PendingUniStream> uni_;
  std::map<int64_t, FrameReader> bidi_;
  std::deque<SessionEvent> events_;
  std::deque<Transmit> transmits_;
  int64_t taken_write_ = -1;  // the stream of the StreamWrite last taken, until the next transmit
};

}  // namespace ivra::h3
