#include "transport/webtransport.hpp"

#include <mutex>

#include "common/base/http.hpp"
#include "common/base/limits.hpp"
#include "common/base/log.hpp"
#include "common/base/platform.hpp"
#include "common/base/random.hpp"

namespace ivra::transport {
namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;
using K = ConnectError::Kind;

// Opens the room stream on `c`: the stream's head, the hello, and the server's answer.
awaitable<expected<RoomStream, RoomStreamError>> open_room_stream(std::shared_ptr<QuicConnection> c, Bytes head,
                                                                   api::HelloRoom hello) {
  using RK = RoomStreamError::Kind;
  auto id = co_await c->open_bidi(Clock::now() + kRoomStreamOpenTimeout);
  if (!id) {
    const bool timeout = id.error().kind == ConnectionError::Kind::Deadline;
    OpenStreamError e{timeout ? OpenStreamError::Kind::Timeout : OpenStreamError::Kind::Connection,
                      id.error().message()};
    co_return unexpected(RoomStreamError{RK::OpenBiDi, e.message()});
  }
  // The stream signal, then the hello as one MessagePack value.
  Bytes out = std::move(head);
  ByteSink sink(out);
  msgpack::Writer w(sink);
  api::write_hello_room(w, hello);
  if (auto s = c->send(*id, out); !s) {
    OpenStreamError e{OpenStreamError::Kind::Write, s.error().message()};
    co_return unexpected(RoomStreamError{RK::OpenBiDi, e.message()});
  }

  RoomStream room;
  room.stream_id = *id;
  for (;;) {
    auto next = room.decoder.next();
    if (!next) co_return unexpected(RoomStreamError{RK::InvalidServerHello, std::string(next.error().message())});
    if (*next) {
      auto answer = api::read_bidi_hello_response(**next);
      if (!answer) co_return unexpected(RoomStreamError{RK::InvalidServerHello, answer.error().message});
      if (!answer->ok) co_return unexpected(RoomStreamError{RK::Rejected, answer->message});
      co_return room;
    }
    if (room.finished) co_return unexpected(RoomStreamError{RK::InvalidServerHello, "stream ended before the answer"});
    StreamChunk chunk = co_await c->recv(*id);
    if (!chunk.data.empty()) room.decoder.feed(chunk.data);
    if (chunk.error) co_return unexpected(RoomStreamError{RK::InvalidServerHello, chunk.error->message()});
    if (chunk.fin || chunk.reset_code) room.finished = true;
  }
}

}  // namespace

// The session and what its driver keeps beside it, on the pool thread; shared by the coroutines
// that feed the session, which end with the connection.
struct SessionDriver {
  SessionDriver(std::shared_ptr<QuicConnection> c, const asio::any_io_executor& executor,
                std::shared_ptr<h3::OpenUniStreamTracker> tracker)
      : ex(executor), connection(std::move(c)), session(std::move(tracker)),
        changed(executor), decided(executor) {}

  asio::any_io_executor ex;
  std::shared_ptr<QuicConnection> connection;
  h3::Session session;
  // Leases of the server's unidirectional streams that the session still reads; a handed-out
  // stream takes its lease along.
  std::map<int64_t, PeerStreamLease> leases;
  // Streams handed out by the session and not yet taken by accept_uni(); `ended` once the
  // connection accepts no more.
  std::deque<WtStream> streams;
  bool ended = false;
  Signal changed;
  std::optional<h3::SessionEvent> outcome;  // SessionReady or SessionClosed, awaited by open()
  Signal decided;                           // `outcome` was set
};

