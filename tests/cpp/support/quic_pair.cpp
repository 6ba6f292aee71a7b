/*
 * Joins a client connection to an ngtcp2 server inside one process and simulates the network
 * between them. Both ends hand finished packets to carry(), which loses, holds back or queues them
 * with a due time. step() runs ready handlers first, then advances the shared virtual clock to the
 * earliest packet or timer. A packet delivered to the server goes through ngtcp2, whose C
 * callbacks update the per-stream records, and flush() then writes the answers back into carry().
 * The server has no connection until the client's first packet arrives, so the calls that open or
 * write streams need that packet delivered first.
 */
#include "support/quic_pair.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace ivra::testing_support {
namespace {

using transport::PacketPath;

// ---- the client's path: hands its packets to the pair ----

class PairPath final : public PacketPath {
 public:
  // These endpoints are only labels, as no socket is bound. TestServer::accept() names the same
  // two with local and remote swapped, so keep both places in step.
  explicit PairPath(QuicPair& pair)
      : pair_(pair),
        local_(asio::ip::make_address("127.0.0.1"), 50000),
        remote_(asio::ip::make_address("127.0.0.1"), 4433) {}
  // A scripted loss still reports Sent; the client sees WouldBlock just for the sends that
  // refuse_client_sends() turns away.
  SendResult send(ByteView packet) override { return pair_.carry(Direction::ToServer, packet); }
  void wait_writable(std::function<void()> writable) override { pair_.wait_writable(std::move(writable)); }
  // The pair stores a weak reference, so the path does not keep its own connection alive. After
  // close() the reference is empty and packets still in flight to the client vanish in deliver().
  void start(const std::shared_ptr<transport::QuicConnection>& conn) override { pair_.set_client(conn); }
  void close() override { pair_.set_client({}); }
  asio::ip::udp::endpoint local_endpoint() const override { return local_; }
  asio::ip::udp::endpoint remote_endpoint() const override { return remote_; }

 private:
  QuicPair& pair_;
  asio::ip::udp::endpoint local_, remote_;
};

// ---- server callback forwarders ----

TestServer* server(void* ud) { return static_cast<TestServer*>(ud); }

// ngtcp2 takes plain function pointers, so each forwarder recovers the server from the user data
// that accept() passes to ngtcp2_conn_server_new(). Returning 0 tells ngtcp2 that the callback
// succeeded.
int handshake_completed(ngtcp2_conn*, void* ud) { return server(ud)->on_handshake_completed(); }
// The stream offset is left unnamed because ngtcp2 delivers stream data in order and without gaps,
// so appending is enough.
int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                     void*) {
  return server(ud)->on_recv_stream_data(flags, id, data, len);
}
int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  return server(ud)->on_acked(id, offset, len);
}
int stream_open(ngtcp2_conn*, int64_t id, void* ud) { return server(ud)->on_stream_open(id); }
int stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) { return server(ud)->on_stream_close(id); }
int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return server(ud)->on_stream_reset(id, code);
}
int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  return server(ud)->on_extend_max_stream_data(id);
}
int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  return server(ud)->on_recv_datagram(data, len);
}
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return server(ud)->on_new_connection_id(cid, token, cidlen);
}
// Deterministic "randomness" for ngtcp2's own draws on the server side (packet number gaps,
// padding choices): the test's behaviour must not depend on them.
void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(0x5a + i);
}
// The GnuTLS glue code knows just the session; it reaches the connection through the reference
// that accept() stores as the session pointer.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<TestServer*>(ref->user_data)->conn(); }

// The entries are positional, so their order must match the fields of ngtcp2_callbacks. A null
// entry means the server does not take part in that optional event.
const ngtcp2_callbacks kServerCallbacks = {
    nullptr,  // client_initial
    ngtcp2_crypto_recv_client_initial_cb,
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
    nullptr,  // recv_retry
    nullptr,  // extend_max_local_streams_bidi
    nullptr,  // extend_max_local_streams_uni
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
    nullptr,  // stream_stop_sending
    ngtcp2_crypto_version_negotiation_cb,
    nullptr,  // recv_rx_key
    nullptr,  // recv_tx_key
    nullptr,  // tls_early_data_rejected
};

