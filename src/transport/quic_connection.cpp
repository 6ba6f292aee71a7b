#include "transport/quic_connection.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>

#include "common/base/log.hpp"
#include "common/base/random.hpp"
#include "transport/udp_path.hpp"

namespace ivra::transport {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// ---- ngtcp2 callback forwarders ----

QuicConnection* self(void* user_data) { return static_cast<QuicConnection*>(user_data); }

int handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                     void*) {
  return self(ud)->on_recv_stream_data(flags, id, data, len);
}
int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  return self(ud)->on_acked_stream_data(id, offset, len);
}
int stream_open(ngtcp2_conn*, int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_close(flags, id, code);
}
int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_reset(id, code);
}
int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* ud) { return self(ud)->on_extend_max_streams(); }
int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  return self(ud)->on_extend_max_stream_data(id);
}
int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  return self(ud)->on_recv_datagram(data, len);
}
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return self(ud)->on_get_new_connection_id(cid, token, cidlen);
}
void qlog_write(void* ud, uint32_t flags, const void* data, size_t len) {
  if (flags & NGTCP2_QLOG_WRITE_FLAG_FIN) return;  // the connection is being deleted
  self(ud)->on_qlog({static_cast<const char*>(data), len});
}
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  if (!secure_random({dest, len})) std::fill(dest, dest + len, 0);
}
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConnection*>(ref->user_data)->conn(); }

const ngtcp2_callbacks kCallbacks = {
    ngtcp2_crypto_client_initial_cb,
    nullptr,  // recv_client_initial
    ngtcp2_crypto_recv_crypto_data_cb,
    handshake_completed,
    nullptr,  // recv_version_negotiation
    ngtcp2_crypto_encrypt_cb,
    ngtcp2_crypto_decrypt_cb,
    ngtcp2_crypto_hp_mask_cb,
    recv_stream_data,
    acked_stream_data_offset,
    stream_open,
    stream_close,
    nullptr,  // recv_stateless_reset
    ngtcp2_crypto_recv_retry_cb,
    extend_max_local_streams,  // extend_max_local_streams_bidi
    extend_max_local_streams,  // extend_max_local_streams_uni
    rand_cb,
    get_new_connection_id,
    nullptr,  // remove_connection_id
    ngtcp2_crypto_update_key_cb,
    nullptr,  // path_validation
    nullptr,  // select_preferred_addr
    stream_reset,
    nullptr,  // extend_max_remote_streams_bidi
    nullptr,  // extend_max_remote_streams_uni
    extend_max_stream_data,
    nullptr,  // dcid_status
    nullptr,  // handshake_confirmed
    nullptr,  // recv_new_token
    ngtcp2_crypto_delete_crypto_aead_ctx_cb,
    ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
    recv_datagram,
    nullptr,  // ack_datagram
    nullptr,  // lost_datagram
    ngtcp2_crypto_get_path_challenge_data_cb,
    nullptr,  // stream_stop_sending: ngtcp2 calls it when we stop reading; the send side stays
    ngtcp2_crypto_version_negotiation_cb,
    nullptr,  // recv_rx_key
    nullptr,  // recv_tx_key
    nullptr,  // tls_early_data_rejected
};

bool is_local_stream(int64_t id) { return (id & 1) == 0; }  // client-initiated
bool is_bidi(int64_t id) { return (id & 2) == 0; }
bool can_send(int64_t id) { return is_bidi(id) || is_local_stream(id); }
bool can_receive(int64_t id) { return is_bidi(id) || !is_local_stream(id); }
// A CONNECTION_CLOSE reason is cut to this many bytes so that the frame fits one packet.
constexpr size_t kMaxCloseReason = 512;
// Our side of the idle time-out; the connection uses the smaller of ours and the peer's.
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;

std::string hex_code(uint64_t code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

}  // namespace

