#pragma once
// The gateway's token exchange: a JSON-RPC "Connect" call POSTed over HTTPS with the room's token
// as bearer credential, answered with a voice-server token or a JSON-RPC error.
//
// The HTTP/1.1 client runs on the io_context of the coroutine that awaits the request: name
// resolution, connect, TLS handshake and I/O are all asynchronous, so a request never blocks the
// network thread. Abandoning the awaiting coroutine (cancellation or destruction) stops the
// exchange and closes its connection.
#include <asio.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/expected.hpp"
#include "common/base/http.hpp"
#include "common/base/uri.hpp"
#include "common/base/version.hpp"

namespace ivra::client {

struct GatewayError {
  enum class Kind {
    InvalidAuthorizationValue,  // "authorization contains invalid characters"
    Connection,                 // the HTTP client's error before a response arrived
    Client,                     // the HTTP client's error while reading the response
    Json,                       // "gateway returned invalid json; {}"
    InvalidResponse,            // "response is not valid"
    Rejected,                   // the gateway's own message
  };
  Kind kind;
  std::string detail;

  std::string message() const;
  // Whether the connect manager counts this failure as a refusal: every kind but the two plain
  // network failures.
  bool is_rejection() const { return kind != Kind::Connection && kind != Kind::Client; }
  bool operator==(const GatewayError&) const = default;
};

// Settings of an HTTP client; fixed when the client is made.
struct HttpClientOptions {
  // Certificate policy, as for voice-server connections.
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
  // Proxy URL for every request ("http_client.proxy"): "http://[user:password@]host[:port]" (port
  // 1080 when left out). https targets are reached through a CONNECT tunnel, http targets by
  // naming the whole URL in the request. Without one, no proxy is used, whatever the environment
  // says.
  std::optional<std::string> proxy;
  // Bound on everything before the request is sent: resolution, connect, proxy tunnel and TLS
  // handshake. The answer itself is waited for without limit.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(300);
};

struct HttpResponse {
  long status = 0;
  std::string version;  // "HTTP/1.1"
  std::string body;
};

class HttpConnection;

// An HTTPS client for small requests (HTTP/1.1 only, one connection per request, closed after
// the answer). TLS and its trust store as for voice-server connections (transport::TlsCredentials:
// SSL_CERT_FILE when set, read afresh once no session holds the credentials, else the system's
// roots). Safe to use from several threads, each request running on the io_context of the
// coroutine that awaits it.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  using Header = std::pair<std::string, std::string>;

  // An invalid proxy is logged ("ignoring invalid value for http_client.proxy ({}); {}") and left
  // out. Never fails.
  static std::shared_ptr<HttpClient> create(HttpClientOptions options, std::string user_agent);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }
  const std::string& user_agent() const { return user_agent_; }

  // POSTs `body` with `headers` (sent with exactly these names and values) and reads the whole
  // answer, whatever its status (bodies delimited by Content-Length, chunked coding or the end of
  // the connection, up to limits::kHttpResponseBody). Errors: Connection when no response arrived,
  // Client when reading it failed. Only the connection is bounded in time (connect_timeout); the
  // caller bounds or cancels the rest.
  asio::awaitable<expected<HttpResponse, GatewayError>> post(std::string url, std::vector<Header> headers,
                                                            std::string body);

  struct Proxy;  // the parsed proxy URL (defined in gateway.cpp)

 private:
  HttpClient() = default;
  // Connects to the server, directly or through the proxy, and secures the connection for https.
  asio::awaitable<expected<void, GatewayError>> open(HttpConnection& connection, const std::string& host, uint16_t port,
                                                     bool tls) const;

  HttpClientOptions options_;
  std::string user_agent_;
  std::unique_ptr<Proxy> proxy_;
};

// The process-wide client, or nothing before the first initialize_http_client.
std::shared_ptr<HttpClient> http_client();
// Creates the process-wide client unless one exists (the first creator wins) and returns it.
std::shared_ptr<HttpClient> initialize_http_client(HttpClientOptions options, std::string user_agent);

namespace gateway {

// The library name and version that every gateway request announces.
inline constexpr const char* kUserAgent = kGatewayUserAgent;
// The request body, byte for byte.
inline constexpr std::string_view kConnectBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

// Whether `value` can be sent as a header value (visible ASCII or tab).
using http::is_valid_header_value;

// The new token of a JSON-RPC answer: "error" present wins (Rejected with its string "message",
// else InvalidResponse); otherwise the string at "result" → "token", else InvalidResponse.
expected<std::string, GatewayError> parse_response(const nlohmann::json& value);

// The whole exchange with the gateway at `url`: builds the request (InvalidAuthorizationValue
// before anything is sent when the token cannot be a header value), sends it, parses the body as
// JSON whatever the HTTP status was, and returns the new token text.
asio::awaitable<expected<std::string, GatewayError>> request_token(std::shared_ptr<HttpClient> client, const Uri& url,
                                                                   std::string token);

}  // namespace gateway
}  // namespace ivra::client
