// The WebTransport session alone: byte-level scripts of what the server sends, checked against
// the events and the transmits the session gives. Answers and requests are hand-built QPACK
// (static-table references and literals), the server's SETTINGS come from aioquic.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/h3/session.hpp"
#include "h3_vectors.hpp"
#include "hex.hpp"

using namespace ivra;
using namespace ivra::h3;
using ivra::testing_support::hex;
using ivra::testing_support::to_hex;

namespace {

// Joins the parts in the order given into a fresh buffer, so a frame can be written as readable
// pieces: hex for the binary fields, characters for the literals.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Server bytes ----

// Stream 0 is our CONNECT stream and stream 2 our control stream; the server's unidirectional
// streams are 3, 7, 11, ... and its bidirectional ones 1, 5, 9, ...
constexpr int64_t kConnect = 0;
// Low two bits 10 mark a unidirectional stream opened by the client. Played leaves out writes on
// this ID and on kConnect, but a stop or reset of either would still be listed.
constexpr int64_t kOwnControl = 2;

// A control stream: type 0x00, then aioquic's SETTINGS with H3_DATAGRAM (0x33) = 1 and a grease
// setting.
const Bytes kServerControl = cat({Bytes{0x00}, h3_vectors::kSettingsVectors[2].frame});
// HEADERS ":status 200" (static index 25).
const Bytes k200 = hex("01 03 0000 d9");
// HEADERS ":status 403" (static index 68, past the 6-bit prefix).
const Bytes k403 = hex("01 04 0000 ff05");
// HEADERS ":status 501": a literal after the name of static entry 24.
const Bytes k501 = hex("01 08 0000 5f09 03 353031");
// HEADERS ":method GET" only (static index 17).
const Bytes kGet = hex("01 03 0000 d1");
// A server's CONNECT: ":method CONNECT", ":scheme https", ":authority .", ":path /" and the
// literal ":protocol webtransport"; the path carries no version, so the answer is 501.
const Bytes kServerConnect = cat({hex("01 20 0000 cf d7 5001 2e c1 2702"), Bytes{':', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l'},
                                  Bytes{0x0c, 'w', 'e', 'b', 't', 'r', 'a', 'n', 's', 'p', 'o', 'r', 't'}});

// ---- Scripts ----

struct Step {
  // Datagram and Closed concern no stream, so their id stays -1. WriteFailed is no call made at
  // its place in the script: Played gathers these IDs before the first step runs.
  enum Kind { Open, Data, Reset, Datagram, Closed, WriteFailed } kind;
  int64_t id = -1;
  Bytes bytes;
  bool fin = false;
};
Step open(int64_t id) { return {Step::Open, id, {}, false}; }
// Empty bytes with fin set stand for a bare end of stream, which still has to reach the session as
// one call.
Step data(int64_t id, Bytes b, bool fin = false) { return {Step::Data, id, std::move(b), fin}; }
Step reset(int64_t id) { return {Step::Reset, id, {}, false}; }
Step dgram(Bytes b) { return {Step::Datagram, -1, std::move(b), false}; }
Step conn_closed() { return {Step::Closed, -1, {}, false}; }
// QUIC refuses the session's writes on `id`.
Step write_failed(int64_t id) { return {Step::WriteFailed, id, {}, false}; }
// The server's control stream and the 200, as most scripts begin.
std::vector<Step> ready() { return {open(3), data(3, kServerControl), data(kConnect, k200)}; }
// Takes the left side by value, so ready() can be extended without touching a shared copy. The
// right side has to be spelled std::vector{...}, since a bare braced list cannot be an operand.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These names are part of the expected "closed ..." lines, so renaming one means changing the
// scripts as well. There is no default case, which lets the compiler warn when a new kind is not
// handled; "?" is reached just for a value outside the enumeration.
const char* kind_name(RequestError::Kind k) {
  switch (k) {
    case RequestError::Kind::Rejected: return "Rejected";
    case RequestError::Kind::Connection: return "Connection";
    case RequestError::Kind::Send: return "Send";
    case RequestError::Kind::Frame: return "Frame";
    case RequestError::Kind::UnsupportedApiVersion: return "UnsupportedApiVersion";
    case RequestError::Kind::VarIntBoundsExceeded: return "VarIntBoundsExceeded";
    case RequestError::Kind::Ended: return "Ended";
  }
  return "?";
}

// The # flag adds the 0x, so 266 prints as "0x10a"; zero would print as plain "0". The buffer
// holds the prefix, 13 hex digits and the terminator, and snprintf cuts longer values short rather
// than overrun it.
std::string code_hex(ErrorCode c) {
  char b[16];
  std::snprintf(b, sizeof b, "%#llx", static_cast<unsigned long long>(code_value(c)));
  return b;
}

// Gives one line per transmit, in the form the scripts spell out. A refusal of a plain request
// reads "write 5 01040000ff06 fin": frame type 01, length 04, the two-byte field section prefix
// 0000, then ff 06, which is static entry 63 + 6 = 69. The final std::get throws if Transmit ever
// gains a fifth alternative that is not handled above it.
std::string describe(const Transmit& t) {
  if (auto* w = std::get_if<StreamWrite>(&t)) return "write " + std::to_string(w->id) + " " + to_hex(w->data) + (w->fin ? " fin" : "");
  if (auto* s = std::get_if<StreamStop>(&t)) return "stop " + std::to_string(s->id) + " " + code_hex(s->code);
  if (auto* r = std::get_if<StreamReset>(&t)) return "reset " + std::to_string(r->id) + " " + code_hex(r->code);
  const auto& c = std::get<ConnectionClose>(t);
  return "close " + code_hex(c.code) + " " + c.reason;
}

// Runs `steps` on a session that has sent its control stream and CONNECT, optionally one byte per
// call. Bytes that arrive on a stream after it was handed out go to the application (as the
// driver does), and the WtStream line shows them after its head. QUIC refuses every write on
// the streams that a write_failed step names, from the start; the set-up writes on streams 0 and
// 2 are checked elsewhere and left out of `transmits`.
struct Played {
  std::vector<std::string> events;
  std::vector<std::string> transmits;
  // Must stay declared before session: members are initialised in declaration order, and session's
  // initialiser reads this one.
  std::shared_ptr<OpenUniStreamTracker> tracker = OpenUniStreamTracker::create(nullptr);
  Session session{tracker};

  // Plays the whole script during construction, so a finished Played just holds results. Events
  // are first kept raw and turned into text at the end, because the line of a handed-out stream
  // also shows bytes that arrive in later steps.
  Played(const std::vector<Step>& steps, bool bytewise) {
    // Collected ahead of the set-up, since the writes on streams 0 and 2 are taken before the
    // first step and a refusal has to be known by then.
    std::set<int64_t> refusing;
    for (const Step& s : steps)
      if (s.kind == Step::WriteFailed) refusing.insert(s.id);
    // event is an index into raw rather than a pointer, because raw may reallocate as it grows.
    struct Handed {
      size_t event;
      Bytes bytes;
      bool fin;
    };
    std::map<int64_t, Handed> handed;
    std::vector<SessionEvent> raw;
    // Empties both queues, events first. A refusal reported in the second loop can queue more
    // transmits, which that loop still takes, but an event it raises waits for the next drain.
    auto drain = [&] {
      while (auto e = session.next_event()) {
        // Runs before the push_back, while raw.size() is still the index this event will get and
        // before the move empties what s points to.
        if (auto* s = std::get_if<WtStream>(&*e)) handed[s->id] = {raw.size(), s->head, s->finished};
        raw.push_back(std::move(*e));
      }
      while (auto t = session.next_transmit()) {
        const auto* w = std::get_if<StreamWrite>(&*t);
        // Has to follow next_transmit directly, since the session accepts a refusal just for the
        // write taken last. The refused write is still listed below, so a script with
        // write_failed(5) expects "write 5 ..." followed by the consequences.
        if (w && refusing.count(w->id)) session.write_failed(w->id, "stream is closed");
        if (!w || (w->id != kConnect && w->id != kOwnControl)) transmits.push_back(describe(*t));
      }
    };
    session.control_stream_opened(kOwnControl);
    session.connect(kConnect, "/room?api-version=v2");
    // Takes the set-up writes before any server bytes arrive, so a refused CONNECT or control
    // stream is reported ahead of the first step.
    drain();
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::Open: session.stream_opened(s.id); break;
        // A Step has no field for the reset code, so each scripted reset carries the same 7.
        case Step::Reset: session.stream_reset(s.id, 7); break;
        case Step::Datagram: session.datagram_received(s.bytes); break;
        case Step::Closed: session.connection_closed("peer went away"); break;
        // The step makes no call, yet the drain after the switch still runs. In the script where
        // QUIC refuses the CONNECT, that drain is the one that picks up the "closed Send" event.
        case Step::WriteFailed: break;  // see `refusing`
        case Step::Data: {
          // Looks the stream up on each call, because a bytewise step can see it handed out
          // halfway through. From then on the rest of the step goes to the collected bytes and no
          // longer to the session.
          auto feed = [&](ByteView b, bool fin) {
            if (auto h = handed.find(s.id); h != handed.end()) {
              h->second.bytes.insert(h->second.bytes.end(), b.begin(), b.end());
              // Once set, the end stays set, whether it came with the event itself or with a later
              // read.
              h->second.fin = h->second.fin || fin;
            } else {
              session.stream_data(s.id, b, fin);
            }
            // Draining after each call is what registers a handed-out stream in time; if it waited
            // until the step's end, the next byte would go back into the session.
            drain();
          };
          // Short data goes in one call. This matters for the empty case: the loop below would
          // make no call at all for zero bytes, and a bare end of stream would be lost.
          if (!bytewise || s.bytes.size() < 2) {
            feed(s.bytes, s.fin);
          } else {
            // The end travels with the last byte alone: "01 03 00" with fin becomes three calls,
            // of which just the third has it set.
            for (size_t i = 0; i < s.bytes.size(); ++i) feed(ByteView(s.bytes).subspan(i, 1), s.fin && i + 1 == s.bytes.size());
          }
          break;
        }
      }
      // Needed after steps that do not feed data, and also after those that do: it collects events
      // raised by a refusal during the drain inside feed.
      drain();
    }
    // Replaces each stream event in its old slot, so the order of events is kept. Whole reads may
    // deliver 0102 in the head and 03 later, bytewise reads may deliver them singly, and both end
    // up as the same "010203 fin". The new WtStream is complete before the assignment overwrites
    // the element that s refers to.
    for (const auto& [id, h] : handed) {
      const auto& s = std::get<WtStream>(raw[h.event]);
      raw[h.event] = WtStream{id, s.uni, s.session_id, h.bytes, h.fin, {}};
    }
    for (const auto& e : raw) {
      if (auto* r = std::get_if<SessionReady>(&e)) {
        events.push_back("ready " + std::to_string(r->session_id));
      } else if (auto* c = std::get_if<SessionClosed>(&e)) {
        events.push_back(std::string("closed ") + kind_name(c->error.kind) + " " + c->error.message());
      } else if (auto* s = std::get_if<WtStream>(&e)) {
        events.push_back("stream " + std::to_string(s->id) + " session " + std::to_string(s->session_id) + " " +
                         to_hex(s->head) + (s->finished ? " fin" : ""));
      } else {
        // The remaining alternative has to be a datagram, or std::get throws. An empty payload
        // gives "datagram " with its trailing space, as one script expects.
        events.push_back("datagram " + to_hex(std::get<WtDatagram>(e).payload));
      }
    }
  }
};

