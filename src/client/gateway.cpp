/*
 * Trades a bearer token for a new one by POSTing a fixed JSON body to a gateway over HTTP/1.1. The
 * token call checks the credential, hands the request to the HTTP client and reads the JSON that
 * comes back. The client builds the request as one string, races connection setup against a timer,
 * writes the string and feeds what it reads to a parser until the answer is complete. Setup goes
 * straight to the server or through a proxy, with a CONNECT tunnel for https. Failures travel as
 * GatewayError values whose kind tells how far the exchange got. A client's settings are fixed at
 * creation, and one process-wide instance is created under a lock and shared.
 */
#include "client/gateway.hpp"

#include "common/base/json.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "client/http_connection.hpp"
#include "common/base/base64.hpp"
#include "common/base/http_response.hpp"
#include "common/base/limits.hpp"
#include "common/base/log.hpp"

namespace ivra::client {
namespace {

using K = GatewayError::Kind;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns -1 for anything but a hex digit. OR with 0x20 folds 'A'..'F' to lower case, so 'F'
// (0x46) becomes 'f' and gives 15. Digits are tested first because the OR would turn control
// characters 0x10 to 0x19 into '0' to '9'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "%XX" escapes of user information decoded; nothing when one is broken.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first so that a '%' with fewer than two characters after it is refused
    // before they are read. "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
    // Together with the loop's own step this skips the whole escape. Decoded characters are not
    // looked at again, so "%2541" gives "%41", not "A".
    i += 2;
  }
  return out;
}

// "host[:port]" as a Host header or a CONNECT target writes it: IPv6 addresses in brackets, the
// port only when it is not the scheme's own (always for CONNECT).
std::string authority(const std::string& host, uint16_t port, bool with_port) {
  std::string a = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (with_port) a += ":" + std::to_string(port);
  return a;
}

// Accepts letters, digits and the listed punctuation. An empty name, or one with a colon, a space
// or a line break, would change how the header line is read.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

// Where a request goes, as taken from its URL. The tls flag also decides the default port and
// whether a proxy is asked for a tunnel.
struct Target {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;  // path and query, "/" when empty
};

// Gives nothing for text that is not a URI and for schemes other than http and https; the scheme
// is compared without regard to case.
std::optional<Target> parse_target(const std::string& url) {
  auto uri = Uri::parse(url);
  if (!uri) return std::nullopt;
  const std::string scheme = lower(uri->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  Target t;
  t.tls = scheme == "https";
  t.host = uri->host;
  t.port = uri->port_or(t.tls ? 443 : 80);
  t.path = uri->path_and_query.empty() ? "/" : uri->path_and_query;
  // A URL with a query but no path still needs a leading slash: "?a=1" becomes "/?a=1". The line
  // before has replaced an empty path, so front() has a character to look at.
  if (t.path.front() == '?') t.path.insert(0, "/");
  return t;
}

// Received bytes into the parser; no bytes are the end of the stream.
expected<size_t, http::ResponseError> feed_or_finish(http::ResponseParser& parser, std::string_view received) {
  // The count returned is what the parser consumed, which lets the CONNECT exchange notice bytes
  // left over. At the end of the stream the parser decides whether what it has makes a whole
  // answer.
  if (!received.empty()) return parser.feed(received);
  if (auto done = parser.finish(); !done) return unexpected(std::move(done.error()));
  return size_t{0};
}

// A failure before any answer arrived.
GatewayError connection_error(std::string text) { return GatewayError{K::Connection, std::move(text)}; }

}  // namespace

// The proxy every request goes through: an http:// URL, with optional user information for
// basic authentication.
struct HttpClient::Proxy {
  std::string host;
  uint16_t port = 0;
  // Empty when the proxy URL has no '@', and then no Proxy-Authorization header is sent.
  std::optional<std::string> authorization;  // "Basic ..."

