#include "transport/webtransport.hpp"

#include <mutex>

#include "common/base/http.hpp"
#include "common/base/limits.hpp"
#include "common/base/log.hpp"
#include "common/base/random.hpp"
#include "common/h3/control.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/varint.hpp"
#include "common/protocol/uni_hello.hpp"

namespace ivra::transport {
namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;
using K = ConnectError::Kind;

void close_with(QuicConnection& c, const h3::ConnectionClose& close) { c.close(h3::code_value(close.code), close.reason); }

// Reads frames from one stream until `reader` yields a frame, the end, or an error.
awaitable<expected<h3::FrameReadOutcome, h3::FrameError>> next_frame(QuicConnection& c, int64_t stream,
                                                                     h3::FrameReader& reader) {
  for (;;) {
    auto r = reader.read();
    if (!r) co_return r;
    if (!std::holds_alternative<h3::NeedMoreData>(*r)) co_return r;
    StreamChunk chunk = co_await c.recv(stream);
    if (!chunk.data.empty()) reader.feed(std::move(chunk.data));
    if (chunk.fin || chunk.reset_code || chunk.error) reader.finish();
  }
}

// The client's control stream: written once, then kept open until the connection closes.
awaitable<void> start_settings_stream(std::shared_ptr<QuicConnection> c) {
  auto id = co_await c->open_uni();
  if (!id) {
    close_with(*c, h3::control_stream_open_failed());
    co_return;
  }
  const Bytes bytes = h3::client_control_stream_bytes();
  if (!c->send(*id, bytes)) close_with(*c, h3::control_stream_write_failed());
}

// The server's control stream, after its type byte.
awaitable<void> handle_control_stream(std::shared_ptr<QuicConnection> c, int64_t id, h3::ControlStreamHandler handler,
                                      Bytes first) {
  if (!first.empty()) handler.feed(std::move(first));
  for (;;) {
    if (auto close = handler.poll()) {
      close_with(*c, *close);
      co_return;
    }
    if (handler.closed() || c->is_closed()) co_return;
    StreamChunk chunk = co_await c->recv(id);
    if (!chunk.data.empty()) handler.feed(std::move(chunk.data));
    if (chunk.fin || chunk.reset_code || chunk.error) handler.finish();
    if (chunk.error) co_return;
  }
}

// Hands one recv() result to a sans-I/O stream reader: the bytes, then how the stream ended.
template <class Reader>
void feed_chunk(Reader& reader, const StreamChunk& chunk) {
  if (!chunk.data.empty()) reader.feed(chunk.data);
  if (chunk.error) {
    reader.fail(chunk.error->message());
  } else if (chunk.reset_code) {
    reader.fail("stream reset by peer");
  } else if (chunk.fin) {
    reader.finish();
  }
}

// A WebTransport stream of the session: reads its socket hello, then hands it to the inbox.
awaitable<void> read_socket_hello(std::shared_ptr<QuicConnection> c, int64_t id, h3::IncomingUniStream incoming,
                                  PeerStreamLease lease, std::shared_ptr<UniStreamInbox> inbox) {
  api::UniHelloReader reader;
  reader.feed(incoming.buffered);
  if (incoming.finished) reader.finish();
  for (;;) {
    auto outcome = reader.poll();
    if (auto* failed = std::get_if<api::UniHelloReader::Failed>(&outcome)) {
      IVRA_WARN("reading hello for new uni stream failed: " + failed->reason);
      const auto code = failed->too_large ? h3::ErrorCode::ExcessiveLoad : h3::ErrorCode::NoError;
      c->stop_sending(id, h3::code_value(code));
      co_return;
    }
    if (auto* done = std::get_if<api::UniHelloReader::Done>(&outcome)) {
      // The inbox holds a bounded number of streams; the user takes them with accept_uni().
      // Further streams wait here for room instead of being refused, which would lose the
      // messages of a reliable socket. Each keeps its stream credit through its lease, so the
      // peer cannot open more than its credit; past limits::kUniStreamsWaiting they are refused
      // all the same.
      if (inbox->streams.size() + inbox->waiting >= limits::kUniStreamsWaiting) {
        IVRA_WARN("refused a uni stream: " + std::to_string(inbox->streams.size() + inbox->waiting) +
                  " streams wait to be accepted");
        c->stop_sending(id, h3::code_value(h3::ErrorCode::RequestRejected));
        co_return;
      }
      ++inbox->waiting;
      while (inbox->streams.size() >= limits::kUniStreamInbox && !inbox->ended && !c->is_closed())
        co_await inbox->changed.wait();
      --inbox->waiting;
      if (inbox->ended || c->is_closed()) co_return;
      inbox->streams.push_back(IncomingSocketStream{id, incoming.session_id, done->hello, std::move(done->rest),
                                                    done->finished, std::move(incoming.guard), std::move(lease)});
      inbox->changed.notify();
      co_return;
    }
    feed_chunk(reader, co_await c->recv(id));
    if (c->is_closed()) co_return;
  }
}

// One peer-opened unidirectional stream until the acceptor has decided about it.
awaitable<void> accept_uni_stream(std::shared_ptr<QuicConnection> c, int64_t id, std::shared_ptr<h3::UniStreamAcceptor> acceptor,
                                  std::shared_ptr<UniStreamInbox> inbox) {
  // Held until the stream is dropped here or its socket reader is done with it.
  PeerStreamLease lease = c->lease(id);
  h3::PendingUniStream pending;
  for (;;) {
    h3::UniStreamAction action = acceptor->poll(pending);
    if (auto* control = std::get_if<h3::uni::ControlStream>(&action)) {
      co_await handle_control_stream(c, id, std::move(control->handler), {});
      co_return;
    } else if (auto* incoming = std::get_if<h3::IncomingUniStream>(&action)) {
      co_await read_socket_hello(c, id, std::move(*incoming), std::move(lease), inbox);
      co_return;
    } else if (auto* stop = std::get_if<h3::StopStream>(&action)) {
      c->stop_sending(id, h3::code_value(stop->code));
      co_return;
    } else if (auto* close = std::get_if<h3::ConnectionClose>(&action)) {
      close_with(*c, *close);
      co_return;
    } else if (std::holds_alternative<h3::uni::Drop>(action)) {
      c->stop_sending(id, h3::code_value(h3::ErrorCode::NoError));
      co_return;
    }
    // Pending, or a QPACK stream that is kept open: read on.
    feed_chunk(pending, co_await c->recv(id));
    if (c->is_closed()) co_return;
  }
}

awaitable<void> accept_uni_streams(std::shared_ptr<QuicConnection> c, std::shared_ptr<UniStreamInbox> inbox) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<QuicConnection> weak = c;
  auto tracker = h3::OpenUniStreamTracker::create([weak, ex](uint32_t limit) {
    // The tracker may be updated wherever a stream guard ends; the connection is only touched on
    // its own thread, in the order the limits were decided.
    asio::post(ex, [weak, limit] {
      if (auto conn = weak.lock()) conn->set_peer_uni_limit(limit);
    });
  });
  auto acceptor = std::make_shared<h3::UniStreamAcceptor>(tracker);
  while (auto id = co_await c->accept_uni()) asio::co_spawn(ex, accept_uni_stream(c, *id, acceptor, inbox), asio::detached);
  inbox->ended = true;
  inbox->changed.notify();
}