// The two lists are compared whole and in order, but separately, so a script says nothing about
// how an event is ordered relative to a transmit.
struct Script {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> events;
  std::vector<std::string> transmits;
};

// One expectation serves both read modes. Two leading bits of a variable-length integer give its
// size: 40 54 is 0x54 and 40 41 is 0x41 in two bytes, and the datagram prefix 4000 is a long form
// of 0, so its cc is delivered. Prefix 01 means stream 1 * 4 = 4, another session. In "40 54 40"
// the last byte announces a two-byte session ID that never completes. The length 80 01 00 01 is
// 65537.
const Script kScripts[] = {
    // The CONNECT's answer.
    {"200 opens the session", ready(), {"ready 0"}, {}},
    {"403 is a rejection", {data(kConnect, k403)}, {"closed Rejected \"403\""}, {}},
    {"501 means the api version is not served", {data(kConnect, k501)}, {"closed UnsupportedApiVersion server does not support api version"}, {}},
    {"HEADERS without :status", {data(kConnect, kGet)}, {"closed Rejected \"444\""}, {}},
    {"DATA instead of HEADERS", {data(kConnect, hex("00 01 ff"))}, {"closed Rejected \"444\""}, {}},
    {"undecodable field section", {data(kConnect, hex("01 03 0000 ff"))}, {"closed Frame failed parsing headers(unexpected end)"}, {}},
    {"stream ends before the answer", {data(kConnect, {}, true)}, {"closed Frame not enough data in buffer"}, {}},
    {"stream ends inside the answer", {data(kConnect, hex("01 03 00"), true)}, {"closed Frame not enough data in buffer"}, {}},
    {"reset before the answer", {reset(kConnect)}, {"closed Frame not enough data in buffer"}, {}},
    {"connection ends before the answer", {conn_closed()}, {"closed Frame not enough data in buffer"}, {}},
    {"CONNECT refused by QUIC", {write_failed(kConnect)}, {"closed Send stream is closed"}, {}},
    // The session's life after the 200.
    {"bytes after the 200 are ignored", {data(kConnect, cat({k200, hex("00 02 abcd")}))}, {"ready 0"}, {}},
    {"the CONNECT stream's end ends the connection", ready() + std::vector{data(kConnect, hex("00 01 aa"), true)},
     {"ready 0", "closed Ended webtransport session was closed"}, {"close 0x100 webtransport session was closed"}},
    {"200 and the end in one read", {data(kConnect, k200, true)}, {"ready 0", "closed Ended webtransport session was closed"},
     {"close 0x100 webtransport session was closed"}},
    {"the connection's end closes the session", ready() + std::vector{conn_closed(), data(kConnect, {}, true)},
     {"ready 0", "closed Ended peer went away"}, {}},
    // Control streams.
    {"SETTINGS without datagrams", {data(kConnect, k200), open(3), data(3, hex("00 04 00"))}, {"ready 0", "closed Ended datagrams must be enabled"},
     {"close 0x10a datagrams must be enabled"}},
    {"control stream not starting with SETTINGS", {open(3), data(3, hex("00 00 01 00"))},
     {"closed Frame not enough data in buffer"}, {"close 0x109 first frame must be a valid settings frame"}},
    {"second control stream", ready() + std::vector{open(7), data(7, hex("00"))},
     {"ready 0", "closed Ended multiple control streams per connection"}, {"close 0x103 multiple control streams per connection"}},
    {"control stream ends", ready() + std::vector{data(3, {}, true)}, {"ready 0", "closed Ended control stream closed"},
     {"close 0x104 control stream closed"}},
    {"control stream reset", ready() + std::vector{reset(3)}, {"ready 0", "closed Ended control stream closed"},
     {"close 0x104 control stream closed"}},
    {"reserved frame on the control stream", ready() + std::vector{data(3, hex("21 01 00"))}, {"ready 0"}, {}},
    {"DATA on the control stream", ready() + std::vector{data(3, hex("00 00"))},
     {"ready 0", "closed Ended received forbidden frame in control stream"}, {"close 0x105 received forbidden frame in control stream"}},
    // The server's unidirectional streams.
    {"WebTransport stream with its first bytes", ready() + std::vector{open(7), data(7, hex("40 54 00 0102")), data(7, hex("03"), true)},
     {"ready 0", "stream 7 session 0 010203 fin"}, {}},
    {"WebTransport stream naming another session", ready() + std::vector{open(7), data(7, hex("40 54 04 aa"))},
     {"ready 0", "stream 7 session 4 aa"}, {}},
    {"WebTransport stream ending inside its session ID", ready() + std::vector{open(7), data(7, hex("40 54 40"), true)}, {"ready 0"},
     {"stop 7 0x100"}},
    {"stream ends before its type", ready() + std::vector{open(7), data(7, {}, true)}, {"ready 0"}, {"stop 7 0x100"}},
    {"reset before its type", ready() + std::vector{open(7), reset(7)}, {"ready 0"}, {"stop 7 0x100"}},
    {"unknown type", ready() + std::vector{open(7), data(7, hex("04 00"))}, {"ready 0"}, {"stop 7 0x100"}},
    {"reserved type", ready() + std::vector{open(7), data(7, hex("21"))}, {"ready 0"}, {"stop 7 0x100"}},
    {"push stream", ready() + std::vector{open(7), data(7, hex("01 00"))}, {"ready 0"}, {"stop 7 0x103"}},
    {"quiet QPACK streams are kept", ready() + std::vector{open(7), data(7, hex("02")), open(11), data(11, hex("03"))}, {"ready 0"}, {}},
    {"QPACK stream with instructions", ready() + std::vector{open(7), data(7, hex("02")), data(7, hex("3f"))}, {"ready 0"}, {"stop 7 0x102"}},
    {"QPACK stream ends", ready() + std::vector{open(7), data(7, hex("03")), data(7, {}, true)}, {"ready 0"}, {"stop 7 0x100"}},
    {"WebTransport stream before the 200", {open(7), data(7, hex("40 54 00 aa")), data(kConnect, k200)},
     {"stream 7 session 0 aa", "ready 0"}, {}},
    {"WebTransport stream after a rejection", {data(kConnect, k403), open(7), data(7, hex("40 54 00 aa"))},
     {"closed Rejected \"403\""}, {"stop 7 0x10b"}},
    {"our own stream IDs are not the server's", ready() + std::vector{open(6), data(6, hex("40 54 00"))}, {"ready 0"}, {}},
    // The server's bidirectional streams.
    {"WebTransport stream of this session", ready() + std::vector{open(1), data(1, hex("40 41 00 aa"))}, {"ready 0"},
     {"reset 1 0x10b", "stop 1 0x100"}},
    {"WebTransport stream of another session", ready() + std::vector{open(1), data(1, hex("40 41 08"))}, {"ready 0"},
     {"reset 1 0x10b", "stop 1 0x100"}},
    {"a WebTransport CONNECT from the server", ready() + std::vector{open(1), data(1, kServerConnect)}, {"ready 0"},
     {"write 1 " + to_hex(k501) + " fin", "stop 1 0x100"}},
    {"a plain request from the server", ready() + std::vector{open(5), data(5, kGet)}, {"ready 0"},
     {"write 5 01040000ff06 fin", "stop 5 0x100"}},
    {"the answer refused by QUIC", ready() + std::vector{open(5), data(5, kGet), write_failed(5)},
     {"ready 0", "closed Ended failed sending reply"}, {"write 5 01040000ff06 fin", "stop 5 0x100", "close 0x10d failed sending reply"}},
    {"request starting with DATA", ready() + std::vector{open(1), data(1, hex("00 01 aa"))}, {"ready 0"}, {"stop 1 0x10d"}},
    {"request ending before a frame", ready() + std::vector{open(1), data(1, hex("01 05 00"), true)}, {"ready 0"}, {"stop 1 0x10d"}},
    {"request frame above the limit", ready() + std::vector{open(1), data(1, hex("01 80 01 00 01"))}, {"ready 0"}, {"stop 1 0x10d"}},
    // Datagrams.
    {"datagrams of this session lose their prefix", ready() + std::vector{dgram(hex("00 aabb")), dgram(hex("00"))},
     {"ready 0", "datagram aabb", "datagram "}, {}},
    {"datagrams of other sessions and broken prefixes are dropped",
     ready() + std::vector{dgram(hex("01 aa")), dgram(hex("40")), dgram({}), dgram(hex("4000 cc"))}, {"ready 0", "datagram cc"}, {}},
    {"datagrams before the session opens are dropped", {dgram(hex("00 aa")), data(kConnect, k200)}, {"ready 0"}, {}},
    // Our own control stream.
    {"control stream refused by QUIC", {write_failed(kOwnControl), data(kConnect, k200)},
     {"closed Frame not enough data in buffer"}, {"close 0x101 unable to send settings over control"}},
    // After the connection is gone nothing is read or sent.
    {"nothing after the close", ready() + std::vector{data(3, {}, true), open(7), data(7, hex("40 54 00")), open(1), data(1, kGet)},
     {"ready 0", "closed Ended control stream closed"}, {"close 0x104 control stream closed"}},
    {"a violation while the CONNECT is pending", {open(3), data(3, hex("00 04 00")), data(kConnect, k200)},
     {"closed Frame not enough data in buffer"}, {"close 0x10a datagrams must be enabled"}},
};

