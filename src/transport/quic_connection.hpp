#pragma once
// A QUIC client connection over ngtcp2 and GnuTLS, driven by one pump on the pool's io_context:
// a received packet or the timer feeds ngtcp2, wakes the waiters concerned and flushes; a command
// only queues its work and asks for one flush soon, so a burst of commands costs one pump. Packets
// leave through a PacketPath and time comes from a QuicClock: in production a connected UDP socket
// that never blocks (a packet it refuses waits for writability) and the steady clock; in tests an
// in-memory path and a virtual clock (packet_path.hpp, udp_path.hpp). Nothing else sends. Every method must be called on the
// io_context's thread.
#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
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
#include "common/base/expected.hpp"
#include "common/base/limits.hpp"
#include "transport/connect_error.hpp"
#include "transport/loss_tally.hpp"
#include "transport/packet_path.hpp"
#include "transport/signal.hpp"
#include "transport/stream_buffers.hpp"
#include "transport/tls.hpp"

namespace ivra::transport {

// How a connection ended.
struct ConnectionError {
  enum class Kind {
    TimedOut,          // "timed out"
    LocallyClosed,     // we closed it
    PeerTransport,     // the peer closed with a transport error
    PeerApplication,   // the peer closed with an application error
    Local,             // we detected a transport error ourselves (e.g. a TLS alert)
    Reset,             // stateless reset
    Deadline,          // "deadline has elapsed"
  };
  Kind kind = Kind::LocallyClosed;
  uint64_t code = 0;
  std::string reason;

  std::string message() const;
  // A TLS alert that we raised ourselves, in the crypto range 0x100..=0x1ff.
  bool is_local_crypto() const { return kind == Kind::Local && code >= 0x100 && code <= 0x1ff; }
};

// Result of a stream read.
struct StreamChunk {
  Bytes data;
  bool fin = false;                      // the peer finished the stream after `data`
  std::optional<uint64_t> reset_code;    // the peer reset the stream
  std::optional<ConnectionError> error;  // the connection ended
};

struct QuicStats {
  uint64_t rtt_us = 0;
  uint64_t min_rtt_us = 0;
  uint64_t rtt_var_us = 0;
  uint64_t cwnd = 0;
  uint64_t bytes_in_flight = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_received = 0;
  uint64_t datagrams_dropped = 0;  // too large for the path or refused by the peer's limit
  uint64_t datagrams_discarded = 0;  // received, but the inbox was full (oldest dropped)
  uint64_t send_would_block = 0;   // sends the socket refused for now (retried when writable)
  uint64_t lost_packets = 0;       // declared lost by loss detection (path-MTU probes excepted)
  uint64_t congestion_events = 0;  // losses that started a recovery period
};

class QuicConnection;

// What the connection reports as it happens, for a consumer that reacts to events instead of
// awaiting them (the awaitable methods below see the same changes). Called on the connection's
// thread from inside the pump: a sink must not close the connection from these callbacks.
class QuicEventSink {
 public:
  virtual ~QuicEventSink() = default;
  virtual void on_stream_opened(int64_t /*stream*/) {}       // the peer opened a stream
  virtual void on_stream_data(int64_t /*stream*/) {}         // bytes, an end or a reset arrived
  virtual void on_datagram() {}                              // a datagram is in the inbox
  virtual void on_closed(const ConnectionError& /*why*/) {}  // the connection has ended
};

// The reader's hold on a peer's unidirectional stream. Such a stream gives its stream credit back
// only once its lease is released, not as soon as its bytes are taken: a reader that still holds
// them (waiting for its application) keeps the peer from opening another stream in its place.
// Move-only; destroying it (on any thread) releases the stream on the connection's thread.
class PeerStreamLease {
 public:
  PeerStreamLease() = default;
  PeerStreamLease(PeerStreamLease&& o) noexcept : conn_(std::move(o.conn_)), ex_(std::move(o.ex_)), id_(o.id_) {}
  PeerStreamLease& operator=(PeerStreamLease&& o) noexcept;
  PeerStreamLease(const PeerStreamLease&) = delete;
  PeerStreamLease& operator=(const PeerStreamLease&) = delete;
  ~PeerStreamLease() { release(); }
  void release();