  static expected<Proxy, std::string> parse(std::string_view text) {
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) return unexpected(std::string("no scheme in proxy URL"));
    if (lower(text.substr(0, sep)) != "http") return unexpected(std::string("only http:// proxies are supported"));
    // User information is taken off before the rest is read as a server address.
    std::string_view rest = text.substr(sep + 3);
    // The search for '@' must stop where the path, query or fragment begins, or an '@' in there
    // would be taken for the end of the user information.
    const size_t end = rest.find_first_of("/?#");
    const std::string_view auth = rest.substr(0, end);
    Proxy p;
    std::string address = "http://";
    // The last '@' and the first ':' separate the parts, so a password may contain both
    // characters: "u:p:q@gw" gives user "u", password "p:q" and host "gw". Decoding comes after
    // splitting, so an escaped separator does not split anything.
    if (const size_t at = auth.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = auth.substr(0, at);
      const size_t colon = info.find(':');
      auto user = percent_decode(info.substr(0, colon));
      auto password = percent_decode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
      if (!user || !password) return unexpected(std::string("invalid user information in proxy URL"));
      // The colon is added even without a password, so "u@gw" encodes "u:".
      const std::string credentials = *user + ":" + *password;
      p.authorization =
          "Basic " + base64::encode(ByteView(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()));
      address.append(auth.substr(at + 1));
    } else {
      address.append(auth);
    }
    // What followed the authority is put back, so Uri::parse judges the whole URL apart from the
    // user information.
    if (end != std::string_view::npos) address.append(rest.substr(end));
    auto uri = Uri::parse(address);
    if (!uri) return unexpected(std::string("not a valid proxy URL"));
    p.host = uri->host;
    p.port = uri->port_or(1080);
    return p;
  }
};

// Three kinds have wording of their own, and of these only Json adds the detail; the others return
// the detail alone.
std::string GatewayError::message() const {
  switch (kind) {
    case K::InvalidAuthorizationValue: return "authorization contains invalid characters";
    case K::Json: return "gateway returned invalid json; " + detail;
    case K::InvalidResponse: return "response is not valid";
    case K::Connection:
    case K::Client:
    case K::Rejected: return detail;
  }
  return detail;
}

namespace {

// Guards client_instance: readers share the lock, and the one function that sets the pointer takes
// it exclusively. Once set, the pointer is not replaced.
std::shared_mutex client_lock;
std::shared_ptr<HttpClient> client_instance;

}  // namespace

// The client has to be owned by a shared_ptr, since post() calls shared_from_this(). The
// constructor is private, which rules out std::make_shared.
std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options, std::string user_agent) {
  std::shared_ptr<HttpClient> client(new HttpClient());
  if (options.proxy) {
    if (auto proxy = Proxy::parse(*options.proxy)) {
      client->proxy_ = std::make_unique<Proxy>(std::move(*proxy));
    } else {
      IVRA_WARN("ignoring invalid value for http_client.proxy (" + *options.proxy + "); " + proxy.error());
      // Keeps options() in step with proxy_: a proxy that is not used is not reported as
      // configured either.
      options.proxy.reset();
    }
  }
  client->options_ = std::move(options);
  client->user_agent_ = std::move(user_agent);
  return client;
}

// Defined here, where Proxy is a complete type, as the unique_ptr to it requires for deletion.
HttpClient::~HttpClient() = default;

