#pragma once
// WebTransport over HTTP/3 on a QUIC connection: the client's control stream, acceptance of the
// server's unidirectional streams, the extended CONNECT that opens the session, the session
// watcher, the refusal of server-opened bidirectional streams, and the room stream with its hello.
#include <asio.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/protocol/api.hpp"
#include "common/base/expected.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/uni_streams.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/base/uri.hpp"
#include "common/base/version.hpp"
#include "transport/connect_error.hpp"
#include "transport/quic.hpp"

namespace ivra::transport {

inline constexpr const char* kLibraryVersion = kClientLibraryVersion;
inline constexpr const char* kPlatform = "x86_64-linux";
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
struct RequestError {
  enum class Kind { Rejected, Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// The answer the client gives to a CONNECT request that the server sends it: "421", "400" or
// "501" (it serves no session of its own).
std::string classify_request(const h3::Headers& request);

// Incoming WebTransport unidirectional streams of a session, in the order their hellos arrived.
struct UniStreamInbox {
  explicit UniStreamInbox(const asio::any_io_executor& ex) : changed(ex) {}
  std::deque<std::pair<int64_t, h3::IncomingUniStream>> streams;
  bool ended = false;
  Signal changed;
};

// A QUIC connection with an established WebTransport session.
struct WebTransportConnection {
  std::shared_ptr<QuicConnection> connection;
  uint64_t session_id = 0;  // the CONNECT stream's ID; its quarter is the datagram prefix
  std::shared_ptr<UniStreamInbox> uni_streams;
};

// Connects to the URI's host and port (4433 by default) within 10 seconds, sets up HTTP/3 and
// opens the session.
asio::awaitable<expected<WebTransportConnection, ConnectError>> open_webtransport_session(Uri uri,
                                                                                         ConnectOptions options);

// The room's bidirectional stream after a successful hello.
struct RoomStream {
  int64_t stream_id = -1;
  msgpack::BytesDecoder decoder;  // holds bytes received after the answer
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

// Opens the room stream (waiting at most 1 second for it), sends the stream signal and the hello,
// and reads the server's answer.
asio::awaitable<expected<RoomStream, RoomStreamError>> open_room_stream(std::shared_ptr<QuicConnection> connection,
                                                                         uint64_t session_id, api::HelloRoom hello);

}  // namespace ivra::transport
