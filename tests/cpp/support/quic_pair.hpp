#pragma once
// A client QuicConnection and a small ngtcp2 server connection, joined in memory, on one virtual
// clock. Nothing touches a socket or the wall clock: run() delivers packets and fires timers in
// time order, advancing the clock from event to event, until nothing is left to do within its
// budget. Loss is scripted (drop the Nth packet of a direction, drop a direction for a while,
// hold a packet back behind the next one), so a test of recovery, flow control or time-outs runs
// the same way every time and in milliseconds.
//
// The server speaks plain QUIC streams and datagrams; tests drive it directly: what it received
// per stream, what it sends, when it hands flow-control credit back. WtServer (wt_server.hpp)
// layers HTTP/3 and a WebTransport session on it.
#include <ngtcp2/ngtcp2.h>
#include <gnutls/gnutls.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/base/bytes.hpp"
#include "transport/quic_connection.hpp"
#include "transport/stream_buffers.hpp"

namespace ivra::testing_support {

enum class Direction { ToServer, ToClient };

// The one clock of a pair and the timers armed on it.
class VirtualTime {
 public:
  class Timer;
  ngtcp2_tstamp now() const { return now_; }
  // The earliest armed timer, if any.
  Timer* next_timer() const;
  // Fires every timer due at now().
  void fire_due();
  void set(ngtcp2_tstamp t) { now_ = t; }

 private:
  friend class Timer;
  ngtcp2_tstamp now_ = 1'000'000'000;  // 1 s: ngtcp2 treats 0 as unset in places
  std::set<Timer*> timers_;
};

class VirtualTime::Timer final : public transport::QuicClock {
 public:
  explicit Timer(VirtualTime& time) : time_(time) { time_.timers_.insert(this); }
  ~Timer() override { time_.timers_.erase(this); }
  ngtcp2_tstamp now() const override { return time_.now(); }
  void arm(ngtcp2_tstamp at, std::function<void()> fire) override {
    at_ = at;
    fire_ = std::move(fire);
  }
  void cancel() override {
    at_.reset();
    fire_ = nullptr;
  }
  const std::optional<ngtcp2_tstamp>& at() const { return at_; }
  void fire();

 private:
  VirtualTime& time_;
  std::optional<ngtcp2_tstamp> at_;
  std::function<void()> fire_;
};

class QuicPair;

// The server end: one ngtcp2 server connection with GnuTLS and a fresh self-signed certificate.
class TestServer {
 public:
  struct Options {
    uint64_t stream_window = 256 * 1024;  // initial credit per stream, both directions
    uint64_t connection_window = 4 << 20;
    uint64_t bidi_streams = 100;          // streams the client may open
    uint64_t uni_streams = 100;
    bool datagrams = true;
    // Hand stream and connection credit back as bytes arrive; when false, only consume() does.
    bool auto_consume = true;
  };
  struct Stream {
    Bytes received;
    bool fin = false;
    std::optional<uint64_t> reset_code;         // the client reset it
    bool closed = false;                        // ngtcp2 is done with it
    uint64_t unconsumed = 0;                    // received without credit given back (auto_consume off)
    transport::SendBuffer send;
  };

  TestServer(QuicPair& pair, Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool established() const { return handshake_done_; }
  // Streams by ID; the client's appear as they open.
  const std::map<int64_t, Stream>& streams() const { return streams_; }
  const Stream* stream(int64_t id) const;
  // Opens a stream of our own; nullopt when the client's stream limit is reached.
  std::optional<int64_t> open_bidi();
  std::optional<int64_t> open_uni();
  void send(int64_t id, ByteView data, bool fin = false);
  void reset_stream(int64_t id, uint64_t code);
  void stop_sending(int64_t id, uint64_t code);
  // Gives back the credit of everything received on `id` so far (auto_consume off).
  void consume(int64_t id);
  void send_datagram(ByteView data);
  const std::vector<Bytes>& datagrams() const { return datagrams_; }
  // Closes with an application error.
  void close(uint64_t code, std::string_view reason);
  // How the client closed the connection, once it did: (application?, code, reason).
  struct PeerClose {
    bool application = false;
    uint64_t code = 0;
    std::string reason;
  };
  const std::optional<PeerClose>& peer_close() const { return peer_close_; }
  bool closed() const { return closed_; }
  ngtcp2_conn* conn() { return conn_; }

  // Called after each packet the server read, before it answers: a protocol layered on the
  // server (wt_server.hpp) reads what arrived and queues its own sends there.
  void on_receive(std::function<void()> hook) { on_receive_ = std::move(hook); }

  // Wiring (QuicPair).
  void receive(ByteView packet);
  void flush();

  // ngtcp2 callback targets.
  int on_handshake_completed();
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int on_acked(int64_t id, uint64_t offset, uint64_t len);
  int on_stream_open(int64_t id);
  int on_stream_close(int64_t id);
  int on_stream_reset(int64_t id, uint64_t code);
  int on_extend_max_stream_data(int64_t id);
  int on_recv_datagram(const uint8_t* data, size_t len);
  int on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);