// A self-signed ECDSA certificate for "localhost", made per server (the client is told to
// accept any certificate; its verification is tested against the dev server).
bool make_credentials(gnutls_certificate_credentials_t* out) {
  // Both handles start as null so that the clean-up at the end works however far the chain of
  // calls got.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  bool ok = gnutls_x509_privkey_init(&key) == 0 &&
            gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0 &&
            gnutls_x509_crt_init(&crt) == 0;
  if (ok) {
    const unsigned char serial = 1;
    const time_t t = time(nullptr);
    // The certificate is valid from one hour before to one day after the real time, not the
    // virtual time. It is signed with its own key, and the 9 is the length of "localhost".
    ok = gnutls_x509_crt_set_version(crt, 3) == 0 && gnutls_x509_crt_set_serial(crt, &serial, 1) == 0 &&
         gnutls_x509_crt_set_activation_time(crt, t - 3600) == 0 &&
         gnutls_x509_crt_set_expiration_time(crt, t + 86400) == 0 &&
         gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9) == 0 &&
         gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET) == 0 &&
         gnutls_x509_crt_set_key(crt, key) == 0 && gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0 &&
         gnutls_certificate_allocate_credentials(out) == 0 && gnutls_certificate_set_x509_key(*out, &crt, 1, key) == 0;
  }
  if (crt) gnutls_x509_crt_deinit(crt);
  if (key) gnutls_x509_privkey_deinit(key);
  return ok;
}

}  // namespace

// ---- virtual time ----

VirtualTime::Timer* VirtualTime::next_timer() const {
  // A linear scan that skips disarmed timers and returns null when none is armed.
  Timer* best = nullptr;
  for (Timer* t : timers_)
    if (t->at() && (!best || *t->at() < *best->at())) best = t;
  return best;
}

void VirtualTime::fire_due() {
  // The search starts afresh after each callback, because a callback may arm, cancel or destroy
  // timers. One that re-arms for a time not later than now is fired again within this same call.
  for (;;) {
    Timer* t = next_timer();
    if (!t || *t->at() > now_) return;
    t->fire();
  }
}

void VirtualTime::Timer::fire() {
  // The callback is moved out and the timer disarmed before the call, so the callback can arm this
  // same timer again without its new deadline being wiped afterwards.
  auto f = std::move(fire_);
  at_.reset();
  fire_ = nullptr;
  if (f) f();
}

// ---- the server ----

TestServer::TestServer(QuicPair& pair, Options options) : pair_(pair), options_(options), timer_(pair.time()) {
  if (!make_credentials(&cred_)) throw std::runtime_error("cannot make the test server's certificate");
}

