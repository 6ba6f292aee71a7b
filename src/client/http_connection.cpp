/*
 * Carries bytes over one TCP socket, either plain or through a GnuTLS session that never touches
 * the socket itself. The calls go in order: connect(), then optionally secure(), then write() and
 * read(), which take the TLS path as soon as tls_ is set. In TLS mode the session's callbacks only
 * move bytes in and out of two memory buffers, while flush() sends the outgoing one and fill()
 * refills the incoming one. GNUTLS_E_AGAIN is the signal that ties the two sides together: the
 * session has run dry, so the coroutine flushes, fills and calls it again. Both buffers are shared
 * by all operations, so these must not overlap.
 */
#include "client/http_connection.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/tls.hpp"

namespace ivra::client {
namespace {

// Completions come back as a tuple that starts with the error code, so socket failures become
// error strings instead of exceptions.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// One TLS record's worth of plaintext or ciphertext per read.
constexpr size_t kReadChunk = 16 * 1024 + 512;

}  // namespace

// GnuTLS keeps a raw pointer to this object, so it must stay at one address while the session is
// in use; holding it through tls_ on the heap ensures that.
struct HttpConnection::Tls {
  transport::TlsClientSession session;
  std::string out;       // records waiting to be sent
  std::vector<char> in;  // received bytes not yet taken by the session
  size_t in_used = 0;
  bool eof = false;  // the socket's stream has ended

  // Sending only queues: the coroutine writes the queue out.
  ssize_t push(const void* data, size_t n) {
    out.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
  }
  ssize_t pull(void* data, size_t n) {
    const size_t have = in.size() - in_used;
    if (have == 0) {
      if (eof) return 0;
      // GnuTLS turns this errno into GNUTLS_E_AGAIN, which is what makes secure() and read() wait
      // in fill(). Returning 0 here instead would be taken as the end of the stream.
      gnutls_transport_set_errno(session.handle(), EAGAIN);
      return -1;
    }
    // GnuTLS may ask for less than is buffered. With 100 bytes held and 5 requested, in_used moves
    // to 5 and the other 95 wait for later calls; the buffer is reset only when in_used reaches
    // 100.
    const size_t take = std::min(have, n);
    std::memcpy(data, in.data() + in_used, take);
    in_used += take;
    if (in_used == in.size()) {
      in.clear();
      in_used = 0;
    }
    return static_cast<ssize_t>(take);
  }
  // As a poll without waiting: the coroutine does the waiting.
  int readable() const { return in.size() > in_used || eof ? 1 : 0; }
};

namespace {

// Plain functions with the signatures GnuTLS expects; the transport pointer they receive is the
// Tls object registered in secure().
ssize_t tls_push(gnutls_transport_ptr_t tls, const void* data, size_t n) {
  return static_cast<HttpConnection::Tls*>(tls)->push(data, n);
}
ssize_t tls_pull(gnutls_transport_ptr_t tls, void* data, size_t n) {
  return static_cast<HttpConnection::Tls*>(tls)->pull(data, n);
}
int tls_pull_timeout(gnutls_transport_ptr_t tls, unsigned) { return static_cast<HttpConnection::Tls*>(tls)->readable(); }

}  // namespace

HttpConnection::HttpConnection(const asio::any_io_executor& ex) : resolver_(ex), socket_(ex) {}
// Defined here because the unique_ptr needs the complete Tls type to delete it.
HttpConnection::~HttpConnection() = default;

asio::awaitable<expected<void, std::string>> HttpConnection::connect(const std::string& host, uint16_t port,
                                                                     std::string_view what) {
  auto [rec, results] = co_await resolver_.async_resolve(host, std::to_string(port), kNoThrow);
  if (rec || results.empty()) co_return unexpected("Could not resolve " + std::string(what) + ": " + host);
  asio::error_code last;
  for (const auto& r : results) {
    asio::error_code ignored;
    // A failed attempt leaves the socket open for that address's protocol. Closing it lets
    // async_connect open it anew, so an IPv4 address can follow an IPv6 one.
    socket_.close(ignored);
    auto [ec] = co_await socket_.async_connect(r.endpoint(), kNoThrow);
    if (!ec) {
      socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return expected<void, std::string>{};
    }
    // If every address fails, only the last one's error is reported.
    last = ec;
  }
  co_return unexpected("Failed to connect to " + host + " port " + std::to_string(port) + ": " + last.message());
}

asio::awaitable<expected<void, std::string>> HttpConnection::secure(const std::string& server_name,
                                                                    const transport::ConnectOptions& options) {
  tls_ = std::make_unique<Tls>();
  if (auto ok = tls_->session.init(server_name, {"http/1.1"}, options, false); !ok)
    co_return unexpected(ok.error().message());
  gnutls_session_t s = tls_->session.handle();
  // The callbacks must be in place before the first gnutls_handshake call, which already sends
  // through them.
  gnutls_transport_set_ptr(s, tls_.get());
  gnutls_transport_set_push_function(s, &tls_push);
  gnutls_transport_set_pull_function(s, &tls_pull);
  gnutls_transport_set_pull_timeout_function(s, &tls_pull_timeout);
  for (;;) {
    const int rv = gnutls_handshake(s);
    // Flushed before rv is examined, since a failed handshake may have queued an alert and a
    // successful one its final message. On a fatal error the flush result is ignored, so the
    // handshake's own reason is what gets reported.
    auto sent = co_await flush();  // the session's flight, or its alert
    if (rv == GNUTLS_E_SUCCESS) {
      if (!sent) co_return sent;
      co_return expected<void, std::string>{};
    }
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      if (!sent) co_return sent;
      if (auto more = co_await fill(); !more) co_return more;
    } else if (gnutls_error_is_fatal(rv)) {
      // The verification text says more than the general GnuTLS error, which serves only when
      // there is none.
      std::string why = tls_->session.verify_failure();
      if (why.empty()) why = gnutls_strerror(rv);
      co_return unexpected("failed to secure connection because " + why);
    }
  }
}

