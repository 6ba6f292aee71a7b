#pragma once
// One TCP connection for one HTTP exchange, optionally secured with TLS (GnuTLS over the
// socket's bytes: the session reads from and writes to buffers that the coroutines fill and empty
// asynchronously). Every operation is asynchronous on the connection's executor; cancelling the
// awaiting coroutine cancels the pending socket operation, and destroying the connection closes
// the socket.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/expected.hpp"
#include "transport/connect_error.hpp"
#include "transport/tls.hpp"

namespace ivra::client {

class HttpConnection {
 public:
  explicit HttpConnection(const asio::any_io_executor& ex) : resolver_(ex), socket_(ex) {}
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Resolves `host` and connects to its addresses in turn until one answers. `what` names the
  // peer in errors ("host" or "proxy").
  asio::awaitable<expected<void, std::string>> connect(const std::string& host, uint16_t port, std::string_view what);
  // The TLS handshake over the connected socket, verifying the server as `options` say, with
  // ALPN "http/1.1". From here on, reads and writes go through the session.
  asio::awaitable<expected<void, std::string>> secure(const std::string& server_name,
                                                      const transport::ConnectOptions& options);
  asio::awaitable<expected<void, std::string>> write(std::string_view bytes);
  // Some received bytes, valid until the next call; empty once the peer has ended the stream.
  asio::awaitable<expected<std::string_view, std::string>> read();

 private:
  struct Tls {
    transport::TlsClientSession session;
    std::string out;            // records waiting to be sent
    std::vector<char> in;       // received bytes not yet taken by the session
    size_t in_used = 0;
    bool eof = false;           // the socket's stream has ended
    static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t n);
    static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t n);
    static int pull_timeout(gnutls_transport_ptr_t self, unsigned ms);
  };

  asio::awaitable<expected<void, std::string>> flush();
  // Reads more bytes from the socket into the session's input.
  asio::awaitable<expected<void, std::string>> fill();

  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<Tls> tls_;
  std::vector<char> buffer_;
};

}  // namespace ivra::client
