// The WebTransport session set up over the in-memory pair: the real client driver
// (WebTransportSession::establish) on the pair's QuicConnection, against a server half that
// speaks HTTP/3 through the h3 encoders. Session set-up, refusals, the server's streams, datagrams
// and the ends of the session, on the virtual clock: no sockets, no waiting.
#include <gtest/gtest.h>

#include <string>

#include "common/h3/codes.hpp"
#include "common/msgpack/msgpack.hpp"
#include "common/protocol/datagram.hpp"
#include "support/quic_pair.hpp"
#include "support/wt_server.hpp"
#include "transport/webtransport.hpp"

using namespace ivra;
using testing_support::QuicPair;
using testing_support::WtServer;
using transport::ConnectError;
using transport::WtStream;
using transport::WebTransportSession;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr const char* kPath = "/room?api-version=v2&version=2.2.0&platform=x86_64-linux&uid=test";
using Established = expected<std::shared_ptr<WebTransportSession>, ConnectError>;

// What accept_uni() gave, flattened (the stream itself holds move-only guards).
struct Accepted {
  bool got = false;
  WtStream stream;
};
asio::awaitable<Accepted> accept(std::shared_ptr<WebTransportSession> wt) {
  Accepted out;
  if (auto s = co_await wt->accept_uni()) {
    out.got = true;
    out.stream = std::move(*s);
  }
  co_return out;
}

// The next datagram, or none once the connection has ended (a list: see test_quic_connection).
asio::awaitable<std::vector<Bytes>> next_datagram(std::shared_ptr<WebTransportSession> wt) {
  std::vector<Bytes> out;
  if (auto d = co_await wt->recv_datagram()) out.push_back(std::move(*d));
  co_return out;
}

// A pair whose handshake is done, with the server half of HTTP/3 on its server.
struct WtPair {
  explicit WtPair(WtServer::Options options = {}) : server(pair, std::move(options)) {
    auto done = pair.complete(pair.client()->handshake());
    EXPECT_TRUE(done.has_value() && done->has_value()) << (done && !*done ? done->error().message() : "no result");
  }
  // The real session set-up on the pair's connection.
  Established establish() {
    auto r = pair.complete(WebTransportSession::establish(pair.client(), kPath));
    pair.run();
    if (!r) return unexpected(ConnectError::make(ConnectError::Kind::IO, "establish did not complete"));
    return std::move(*r);
  }
  QuicPair pair;
  WtServer server;
};

}  // namespace

TEST(WtPair, SessionIsReady) {
  WtPair p;
  auto wt = p.establish();
  ASSERT_TRUE(wt.has_value()) << wt.error().message();
  EXPECT_EQ((*wt)->session_id(), 0u);
  EXPECT_EQ(p.server.session_id(), 0u);

  // The extended CONNECT as the server decoded it.
  ASSERT_TRUE(p.server.request().has_value());
  const auto& req = *p.server.request();
  EXPECT_EQ(req.pseudo.method, "CONNECT");
  EXPECT_EQ(req.pseudo.scheme, "https");
  EXPECT_EQ(req.pseudo.protocol, "webtransport");
  EXPECT_EQ(req.pseudo.authority, ".");
  EXPECT_EQ(req.pseudo.path, kPath);
  ASSERT_NE(req.fields.get("origin"), nullptr);
  EXPECT_EQ(*req.fields.get("origin"), "null");

  // The client's control stream announced what a WebTransport session needs.
  ASSERT_TRUE(p.server.client_settings().has_value());
  EXPECT_EQ(p.server.client_settings()->enable_connect_protocol, 1u);
  EXPECT_EQ(p.server.client_settings()->h3_datagram, 1u);
  EXPECT_EQ(p.server.client_settings()->enable_webtransport_draft4, 1u);

  // A stream of our own carries the session's head; the connection stays up.
  auto id = p.pair.complete((*wt)->open_uni_stream());
  ASSERT_TRUE(id && id->has_value());
  ASSERT_TRUE((*wt)->connection()->send(**id, bytes("up"), true).has_value());
  p.pair.run();
  ASSERT_EQ(p.server.client_streams().count(**id), 1u);
  const auto& s = p.server.client_streams().at(**id);
  EXPECT_TRUE(s.uni);
  EXPECT_EQ(s.session_id, 0u);
  EXPECT_EQ(s.payload, bytes("up"));
  EXPECT_TRUE(s.fin);
  EXPECT_FALSE(p.server.quic().peer_close().has_value());
}

TEST(WtPair, RefusedConnectFailsAndClosesTheConnection) {
  struct Case {
    const char* status;
    const char* message;  // as the dev-server tests see it
  };
  for (const Case& c : {Case{"403", "\"403\""}, Case{"404", "\"404\""},
                        Case{"501", "server does not support api version"}}) {
    SCOPED_TRACE(c.status);
    WtServer::Options options;
    options.status = c.status;
    WtPair p(options);
    auto wt = p.establish();
    ASSERT_FALSE(wt.has_value());
    EXPECT_EQ(wt.error().kind, ConnectError::Kind::WebTransport);
    EXPECT_EQ(wt.error().message(), c.message);
    // A session that is not handed out takes its connection with it.
    ASSERT_TRUE(p.server.quic().peer_close().has_value());
    EXPECT_EQ(p.server.quic().peer_close()->code, h3::code_value(h3::ErrorCode::NoError));
  }
}