// Keeps the CONNECT stream open and ends the connection when the server ends it.
awaitable<void> watch_session(std::shared_ptr<QuicConnection> c, int64_t connect_stream) {
  for (;;) {
    StreamChunk chunk = co_await c->recv(connect_stream);
    if (!chunk.data.empty()) IVRA_DEBUG("received additional data on web transport session stream");
    if (chunk.error) co_return;
    if (chunk.fin || chunk.reset_code) {
      c->close(h3::code_value(h3::ErrorCode::NoError), "webtransport session was closed");
      co_return;
    }
  }
}

// The client accepts no stream from the server: each one is read to its first frame and refused.
awaitable<void> reject_all_bidi_streams(std::shared_ptr<QuicConnection> c, uint64_t session_id) {
  const uint64_t incomplete = h3::code_value(h3::ErrorCode::RequestIncomplete);
  const uint64_t rejected = h3::code_value(h3::ErrorCode::RequestRejected);
  while (auto id = co_await c->accept_bidi()) {
    h3::FrameReader reader;
    auto r = co_await next_frame(*c, *id, reader);
    const h3::Frame* frame = r ? std::get_if<h3::Frame>(&*r) : nullptr;
    if (!frame) {
      IVRA_DEBUG("failed reading a full frame in h3 request stream");
      c->stop_sending(*id, incomplete);
      continue;
    }
    if (const auto* signal = frame->get_if<h3::WebTransportBidiStream>()) {
      if (signal->session_id != session_id) IVRA_DEBUG("webtransport request for invalid session id");
      c->reset_stream(*id, rejected);
      c->stop_sending(*id, h3::code_value(h3::ErrorCode::NoError));
      continue;
    }
    const auto* headers = frame->get_if<h3::Headers>();
    if (!headers) {
      IVRA_DEBUG("did not receive an initial headers frame on new request");
      c->stop_sending(*id, incomplete);
      continue;
    }
    h3::Headers answer;
    answer.pseudo.status = classify_request(*headers);
    Bytes out;
    if (!h3::Frame{answer}.encode(out) || !c->send(*id, out, true)) {
      c->close(incomplete, "failed sending reply");
      co_return;
    }
    // Nothing more is read from a request the client does not serve.
    c->stop_sending(*id, h3::code_value(h3::ErrorCode::NoError));
  }
}

// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts.
bool is_semver(std::string_view v) {
  const size_t plus = v.find('+');
  std::string_view core = v.substr(0, plus);
  const size_t dash = core.find('-');
  std::string_view numbers = core.substr(0, dash);
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = numbers.find('.', start);
    std::string_view n = numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n.empty() || (n.size() > 1 && n[0] == '0')) return false;
    for (char ch : n)
      if (ch < '0' || ch > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto ident_ok = [](std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.')) return false;
    return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
  };
  if (parts != 3) return false;
  if (dash != std::string_view::npos && !ident_ok(core.substr(dash + 1))) return false;
  if (plus != std::string_view::npos && !ident_ok(v.substr(plus + 1))) return false;
  return true;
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
  path += kPlatform;
  path += "&uid=";
  path += uid;
  if (!http::is_valid_header_value(path)) return unexpected(ConnectError::make(K::InvalidPath, std::string(uri.path())));
  return path;
}

std::string RequestError::message() const {
  switch (kind) {
    case Kind::Rejected: return "\"" + detail + "\"";
    case Kind::UnsupportedApiVersion: return "server does not support api version";
    default: return detail;
  }
}

std::string OpenStreamError::message() const {
  return kind == Kind::Timeout ? std::string("deadline has elapsed") : detail;
}

std::string classify_request(const h3::Headers& request) {
  const auto& p = request.pseudo;
  if (p.method != "CONNECT" || p.scheme != "https" || p.protocol != "webtransport" || !p.authority) return "421";
  if (!p.path || !http::is_valid_header_value(*p.path)) return "400";
  const std::string& path = *p.path;
  const size_t q = path.find('?');
  if (q != std::string::npos) {
    std::string_view query(path);
    query.remove_prefix(q + 1);
    bool seen_version = false;
    while (!query.empty()) {
      const size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      const size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      if (key == "version" && !seen_version) {
        seen_version = true;
        if (!is_semver(value)) return "400";
      }
    }
  }
  return "501";
}

WebTransportSession::WebTransportSession(std::shared_ptr<QuicConnection> connection, uint64_t session_id,
                                         std::shared_ptr<UniStreamInbox> inbox)
    : connection_(std::move(connection)), session_id_(session_id), inbox_(std::move(inbox)) {
  (void)varint::append(datagram_prefix_, session_id_ / 4);
}

awaitable<expected<RoomStream, RoomStreamError>> WebTransportSession::open_room_stream(api::HelloRoom hello) {
  return transport::open_room_stream(connection_, session_id_, std::move(hello));
}

awaitable<std::optional<IncomingSocketStream>> WebTransportSession::accept_uni() {
  auto inbox = inbox_;
  while (inbox->streams.empty() && !inbox->ended) co_await inbox->changed.wait();
  if (inbox->streams.empty()) co_return std::nullopt;
  IncomingSocketStream s = std::move(inbox->streams.front());
  inbox->streams.pop_front();
  inbox->changed.notify();  // a stream waiting for room may come in
  co_return s;
}

