/*
 * Runs one WebTransport session over HTTP/3 as a state machine that does no network input or
 * output itself. Its owner feeds in stream data, resets, datagrams and failures, then takes the
 * results from two queues: transmits to carry out and events to report. A stream opened by the
 * server waits in a map until its first bytes decide what becomes of it. The state leads from Idle
 * through Connecting to Ready, and any of these can go to Closed. A separate flag marks the end of
 * the whole connection: the session can close while the connection lives on, but not the other way
 * round.
 */
#include "common/h3/session.hpp"

#include <cctype>

#include "common/base/http.hpp"
#include "common/base/log.hpp"
#include "common/h3/varint.hpp"

namespace ivra::h3 {
namespace {

using RK = RequestError::Kind;

// Streams the server opens have odd IDs; bit 1 marks the unidirectional ones.
constexpr bool server_initiated(int64_t id) { return id >= 0 && (id & 1) == 1; }
// Of the server's streams, 1, 5 and 9 are bidirectional and 3, 7 and 11 unidirectional.
constexpr bool unidirectional(int64_t id) { return (id & 2) != 0; }

// "MAJOR.MINOR.PATCH" with optional "-pre" and "+build" parts.
bool is_semver(std::string_view v) {
  // The build part is cut off before the dash is looked for, because it may hold dashes of its
  // own: "1.0.0+a-b" has no pre-release part, while "1.0.0-a+b" has one.
  const size_t plus = v.find('+');
  std::string_view core = v.substr(0, plus);
  const size_t dash = core.find('-');
  std::string_view numbers = core.substr(0, dash);
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = numbers.find('.', start);
    std::string_view n = numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty number or a leading zero is refused: "1..2" and "1.02.0" fail, "0.1.0" passes.
    if (n.empty() || (n.size() > 1 && n[0] == '0')) return false;
    for (char ch : n)
      if (ch < '0' || ch > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Dots must separate non-empty pieces, so "rc.1" passes while ".rc", "rc." and "a..b" fail. The
  // cast is needed because isalnum is undefined for negative values other than EOF.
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

std::string RequestError::message() const {
  switch (kind) {
    case Kind::Rejected: return "\"" + detail + "\"";
    case Kind::UnsupportedApiVersion: return "server does not support api version";
    default: return detail;
  }
}

// The client serves no requests, so the result is an error status in every case. A well-formed
// WebTransport request gets "501", with or without a version: "/x?version=1.0.0" gives "501" and
// "/x?version=1" gives "400".
std::string classify_request(const Headers& request) {
  const auto& p = request.pseudo;
  // An empty optional compares unequal to any text, so a missing method, scheme or protocol also
  // ends here.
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
      // Cuts one pair off the front; after the last pair the query is empty and the loop ends.
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      const size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      // Only the first version counts. A bare "version" without an equals sign has an empty value
      // and is refused.
      if (key == "version" && !seen_version) {
        seen_version = true;
        if (!is_semver(value)) return "400";
      }
    }
  }
  return "501";
}

Headers connect_request(std::string path) {
  Headers request;
  request.pseudo.method = "CONNECT";
  request.pseudo.scheme = "https";
  request.pseudo.authority = ".";
  request.pseudo.path = std::move(path);
  request.pseudo.protocol = "webtransport";
  request.fields.append("origin", "null");
  return request;
}

Session::Session(std::shared_ptr<OpenUniStreamTracker> tracker) : acceptor_(std::move(tracker)) {}

// ---- Set-up ----

void Session::control_stream_opened(int64_t id) {
  // A second call changes nothing, so the control stream's opening bytes are queued once.
  if (connection_gone_ || own_control_ >= 0) return;
  own_control_ = id;
  transmits_.push_back(StreamWrite{id, client_control_stream_bytes(), false});
}

void Session::control_stream_failed() {
  if (!connection_gone_) close_connection(control_stream_open_failed());
}

void Session::connect(int64_t id, std::string path) {
  if (state_ != State::Idle) return;
  // Encoded before any state changes, so that on failure nothing is queued and the session goes
  // straight from Idle to Closed.
  Bytes out;
  if (!Frame{connect_request(std::move(path))}.encode(out)) {
    close_session({RK::VarIntBoundsExceeded, "varint bounds exceeded"});
    return;
  }
  state_ = State::Connecting;
  connect_stream_ = id;
  transmits_.push_back(StreamWrite{id, std::move(out), false});
}

void Session::connect_failed(std::string reason) {
  if (state_ == State::Idle) close_session({RK::Connection, std::move(reason)});
}

// The failure must concern the write last taken from next_transmit, whose stream ID is in
// taken_write_. The owner therefore has to report it before taking the next transmit, which
// replaces that ID.
void Session::write_failed(int64_t id, std::string reason) {
  if (connection_gone_ || id < 0 || id != taken_write_) return;
  taken_write_ = -1;
  if (id == own_control_) {
    close_connection(control_stream_write_failed());
  } else if (id == connect_stream_) {
    // In the other states the session has already been answered or closed, and the failed write no
    // longer matters.
    if (state_ == State::Connecting) close_session({RK::Send, std::move(reason)});
  } else {
    // Only the answer to a server's request remains.
    close_connection({ErrorCode::RequestIncomplete, "failed sending reply"});
  }
}

// ---- QUIC events ----

void Session::stream_opened(int64_t id) {
  if (connection_gone_ || !server_initiated(id)) return;
  if (unidirectional(id)) {
    // The control stream has left uni_, so it needs its own test; otherwise a repeated report
    // would enter it again as a pending stream.
    if (uni_.count(id) || (control_ && control_->id == id)) return;
    uni_.emplace(id, PendingUniStream{});
  } else {
    bidi_.try_emplace(id);
  }
}

// Hands the bytes to whichever reader holds the stream, and drops them if none does, as for a
// stream already decided. The reader is polled even when data is empty, because fin alone can
// decide a stream.
void Session::stream_data(int64_t id, ByteView data, bool fin) {
  if (connection_gone_) return;
  if (id == connect_stream_) {
    read_connect_stream(data, fin);
  } else if (control_ && control_->id == id) {
    control_->handler.feed(data);
    if (fin) control_->handler.finish();
    poll_control();
  } else if (auto u = uni_.find(id); u != uni_.end()) {
    u->second.feed(data);
    if (fin) u->second.finish();
    poll_uni(id);
  } else if (auto b = bidi_.find(id); b != bidi_.end()) {
    b->second.feed(data);
    if (fin) b->second.finish();
    read_bidi(id);
  }
}

void Session::stream_reset(int64_t id, uint64_t code) {
  if (connection_gone_) return;
  if (auto u = uni_.find(id); u != uni_.end()) {
    u->second.fail("stream reset by peer (code " + std::to_string(code) + ")");
    poll_uni(id);
  } else {
    // Everywhere else a reset reads as the end of the stream.
    stream_data(id, {}, true);
  }
}

void Session::datagram_received(ByteView datagram) {
  if (state_ != State::Ready) return;
  auto prefix = varint::decode(datagram);
  if (!prefix) return;
  // The prefix is a quarter of the session's stream ID. Client-opened bidirectional streams have
  // IDs divisible by four, so nothing is lost: session 8 is sent as 2.
  if (prefix->value != session_id_ / 4) {
    IVRA_DEBUG("dropped a datagram for another session");
    return;
  }
  events_.push_back(WtDatagram{Bytes(datagram.begin() + static_cast<std::ptrdiff_t>(prefix->length), datagram.end())});
}

// The connection is already gone, so unlike close_connection this queues no close to send.
void Session::connection_closed(std::string reason) {
  if (connection_gone_) return;
  end_of_connection(std::move(reason));
}

// ---- Streams ----

void Session::read_connect_stream(ByteView data, bool ended) {
  if (state_ == State::Connecting) {
    connect_reader_.feed(data);
    if (ended) connect_reader_.finish();
    read_connect_answer();
    return;
  }
  if (state_ != State::Ready) return;
  // The session lives as long as the server keeps its side of the CONNECT stream open.
  if (!data.empty()) IVRA_DEBUG("received additional data on web transport session stream");
  if (ended) close_connection({ErrorCode::NoError, "webtransport session was closed"});
}

// Reads the first frame of the answer and may be called again as bytes arrive: until the frame is
// whole it returns with the state unchanged.
void Session::read_connect_answer() {
  auto answer = connect_reader_.read();
  if (!answer) return close_session({RK::Frame, answer.error().message()});
  if (std::holds_alternative<NeedMoreData>(*answer)) return;
  if (std::holds_alternative<EndOfStream>(*answer))
    return close_session({RK::Frame, FrameError::incomplete(0).message()});
  const auto* headers = std::get<Frame>(*answer).get_if<Headers>();
  // "444" is supplied here for an answer that starts with another frame or lacks a status; it does
  // not come from the server.
  if (!headers || !headers->pseudo.status) return close_session({RK::Rejected, "444"});
  const std::string& status = *headers->pseudo.status;
  if (status == "501") return close_session({RK::UnsupportedApiVersion, {}});
  if (status != "200") return close_session({RK::Rejected, status});

  // The state must change before the leftover bytes are passed on, or read_connect_stream would
  // take them for more of the answer. Queueing SessionReady here also puts it ahead of the
  // SessionClosed that an ended stream brings.
  state_ = State::Ready;
  session_id_ = static_cast<uint64_t>(connect_stream_);
  events_.push_back(SessionReady{session_id_});
  // Bytes after the answer, and the end of the stream if it came with them.
  Bytes extra = connect_reader_.take_buffered();
  const bool ended = connect_reader_.finished();
  if (!extra.empty() || ended) read_connect_stream(extra, ended);
}

void Session::poll_uni(int64_t id) {
  auto it = uni_.find(id);
  if (it == uni_.end()) return;
  UniStreamAction action = acceptor_.poll(it->second);
  // The stream stays in uni_ and is polled again when more data, its end or a reset arrives.
  if (std::holds_alternative<uni::Pending>(action) || std::holds_alternative<uni::KeepOpen>(action)) return;
  // The iterator is invalid from here on, so whatever is still needed of the stream must be in the
  // action.
  uni_.erase(it);  // every other action decides the stream
  if (auto* control = std::get_if<uni::ControlStream>(&action)) {
    control_ = ServerControl{id, std::move(control->handler)};
    // Polled at once, so that what the handler already holds is acted on without waiting for more
    // data.
    poll_control();
  } else if (auto* incoming = std::get_if<IncomingUniStream>(&action)) {
    // There is no session to take it (the CONNECT failed); its guard gives the credit back.
    if (state_ == State::Closed) return transmits_.push_back(StreamStop{id, ErrorCode::RequestRejected});
    events_.push_back(WtStream{id, true, incoming->session_id, std::move(incoming->buffered), incoming->finished,
                               std::move(incoming->guard)});
  } else if (auto* stop = std::get_if<StopStream>(&action)) {
    transmits_.push_back(StreamStop{id, stop->code});
  } else if (auto* close = std::get_if<ConnectionClose>(&action)) {
    close_connection(std::move(*close));
  } else if (std::holds_alternative<uni::Drop>(action)) {
    transmits_.push_back(StreamStop{id, ErrorCode::NoError});
  }
}

// control_ must be set. A close from the handler ends the whole connection, not just the session.
void Session::poll_control() {
  if (auto close = control_->handler.poll()) close_connection(std::move(*close));
}

void Session::read_bidi(int64_t id) {
  auto it = bidi_.find(id);
  auto r = it->second.read();
  if (r && std::holds_alternative<NeedMoreData>(*r)) return;
  bidi_.erase(it);  // the first frame (or its absence) decides the stream
  // A read error and the end of the stream both leave a null pointer here and are answered alike.
  const Frame* frame = r ? std::get_if<Frame>(&*r) : nullptr;
  if (!frame) {
    IVRA_DEBUG("failed reading a full frame in h3 request stream");
    transmits_.push_back(StreamStop{id, ErrorCode::RequestIncomplete});
    return;
  }
  // Refused whatever session it names; the ID affects only the log. The two directions of the
  // stream end separately, hence a reset for the sending side and a stop for the receiving side.
  if (const auto* signal = frame->get_if<WebTransportBidiStream>()) {
    if (signal->session_id != session_id_) IVRA_DEBUG("webtransport request for invalid session id");
    transmits_.push_back(StreamReset{id, ErrorCode::RequestRejected});
    transmits_.push_back(StreamStop{id, ErrorCode::NoError});
    return;
  }
  const auto* headers = frame->get_if<Headers>();
  if (!headers) {
    IVRA_DEBUG("did not receive an initial headers frame on new request");
    transmits_.push_back(StreamStop{id, ErrorCode::RequestIncomplete});
    return;
  }
  Headers answer;
  answer.pseudo.status = classify_request(*headers);
  Bytes out;
  (void)Frame{answer}.encode(out);  // three status digits always fit
  transmits_.push_back(StreamWrite{id, std::move(out), true});
  // Nothing more is read from a request the client does not serve.
  transmits_.push_back(StreamStop{id, ErrorCode::NoError});
}

// ---- Ends ----

void Session::close_session(RequestError error) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  events_.push_back(SessionClosed{std::move(error)});
}

void Session::close_connection(ConnectionClose close) {
  if (connection_gone_) return;
  // Copied because the next line moves the whole close into the queue.
  std::string reason = close.reason;
  transmits_.push_back(std::move(close));
  end_of_connection(std::move(reason));
}

void Session::end_of_connection(std::string reason) {
  // Set first, so that a close_connection reached from the calls below returns at once and does
  // not start the tear-down again.
  connection_gone_ = true;
  if (state_ == State::Connecting) {
    // As if the CONNECT stream ended: the answer so far decides how the session failed.
    connect_reader_.finish();
    read_connect_answer();
  }
  // Iterators into both maps end here, so code that may have closed the connection must not go on
  // using one.
  uni_.clear();
  bidi_.clear();
  // Does nothing if the CONNECT answer has just closed the session, which keeps that more exact
  // error. Ended means that the session had been ready, Connection that it had not.
  close_session({state_ == State::Ready ? RK::Ended : RK::Connection, std::move(reason)});
}

// ---- Framing and results ----

Bytes Session::open_stream(bool uni) const {
  // The bytes that must come first on a stream opened for the session: its type, then the session
  // ID, which is set once the CONNECT has been accepted.
  Bytes out;
  (void)varint::append(out, uni ? static_cast<uint64_t>(StreamType::WebTransportUni) : frame_type::kWebTransportStream);
  (void)varint::append(out, session_id_);
  return out;
}

// The counterpart of datagram_received: for session 8, a payload of three bytes becomes the byte 2
// and the payload, four bytes in all.
Bytes Session::datagram(ByteView payload) const {
  Bytes out;
  out.reserve(varint::size(session_id_ / 4) + payload.size());
  (void)varint::append(out, session_id_ / 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<SessionEvent> Session::next_event() {
  if (events_.empty()) return std::nullopt;
  SessionEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Transmit> Session::next_transmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  const auto* w = std::get_if<StreamWrite>(&t);
  // Remembered for write_failed; a transmit of another type clears it.
  taken_write_ = w ? w->id : -1;
  return t;
}

// False once a stream has been decided and removed, and for the CONNECT stream once the session is
// closed.
bool Session::reads(int64_t id) const {
  if (connection_gone_) return false;
  if (id == connect_stream_) return state_ == State::Connecting || state_ == State::Ready;
  return (control_ && control_->id == id) || uni_.count(id) > 0 || bidi_.count(id) > 0;
}

// control_ is not cleared when the connection ends, so its handler can still be asked afterwards.
std::optional<Settings> Session::peer_settings() const {
  if (!control_) return std::nullopt;
  return control_->handler.peer_settings();
}

}  // namespace ivra::h3
