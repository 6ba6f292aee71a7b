/*
 * Plays the server end of one WebTransport session over the test QUIC pair. Each receive callback
 * first makes sure the control stream with SETTINGS is out, then goes over the client's streams
 * and sorts them by the low bits of their ID. The first request read there sets the session ID if
 * it is accepted, and the sending methods and the datagram filter build on that ID, so a test
 * should let the CONNECT arrive before it uses them.
 */
#include "support/wt_server.hpp"

#include "common/h3/codes.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/varint.hpp"

namespace ivra::testing_support {
namespace {

// Bit 0 of a QUIC stream ID names the opener and bit 1 the direction: 0 is a client bidirectional
// stream, 2 a client unidirectional one, 3 a server unidirectional one.
constexpr bool client_initiated(int64_t id) { return (id & 1) == 0; }
constexpr bool unidirectional(int64_t id) { return (id & 2) != 0; }

// The first frame of `bytes`, and what follows it; nothing while it is incomplete or broken.
struct FirstFrame {
  h3::Frame frame;
  Bytes rest;
};
std::optional<FirstFrame> first_frame(ByteView bytes) {
  h3::FrameReader reader;
  reader.feed(bytes);
  auto r = reader.read();
  if (!r) return std::nullopt;
  auto* frame = std::get_if<h3::Frame>(&*r);
  if (!frame) return std::nullopt;
  return FirstFrame{std::move(*frame), reader.take_buffered()};
}

}  // namespace

// The server half offers what the client asks for: extended CONNECT, datagrams in both encodings
// and one WebTransport session.
h3::Settings WtServer::default_settings() { return h3::Settings::client_webtransport(); }

WtServer::WtServer(QuicPair& pair) : WtServer(pair, Options{}) {}

WtServer::WtServer(QuicPair& pair, Options options) : pair_(pair), options_(std::move(options)) {
  quic().on_receive([this] { on_receive(); });
}

// The callback holds `this`, so it must be taken off the server, which belongs to the pair and not
// to this object.
WtServer::~WtServer() { quic().on_receive(nullptr); }

void WtServer::on_receive() {
  TestServer& q = quic();
  if (!q.established() || q.closed()) return;
  // Stays empty when no stream could be opened, so the next callback tries again; once set,
  // SETTINGS are not sent twice.
  if (!control_) {
    control_ = q.open_uni();
    if (control_) {
      Bytes out;
      (void)varint::append(out, static_cast<uint64_t>(h3::StreamType::Control));
      (void)h3::Frame{options_.settings}.encode(out);
      q.send(*control_, out);
    }
  }
  for (const auto& [id, s] : q.streams()) {
    if (!client_initiated(id) || s.received.empty()) continue;
    if (unidirectional(id)) {
      read_uni(id, s);
    } else {
      read_bidi(id, s);
    }
  }
}

void WtServer::read_uni(int64_t id, const TestServer::Stream& s) {
  ByteView bytes(s.received);
  auto type = varint::decode(bytes);
  // A type cut off mid-varint is no error: the bytes stay in the stream and are decoded again on
  // the next callback.
  if (!type) return;
  bytes = bytes.subspan(type->length);
  if (type->value == static_cast<uint64_t>(h3::StreamType::Control)) {
    if (client_settings_) return;
    if (auto f = first_frame(bytes))
      if (const auto* settings = f->frame.get_if<h3::Settings>()) client_settings_ = *settings;
  } else if (type->value == static_cast<uint64_t>(h3::StreamType::WebTransportUni)) {
    auto session = varint::decode(bytes);
    if (!session) return;
    bytes = bytes.subspan(session->length);
    // Replaces the whole entry; appending would double the payload, since each pass starts from
    // the first byte.
    client_streams_[id] = ClientStream{true, session->value, Bytes(bytes.begin(), bytes.end()), s.fin};
  }
}

void WtServer::read_bidi(int64_t id, const TestServer::Stream& s) {
  if (connect_stream_ == id) return;  // answered; what else comes on it is not read
  auto f = first_frame(s.received);
  if (!f) return;
  if (const auto* signal = f->frame.get_if<h3::WebTransportBidiStream>()) {
    client_streams_[id] = ClientStream{false, signal->session_id, std::move(f->rest), s.fin};
    return;
  }
  const auto* headers = f->frame.get_if<h3::Headers>();
  // The first HEADERS frame wins; a later request on another stream gets no answer.
  if (!headers || connect_stream_) return;
  request_ = *headers;
  connect_stream_ = id;
  h3::Headers answer;
  answer.pseudo.status = options_.status;
  Bytes out;
  (void)h3::Frame{answer}.encode(out);
  const bool accepted = options_.status == "200";
  // A session's ID is the ID of its CONNECT stream; a refusal leaves it empty and ends the stream
  // instead.
  if (accepted) session_id_ = static_cast<uint64_t>(id);
  quic().send(id, out, !accepted);
}

std::optional<int64_t> WtServer::open_uni(ByteView payload, bool fin) {
  auto id = quic().open_uni();
  if (!id) return std::nullopt;
  Bytes out;
  (void)varint::append(out, static_cast<uint64_t>(h3::StreamType::WebTransportUni));
  (void)varint::append(out, session_id_.value_or(0));
  out.insert(out.end(), payload.begin(), payload.end());
  quic().send(*id, out, fin);
  return id;
}

std::optional<int64_t> WtServer::open_bidi(ByteView payload) {
  auto id = quic().open_bidi();
  if (!id) return std::nullopt;
  Bytes out;
  (void)h3::Frame{h3::WebTransportBidiStream{session_id_.value_or(0)}}.encode(out);
  out.insert(out.end(), payload.begin(), payload.end());
  quic().send(*id, out);
  return id;
}

// The prefix is the session ID divided by 4, which is exact because client bidirectional IDs are
// multiples of 4: session 8 gives prefix 2.
void WtServer::send_datagram(ByteView payload) {
  Bytes out;
  (void)varint::append(out, session_id_.value_or(0) / 4);
  out.insert(out.end(), payload.begin(), payload.end());
  quic().send_datagram(out);
}

std::vector<Bytes> WtServer::datagrams() const {
  std::vector<Bytes> out;
  for (const Bytes& d : pair_.server().datagrams()) {
    auto prefix = varint::decode(d);
    if (prefix && session_id_ && prefix->value == *session_id_ / 4)
      out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(prefix->length), d.end());
  }
  return out;
}

// Also counts datagrams whose prefix cannot be decoded, and all of them while there is no session.
size_t WtServer::foreign_datagrams() const { return pair_.server().datagrams().size() - datagrams().size(); }

void WtServer::end_session() {
  if (connect_stream_) quic().send(*connect_stream_, {}, true);
}

}  // namespace ivra::testing_support