asio::awaitable<expected<void, std::string>> HttpConnection::write(std::string_view bytes) {
  if (!tls_) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
    (void)n;
    if (ec) co_return unexpected("Send failure: " + ec.message());
    co_return expected<void, std::string>{};
  }
  // One call takes at most one record. With 16384-byte records, 40000 bytes go in as 16384, 16384
  // and 7232, and a single flush then sends them all.
  while (!bytes.empty()) {
    // Writing only fills the session's output buffer, so it never asks to be retried.
    const ssize_t n = gnutls_record_send(tls_->session.handle(), bytes.data(), bytes.size());
    if (n < 0) co_return unexpected(std::string("Send failure: ") + gnutls_strerror(static_cast<int>(n)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  co_return co_await flush();
}

asio::awaitable<expected<std::string_view, std::string>> HttpConnection::read() {
  // The returned view points into this buffer, so each call overwrites what the previous one
  // returned.
  buffer_.resize(kReadChunk);
  if (!tls_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), kNoThrow);
    if (ec == asio::error::eof) co_return std::string_view();
    if (ec) co_return unexpected("Recv failure: " + ec.message());
    co_return std::string_view(buffer_.data(), n);
  }
  for (;;) {
    const ssize_t n = gnutls_record_recv(tls_->session.handle(), buffer_.data(), buffer_.size());
    if (n > 0) co_return std::string_view(buffer_.data(), static_cast<size_t>(n));
    // A closed stream, with or without the peer's close_notify: whether the answer was whole is
    // for the HTTP framing to say.
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) co_return std::string_view();
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // Receiving can queue a reply, which must leave before the wait in case the peer is waiting
      // for it.
      if (auto sent = co_await flush(); !sent) co_return unexpected(std::move(sent.error()));
      if (auto more = co_await fill(); !more) co_return unexpected(std::move(more.error()));
    } else if (gnutls_error_is_fatal(static_cast<int>(n))) {
      co_return unexpected(std::string("Recv failure: ") + gnutls_strerror(static_cast<int>(n)));
    }
    // Anything else (a warning alert, a renegotiation request) is passed over.
  }
}

asio::awaitable<expected<void, std::string>> HttpConnection::flush() {
  if (tls_->out.empty()) co_return expected<void, std::string>{};
  // The write reads straight from the string, so nothing may be pushed until it completes; an
  // append could move the storage.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(tls_->out), kNoThrow);
  (void)n;
  // Cleared on failure too, so the same records are not sent twice.
  tls_->out.clear();
  if (ec) co_return unexpected("Send failure: " + ec.message());
  co_return expected<void, std::string>{};
}

asio::awaitable<expected<void, std::string>> HttpConnection::fill() {
  // The session also asks to be called again after a post-handshake message (a session ticket)
  // while received bytes are still waiting: those come first.
  Tls& t = *tls_;
  if (t.in.size() > t.in_used || t.eof) co_return expected<void, std::string>{};
  t.in.clear();
  t.in_used = 0;
  const size_t have = 0;
  t.in.resize(have + kReadChunk);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(t.in.data() + have, kReadChunk), kNoThrow);
  // Trims the buffer to what arrived, because pull() treats its whole size as received data.
  t.in.resize(have + n);
  if (ec == asio::error::eof) {
    // Not an error here: the session is called again, pull() returns 0, and GnuTLS decides what
    // the ending means.
    t.eof = true;
  } else if (ec) {
    co_return unexpected("Recv failure: " + ec.message());
  }
  co_return expected<void, std::string>{};
}

}  // namespace ivra::client