TestServer::~TestServer() {
  // Freed from user to used: the connection works with the TLS session, and the session refers to
  // the credentials. The checks cover a server that never accepted a packet or stopped partway.
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

bool TestServer::accept(ByteView first) {
  // Only a packet that can begin a new connection passes; receive() ignores the others and tries
  // again with the next one.
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return false;

  // QUIC does not use TLS's EndOfEarlyData message, and the ticket flag stops GnuTLS from sending
  // session tickets by itself.
  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return false;
  // QUIC requires TLS 1.3 and does not allow its middlebox compatibility mode, hence the explicit
  // priority string.
  if (gnutls_priority_set_direct(tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr) != 0)
    return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) return false;
  // ALPN is mandatory here: a client that does not offer "h3" fails the handshake.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  // GnuTLS keeps just a pointer to this reference, so it has to be a member that lives as long as
  // the session and does not move; the class is not copyable.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);

  // The server's address and the client's, as the client's path names them.
  static const asio::ip::udp::endpoint kServer(asio::ip::make_address("127.0.0.1"), 4433);
  static const asio::ip::udp::endpoint kClient(asio::ip::make_address("127.0.0.1"), 50000);
  ngtcp2_path_storage_init(&path_, kServer.data(), static_cast<ngtcp2_socklen>(kServer.size()), kClient.data(),
                           static_cast<ngtcp2_socklen>(kClient.size()), nullptr);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // ngtcp2 compares this with the later timestamps, so it must come from the same virtual clock.
  settings.initial_ts = timer_.now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Local" and "remote" are seen from the server: local covers the streams it opens, remote those
  // the client opens.
  params.initial_max_stream_data_bidi_local = options_.stream_window;
  params.initial_max_stream_data_bidi_remote = options_.stream_window;
  params.initial_max_stream_data_uni = options_.stream_window;
  params.initial_max_data = options_.connection_window;
  params.initial_max_streams_bidi = options_.bidi_streams;
  params.initial_max_streams_uni = options_.uni_streams;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  // A size of 0 tells the client that datagrams are not supported.
  params.max_datagram_frame_size = options_.datagrams ? 65535 : 0;
  params.active_connection_id_limit = 4;
  // The client checks that the server repeats the connection ID of its first packet, and fails the
  // handshake if it differs.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;

  ngtcp2_cid scid;
  scid.datalen = 8;
  // A fixed ID, bytes c0 to c7, keeps runs repeatable.
  for (size_t i = 0; i < scid.datalen; ++i) scid.data[i] = static_cast<uint8_t>(0xc0 + i);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &kServerCallbacks, &settings, &params,
                             nullptr, this) != 0)
    return false;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return true;
}

void TestServer::receive(ByteView packet) {
  if (closed_) return;
  if (!conn_ && !accept(packet)) return;
  ngtcp2_pkt_info pi{};
  // Callbacks run inside this read and update the stream records. The hook comes next, and the
  // final flush() sends its output together with any acknowledgements.
  if (int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, packet.data(), packet.size(), timer_.now()); rv != 0) {
    fail(rv);
    return;
  }
  if (on_receive_) on_receive_();
  flush();
}

void TestServer::fail(int rv) {
  // These two results mean the connection is ending by a close, so the recorded error is kept for
  // the test. Other errors leave peer_close_ empty. Either way the timer is cancelled so that no
  // expiry runs on a finished connection.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
    peer_close_ = PeerClose{e->type == NGTCP2_CCERR_TYPE_APPLICATION, e->error_code,
                            std::string(reinterpret_cast<const char*>(e->reason), e->reasonlen)};
  }
  closed_ = true;
  timer_.cancel();
}

void TestServer::flush() {
  if (closed_ || !conn_) return;
  std::array<uint8_t, 1500> buf;
  const ngtcp2_tstamp ts = timer_.now();
  // Each round writes at most one packet, with waiting datagrams going before stream data once the
  // handshake is done. The bound keeps an unexpected repeat from looping forever.
  for (int guard = 0; guard < 1024; ++guard) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite = 0;
    if (!datagrams_out_.empty() && handshake_done_) {
      int accepted = 0;
      ngtcp2_vec v{datagrams_out_.front().data(), datagrams_out_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &path_.path, &pi, buf.data(), buf.size(), &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
      // A packet may be written without room for the datagram; it then stays queued for the next
      // round. On an error it is discarded, since retrying it would give the same result each
      // time.
      if (accepted || nwrite < 0) datagrams_out_.pop_front();
      if (nwrite < 0) continue;
    } else {
      int64_t id = -1;
      // Streams are tried in ID order, so a lower ID is served until it has nothing to send or is
      // blocked. With none ready, id stays -1 and ngtcp2 writes just acknowledgements, handshake
      // data and other control frames.
      for (auto& [sid, st] : streams_)
        if (st.send.sendable() && !blocked_.count(sid)) {
          id = sid;
          break;
        }
      std::array<ngtcp2_vec, transport::SendBuffer::kMaxPieces> vecs;
      size_t n = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (id >= 0) {
        const transport::SendBuffer::Unsent u = streams_.at(id).send.unsent();
        for (size_t i = 0; i < u.count; ++i) vecs[n++] = {const_cast<uint8_t*>(u.pieces[i].data()), u.pieces[i].size()};
        if (u.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      // A result of -1 means the packet holds no data of this stream, while 0 can still mean that
      // a lone FIN was included. That is why the test below accepts 0.
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &path_.path, &pi, buf.data(), buf.size(), &ndatalen, flags, id,
                                         vecs.data(), n, ts);
      if (id >= 0 && ndatalen >= 0) streams_.at(id).send.written(static_cast<uint64_t>(ndatalen), flags & NGTCP2_WRITE_STREAM_FLAG_FIN);
      // Flow control stops this stream. It is set aside so that the other streams can go on, until
      // on_extend_max_stream_data() releases it.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked_.insert(id);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        streams_.at(id).send.close();
        continue;
      }
      if (nwrite < 0) {
        fail(static_cast<int>(nwrite));
        return;
      }
    }
    // Zero means there is nothing to send or that congestion control forbids more for now.
    if (nwrite == 0) break;
    (void)pair_.carry(Direction::ToClient, ByteView(buf.data(), static_cast<size_t>(nwrite)));
  }
  // Tells ngtcp2 when this burst left so that it can pace the next one. It precedes arm() because
  // pacing affects the expiry read there.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm();
}