namespace {

// Carries out what the session asks for, then hands its events on. Called after every input.
void pump(const std::shared_ptr<SessionDriver>& d) {
  QuicConnection& c = *d->connection;
  while (auto t = d->session.next_transmit()) {
    if (auto* w = std::get_if<h3::StreamWrite>(&*t)) {
      if (auto s = c.send(w->id, w->data, w->fin); !s) d->session.write_failed(w->id, s.error().message());
    } else if (auto* stop = std::get_if<h3::StreamStop>(&*t)) {
      c.stop_sending(stop->id, h3::code_value(stop->code));
    } else if (auto* reset = std::get_if<h3::StreamReset>(&*t)) {
      c.reset_stream(reset->id, h3::code_value(reset->code));
    } else {
      const auto& close = std::get<h3::ConnectionClose>(*t);
      c.close(h3::code_value(close.code), close.reason);
    }
  }
  while (auto e = d->session.next_event()) {
    if (auto* s = std::get_if<h3::WtStream>(&*e)) {
      auto node = d->leases.extract(s->id);
      PeerStreamLease lease = node.empty() ? PeerStreamLease{} : std::move(node.mapped());
      d->streams.push_back(
          WtStream{s->id, s->session_id, std::move(s->head), s->finished, std::move(s->guard), std::move(lease)});
      d->changed.notify();
    } else if (std::holds_alternative<h3::SessionReady>(*e) || std::holds_alternative<h3::SessionClosed>(*e)) {
      if (!d->outcome) {
        d->outcome = std::move(*e);
        d->decided.notify();
      }
    }
    // Datagrams are not fed to the session: the room reads them whole from the connection.
  }
}

// Hands one recv() result to the session: the bytes, then how the stream ended.
void feed(h3::Session& session, int64_t id, const StreamChunk& chunk) {
  const bool fin = chunk.fin && !chunk.reset_code && !chunk.error;
  if (!chunk.data.empty() || fin) session.stream_data(id, chunk.data, fin);
  if (chunk.reset_code) session.stream_reset(id, *chunk.reset_code);
  if (chunk.error) session.connection_closed(chunk.error->message());
}

// Reads one stream into the session for as long as the session reads it.
awaitable<void> read_stream(std::shared_ptr<SessionDriver> d, int64_t id) {
  while (d->session.reads(id)) {
    StreamChunk chunk = co_await d->connection->recv(id);
    const bool last = chunk.fin || chunk.reset_code || chunk.error;
    feed(d->session, id, chunk);
    pump(d);
    if (last) break;
  }
  // A stream the session dropped gives its credit back here.
  d->leases.erase(id);
}

// The client's control stream: written once, then kept open until the connection closes.
awaitable<void> open_control_stream(std::shared_ptr<SessionDriver> d) {
  auto id = co_await d->connection->open_uni();
  if (id) {
    d->session.control_stream_opened(*id);
  } else {
    d->session.control_stream_failed();
  }
  pump(d);
}

awaitable<void> accept_uni_streams(std::shared_ptr<SessionDriver> d) {
  while (auto id = co_await d->connection->accept_uni()) {
    // Held until the session drops the stream or the stream's reader is done with it.
    d->leases.emplace(*id, d->connection->lease(*id));
    d->session.stream_opened(*id);
    asio::co_spawn(d->ex, read_stream(d, *id), asio::detached);
  }
  d->ended = true;
  d->changed.notify();
}

// The client accepts no stream from the server: the session reads each to its first frame and
// refuses it.
awaitable<void> accept_bidi_streams(std::shared_ptr<SessionDriver> d) {
  while (auto id = co_await d->connection->accept_bidi()) {
    d->session.stream_opened(*id);
    asio::co_spawn(d->ex, read_stream(d, *id), asio::detached);
  }
}

}  // namespace

std::string format_uid(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0xB0) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x40) | 0x80);
  auto le = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
  };
  char out[40];
  std::snprintf(out, sizeof out, "%08llX-%04llX-%04llX-%04llX-%04llX-%08llX",
                static_cast<unsigned long long>(le(0, 4)), static_cast<unsigned long long>(le(4, 2)),
                static_cast<unsigned long long>(le(6, 2)), static_cast<unsigned long long>(le(8, 2)),
                static_cast<unsigned long long>(le(10, 2)), static_cast<unsigned long long>(le(12, 4)));
  return out;
}

expected<std::string, ConnectError> client_uid() {
  static std::mutex lock;
  static std::optional<std::string> uid;
  std::lock_guard guard(lock);
  if (!uid) {
    std::array<uint8_t, 16> b{};
    // Never made from weaker randomness: without the secure source there is no identifier.
    if (!secure_random(b)) return unexpected(ConnectError::make(K::IO, "unable to source randomness"));
    uid = format_uid(b);
  }
  return *uid;
}

expected<std::string, ConnectError> build_path(const Uri& uri, std::string_view version, std::string_view uid, bool api_v2) {
  std::string path(uri.path());
  if (!http::is_valid_header_value(path)) return unexpected(ConnectError::make(K::InvalidPath, path));
  path += "?api-version=";
  path += api_v2 ? "v2" : "v1";
  path += "&version=";
  path += version;
  path += "&platform=";
  path += kBuildProcessor;
  path += "-";
  path += kBuildOs;
  path += "&uid=";
  path += uid;
  if (!http::is_valid_header_value(path)) return unexpected(ConnectError::make(K::InvalidPath, std::string(uri.path())));
  return path;
}

