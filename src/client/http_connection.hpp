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

namespace ivra::client {

class HttpConnection {
 public:
  explicit HttpConnection(const asio::any_io_executor& ex);
  ~HttpConnection();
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

  // The GnuTLS session and the buffers it reads from and writes to (defined in the .cpp).
  struct Tls;

 private:
  asio::awaitable<expected<void, std::string>> flush();
  // Reads more bytes from the socket into the session's input.
  asio::awaitable<expected<void, std::string>> fill();

  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<Tls> tls_;
  std::vector<char> buffer_;
};

}  // namespace ivra::client