void TestServer::arm() {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // ngtcp2 reports UINT64_MAX when it has no deadline.
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  // Arming replaces any earlier deadline. The closing flush() sends what the expiry made due, such
  // as a probe, and arms the timer for the next one.
  timer_.arm(expiry, [this] {
    if (closed_) return;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, timer_.now()); rv != 0) {
      fail(rv);
      return;
    }
    flush();
  });
}

const TestServer::Stream* TestServer::stream(int64_t id) const {
  // Entries are not erased when a stream closes, so the returned pointer stays valid for the
  // server's lifetime.
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

std::optional<int64_t> TestServer::open_bidi() {
  int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  // Creates the empty record. Nothing is sent yet; the client learns of the stream when its first
  // frame arrives.
  streams_[id];
  return id;
}

std::optional<int64_t> TestServer::open_uni() {
  int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  streams_[id];
  return id;
}

void TestServer::send(int64_t id, ByteView data, bool fin) {
  (void)streams_[id].send.append(data, fin);
  // Data beyond the client's credit stays in the send buffer and goes out in later flushes.
  flush();
}

void TestServer::reset_stream(int64_t id, uint64_t code) {
  streams_[id].send.close();
  ngtcp2_conn_shutdown_stream_write(conn_, 0, id, code);
  flush();
}

void TestServer::stop_sending(int64_t id, uint64_t code) {
  ngtcp2_conn_shutdown_stream_read(conn_, 0, id, code);
  flush();
}

void TestServer::consume(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.unconsumed == 0) return;
  // QUIC counts each byte against both the stream and the connection, so both credits are
  // returned. For example, with a 262144-byte window the client stalls after that many bytes; this
  // call returns 262144, zeroes the count and flushes the update. A second call then does nothing.
  ngtcp2_conn_extend_max_stream_offset(conn_, id, it->second.unconsumed);
  ngtcp2_conn_extend_max_offset(conn_, it->second.unconsumed);
  it->second.unconsumed = 0;
  flush();
}

void TestServer::send_datagram(ByteView data) {
  datagrams_out_.emplace_back(data.begin(), data.end());
  flush();
}

void TestServer::close(uint64_t code, std::string_view reason) {
  if (closed_ || !conn_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  std::array<uint8_t, 1500> buf;
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &path_.path, &pi, buf.data(), buf.size(), &ccerr, timer_.now());
  if (n > 0) (void)pair_.carry(Direction::ToClient, ByteView(buf.data(), static_cast<size_t>(n)));
  closed_ = true;
  timer_.cancel();
}

int TestServer::on_handshake_completed() {
  handshake_done_ = true;
  return 0;
}