std::string ConnectionError::message() const {
  switch (kind) {
    case Kind::TimedOut: return "timed out";
    case Kind::LocallyClosed: return "closed";
    case Kind::Reset: return "reset by peer";
    case Kind::Deadline: return "deadline has elapsed";
    case Kind::PeerTransport:
      return "aborted by peer: transport error " + hex_code(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::PeerApplication:
      return "closed by peer: " + hex_code(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::Local:
      return reason.empty() ? "transport error " + hex_code(code) : reason;
  }
  return reason;
}

QuicConnection::QuicConnection(asio::any_io_executor ex)
    : ex_(ex),
      state_changed_(ex),
      stream_credit_(ex),
      bidi_arrived_(ex),
      uni_arrived_(ex),
      datagram_arrived_(ex),
      tx_(64 * 1024) {}

QuicConnection::~QuicConnection() {
  if (conn_) ngtcp2_conn_del(conn_);
}

ngtcp2_tstamp QuicConnection::now() const { return clock_->now(); }

expected<void, ConnectError> QuicConnection::init(const std::string& host, const ConnectOptions& options) {
  using K = ConnectError::Kind;
  host_ = host;
  local_ = path_io_->local_endpoint();
  remote_ = path_io_->remote_endpoint();

  ngtcp2_path_storage_init(&path_, local_.data(), static_cast<ngtcp2_socklen>(local_.size()), remote_.data(),
                           static_cast<ngtcp2_socklen>(remote_.size()), nullptr);

  ngtcp2_cid scid, dcid;
  scid.datalen = 1;  // short connection IDs keep every short-header packet small
  dcid.datalen = 16;
  if (!secure_random({scid.data, scid.datalen}) || !secure_random({dcid.data, dcid.datalen}))
    return unexpected(ConnectError::make(K::QuicConnect, "unable to source randomness"));
  issued_cids_.insert(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.handshake_timeout = UINT64_MAX;  // the caller bounds the whole connect
  settings.qlog_write = qlog_write;          // the only place ngtcp2 reports lost packets

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = limits::kStreamReceiveWindow;
  params.initial_max_stream_data_bidi_remote = limits::kStreamReceiveWindow;
  params.initial_max_stream_data_uni = limits::kUniStreamInitialWindow;
  params.initial_max_data = limits::kConnectionReceiveWindow;
  params.initial_max_streams_bidi = kPeerBidiStreams;
  params.initial_max_streams_uni = kPeerUniStreams;
  params.max_idle_timeout = kIdleTimeout;
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 4;

  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &kCallbacks, &settings,
                                      &params, nullptr, this);
      rv != 0)
    return unexpected(ConnectError::make(K::QuicConnect, ngtcp2_strerror(rv)));

  if (auto r = tls_.init(host, {"h3"}, options, true); !r) return r;
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_.handle(), &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.handle());
  return {};
}

expected<std::shared_ptr<QuicConnection>, ConnectError> QuicConnection::start(const asio::any_io_executor& ex,
                                                                               const std::string& host,
                                                                               const asio::ip::udp::endpoint& address,
                                                                               const ConnectOptions& options) {
  auto path = std::make_unique<UdpPath>(ex);
  if (auto r = path->open(address); !r) return unexpected(r.error());
  return start(ex, host, std::move(path), std::make_unique<SteadyClock>(ex), options);
}

expected<std::shared_ptr<QuicConnection>, ConnectError> QuicConnection::start(const asio::any_io_executor& ex,
                                                                               const std::string& host,
                                                                               std::unique_ptr<PacketPath> path,
                                                                               std::unique_ptr<QuicClock> clock,
                                                                               const ConnectOptions& options) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(ex));
  c->path_io_ = std::move(path);
  c->clock_ = std::move(clock);
  if (auto r = c->init(host, options); !r) return unexpected(r.error());
  c->path_io_->start(c);
  c->pump();
  return c;
}

awaitable<expected<void, ConnectError>> QuicConnection::handshake() {
  auto keep = shared_from_this();
  while (!handshake_done_ && !closed_) co_await state_changed_.wait();
  if (!closed_) co_return expected<void, ConnectError>{};
  const ConnectionError e = *closed_;
  if (e.is_local_crypto()) {
    // Our own verifier refused the certificate, or the TLS stack raised an alert.
    std::string why = tls_.verify_failure();
    if (why.empty()) why = e.reason.empty() ? "TLS alert " + hex_code(e.code - 0x100) : e.reason;
    co_return unexpected(ConnectError::make(ConnectError::Kind::TlsHandshake, why));
  }
  co_return unexpected(ConnectError::make(ConnectError::Kind::QuicConnection, e.message()));
}

