#pragma once
// The server half of HTTP/3 and one WebTransport session, on the in-memory pair's TestServer:
// its control stream with its SETTINGS, the answer to the client's extended CONNECT, its own
// WebTransport streams and datagrams, and what the client sent on its streams. Every byte it
// writes or reads goes through the h3 encoders and readers the client uses (frames, settings,
// QPACK, varints), so a test checks the client's session against the wire format, not against
// hand-written bytes.
//
// It reads the client's streams again from their first byte after every packet (test streams are
// small), so it keeps no parser state beyond what it has answered.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/settings.hpp"
#include "support/quic_pair.hpp"

namespace ivra::testing_support {

class WtServer {
 public:
  struct Options {
    // The ":status" of the answer to the CONNECT; anything but "200" ends the CONNECT stream.
    std::string status = "200";
    // Announced on the server's control stream once the handshake is done.
    h3::Settings settings = default_settings();
  };
  // A WebTransport stream the client opened: its head, and the bytes after it so far.
  struct ClientStream {
    bool uni = true;
    uint64_t session_id = 0;
    Bytes payload;
    bool fin = false;
  };

  // Extended CONNECT, HTTP datagrams (both spellings) and WebTransport with one session.
  static h3::Settings default_settings();

  explicit WtServer(QuicPair& pair);
  WtServer(QuicPair& pair, Options options);
  ~WtServer();
  WtServer(const WtServer&) = delete;
  WtServer& operator=(const WtServer&) = delete;

  TestServer& quic() { return pair_.server(); }
  // The client's SETTINGS and CONNECT, once they arrived.
  const std::optional<h3::Settings>& client_settings() const { return client_settings_; }
  const std::optional<h3::Headers>& request() const { return request_; }
  // The CONNECT stream, once it was answered with 200: the session's ID.
  std::optional<uint64_t> session_id() const { return session_id_; }

  // A unidirectional stream of the session: type 0x54, the session ID, then `payload`.
  std::optional<int64_t> open_uni(ByteView payload, bool fin = false);
  // A bidirectional stream of the session: type 0x41, the session ID, then `payload`.
  std::optional<int64_t> open_bidi(ByteView payload);
  // `payload` behind the session's datagram prefix.
  void send_datagram(ByteView payload);
  // The client's datagrams whose prefix names this session, without it; and how many named none
  // or another session.
  std::vector<Bytes> datagrams() const;
  size_t foreign_datagrams() const;
  // WebTransport streams the client opened, by ID.
  const std::map<int64_t, ClientStream>& client_streams() const { return client_streams_; }
  // Ends the server's side of the CONNECT stream: the session is over.
  void end_session();

 private:
  void on_receive();
  void read_uni(int64_t id, const TestServer::Stream& s);
  void read_bidi(int64_t id, const TestServer::Stream& s);

  QuicPair& pair_;
  Options options_;
  std::optional<int64_t> control_;
  std::optional<h3::Settings> client_settings_;
  std::optional<h3::Headers> request_;
  std::optional<int64_t> connect_stream_;
  std::optional<uint64_t> session_id_;
  std::map<int64_t, ClientStream> client_streams_;
};

}  // namespace ivra::testing_support