TEST(H3Session, Scripts) {
  for (const Script& s : kScripts) {
    // The second pass cuts the stream data at every byte boundary, so the session has to keep
    // partial types, lengths and IDs between calls. Datagrams stay whole in both passes.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (bytewise ? ", byte by byte" : ""));
      Played run(s.steps, bytewise);
      // EXPECT rather than ASSERT, so one failing script does not hide the results of those after
      // it.
      EXPECT_EQ(run.events, s.events);
      EXPECT_EQ(run.transmits, s.transmits);
    }
  }
}

// Checks the content of the two writes that Played filters out, and that the control stream's
// write is queued ahead of the CONNECT when the calls come in that order.
TEST(H3Session, SetUpWritesTheControlStreamAndTheConnect) {
  Session session(nullptr);
  session.control_stream_opened(2);
  session.connect(0, "/r?api-version=v2");
  auto control = session.next_transmit();
  ASSERT_TRUE(control);
  EXPECT_EQ(std::get<StreamWrite>(*control), (StreamWrite{2, h3_vectors::kClientControlStream, false}));
  auto connect = session.next_transmit();
  ASSERT_TRUE(connect);
  const auto& w = std::get<StreamWrite>(*connect);
  EXPECT_EQ(w.id, 0);
  // The CONNECT stream must stay open after the request, as the session lives on it.
  EXPECT_FALSE(w.fin);
  FrameReader reader;
  reader.feed(w.data);
  auto frame = reader.read();
  ASSERT_TRUE(frame && std::holds_alternative<Frame>(*frame));
  // h points into frame, so frame has to stay alive and unchanged for the checks below.
  const Headers* h = std::get<Frame>(*frame).get_if<Headers>();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, connect_request("/r?api-version=v2"));
  // The comparison above uses connect_request on one side, so a mistake in that function could
  // pass it. These literal values pin the authority and the origin independently.
  EXPECT_EQ(h->pseudo.authority, ".");
  EXPECT_EQ(h->fields.entries, (std::vector<std::pair<std::string, std::string>>{{"origin", "null"}}));
  // Nothing may follow the HEADERS frame in the same write, not even part of another frame.
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_FALSE(session.next_transmit());
}

