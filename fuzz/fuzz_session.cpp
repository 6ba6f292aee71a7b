// Scripts of QUIC events into the WebTransport session: which server streams open, what arrives
// on them (also on the CONNECT stream and our own), resets, datagrams, refused writes and the end
// of the connection. Besides memory errors it checks the session's promises: at most one
// SessionReady, before any datagram; nothing after SessionClosed; at most one close of
// the connection and nothing sent after it; each stream handed out once, and read no more by the
// session; pending streams never more than were opened.
#include <cstddef>
#include <cstdint>
#include <set>
#include <variant>

#include "common/h3/session.hpp"
#include "fuzz_support.hpp"

using namespace ivra;
using namespace ivra::h3;
using ivra::fuzz::check;

namespace {

// Stream IDs a script can name: our CONNECT (0) and control (2) streams, the server's
// bidirectional (1, 5, 9) and unidirectional (3, 7, 11, 15) streams.
constexpr int64_t kStreams[] = {0, 2, 1, 5, 9, 3, 7, 11, 15};

struct Checker {
  bool ready = false;
  bool closed = false;
  bool connection_closed = false;
  std::set<int64_t> handed;

  bool refuse_writes = false;  // QUIC refuses every StreamWrite while set

  void drain(Session& s) {
    while (auto e = s.next_event()) {
      check(!closed);
      if (std::holds_alternative<SessionReady>(*e)) {
        check(!ready);
        ready = true;
      } else if (std::holds_alternative<SessionClosed>(*e)) {
        closed = true;
      } else if (auto* w = std::get_if<WtStream>(&*e)) {
        check(w->uni && (w->id & 3) == 3);
        check(handed.insert(w->id).second);
        check(!s.reads(w->id));
      } else {
        check(ready);
      }
    }
    while (auto t = s.next_transmit()) {
      check(!connection_closed);
      if (std::holds_alternative<ConnectionClose>(*t)) connection_closed = true;
      if (auto* w = std::get_if<StreamWrite>(&*t); w && refuse_writes) s.write_failed(w->id, "refused");
    }
    if (connection_closed) check(s.closed());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ivra::fuzz::LogPerInput log_per_input;
  Session session(OpenUniStreamTracker::create(nullptr));
  Checker checker;
  checker.refuse_writes = size > 0 && (data[0] & 0x80);
  session.control_stream_opened(2);
  session.connect(0, "/?api-version=v2");
  checker.drain(session);

  // Each step: an operation byte (low three bits: what; the rest: which stream), then for bytes
  // and datagrams a length byte and that many bytes.
  ByteView in(data, size);
  std::set<int64_t> opened;
  while (!in.empty()) {
    const uint8_t op = in[0];
    in = in.subspan(1);
    const int64_t id = kStreams[(op >> 3) % std::size(kStreams)];
    ByteView bytes;
    if ((op & 7) == 1 || (op & 7) == 2 || (op & 7) == 4) {
      const size_t n = in.empty() ? 0 : in[0];
      in = in.subspan(in.empty() ? 0 : 1);
      bytes = in.first(n < in.size() ? n : in.size());
      in = in.subspan(bytes.size());
    }
    switch (op & 7) {
      case 0:
        session.stream_opened(id);
        if (id & 1) opened.insert(id);
        break;
      case 1:
      case 2:
        // A handed-out stream belongs to the application: the driver feeds it no more.
        if (!checker.handed.count(id)) session.stream_data(id, bytes, (op & 7) == 2);
        break;
      case 3:
        if (!checker.handed.count(id)) session.stream_reset(id, op);
        break;
      case 4:
        session.datagram_received(bytes);
        break;
      case 5:
        checker.refuse_writes = !checker.refuse_writes;
        session.write_failed(id, "not the write just taken");
        break;
      case 6:
        session.connection_closed("gone");
        break;
      default:
        (void)session.open_stream(op & 8);
        (void)session.datagram(bytes);
        break;
    }
    checker.drain(session);
    check(session.pending_streams() <= opened.size());
  }
  session.connection_closed("end of input");
  checker.drain(session);
  check(checker.closed && session.pending_streams() <= 1);
  return 0;
}