// Leaves the connection ready for the request itself. The references must stay valid until the
// coroutine ends; post() keeps what they refer to in its own frame.
asio::awaitable<expected<void, GatewayError>> HttpClient::open(HttpConnection& connection, const std::string& host,
                                                               uint16_t port, bool tls) const {
  const transport::ConnectOptions verify{options_.allow_invalid_certificates, options_.allow_invalid_hostnames};
  if (!proxy_) {
    if (auto ok = co_await connection.connect(host, port, "host"); !ok) co_return unexpected(connection_error(ok.error()));
  } else {
    if (auto ok = co_await connection.connect(proxy_->host, proxy_->port, "proxy"); !ok)
      co_return unexpected(connection_error(ok.error()));
    // Plain http needs no tunnel: post() then writes its request to the proxy directly, with the
    // whole URL in it.
    if (tls) {
      // A tunnel to the server through the proxy; TLS runs inside it.
      const std::string target = authority(host, port, true);
      std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: " + user_agent_ + "\r\n";
      if (proxy_->authorization) request += "Proxy-Authorization: " + *proxy_->authorization + "\r\n";
      request += "\r\n";
      if (auto ok = co_await connection.write(request); !ok) co_return unexpected(connection_error(ok.error()));
      http::ResponseParser answer({}, true);
      while (!answer.complete() && !answer.has_status()) {
        auto got = co_await connection.read();
        if (!got) co_return unexpected(connection_error(got.error()));
        auto fed = feed_or_finish(answer, *got);
        if (!fed) co_return unexpected(connection_error("CONNECT answer from proxy: " + fed.error().detail));
        // The server speaks only after our TLS hello, so nothing may follow the answer yet.
        if (*fed < got->size()) co_return unexpected(connection_error("proxy sent data after its CONNECT answer"));
      }
      // Integer division accepts any 2xx status. A 407, for example, gives 4 and ends as "CONNECT
      // tunnel failed, response 407".
      if (answer.status() / 100 != 2)
        co_return unexpected(connection_error("CONNECT tunnel failed, response " + std::to_string(answer.status())));
    }
  }
  // TLS is set up for the target host even behind a proxy, so the name passed on is the server's
  // and not the proxy's.
  if (tls) {
    if (auto ok = co_await connection.secure(host, verify); !ok) co_return unexpected(connection_error(ok.error()));
  }
  co_return expected<void, GatewayError>{};
}