TEST(WtPair, ServerSettingsWithoutDatagramsCloseTheConnection) {
  WtServer::Options options;
  options.settings.h3_datagram = 0;
  options.settings.h3_datagram_draft4 = 0;
  WtPair p(options);
  auto wt = p.establish();
  ASSERT_FALSE(wt.has_value());
  EXPECT_EQ(wt.error().kind, ConnectError::Kind::WebTransport);
  ASSERT_TRUE(p.server.quic().peer_close().has_value());
  EXPECT_TRUE(p.server.quic().peer_close()->application);
  EXPECT_EQ(p.server.quic().peer_close()->code, h3::code_value(h3::ErrorCode::MissingSettings));
}

TEST(WtPair, ServerUniStreamReachesAcceptUniUnread) {
  WtPair p;
  auto wt = p.establish();
  ASSERT_TRUE(wt.has_value()) << wt.error().message();

  Bytes payload;
  {
    ByteSink sink(payload);
    msgpack::Writer w(sink);
    api::write_uni_hello(w, {SocketAddress::make(7, 9, false), 3, 5});
  }
  const Bytes rest = bytes("after the hello");
  payload.insert(payload.end(), rest.begin(), rest.end());
  auto id = p.server.open_uni(payload, true);
  ASSERT_TRUE(id.has_value());

  auto in = p.pair.complete(accept(*wt));
  ASSERT_TRUE(in && in->got);
  EXPECT_EQ(in->stream.id, *id);
  EXPECT_EQ(in->stream.session_id, 0u);
  // The transport hands the stream out unread after its head: the socket hello is the room's to
  // read, so all of it (hello and what follows) is still there.
  EXPECT_EQ(in->stream.head, payload);
  EXPECT_TRUE(in->stream.finished);
  EXPECT_EQ((*wt)->pending_uni_streams(), 0u);
}

TEST(WtPair, ServerBidiStreamIsRefused) {
  WtPair p;
  auto wt = p.establish();
  ASSERT_TRUE(wt.has_value()) << wt.error().message();

  auto id = p.server.open_bidi(bytes("not for the client"));
  ASSERT_TRUE(id.has_value());
  p.pair.run();
  const auto* s = p.server.quic().stream(*id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->reset_code, h3::code_value(h3::ErrorCode::RequestRejected));
  // Only the stream is refused: the session goes on.
  EXPECT_FALSE(p.server.quic().peer_close().has_value());
  EXPECT_FALSE((*wt)->connection()->is_closed());
}

TEST(WtPair, DatagramsCarryTheSessionPrefix) {
  // The session ID is the CONNECT stream's; the prefix is a quarter of it. Streams opened before
  // the CONNECT move it off 0, where a missing division would not show.
  struct Case {
    int streams_before;
    uint64_t session_id;
    uint8_t prefix;
  };
  for (const Case& c : {Case{0, 0, 0x00}, Case{2, 8, 0x02}}) {
    SCOPED_TRACE(c.session_id);
    WtPair p;
    for (int i = 0; i < c.streams_before; ++i) ASSERT_TRUE(p.pair.complete(p.pair.client()->open_bidi()).has_value());
    auto wt = p.establish();
    ASSERT_TRUE(wt.has_value()) << wt.error().message();
    ASSERT_EQ((*wt)->session_id(), c.session_id);

    // Up: the server finds its session in the prefix.
    ASSERT_TRUE((*wt)->send_datagram((*wt)->datagram(bytes("up"))).has_value());
    p.pair.run();
    ASSERT_EQ(p.server.quic().datagrams().size(), 1u);
    EXPECT_EQ(p.server.quic().datagrams()[0].front(), c.prefix);
    EXPECT_EQ(p.server.datagrams(), std::vector<Bytes>{bytes("up")});
    EXPECT_EQ(p.server.foreign_datagrams(), 0u);

    // Down: the room reads datagrams whole, prefix included.
    p.server.send_datagram(bytes("down"));
    auto d = p.pair.complete(next_datagram(*wt));
    ASSERT_TRUE(d && d->size() == 1);
    Bytes want{c.prefix};
    want.insert(want.end(), {'d', 'o', 'w', 'n'});
    EXPECT_EQ(d->front(), want);
  }
}

TEST(WtPair, ClosingEndsTheSession) {
  // The client closes: the server sees its code and reason; no more streams are accepted.
  {
    WtPair p;
    auto wt = p.establish();
    ASSERT_TRUE(wt.has_value()) << wt.error().message();
    (*wt)->close(0x1234, "bye");
    p.pair.run();
    ASSERT_TRUE(p.server.quic().peer_close().has_value());
    EXPECT_TRUE(p.server.quic().peer_close()->application);
    EXPECT_EQ(p.server.quic().peer_close()->code, 0x1234u);
    EXPECT_EQ(p.server.quic().peer_close()->reason, "bye");
    auto in = p.pair.complete(accept(*wt));
    ASSERT_TRUE(in.has_value());
    EXPECT_FALSE(in->got);
  }
  // The server ends the CONNECT stream: the client closes the connection.
  {
    WtPair p;
    auto wt = p.establish();
    ASSERT_TRUE(wt.has_value()) << wt.error().message();
    p.server.end_session();
    p.pair.run();
    EXPECT_TRUE((*wt)->connection()->is_closed());
    ASSERT_TRUE(p.server.quic().peer_close().has_value());
    EXPECT_EQ(p.server.quic().peer_close()->code, h3::code_value(h3::ErrorCode::NoError));
    EXPECT_EQ(p.server.quic().peer_close()->reason, "webtransport session was closed");
    auto in = p.pair.complete(accept(*wt));
    ASSERT_TRUE(in.has_value());
    EXPECT_FALSE(in->got);
  }
}