awaitable<expected<std::shared_ptr<WebTransportSession>, ConnectError>> WebTransportSession::open(Uri uri,
                                                                                                  ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto uid = client_uid();
  if (!uid) co_return unexpected(uid.error());
  auto path = build_path(uri, kLibraryVersion, *uid, true);
  if (!path) co_return unexpected(path.error());

  auto conn = co_await quic_connect(uri.host, uri.port_or(kDefaultPort), options, Clock::now() + kConnectTimeout);
  if (!conn) co_return unexpected(conn.error());
  std::shared_ptr<QuicConnection> c = *conn;
  // A session that is not handed out (a failure, or cancellation) takes its connection with it.
  struct CloseUnlessKept {
    std::shared_ptr<QuicConnection> c;
    bool keep = false;
    ~CloseUnlessKept() {
      if (!keep) c->close(h3::code_value(h3::ErrorCode::NoError), "");
    }
  } guard{c};
  auto web_transport_error = [](RequestError e) {
    return unexpected(ConnectError::make(K::WebTransport, e.message()));
  };

  asio::co_spawn(ex, start_settings_stream(c), asio::detached);
  auto inbox = std::make_shared<UniStreamInbox>(ex);
  asio::co_spawn(ex, accept_uni_streams(c, inbox), asio::detached);

  auto stream = co_await c->open_bidi();
  if (!stream) co_return web_transport_error({RequestError::Kind::Connection, stream.error().message()});

  // The extended CONNECT. ":authority" is a single full stop whatever the host is.
  h3::Headers request;
  request.pseudo.method = "CONNECT";
  request.pseudo.scheme = "https";
  request.pseudo.authority = ".";
  request.pseudo.path = *path;
  request.pseudo.protocol = "webtransport";
  request.fields.append("origin", "null");
  Bytes out;
  if (auto e = h3::Frame{request}.encode(out); !e)
    co_return web_transport_error({RequestError::Kind::VarIntBoundsExceeded, "varint bounds exceeded"});
  if (auto s = c->send(*stream, out); !s)
    co_return web_transport_error({RequestError::Kind::Send, s.error().message()});

  h3::FrameReader reader;
  auto answer = co_await next_frame(*c, *stream, reader);
  if (!answer) co_return web_transport_error({RequestError::Kind::Frame, answer.error().message()});
  if (std::holds_alternative<h3::EndOfStream>(*answer))
    co_return web_transport_error({RequestError::Kind::Frame, h3::FrameError::incomplete(0).message()});
  const h3::Frame& frame = std::get<h3::Frame>(*answer);
  const auto* headers = frame.get_if<h3::Headers>();
  if (!headers || !headers->pseudo.status) co_return web_transport_error({RequestError::Kind::Rejected, "444"});
  const std::string& status = *headers->pseudo.status;
  if (status == "501") co_return web_transport_error({RequestError::Kind::UnsupportedApiVersion, {}});
  if (status != "200") co_return web_transport_error({RequestError::Kind::Rejected, status});

  const uint64_t session_id = static_cast<uint64_t>(*stream);
  if (Bytes extra = reader.take_buffered(); !extra.empty())
    IVRA_DEBUG("received additional data on web transport session stream");
  asio::co_spawn(ex, watch_session(c, *stream), asio::detached);
  asio::co_spawn(ex, reject_all_bidi_streams(c, session_id), asio::detached);
  guard.keep = true;
  co_return std::make_shared<WebTransportSession>(c, session_id, inbox);
}

awaitable<expected<RoomStream, RoomStreamError>> open_room_stream(std::shared_ptr<QuicConnection> c,
                                                                   uint64_t session_id, api::HelloRoom hello) {
  using RK = RoomStreamError::Kind;
  auto id = co_await c->open_bidi(Clock::now() + kRoomStreamOpenTimeout);
  if (!id) {
    const bool timeout = id.error().kind == ConnectionError::Kind::Deadline;
    OpenStreamError e{timeout ? OpenStreamError::Kind::Timeout : OpenStreamError::Kind::Connection,
                      id.error().message()};
    co_return unexpected(RoomStreamError{RK::OpenBiDi, e.message()});
  }
  // The stream signal, then the hello as one MessagePack value.
  Bytes out;
  (void)varint::append(out, h3::frame_type::kWebTransportStream);
  (void)varint::append(out, session_id);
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

}  // namespace ivra::transport