int TestServer::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  Stream& s = streams_[id];
  s.received.insert(s.received.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin = true;
  if (options_.auto_consume) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
  } else {
    s.unconsumed += len;
  }
  return 0;
}

int TestServer::on_acked(int64_t id, uint64_t offset, uint64_t len) {
  if (auto it = streams_.find(id); it != streams_.end()) it->second.send.acked(offset, len);
  return 0;
}

int TestServer::on_stream_open(int64_t id) {
  streams_[id];
  return 0;
}

int TestServer::on_stream_close(int64_t id) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    it->second.closed = true;
    it->second.send.discard();
  }
  // A client stream that is gone gives its credit back.
  if ((id & 1) == 0) {
    if ((id & 2) == 0)
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
  return 0;
}

int TestServer::on_stream_reset(int64_t id, uint64_t code) {
  streams_[id].reset_code = code;
  return 0;
}

int TestServer::on_extend_max_stream_data(int64_t id) {
  // This runs while a packet is being read, so the flush() at the end of receive() already retries
  // the stream.
  blocked_.erase(id);
  return 0;
}

int TestServer::on_recv_datagram(const uint8_t* data, size_t len) {
  datagrams_.emplace_back(data, data + len);
  return 0;
}

int TestServer::on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  // With a length of 8, the first ID is the bytes 01 to 08 and the second 02 to 09. The token is
  // 16 copies of the counter after its increment, so 02 for the first ID.
  for (size_t i = 0; i < cidlen; ++i) cid->data[i] = static_cast<uint8_t>(next_cid_ + i);
  ++next_cid_;
  std::memset(token, next_cid_, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// ---- the pair ----

QuicPair::QuicPair(TestServer::Options server_options) {
  server_ = std::make_unique<TestServer>(*this, server_options);
  auto c = transport::QuicConnection::start(io_.get_executor(), "localhost", std::make_unique<PairPath>(*this),
                                            std::make_unique<VirtualTime::Timer>(time_),
                                            transport::ConnectOptions{true, false});
  if (!c) throw std::runtime_error("cannot start the client: " + c.error().message());
  client_ = *c;
}

QuicPair::~QuicPair() {
  // The client's coroutines and posted steps go with the io_context; the connection after them.
  client_in_.reset();
  io_.stop();
}

PacketPath::SendResult QuicPair::carry(Direction dir, ByteView packet) {
  // A refusal comes before the packet is counted, so it does not use up a number set by
  // drop_nth().
  if (dir == Direction::ToServer && refuse_ > 0) {
    --refuse_;
    return PacketPath::SendResult::WouldBlock;
  }
  const size_t i = idx(dir);
  const size_t number = ++sent_[i];
  // Erasing the number makes each scripted drop apply once. Dropped packets are counted as sent
  // too, so later numbers are unaffected.
  if (drop_at_[i].erase(number) || time_.now() < drop_until_[i]) {
    ++dropped_[i];
    return PacketPath::SendResult::Sent;  // lost on the way: the sender cannot tell
  }
  // The sequence number breaks ties, so packets sent at the same instant arrive in sending order.
  InFlight p{time_.now() + static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(kOneWayDelay).count()), ++seq_, dir,
             Bytes(packet.begin(), packet.end())};
  // The held packet waits outside the queue until a later one in the same direction gets through.
  // If A is sent at 1000 ms and B at 1003 ms, B is due at 1013 ms and A gets the same time with a
  // higher sequence number.
  if (reorder_[i]) {
    reorder_[i] = false;
    held_[i] = std::move(p);
    return PacketPath::SendResult::Sent;
  }
  in_flight_.insert(p);
  if (held_[i]) {
    // The held packet arrives just after the one that overtook it.
    InFlight late = std::move(*held_[i]);
    held_[i].reset();
    late.at = p.at;
    late.seq = ++seq_;
    in_flight_.insert(std::move(late));
  }
  return PacketPath::SendResult::Sent;
}

// carry() raises the counter before it looks a number up: after 5 packets, n = 1 stores 6, which
// is the next packet.
void QuicPair::drop_nth(Direction dir, size_t n) { drop_at_[idx(dir)].insert(sent_[idx(dir)] + n); }