// Each block uses its own session, so one failure cannot leave state behind for the next.
TEST(H3Session, SetUpFailures) {
  {
    Session session(nullptr);
    session.control_stream_failed();
    EXPECT_EQ(std::get<ConnectionClose>(*session.next_transmit()),
              (ConnectionClose{ErrorCode::StreamCreationError, "unable to create control stream"}));
  }
  {
    Session session(nullptr);
    session.connect_failed("timed out");
    auto e = session.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<SessionClosed>(*e).error, (RequestError{RequestError::Kind::Connection, "timed out"}));
    // With no connection established there is nothing to close, so the failure shows up as an
    // event alone.
    EXPECT_FALSE(session.next_transmit());
  }
  {
    // A refusal counts only for the write just taken.
    Session session(nullptr);
    session.control_stream_opened(2);
    session.connect(0, "/");
    ASSERT_TRUE(session.next_transmit());
    ASSERT_TRUE(session.next_transmit());
    // The write taken last belongs to stream 0, so this refusal of stream 2 comes too late and is
    // ignored, as is the -1 that matches no stream. Neither may produce a close or an event.
    session.write_failed(2, "late");
    session.write_failed(-1, "no stream");
    EXPECT_FALSE(session.next_transmit());
    EXPECT_FALSE(session.next_event());
  }
}

