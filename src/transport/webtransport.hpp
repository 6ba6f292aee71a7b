#pragma once
// WebTransport over HTTP/3 on a QUIC connection: the driver of the sans-I/O h3::Session. It feeds
// the session what the connection reads and accepts, carries out the writes, stops, resets and
// closes the session asks for, hands out the WebTransport streams the server opens, and opens the
// room stream with its hello. WebTransportSession is the one object the room client talks to.
#include <asio.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/base/expected.hpp"
#include "common/base/limits.hpp"
#include "common/protocol/api.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/session.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/base/uri.hpp"
#include "common/base/version.hpp"
#include "transport/connect_error.hpp"
#include "transport/quic_connect.hpp"

namespace ivra::transport {

inline constexpr const char* kLibraryVersion = kClientLibraryVersion;
inline constexpr uint16_t kDefaultPort = 4433;
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRoomStreamOpenTimeout{1};

// The process-wide client identifier (37 characters, 8-4-4-4-4-8 upper-case hex groups), made
// on first use from the secure random source.
expected<std::string, ConnectError> client_uid();
// The identifier made from 16 given bytes (exposed for tests).
std::string format_uid(std::array<uint8_t, 16> bytes);

// The ":path" of the CONNECT request: the URI's path, then the api version, library version,
// platform and uid as query parameters. Fails with InvalidPath for bytes a header cannot carry.
expected<std::string, ConnectError> build_path(const Uri& uri, std::string_view version, std::string_view uid,
                                               bool api_v2);

// Failure of the CONNECT exchange (shown inside ConnectError::WebTransport).
using h3::RequestError;
using h3::classify_request;

// A WebTransport unidirectional stream the server opened in this session: the stream continues
// with `head` and whatever QuicConnection::recv(id) delivers after it. What it carries is the
// room's business.
struct WtStream {
  int64_t id = -1;
  uint64_t session_id = 0;       // as sent; not compared with the session's
  Bytes head;                    // bytes after the stream's type and session ID, already received
  bool finished = false;         // the stream already ended after `head`
  h3::OpenUniStreamGuard guard;  // counts the stream as open for the peer's stream credit
  PeerStreamLease lease;         // keeps the stream's credit until its reader is done with it
};

// The room's bidirectional stream after a successful hello.
struct RoomStream {
  int64_t stream_id = -1;
  msgpack::BytesDecoder decoder{limits::kRoomStreamValue};  // holds bytes received after the answer
  bool finished = false;          // the server already finished its side
};

struct OpenStreamError {
  enum class Kind { Connection, Timeout, VarIntBoundsExceeded, Write };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// What can go wrong opening the room stream (the pool turns these into its own errors).
struct RoomStreamError {
  enum class Kind { OpenBiDi, InvalidServerHello, Rejected };
  Kind kind;
  std::string detail;
};

// The h3::Session of one connection and the coroutines that feed it (webtransport.cpp).
struct SessionDriver;

// A QUIC connection with an established WebTransport session: it owns the connection handle, the
// session ID and the session's driver, which serves the HTTP/3 streams and keeps the server's
// WebTransport streams until they are taken. Lives on the pool thread like the connection.
class WebTransportSession {
 public:
  explicit WebTransportSession(std::shared_ptr<SessionDriver> driver);

  // Connects to the URI's host and port (4433 by default) within 10 seconds, sets up HTTP/3 and
  // opens the session.
  static asio::awaitable<expected<std::shared_ptr<WebTransportSession>, ConnectError>> open(Uri uri,
                                                                                            ConnectOptions options);
  // Sets up HTTP/3 on a connection whose handshake is done and opens the session with a CONNECT
  // to `path` (as build_path() makes it). The connection is closed unless the session is handed
  // out. open() is the connect, then this.
  static asio::awaitable<expected<std::shared_ptr<WebTransportSession>, ConnectError>> establish(
      std::shared_ptr<QuicConnection> connection, std::string path);

  const std::shared_ptr<QuicConnection>& connection() const noexcept { return connection_; }
  // The CONNECT stream's ID.
  uint64_t session_id() const noexcept { return session_id_; }
  // `payload` behind the session's datagram prefix, ready for send_datagram(). From any thread:
  // it reads only the session ID, fixed before the session was handed out.
  Bytes datagram(ByteView payload) const;

  // Opens a unidirectional stream of the session and writes its head (type and session ID); the
  // caller writes what follows.
  asio::awaitable<expected<int64_t, ConnectionError>> open_uni_stream();

  // Opens the room stream (waiting at most 1 second for it), sends the stream signal and the
  // hello, and reads the server's answer.
  asio::awaitable<expected<RoomStream, RoomStreamError>> open_room_stream(api::HelloRoom hello);

  // Datagrams as the room's datagram codec writes and reads them: the prefix included.
  expected<void, ConnectionError> send_datagram(ByteView datagram) { return connection_->send_datagram(datagram); }
  asio::awaitable<std::optional<Bytes>> recv_datagram() { return connection_->recv_datagram(); }

  // The next WebTransport stream the server opened, in the order the session handed them out;
  // nothing once the connection has ended. Streams not yet taken wait here, each holding its
  // guard, so the peer's stream credit (limits::kPeerUniStreamsMax) bounds how many.
  asio::awaitable<std::optional<WtStream>> accept_uni();
  size_t pending_uni_streams() const noexcept;

  void close(uint64_t app_code, std::string_view reason) { connection_->close(app_code, reason); }

 private:
  std::shared_ptr<SessionDriver> driver_;
  std::shared_ptr<QuicConnection> connection_;
  uint64_t session_id_ = 0;
};

}  // namespace ivra::transport