void QuicConnection::receive(ByteView packet) {
  if (closed_) return;
  ngtcp2_pkt_info pi{};
  ++counters_.packets_received;
  counters_.bytes_received += packet.size();
  const ngtcp2_tstamp ts = now();
  if (ts >= ack_hold_until_) ack_hold_until_ = ts + kAckHold;
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, packet.data(), packet.size(), ts); rv != 0)
    fail_from_liberr(rv);
}

void QuicConnection::on_path_error(const std::string& what, bool refused) {
  // ICMP port-unreachable surfaces as a refused receive on a connected socket. During the
  // handshake it means nobody serves that port, so the attempt ends at once instead of waiting
  // for the deadline; later on QUIC's own timers decide when the path is lost.
  if (refused && handshake_done_) return;
  fail(ConnectionError{ConnectionError::Kind::Local, 0, what});
}

void QuicConnection::fail_from_liberr(int rv) {
  using K = ConnectionError::Kind;
  if (closed_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ConnectionError e;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    // The peer closed the connection.
    const ngtcp2_ccerr* peer = ngtcp2_conn_get_ccerr(conn_);
    e.kind = peer->type == NGTCP2_CCERR_TYPE_APPLICATION ? K::PeerApplication : K::PeerTransport;
    e.code = peer->error_code;
    e.reason.assign(reinterpret_cast<const char*>(peer->reason), peer->reasonlen);
    fail(std::move(e));
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(ConnectionError{K::TimedOut, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    e = ConnectionError{K::Local, 0x100u + alert, {}};
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    e = ConnectionError{K::Local, ccerr.error_code, ngtcp2_strerror(rv)};
  }
  // Tell the peer before going away.
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, tx_.data(), tx_.size(), &ccerr, now());
  if (n > 0) (void)send_packet(tx_.data(), static_cast<size_t>(n));  // best effort
  fail(std::move(e));
}

void QuicConnection::fail(ConnectionError e) {
  if (closed_) return;
  closed_ = std::move(e);
  published_closed_ = true;
  published_max_datagram_ = 0;
  clock_->cancel();
  armed_at_ = UINT64_MAX;
  path_io_->close();
  held_tx_.clear();
  sendable_.clear();
  state_changed_.notify();
  stream_credit_.notify();
  bidi_arrived_.notify();
  uni_arrived_.notify();
  datagram_arrived_.notify();
  for (auto& [id, s] : streams_) s.readable->notify();
  if (sink_) sink_->on_closed(*closed_);
}

void QuicConnection::close(uint64_t app_code, std::string_view reason) {
  if (closed_ || !conn_) return;
  if (app_code > kMaxVarint) app_code = kMaxVarint;
  if (reason.size() > kMaxCloseReason) reason = reason.substr(0, kMaxCloseReason);
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_set_application_error(&ccerr, app_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, tx_.data(), tx_.size(), &ccerr, now());
  if (n > 0) (void)send_packet(tx_.data(), static_cast<size_t>(n));  // best effort
  fail(ConnectionError{ConnectionError::Kind::LocallyClosed, app_code, std::string(reason)});
}

awaitable<ConnectionError> QuicConnection::wait_closed() {
  auto keep = shared_from_this();
  while (!closed_) co_await state_changed_.wait();
  co_return *closed_;
}

QuicConnection::SendResult QuicConnection::send_packet(const uint8_t* data, size_t len) {
  const SendResult r = path_io_->send(ByteView(data, len));
  if (r == SendResult::WouldBlock) {
    ++counters_.send_would_block;
    return r;
  }
  if (r == SendResult::Failed) return r;  // a lost packet; QUIC's recovery resends what matters
  ++counters_.packets_sent;
  counters_.bytes_sent += len;
  return SendResult::Sent;
}

void QuicConnection::hold_packet(const uint8_t* data, size_t len) {
  held_tx_.assign(data, data + len);
  path_io_->wait_writable([weak = weak_from_this()] {
    if (auto c = weak.lock()) c->on_writable();
  });
}

void QuicConnection::on_writable() {
  if (closed_ || held_tx_.empty()) return;
  Bytes packet = std::move(held_tx_);
  held_tx_.clear();
  switch (send_packet(packet.data(), packet.size())) {
    case SendResult::WouldBlock:
      hold_packet(packet.data(), packet.size());
      return;
    case SendResult::Sent:
    case SendResult::Failed:
      break;
  }
  pump();
}

void QuicConnection::pump() {
  if (closed_ || pumping_) return;
  pumping_ = true;
  // While a refused packet waits for writability nothing is written, and the timer waits too
  // (an expiry that wants to send would fire again at once): on_writable() pumps again.
  if (held_tx_.empty()) write_packets();
  pumping_ = false;
  if (!closed_) published_max_datagram_.store(max_datagram_size(), std::memory_order_relaxed);
  if (!closed_ && held_tx_.empty()) arm_timer();
}

void QuicConnection::schedule_pump() {
  if (closed_ || pump_scheduled_) return;
  pump_scheduled_ = true;
  asio::post(ex_, [weak = weak_from_this()] {
    if (auto c = weak.lock()) {
      c->pump_scheduled_ = false;
      c->pump();
    }
  });
}

void QuicConnection::arm_timer() {
  // Most pumps leave the deadline where it was: the timer is touched only when it moves.
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2 acknowledges after min(max_ack_delay, smoothed RTT / 8): on a short path that is long
  // before the next voice packet, so every packet would cost an ACK and a wake-up. While nothing
  // of ours is in flight (no loss detection, pacing or probe is due) a deadline that falls within
  // the ACK hold is put off to its end: the next packet is then acknowledged together with this
  // one, at once (ngtcp2's ack_thresh), and a packet alone still within max_ack_delay.
  if (expiry != UINT64_MAX && expiry < ack_hold_until_ && handshake_done_) {
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    if (info.bytes_in_flight == 0) expiry = ack_hold_until_;
  }
  if (expiry == armed_at_) return;
  armed_at_ = expiry;
  if (expiry == UINT64_MAX) {
    clock_->cancel();
    return;
  }
  clock_->arm(expiry, [weak = weak_from_this()] {
    if (auto c = weak.lock()) {
      c->armed_at_ = UINT64_MAX;
      c->on_timer();
    }
  });
}

void QuicConnection::on_timer() {
  if (closed_) return;
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now()); rv != 0) {
    fail_from_liberr(rv);
    return;
  }
  pump();
}