asio::awaitable<expected<HttpResponse, GatewayError>> HttpClient::post(std::string url, std::vector<Header> headers,
                                                                      std::string body) {
  using namespace asio::experimental::awaitable_operators;
  const auto self = shared_from_this();  // the proxy and options outlive any caller's reference
  const auto target = parse_target(url);
  if (!target) co_return unexpected(connection_error("unsupported URL: " + url));
  // Names and values are joined into the request text unescaped, so they are checked before
  // anything is built or any connection is opened.
  for (const auto& [name, value] : headers)
    if (!is_header_name(name) || !http::is_valid_header_value(value))
      co_return unexpected(connection_error("invalid header field: " + name));

  // The request as it goes on the wire: through a proxy, a plain-HTTP request names the whole URL.
  const bool default_port = target->port == (target->tls ? 443 : 80);
  const std::string host = authority(target->host, target->port, !default_port);
  std::string request = "POST ";
  // For path "/x", a plain-http request through a proxy puts scheme, host and any unusual port in
  // front; otherwise the line names just "/x".
  request += proxy_ && !target->tls ? "http://" + host + target->path : target->path;
  request += " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + user_agent_ + "\r\nAccept: */*\r\n";
  // For https these credentials go out in the CONNECT request instead, so they are not repeated
  // inside the tunnel where the server would read them.
  if (proxy_ && !target->tls && proxy_->authorization) request += "Proxy-Authorization: " + *proxy_->authorization + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;

  // Everything up to a secured connection is bounded in time; the answer is not.
  auto ex = co_await asio::this_coro::executor;
  HttpConnection connection(ex);
  asio::steady_timer limit(ex, options_.connect_timeout);
  // The side that finishes first cancels the other. open() reports failure as a value, not an
  // exception, so a failed connection also ends the race at once instead of waiting for the timer.
  // as_tuple likewise turns the timer's error code into a value.
  auto opened = co_await (open(connection, target->host, target->port, target->tls) ||
                          limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer won. With the default limit of 300 seconds the text says 300000
  // milliseconds.
  if (opened.index() == 1)
    co_return unexpected(connection_error(
        "Connection timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count()) +
        " milliseconds"));
  if (auto& ok = std::get<0>(opened); !ok) co_return unexpected(std::move(ok.error()));

  if (auto sent = co_await connection.write(request); !sent) co_return unexpected(connection_error(sent.error()));

  // A status line means the request got through and reading the answer failed.
  http::ResponseParser parser;
  // The parser is captured by reference, so the kind is chosen by what has arrived at the moment
  // of the failure, not when the lambda is made.
  auto failure = [&parser](std::string text) {
    return GatewayError{parser.has_status() ? K::Client : K::Connection, std::move(text)};
  };
  while (!parser.complete()) {
    auto got = co_await connection.read();
    if (!got) co_return unexpected(failure(std::move(got.error())));
    auto fed = feed_or_finish(parser, *got);
    if (!fed) {
      // The size limit gets a text of its own that names the bound; other parser errors keep their
      // detail.
      if (fed.error().kind == http::ResponseError::Kind::TooLarge && parser.has_status())
        co_return unexpected(
            failure("gateway response is larger than " + std::to_string(limits::kHttpResponseBody) + " bytes"));
      co_return unexpected(failure(std::move(fed.error().detail)));
    }
  }
  // Any HTTP status counts as success here; judging the answer is left to the caller.
  co_return HttpResponse{parser.status(), "HTTP/1." + std::to_string(parser.minor_version()), parser.body()};
}

std::shared_ptr<HttpClient> http_client() {
  std::shared_lock lock(client_lock);
  return client_instance;
}

std::shared_ptr<HttpClient> initialize_http_client(HttpClientOptions options, std::string user_agent) {
  // The exclusive lock covers both the test and the creation, so two threads calling at once
  // cannot each make a client. Later callers get the existing one and their arguments are ignored.
  std::unique_lock lock(client_lock);
  if (!client_instance) client_instance = HttpClient::create(std::move(options), std::move(user_agent));
  return client_instance;
}

namespace gateway {

expected<std::string, GatewayError> parse_response(const nlohmann::json& value) {
  const GatewayError invalid{K::InvalidResponse, {}};
  if (!value.is_object()) return unexpected(invalid);
  // The mere presence of "error" decides, even beside a usable result:
  // {"error":null,"result":{"token":"t"}} is InvalidResponse.
  if (auto error = value.find("error"); error != value.end()) {
    if (error->is_object())
      if (auto m = error->find("message"); m != error->end() && m->is_string())
        return unexpected(GatewayError{K::Rejected, m->get<std::string>()});
    return unexpected(invalid);
  }
  auto result = value.find("result");
  if (result == value.end() || !result->is_object()) return unexpected(invalid);
  auto token = result->find("token");
  if (token == result->end() || !token->is_string()) return unexpected(invalid);
  return token->get<std::string>();
}

// The URL is held by reference and must outlive the start of the coroutine, up to the point where
// its text is copied for the request.
asio::awaitable<expected<std::string, GatewayError>> request_token(std::shared_ptr<HttpClient> client, const Uri& url,
                                                                   std::string token) {
  std::string authorization = "Bearer " + token;
  // post() would refuse such a value too, but as a Connection error, which is_rejection() does not
  // count as a refusal.
  if (!is_valid_header_value(authorization)) co_return unexpected(GatewayError{K::InvalidAuthorizationValue, {}});
  std::vector<HttpClient::Header> headers{{"content-type", "application/json"},
                                          {"authorization", std::move(authorization)}};

  IVRA_INFO("requesting token from gateway at " + url.text);
  auto response = co_await client->post(url.text, std::move(headers), std::string(kConnectBody));
  if (!response) co_return unexpected(response.error());
  IVRA_DEBUG("sent request to gateway using " + response->version + "; status " + std::to_string(response->status));
  IVRA_DEBUG("received response from gateway; " + std::to_string(response->body.size()) + " bytes");

  // The JSON-RPC answer counts, not the HTTP status: gateways report refusals both ways.
  auto value = parse_json(response->body);
  // An HTML error page from a server in between ends here, as a Json error that counts as a
  // rejection.
  if (!value) co_return unexpected(GatewayError{K::Json, value.error()});
  co_return parse_response(*value);
}

}  // namespace gateway
}  // namespace ivra::client