 private:
  friend class QuicConnection;
  PeerStreamLease(std::weak_ptr<QuicConnection> conn, asio::any_io_executor ex, int64_t id)
      : conn_(std::move(conn)), ex_(std::move(ex)), id_(id) {}
  std::weak_ptr<QuicConnection> conn_;
  asio::any_io_executor ex_;
  int64_t id_ = -1;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
  friend class PeerStreamLease;

 public:
  // Initial credit for unidirectional streams that the peer may open.
  static constexpr uint64_t kPeerUniStreams = limits::kPeerUniStreamsInitial;
  static constexpr uint64_t kPeerBidiStreams = limits::kPeerBidiStreams;
  using TimePoint = std::chrono::steady_clock::time_point;

  ~QuicConnection();

  // Binds a fresh UDP socket for one attempt and starts the handshake with ALPN "h3".
  static expected<std::shared_ptr<QuicConnection>, ConnectError> start(const asio::any_io_executor& ex,
                                                                       const std::string& host,
                                                                       const asio::ip::udp::endpoint& address,
                                                                       const ConnectOptions& options);
  // Starts the handshake over a given path and clock (an in-memory path in tests).
  static expected<std::shared_ptr<QuicConnection>, ConnectError> start(const asio::any_io_executor& ex,
                                                                       const std::string& host,
                                                                       std::unique_ptr<PacketPath> path,
                                                                       std::unique_ptr<QuicClock> clock,
                                                                       const ConnectOptions& options);
  // Waits for the handshake; a closed connection becomes the connect error it stands for.
  asio::awaitable<expected<void, ConnectError>> handshake();

  // Streams. Opening waits for stream credit until `deadline`; fails when the connection ends
  // (a missed deadline reads "deadline has elapsed").
  asio::awaitable<expected<int64_t, ConnectionError>> open_bidi(TimePoint deadline = TimePoint::max());
  asio::awaitable<expected<int64_t, ConnectionError>> open_uni(TimePoint deadline = TimePoint::max());
  // Queues bytes (and optionally the end of the stream) for sending. Fails for a stream that is
  // unknown, receive-only, finished or reset.
  expected<void, ConnectionError> send(int64_t stream, ByteView data, bool fin = false);
  // Higher values are sent first among streams with data pending.
  void set_priority(int64_t stream, int32_t priority);
  // Everything received so far (waits while there is nothing new, at most until `deadline`:
  // then an empty chunk without fin). The peer may send as many bytes again as this hands out:
  // stream and connection credit follow what the reader consumed. An unknown (or forgotten)
  // stream reads as finished.
  asio::awaitable<StreamChunk> recv(int64_t stream, TimePoint deadline = TimePoint::max());
  // Bytes received on `stream` and not yet taken by recv() (never more than the stream window).
  size_t buffered(int64_t stream) const;
  // Stops the receive side: buffered and later bytes are discarded. Ignored for streams that
  // have no receive side; `code` must fit a QUIC varint.
  void stop_sending(int64_t stream, uint64_t code);
  // Abandons the send side. Ignored for streams that have no send side.
  void reset_stream(int64_t stream, uint64_t code);
  // Streams the peer opened, in order; nothing once the connection has ended.
  asio::awaitable<std::optional<int64_t>> accept_bidi();
  asio::awaitable<std::optional<int64_t>> accept_uni();
  // The lease of a peer's unidirectional stream (take it once, when the stream is accepted). Until
  // it is released the stream stays known, however much of it was read, and keeps its credit.
  PeerStreamLease lease(int64_t stream);
  // How many unidirectional streams the peer may have open at once; credit is handed out again
  // as its streams close. Lowering the limit takes effect as streams close.
  void set_peer_uni_limit(uint64_t limit);