std::string OpenStreamError::message() const {
  return kind == Kind::Timeout ? std::string("deadline has elapsed") : detail;
}

WebTransportSession::WebTransportSession(std::shared_ptr<SessionDriver> driver)
    : driver_(std::move(driver)), connection_(driver_->connection), session_id_(driver_->session.session_id()) {}

Bytes WebTransportSession::datagram(ByteView payload) const { return driver_->session.datagram(payload); }

size_t WebTransportSession::pending_uni_streams() const noexcept { return driver_->streams.size(); }

awaitable<expected<int64_t, ConnectionError>> WebTransportSession::open_uni_stream() {
  auto c = connection_;
  auto driver = driver_;
  auto id = co_await c->open_uni();
  if (!id) co_return id;
  if (auto s = c->send(*id, driver->session.open_stream(true)); !s) co_return unexpected(s.error());
  co_return *id;
}

awaitable<expected<RoomStream, RoomStreamError>> WebTransportSession::open_room_stream(api::HelloRoom hello) {
  return transport::open_room_stream(connection_, driver_->session.open_stream(false), std::move(hello));
}

awaitable<std::optional<WtStream>> WebTransportSession::accept_uni() {
  auto d = driver_;
  while (d->streams.empty() && !d->ended) co_await d->changed.wait();
  if (d->streams.empty()) co_return std::nullopt;
  WtStream s = std::move(d->streams.front());
  d->streams.pop_front();
  co_return s;
}

awaitable<expected<std::shared_ptr<WebTransportSession>, ConnectError>> WebTransportSession::open(Uri uri,
                                                                                                  ConnectOptions options) {
  auto uid = client_uid();
  if (!uid) co_return unexpected(uid.error());
  auto path = build_path(uri, kLibraryVersion, *uid, true);
  if (!path) co_return unexpected(path.error());

  auto conn = co_await quic_connect(uri.host, uri.port_or(kDefaultPort), options, Clock::now() + kConnectTimeout);
  if (!conn) co_return unexpected(conn.error());
  co_return co_await establish(std::move(*conn), std::move(*path));
}

awaitable<expected<std::shared_ptr<WebTransportSession>, ConnectError>> WebTransportSession::establish(
    std::shared_ptr<QuicConnection> c, std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // A session that is not handed out (a failure, or cancellation) takes its connection with it.
  struct CloseUnlessKept {
    std::shared_ptr<QuicConnection> c;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) c->close(h3::code_value(h3::ErrorCode::NoError), "");
    }
  } guard{c};

  // 1. The stream credit follows the open WebTransport streams. The tracker may be updated
  // wherever a stream guard ends; the connection is only touched on its own thread, in the
  // order the limits were decided.
  std::weak_ptr<QuicConnection> weak = c;
  auto tracker = h3::OpenUniStreamTracker::create([weak, ex](uint32_t limit) {
    asio::post(ex, [weak, limit] {
      if (auto conn = weak.lock()) conn->set_peer_uni_limit(limit);
    });
  });
  auto d = std::make_shared<SessionDriver>(c, ex, tracker);
  asio::co_spawn(ex, open_control_stream(d), asio::detached);
  asio::co_spawn(ex, accept_uni_streams(d), asio::detached);

  // 2. The extended CONNECT, and the reader of its stream, which keeps the session until the
  // server ends it.
  auto stream = co_await c->open_bidi();
  if (!stream) {
    d->session.connect_failed(stream.error().message());
  } else {
    d->session.connect(*stream, std::move(path));
    pump(d);
    asio::co_spawn(ex, read_stream(d, *stream), asio::detached);
  }
  pump(d);
  while (!d->outcome) co_await d->decided.wait();
  if (auto* closed = std::get_if<h3::SessionClosed>(&*d->outcome))
    co_return unexpected(ConnectError::make(K::WebTransport, closed->error.message()));

  // 3. The session is open: the server's bidirectional streams are refused from now on.
  asio::co_spawn(ex, accept_bidi_streams(d), asio::detached);
  guard.keep = true;
  co_return std::make_shared<WebTransportSession>(d);
}

}  // namespace ivra::transport