// The head of our own streams and the prefix of our datagrams follow the CONNECT stream's ID.
TEST(H3Session, FramingOfOurStreamsAndDatagrams) {
  // Stream heads carry the session ID itself, datagrams a quarter of it. Values up to 63 fit one
  // byte: 4 gives 04 in the head and 4 / 4 = 1 in the datagram. 256 needs two bytes, 41 00, and
  // its quarter, 64, is just past the limit too, giving 40 40.
  const struct {
    int64_t connect;
    const char* bidi;
    const char* uni;
    const char* datagram;
  } cases[] = {
      {0, "40 41 00", "40 54 00", "00 6869"},
      {4, "40 41 04", "40 54 04", "01 6869"},
      {256, "40 41 41 00", "40 54 41 00", "40 40 6869"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect);
    Session session(nullptr);
    session.connect(c.connect, "/");
    // The session ID is that of the CONNECT stream, and the session counts as ready once the 200
    // has been read on it.
    session.stream_data(c.connect, k200, false);
    ASSERT_TRUE(session.ready());
    EXPECT_EQ(session.session_id(), static_cast<uint64_t>(c.connect));
    EXPECT_EQ(session.open_stream(false), hex(c.bidi));
    EXPECT_EQ(session.open_stream(true), hex(c.uni));
    EXPECT_EQ(session.datagram(hex("6869")), hex(c.datagram));
  }
}