  // Datagrams (RFC 9221). A datagram larger than the peer accepts is refused; an empty one is not
  // sent (and not counted). Received datagrams wait in a bounded inbox.
  expected<void, ConnectionError> send_datagram(ByteView data);
  asio::awaitable<std::optional<Bytes>> recv_datagram();
  size_t max_datagram_size() const;
  // From any thread: max_datagram_size() as of the last pump (0 before the handshake), and whether
  // the connection has ended.
  size_t published_max_datagram_size() const { return published_max_datagram_.load(std::memory_order_relaxed); }
  bool published_closed() const { return published_closed_.load(std::memory_order_relaxed); }

  // Closes with an application error code and reason; waiters wake with LocallyClosed.
  void close(uint64_t app_code, std::string_view reason);
  bool is_closed() const { return closed_.has_value(); }
  const std::optional<ConnectionError>& close_reason() const { return closed_; }
  asio::awaitable<ConnectionError> wait_closed();

  // A packet arrived on the path: feeds it to ngtcp2. After one packet or a batch, call flush().
  // Ignored once the connection has ended.
  void receive(ByteView packet);
  // Writes what the packets fed so far call for and re-arms the timer.
  void flush() { pump(); }
  // The path failed to receive: `refused` is an ICMP port-unreachable on a connected socket.
  void on_path_error(const std::string& what, bool refused);
  // Reports events to `sink` from now on (nullptr: to nobody). The sink must outlive the
  // connection or be removed first.
  void set_event_sink(QuicEventSink* sink) { sink_ = sink; }

  QuicStats stats() const;
  // Streams the connection still keeps state for (tests check that finished streams go away).
  size_t stream_count() const { return streams_.size(); }
  std::string alpn() const { return tls_.alpn(); }
  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  asio::ip::udp::endpoint remote_endpoint() const { return remote_; }
  bool handshake_completed() const { return handshake_done_; }

  // ngtcp2 callback targets (called through thin forwarders).
  int on_handshake_completed();
  int on_recv_stream_data(uint32_t flags, int64_t stream, const uint8_t* data, size_t len);
  int on_acked_stream_data(int64_t stream, uint64_t offset, uint64_t len);
  int on_stream_open(int64_t stream);
  int on_stream_close(uint32_t flags, int64_t stream, uint64_t app_code);
  int on_stream_reset(int64_t stream, uint64_t app_code);
  int on_extend_max_streams();
  int on_extend_max_stream_data(int64_t stream);
  int on_recv_datagram(const uint8_t* data, size_t len);
  int on_get_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  void on_qlog(std::string_view record);
  ngtcp2_conn* conn() { return conn_; }

 private:
  struct Stream {
    explicit Stream(const asio::any_io_executor& ex) : readable(std::make_shared<Signal>(ex)) {}
    SendBuffer send;
    RecvBuffer recv;
    int32_t priority = 0;
    bool queued = false;         // in sendable_ under (queued_priority, id)
    int32_t queued_priority = 0;
    bool leased = false;         // a peer's unidirectional stream whose lease is not released
    bool closed = false;         // ngtcp2 is done with the stream (both directions)
    // Receive window of a unidirectional stream from the peer, which grows as its reader consumes
    // (see grow_window); 0 for other streams, whose window stays at its initial size.
    uint64_t window = 0;
    std::shared_ptr<Signal> readable;  // wakes recv() waiters of this stream
  };