void QuicConnection::requeue(int64_t id, Stream& s) {
  if (s.queued) {
    sendable_.erase({-s.queued_priority, id});
    s.queued = false;
  }
  if (closed_ || !s.send.sendable()) return;
  sendable_.insert({-s.priority, id});
  s.queued = true;
  s.queued_priority = s.priority;
}

void QuicConnection::write_packets() {
  const size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn_), max_payload);
  size_t written = 0;
  const ngtcp2_tstamp ts = now();
  bool more_pending = false;  // a WRITE_MORE packet is open and must be finished
  for (int guard = 0; guard < 4096 && written < quantum; ++guard) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = 0;
    // Datagrams first: they are the latency-sensitive voice.
    if (!datagrams_out_.empty() && handshake_done_) {
      int accepted = 0;
      const Bytes& d = datagrams_out_.front();
      ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &path_.path, &pi, tx_.data(), max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++datagram_id_, &v, 1, ts);
      if (accepted) {
        datagrams_out_.pop_front();
        ++counters_.datagrams_sent;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        more_pending = true;
        continue;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
          // Too large for this path, or datagrams not negotiated: drop just this one.
          if (!accepted) {
            datagrams_out_.pop_front();
            ++counters_.datagrams_dropped;
          }
          continue;
        }
        fail_from_liberr(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) break;  // congestion limited
      more_pending = false;
      if (send_packet(tx_.data(), static_cast<size_t>(nwrite)) == SendResult::WouldBlock) {
        hold_packet(tx_.data(), static_cast<size_t>(nwrite));
        break;
      }
      written += static_cast<size_t>(nwrite);
      continue;
    }

    const int64_t id = handshake_done_ && !sendable_.empty() ? sendable_.begin()->second : -1;
    ngtcp2_ssize ndatalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::array<ngtcp2_vec, SendBuffer::kMaxPieces> vecs;
    size_t nvecs = 0;
    Stream* s = id >= 0 ? find(id) : nullptr;
    if (s) {
      flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      const SendBuffer::Unsent unsent = s->send.unsent();
      for (size_t i = 0; i < unsent.count; ++i)
        vecs[nvecs++] = {const_cast<uint8_t*>(unsent.pieces[i].data()), unsent.pieces[i].size()};
      if (unsent.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    nwrite = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, tx_.data(), max_payload, &ndatalen, flags,
                                       s ? id : -1, vecs.data(), nvecs, ts);
    if (s && ndatalen >= 0)
      s->send.written(static_cast<uint64_t>(ndatalen), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
    if (s) requeue(id, *s);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->send.set_blocked(true);
          requeue(id, *s);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->send.close();
          requeue(id, *s);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          more_pending = true;
          continue;
        default:
          fail_from_liberr(static_cast<int>(nwrite));
          return;
      }
    }
    if (nwrite == 0) break;  // nothing to send, or congestion limited
    more_pending = false;
    if (send_packet(tx_.data(), static_cast<size_t>(nwrite)) == SendResult::WouldBlock) {
      hold_packet(tx_.data(), static_cast<size_t>(nwrite));
      break;
    }
    written += static_cast<size_t>(nwrite);
  }
  (void)more_pending;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