 private:
  bool accept(ByteView first);
  void fail(int rv);
  void arm();

  QuicPair& pair_;
  Options options_;
  VirtualTime::Timer timer_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage path_{};
  bool handshake_done_ = false;
  bool closed_ = false;
  uint8_t next_cid_ = 1;
  std::map<int64_t, Stream> streams_;
  std::set<int64_t> blocked_;
  std::deque<Bytes> datagrams_out_;
  std::vector<Bytes> datagrams_;
  std::optional<PeerClose> peer_close_;
  std::function<void()> on_receive_;
};

class QuicPair {
 public:
  explicit QuicPair(TestServer::Options server_options = {});
  ~QuicPair();

  asio::io_context& io() { return io_; }
  const std::shared_ptr<transport::QuicConnection>& client() const { return client_; }
  TestServer& server() { return *server_; }
  VirtualTime& time() { return time_; }

  // Runs handlers, delivers packets and fires timers in time order, advancing the virtual clock
  // from one event to the next, until nothing is left before now + `budget`. Returns whether it
  // went quiet (false: events were still due at the end of the budget).
  bool run(std::chrono::nanoseconds budget = std::chrono::seconds(3));
  // Moves the clock on by `d`, running everything due on the way.
  void advance(std::chrono::nanoseconds d);
  // Runs `task` on the pair's io_context and the pair until it completes (or `budget` passes).
  template <class T>
  std::optional<T> complete(asio::awaitable<T> task, std::chrono::nanoseconds budget = std::chrono::seconds(3)) {
    // Shared: a task that outlives its budget may still complete during a later run.
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e, T value) {
      if (!e) *out = std::move(value);
    });
    run_while([&] { return !out->has_value(); }, budget);
    return std::move(*out);
  }
  // Runs until `pending()` is false or `budget` passes; returns whether it ended.
  bool run_while(const std::function<bool()>& pending, std::chrono::nanoseconds budget = std::chrono::seconds(3));

  // Scripted loss and congestion of the path.
  // Drops the `n`th packet sent in `dir` from now on (1: the next one).
  void drop_nth(Direction dir, size_t n);
  // Drops every packet in `dir` until the clock reaches now + `d`.
  void drop_for(Direction dir, std::chrono::nanoseconds d);
  // Holds the next packet in `dir` back until the one after it has been delivered.
  void reorder_next(Direction dir);
  // The client's next `n` sends are refused (would block); after each refusal the path becomes
  // writable again once the pair has run the handlers that are ready.
  void refuse_client_sends(size_t n) { refuse_ = n; }
  // Packets sent and dropped per direction.
  size_t sent(Direction dir) const { return sent_[idx(dir)]; }
  size_t dropped(Direction dir) const { return dropped_[idx(dir)]; }

  // Wiring (the client's path and the server).
  transport::PacketPath::SendResult carry(Direction dir, ByteView packet);
  void wait_writable(std::function<void()> writable) { writable_ = std::move(writable); }
  void set_client(std::weak_ptr<transport::QuicConnection> c) { client_in_ = std::move(c); }
  static constexpr std::chrono::milliseconds kOneWayDelay{10};

 private:
  struct InFlight {
    ngtcp2_tstamp at;
    uint64_t seq;
    Direction dir;
    Bytes packet;
    bool operator<(const InFlight& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };
  static size_t idx(Direction d) { return d == Direction::ToServer ? 0 : 1; }
  // One step: ready handlers, then the earliest event if it is due by `limit`. False when none is.
  bool step(ngtcp2_tstamp limit);
  void deliver(InFlight p);

  // Destroyed in reverse: the io_context's pending coroutines may hold the last reference to the
  // client, whose timer unregisters from the clock, so the clock goes last.
  VirtualTime time_;
  asio::io_context io_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<transport::QuicConnection> client_;
  std::weak_ptr<transport::QuicConnection> client_in_;
  std::multiset<InFlight> in_flight_;
  std::optional<InFlight> held_[2];
  bool reorder_[2] = {false, false};
  uint64_t seq_ = 0;
  size_t sent_[2] = {0, 0};
  size_t dropped_[2] = {0, 0};
  std::set<size_t> drop_at_[2];  // packet numbers (by sent_) to drop
  ngtcp2_tstamp drop_until_[2] = {0, 0};
  size_t refuse_ = 0;
  std::function<void()> writable_;
};

}  // namespace ivra::testing_support