  explicit QuicConnection(asio::any_io_executor ex);
  asio::awaitable<expected<int64_t, ConnectionError>> open_stream(bool bidi, TimePoint deadline);
  expected<void, ConnectError> init(const std::string& host, const ConnectOptions& options);
  void on_timer();
  // Feeds nothing; writes what can be written and re-arms the timer.
  void pump();
  // "Transmit soon": one pump is posted for however many commands arrive before it runs.
  void schedule_pump();
  void write_packets();
  using SendResult = PacketPath::SendResult;
  SendResult send_packet(const uint8_t* data, size_t len);
  // Keeps a packet that the socket refused and waits until the socket is writable again.
  void hold_packet(const uint8_t* data, size_t len);
  void on_writable();
  void arm_timer();
  void fail(ConnectionError e);  // the connection is over: close the socket, wake everyone
  void fail_from_liberr(int rv);
  Stream& add_stream(int64_t id);
  Stream* find(int64_t id);
  const Stream* find(int64_t id) const;
  // Puts the stream into (or takes it out of) the set of streams with bytes to write.
  void requeue(int64_t id, Stream& s);
  // Forgets a stream that ngtcp2 closed once nothing is left for its reader (for a peer's
  // unidirectional stream: once its lease is released too). A peer's unidirectional stream gives
  // its stream credit back only then, so streams whose readers are behind are never replaced by
  // new ones.
  void forget_if_done(int64_t id);
  // The reader of a peer's unidirectional stream consumed `consumed` bytes: returns by how much
  // the stream's window grows on top of giving them back (while the shared growth budget lasts).
  uint64_t grow_window(Stream& s, uint64_t consumed);
  // Gives a stream's window growth back to the shared budget (its reader is gone or done).
  void release_window(Stream& s);
  // The lease of a peer's unidirectional stream ended (PeerStreamLease).
  void release_lease(int64_t id);
  ngtcp2_tstamp now() const;

  asio::any_io_executor ex_;
  std::unique_ptr<PacketPath> path_io_;
  std::unique_ptr<QuicClock> clock_;
  QuicEventSink* sink_ = nullptr;
  asio::ip::udp::endpoint local_, remote_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsClientSession tls_;
  ngtcp2_path_storage path_{};
  std::string host_;

  bool handshake_done_ = false;
  std::optional<ConnectionError> closed_;
  std::map<int64_t, Stream> streams_;
  // Streams with bytes (or a fin) to write, highest priority first, then by ID.
  std::set<std::pair<int32_t, int64_t>> sendable_;
  std::deque<int64_t> incoming_bidi_, incoming_uni_;
  std::deque<Bytes> datagrams_in_;
  std::deque<Bytes> datagrams_out_;
  uint64_t datagram_id_ = 0;
  std::set<std::string> issued_cids_;  // our connection IDs, which must never repeat
  uint64_t peer_uni_limit_ = kPeerUniStreams;
  uint64_t peer_uni_outstanding_ = kPeerUniStreams;  // credit given minus peer streams forgotten
  uint64_t uni_window_growth_ = 0;  // sum of the peer uni streams' windows beyond their initial size
  void replenish_peer_uni_credit();
  // One signal per kind of waiter, so that a change wakes only those it concerns.
  Signal state_changed_;   // handshake completed, or the connection ended
  Signal stream_credit_;   // the peer allows more streams
  Signal bidi_arrived_, uni_arrived_, datagram_arrived_;
  Bytes tx_;
  Bytes held_tx_;  // a packet the socket refused, sent first once it is writable
  QuicStats counters_;
  LossTally loss_;
  bool pumping_ = false;
  ngtcp2_tstamp armed_at_ = UINT64_MAX;  // where the clock's timer is armed (UINT64_MAX: nowhere)
  // Until when an acknowledgement may wait for the next packet (see arm_timer): from the first
  // packet received after the previous hold ended, a little under ngtcp2's default max_ack_delay
  // of 25 ms, which the peer's loss detection allows for.
  static constexpr ngtcp2_duration kAckHold = 23 * NGTCP2_MILLISECONDS;
  ngtcp2_tstamp ack_hold_until_ = 0;
  bool pump_scheduled_ = false;
  std::atomic<size_t> published_max_datagram_{0};
  std::atomic<bool> published_closed_{false};
};

}  // namespace ivra::transport