QuicConnection::Stream& QuicConnection::add_stream(int64_t id) { return streams_.try_emplace(id, ex_).first->second; }

QuicConnection::Stream* QuicConnection::find(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const QuicConnection::Stream* QuicConnection::find(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void QuicConnection::forget_if_done(int64_t id) {
  Stream* s = find(id);
  if (!s || !s->closed) return;
  const bool reader_done = !can_receive(id) || s->recv.stopped() || (s->recv.done() && !s->leased);
  if (!reader_done) return;
  if (s->queued) sendable_.erase({-s->queued_priority, id});
  // Unread bytes give their connection credit back (ngtcp2 does so for what it discards itself).
  if (const size_t unread = s->recv.drop(); unread > 0 && !closed_) ngtcp2_conn_extend_max_offset(conn_, unread);
  release_window(*s);
  s->readable->notify();
  streams_.erase(id);
  // The peer may open another unidirectional stream in its place.
  if (!is_local_stream(id) && !is_bidi(id)) {
    if (peer_uni_outstanding_ > 0) --peer_uni_outstanding_;
    replenish_peer_uni_credit();
  }
}

uint64_t QuicConnection::grow_window(Stream& s, uint64_t consumed) {
  if (s.window == 0) return 0;
  const uint64_t growth = std::min({consumed, limits::kStreamReceiveWindow - s.window,
                                    limits::kUniStreamsWindowGrowth - uni_window_growth_});
  s.window += growth;
  uni_window_growth_ += growth;
  return growth;
}

void QuicConnection::release_window(Stream& s) {
  if (s.window > limits::kUniStreamInitialWindow) uni_window_growth_ -= s.window - limits::kUniStreamInitialWindow;
  s.window = 0;
}

awaitable<expected<int64_t, ConnectionError>> QuicConnection::open_stream(bool bidi, TimePoint deadline) {
  auto keep = shared_from_this();
  for (;;) {
    if (closed_) co_return unexpected(*closed_);
    if (Clock::now() >= deadline) co_return unexpected(ConnectionError{ConnectionError::Kind::Deadline, 0, {}});
    int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      add_stream(id);
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return unexpected(ConnectionError{ConnectionError::Kind::Local, 0, ngtcp2_strerror(rv)});
    co_await stream_credit_.wait_until(deadline);  // woken when the peer grants more streams
  }
}

awaitable<expected<int64_t, ConnectionError>> QuicConnection::open_bidi(TimePoint deadline) {
  return open_stream(true, deadline);
}

awaitable<expected<int64_t, ConnectionError>> QuicConnection::open_uni(TimePoint deadline) {
  return open_stream(false, deadline);
}

expected<void, ConnectionError> QuicConnection::send(int64_t id, ByteView data, bool fin) {
  if (closed_) return unexpected(*closed_);
  Stream* s = can_send(id) ? find(id) : nullptr;
  switch (s ? s->send.append(data, fin) : SendBuffer::Append::Closed) {
    case SendBuffer::Append::Ok: break;
    case SendBuffer::Append::Closed:
      return unexpected(ConnectionError{ConnectionError::Kind::Local, 0, "stream is closed for sending"});
    case SendBuffer::Append::TooLong:  // a stream carries at most 2^62 - 1 bytes
      return unexpected(ConnectionError{ConnectionError::Kind::Local, 0, "stream is too long"});
  }
  requeue(id, *s);
  schedule_pump();
  return {};
}

void QuicConnection::set_priority(int64_t id, int32_t priority) {
  if (Stream* s = find(id)) {
    s->priority = priority;
    requeue(id, *s);
  }
}

size_t QuicConnection::buffered(int64_t id) const {
  const Stream* s = find(id);
  return s ? s->recv.buffered() : 0;
}

awaitable<StreamChunk> QuicConnection::recv(int64_t id, TimePoint deadline) {
  auto keep = shared_from_this();
  for (;;) {
    Stream* s = can_receive(id) ? find(id) : nullptr;
    StreamChunk out;
    if (!s || s->recv.stopped()) {
      out.fin = true;
      co_return out;
    }
    if (s->recv.readable()) {
      RecvBuffer::Taken taken = s->recv.take();
      out.data = std::move(taken.data);
      out.fin = taken.fin;
      out.reset_code = taken.reset_code;
      // The reader consumed these bytes: the peer may send as many again (on a stream whose
      // window grows, more). The connection window only ever gets back what was consumed.
      if (!out.data.empty() && !closed_) {
        const uint64_t consumed = out.data.size();
        ngtcp2_conn_extend_max_stream_offset(conn_, id, consumed + grow_window(*s, consumed));
        ngtcp2_conn_extend_max_offset(conn_, consumed);
        schedule_pump();
      }
      forget_if_done(id);
      co_return out;
    }
    if (s->recv.end_taken()) {
      out.fin = s->recv.fin();
      out.reset_code = s->recv.reset_code();
      co_return out;
    }
    if (closed_) {
      out.error = *closed_;
      co_return out;
    }
    if (Clock::now() >= deadline) co_return out;
    std::shared_ptr<Signal> readable = s->readable;  // outlives the entry if it is forgotten
    co_await readable->wait_until(deadline);
  }
}

void QuicConnection::stop_sending(int64_t id, uint64_t code) {
  if (closed_ || !can_receive(id) || code > kMaxVarint) return;
  Stream* s = find(id);
  if (!s) return;
  if (const size_t dropped = s->recv.stop(); dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
  release_window(*s);
  s->readable->notify();
  ngtcp2_conn_shutdown_stream_read(conn_, 0, id, code);
  forget_if_done(id);
  schedule_pump();
}

void QuicConnection::reset_stream(int64_t id, uint64_t code) {
  if (closed_ || !can_send(id) || code > kMaxVarint) return;
  Stream* s = find(id);
  if (!s) return;
  s->send.close();
  requeue(id, *s);
  ngtcp2_conn_shutdown_stream_write(conn_, 0, id, code);
  schedule_pump();
}

awaitable<std::optional<int64_t>> QuicConnection::accept_bidi() {
  auto keep = shared_from_this();
  while (incoming_bidi_.empty() && !closed_) co_await bidi_arrived_.wait();
  if (incoming_bidi_.empty()) co_return std::nullopt;
  const int64_t id = incoming_bidi_.front();
  incoming_bidi_.pop_front();
  co_return id;
}

awaitable<std::optional<int64_t>> QuicConnection::accept_uni() {
  auto keep = shared_from_this();
  while (incoming_uni_.empty() && !closed_) co_await uni_arrived_.wait();
  if (incoming_uni_.empty()) co_return std::nullopt;
  const int64_t id = incoming_uni_.front();
  incoming_uni_.pop_front();
  co_return id;
}

PeerStreamLease QuicConnection::lease(int64_t id) { return PeerStreamLease(weak_from_this(), ex_, id); }

void QuicConnection::release_lease(int64_t id) {
  Stream* s = find(id);
  if (!s || !s->leased) return;
  s->leased = false;
  forget_if_done(id);
}

PeerStreamLease& PeerStreamLease::operator=(PeerStreamLease&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    ex_ = std::move(o.ex_);
    id_ = o.id_;
  }
  return *this;
}

void PeerStreamLease::release() {
  if (!conn_.expired()) {
    asio::post(ex_, [conn = conn_, id = id_] {
      if (auto c = conn.lock()) c->release_lease(id);
    });
  }
  conn_.reset();
}

void QuicConnection::set_peer_uni_limit(uint64_t limit) {
  peer_uni_limit_ = std::min<uint64_t>(limit, limits::kPeerUniStreamsMax);
  replenish_peer_uni_credit();
  schedule_pump();
}

void QuicConnection::replenish_peer_uni_credit() {
  if (closed_ || peer_uni_outstanding_ >= peer_uni_limit_) return;
  const uint64_t n = peer_uni_limit_ - peer_uni_outstanding_;
  ngtcp2_conn_extend_max_streams_uni(conn_, n);
  peer_uni_outstanding_ += n;
  // The credit travels in MAX_STREAMS, which only a pump writes; a lease released while the
  // connection is quiet would otherwise keep the peer waiting for unrelated traffic.
  schedule_pump();
}

size_t QuicConnection::max_datagram_size() const {
  if (!conn_) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // Frame type and length take a few bytes of the frame size; the path MTU bounds the rest.
  const size_t frame = static_cast<size_t>(std::min<uint64_t>(p->max_datagram_frame_size, 65535));
  const size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t by_frame = frame > 9 ? frame - 9 : 0;
  const size_t by_path = path > 64 ? path - 64 : 0;  // short header, AEAD tag and frame overhead
  return std::min(by_frame, by_path);
}

expected<void, ConnectionError> QuicConnection::send_datagram(ByteView data) {
  if (closed_) return unexpected(*closed_);
  // A DATAGRAM frame carries at least one byte (ngtcp2 asserts otherwise): nothing to send.
  if (data.empty()) return {};
  if (data.size() > max_datagram_size()) {
    ++counters_.datagrams_dropped;
    return unexpected(ConnectionError{ConnectionError::Kind::Local, 0, "datagram too large"});
  }
  if (datagrams_out_.size() >= limits::kDatagramOutbox) {
    ++counters_.datagrams_dropped;
    return unexpected(ConnectionError{ConnectionError::Kind::Local, 0, "datagram queue is full"});
  }
  datagrams_out_.emplace_back(data.begin(), data.end());
  schedule_pump();
  return {};
}

awaitable<std::optional<Bytes>> QuicConnection::recv_datagram() {
  auto keep = shared_from_this();
  while (datagrams_in_.empty() && !closed_) co_await datagram_arrived_.wait();
  if (datagrams_in_.empty()) co_return std::nullopt;
  Bytes d = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  co_return d;
}

QuicStats QuicConnection::stats() const {
  QuicStats s = counters_;
  if (conn_) {
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    s.rtt_us = info.smoothed_rtt / 1000;
    s.min_rtt_us = info.min_rtt == UINT64_MAX ? 0 : info.min_rtt / 1000;
    s.rtt_var_us = info.rttvar / 1000;
    s.cwnd = info.cwnd;
    s.bytes_in_flight = info.bytes_in_flight;
  }
  s.lost_packets = loss_.lost_packets();
  s.congestion_events = loss_.congestion_events();
  return s;
}

// ---- callback targets ----

void QuicConnection::on_qlog(std::string_view record) {
  // Also called while ngtcp2_conn_client_new() runs, when the connection is not yet complete.
  // Path-MTU probes start only after the handshake, so until then no packet is one.
  loss_.on_record(record, handshake_done_ ? ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) : SIZE_MAX);
}

int QuicConnection::on_handshake_completed() {
  handshake_done_ = true;
  // A room where nobody speaks sends nothing, and would hit the idle time-out; a PING after a
  // third of the negotiated time-out without any packet keeps it open, with room for a lost PING
  // to be sent again. The peer's parameters are known now.
  ngtcp2_duration idle = kIdleTimeout;
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_idle_timeout != 0)
    idle = std::min(idle, remote->max_idle_timeout);
  ngtcp2_conn_set_keep_alive_timeout(conn_, idle / 3);
  published_max_datagram_.store(max_datagram_size(), std::memory_order_relaxed);
  state_changed_.notify();
  return 0;
}