// A handed-out stream counts against the server's credit until the application lets it go, and
// decided streams leave the session.
TEST(H3Session, HandedOutStreamsHoldTheirCredit) {
  // The test keeps its own reference to the tracker, so it can watch the count that the session
  // and the stream guards change.
  auto tracker = OpenUniStreamTracker::create(nullptr);
  Session session(tracker);
  session.connect(kConnect, "/");
  session.stream_data(kConnect, k200, false);
  session.stream_opened(3);
  session.stream_opened(7);
  session.stream_opened(11);
  EXPECT_EQ(session.pending_streams(), 3u);
  // Each of the three streams is decided differently: 3 becomes the control stream, 7 is handed
  // out as a WebTransport stream, and 11 has a type the session does not keep.
  session.stream_data(3, kServerControl, false);
  session.stream_data(7, hex("40 54 00 aa"), false);
  session.stream_data(11, hex("05"), false);
  EXPECT_EQ(session.pending_streams(), 1u);  // the control stream stays
  ASSERT_TRUE(session.peer_settings());
  EXPECT_EQ(session.peer_settings()->h3_datagram, 1u);
  // Stream 7 already counts here, while its event is still queued and the application has not
  // taken it.
  EXPECT_EQ(tracker->open(), 1u);
  std::optional<WtStream> stream;
  // The event is moved out, guard included, because e is destroyed at the end of each pass. The
  // loop also discards the ready event that comes before it.
  while (auto e = session.next_event())
    if (auto* s = std::get_if<WtStream>(&*e)) stream = std::move(*s);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->guard.holds());
  // Destroying the WtStream destroys its guard, and that alone brings the count back to 0; the
  // session is not called.
  stream.reset();
  EXPECT_EQ(tracker->open(), 0u);
}

}  // namespace