void QuicPair::drop_for(Direction dir, std::chrono::nanoseconds d) {
  // Replaces any earlier deadline. A packet sent exactly at the deadline passes, and packets
  // already in flight are not affected.
  drop_until_[idx(dir)] = time_.now() + static_cast<ngtcp2_tstamp>(d.count());
}

void QuicPair::reorder_next(Direction dir) { reorder_[idx(dir)] = true; }

void QuicPair::deliver(InFlight p) {
  if (p.dir == Direction::ToServer) {
    server_->receive(p.packet);
  } else if (auto c = client_in_.lock()) {
    // The client needs an explicit flush() to answer, whereas the server's receive() flushes by
    // itself.
    c->receive(p.packet);
    c->flush();
  }
}

bool QuicPair::step(ngtcp2_tstamp limit) {
  bool did = io_.poll() > 0;
  // poll() leaves the context stopped once it runs out of work, and a stopped context would run
  // nothing in the next step.
  io_.restart();
  if (writable_) {
    // Moved out first, because the callback may send, be refused again and register a new one.
    auto w = std::move(writable_);
    writable_ = nullptr;
    w();
    did = true;
  }
  // Handlers may queue packets or arm timers for this same instant, so the clock does not move
  // until a step finds none ready.
  if (did) return true;
  // The earliest of the next packet and the next timer.
  const VirtualTime::Timer* t = time_.next_timer();
  const bool have_packet = !in_flight_.empty();
  if (!have_packet && !t) return false;
  const ngtcp2_tstamp next_packet = have_packet ? in_flight_.begin()->at : UINT64_MAX;
  const ngtcp2_tstamp next_timer = t ? *t->at() : UINT64_MAX;
  const ngtcp2_tstamp next = std::min(next_packet, next_timer);
  if (next > limit) return false;
  // A timer may be armed for a time already past; the clock must not go back to it.
  if (next > time_.now()) time_.set(next);
  // On a tie the packet goes first, so an acknowledgement that arrives just as a loss timer
  // expires is still taken into account.
  if (next_packet <= next_timer) {
    // Taken out of the queue before delivery, since the receiver's answers insert new packets into
    // it.
    InFlight p = *in_flight_.begin();
    in_flight_.erase(in_flight_.begin());
    deliver(std::move(p));
  } else {
    time_.fire_due();
  }
  return true;
}

bool QuicPair::run(std::chrono::nanoseconds budget) {
  const ngtcp2_tstamp limit = time_.now() + static_cast<ngtcp2_tstamp>(budget.count());
  // The count stops a pair that keeps producing events without reaching the limit, which gives
  // false. Events due after the limit do not prevent true, and the clock stays at the last event
  // handled.
  for (size_t guard = 0; guard < 1'000'000; ++guard)
    if (!step(limit)) return true;
  return false;
}

void QuicPair::advance(std::chrono::nanoseconds d) {
  const ngtcp2_tstamp until = time_.now() + static_cast<ngtcp2_tstamp>(d.count());
  while (step(until)) {
  }
  // Unlike run(), this ends at the exact time asked for: from 1000 ms with d = 50 ms and a last
  // event at 1030 ms, the clock is set to 1050 ms. The zero-budget run then handles whatever is
  // ready at that instant.
  if (time_.now() < until) time_.set(until);
  time_.fire_due();
  run(std::chrono::nanoseconds(0));
}

bool QuicPair::run_while(const std::function<bool()>& pending, std::chrono::nanoseconds budget) {
  const ngtcp2_tstamp limit = time_.now() + static_cast<ngtcp2_tstamp>(budget.count());
  // The condition is checked before every step, so the pair stops at the first moment it is met.
  // It also stops early when no event is due within the budget.
  for (size_t guard = 0; guard < 1'000'000 && pending(); ++guard)
    if (!step(limit)) break;
  return !pending();
}

}  // namespace ivra::testing_support