int QuicConnection::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  Stream* s = find(id);
  if (!s) return 0;  // forgotten: nobody reads it any more
  s->recv.push(ByteView(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  // No credit here: recv() extends the windows as its caller consumes the bytes, so a stream
  // holds at most one window of unread data.
  s->readable->notify();
  if (sink_) sink_->on_stream_data(id);
  return 0;
}

int QuicConnection::on_acked_stream_data(int64_t id, uint64_t offset, uint64_t len) {
  Stream* s = find(id);
  if (!s) return 0;
  s->send.acked(offset, len);
  return 0;
}

int QuicConnection::on_stream_open(int64_t id) {
  Stream& s = add_stream(id);
  if (!is_local_stream(id) && !is_bidi(id)) {
    s.window = limits::kUniStreamInitialWindow;
    s.leased = true;  // until the reader that accepts it releases its lease
  }
  if (!is_local_stream(id)) {
    if (is_bidi(id)) {
      incoming_bidi_.push_back(id);
      bidi_arrived_.notify();
    } else {
      incoming_uni_.push_back(id);
      uni_arrived_.notify();
    }
    if (sink_) sink_->on_stream_opened(id);
  }
  return 0;
}

int QuicConnection::on_stream_close(uint32_t, int64_t id, uint64_t) {
  const bool known = find(id) != nullptr;
  if (Stream* s = find(id)) {
    s->closed = true;
    s->send.discard();
    requeue(id, *s);
    s->recv.end_by_close();
    s->readable->notify();
    if (sink_) sink_->on_stream_data(id);
    forget_if_done(id);
  }
  // A peer stream that is gone gives its credit back; a known unidirectional one does so once
  // its reader is done with it (forget_if_done).
  if (!is_local_stream(id)) {
    if (is_bidi(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else if (!known) {
      if (peer_uni_outstanding_ > 0) --peer_uni_outstanding_;
      replenish_peer_uni_credit();
    }
  }
  return 0;
}

int QuicConnection::on_stream_reset(int64_t id, uint64_t code) {
  Stream* s = find(id);
  if (!s) return 0;
  s->recv.reset(code);
  s->readable->notify();
  if (sink_) sink_->on_stream_data(id);
  return 0;
}

int QuicConnection::on_extend_max_streams() {
  stream_credit_.notify();
  return 0;
}

int QuicConnection::on_extend_max_stream_data(int64_t id) {
  if (Stream* s = find(id)) {
    s->send.set_blocked(false);
    requeue(id, *s);
  }
  return 0;
}

int QuicConnection::on_recv_datagram(const uint8_t* data, size_t len) {
  // A reader that falls behind loses the oldest datagrams, not memory.
  if (datagrams_in_.size() >= limits::kDatagramInbox) {
    datagrams_in_.pop_front();
    ++counters_.datagrams_discarded;
  }
  datagrams_in_.emplace_back(data, data + len);
  ++counters_.datagrams_received;
  datagram_arrived_.notify();
  if (sink_) sink_->on_datagram();
  return 0;
}

int QuicConnection::on_get_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  // One-byte IDs leave 256 values: draw until the ID differs from every one issued before on
  // this connection (ngtcp2 refuses a duplicate).
  cid->datalen = cidlen;
  for (int tries = 0; tries < 1024; ++tries) {
    if (!secure_random({cid->data, cidlen})) return NGTCP2_ERR_CALLBACK_FAILURE;
    const std::string id(reinterpret_cast<const char*>(cid->data), cidlen);
    if (issued_cids_.insert(id).second) {
      if (!secure_random({token, NGTCP2_STATELESS_RESET_TOKENLEN})) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    }
  }
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

}  // namespace ivra::transport
