#include "client/gateway.hpp"

#include "common/base/json.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/base/log.hpp"
#include "transport/quic.hpp"
#include "transport/tls.hpp"

namespace ivra::client {
namespace {

using K = GatewayError::Kind;

// A gateway answer is a small JSON object; anything this large is not one.
constexpr size_t kMaxResponseBody = size_t{16} << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string version_text(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "HTTP";
  }
}

}  // namespace

// The share handle: DNS cache and TLS sessions, used from any thread under these locks.
struct HttpClient::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    handle = curl_share_init();
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (handle) curl_share_cleanup(handle);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Shared*>(userp)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<Shared*>(userp)->locks[static_cast<size_t>(data)].unlock();
  }
};

namespace {

// One request on a multi handle of its own. curl says which sockets it waits on and when it wants
// to be woken; each readiness or expiry is fed back with curl_multi_socket_action on the
// io_context's thread. release() ends everything at once: the handles are cleaned up, curl closes
// its sockets through on_close (after their descriptors are released from the reactor) and
// pending waits complete as aborted.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const asio::any_io_executor& ex, std::shared_ptr<HttpClient> client)
      : ex_(ex), client_(std::move(client)), timer_(ex), done_(ex) {}
  ~Transfer() { release(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  expected<void, GatewayError> start(HttpClient::Shared* shared, const std::string& url,
                                     const std::vector<HttpClient::Header>& headers, std::string body);
  bool finished() const { return result_.has_value(); }
  // Returns after a completion (or a cancellation of the waiting coroutine).
  asio::awaitable<void> wait() { return done_.wait(); }
  expected<HttpResponse, GatewayError> outcome() const;
  void release();

 private:
  struct Watch {
    Watch(const asio::any_io_executor& ex, curl_socket_t fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<Transfer*>(userp)->watch(fd, what);
    return 0;
  }
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    static_cast<Transfer*>(userp)->schedule(timeout_ms);
    return 0;
  }
  static int on_close(void* clientp, curl_socket_t fd) {
    static_cast<Transfer*>(clientp)->forget(fd);
    return ::close(fd);
  }
  static size_t on_write(char* data, size_t size, size_t count, void* userp) {
    return static_cast<Transfer*>(userp)->collect(data, size * count);
  }

  void watch(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Watch>& w, curl_socket_t fd);
  void schedule(long timeout_ms);
  void forget(curl_socket_t fd);
  size_t collect(const char* data, size_t n);
  void act(curl_socket_t fd, int events);
  void check_done();

  asio::any_io_executor ex_;
  std::shared_ptr<HttpClient> client_;  // keeps the share handle alive as long as the easy handle
  asio::steady_timer timer_;
  transport::Signal done_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string request_body_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::array<char, CURL_ERROR_SIZE> error_{};
  std::string response_body_;
  bool too_large_ = false;
  bool released_ = false;
  std::optional<CURLcode> result_;
  long status_ = 0;
  long version_ = 0;
};

expected<void, GatewayError> Transfer::start(HttpClient::Shared* shared, const std::string& url,
                                             const std::vector<HttpClient::Header>& headers, std::string body) {
  auto fail = [](std::string why) { return unexpected(GatewayError{K::Connection, std::move(why)}); };
  global_init();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return fail("could not create an HTTP transfer");
  for (const auto& [name, value] : headers) {
    curl_slist* more = curl_slist_append(headers_, (name + ": " + value).c_str());
    if (!more) return fail("out of memory");
    headers_ = more;
  }
  request_body_ = std::move(body);
  const HttpClientOptions& o = client_->options();

  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);  // ALPN offers "http/1.1" only
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer stopped during name resolution must not wait for the resolver thread on the
  // network thread; the thread is left to finish on its own.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_.data());
  curl_easy_setopt(e, CURLOPT_USERAGENT, client_->user_agent().c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body_.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  if (shared && shared->handle) curl_easy_setopt(e, CURLOPT_SHARE, shared->handle);
  // An empty proxy also keeps curl from taking one from the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, o.proxy ? o.proxy->c_str() : "");

  // The certificate policy of the voice-server connections: none, chain only, or chain and name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, o.allow_invalid_certificates ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, o.allow_invalid_certificates || o.allow_invalid_hostnames ? 0L : 2L);
  if (const auto bundle = transport::ca_bundle_file()) {
    // That file and nothing else (SSL_CERT_FILE, or the bundle of the system the module runs on
    // rather than the path compiled into curl).
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  if (CURLMcode rc = curl_multi_add_handle(multi_, e); rc != CURLM_OK) return fail(curl_multi_strerror(rc));
  return {};
}

void Transfer::watch(curl_socket_t fd, int what) {
  if (released_) return;
  if (what == CURL_POLL_REMOVE) {
    // Out of the reactor now: curl may close this socket without telling on_close (the
    // resolver's wake-up pair), and a later socket may get the same number.
    forget(fd);
    return;
  }
  auto& w = watches_[fd];
  if (!w) w = std::make_shared<Watch>(ex_, fd);
  w->wanted = what;
  arm(w, fd);
}

void Transfer::arm(const std::shared_ptr<Watch>& w, curl_socket_t fd) {
  auto wake = [self = shared_from_this(), w, fd](bool read) {
    return [self, w, fd, read](const asio::error_code& ec) {
      (read ? w->reading : w->writing) = false;
      if (ec || w->closed || self->released_) return;
      if (w->wanted & (read ? CURL_POLL_IN : CURL_POLL_OUT)) self->act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      if (!w->closed && !self->released_) self->arm(w, fd);
    };
  };
  if ((w->wanted & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, wake(true));
  }
  if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, wake(false));
  }
}

void Transfer::schedule(long timeout_ms) {
  if (released_) return;
  timer_.cancel();
  if (timeout_ms < 0) return;
  // Never call back into curl from inside its own callback: even "now" goes through the loop.
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && !self->released_) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Transfer::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  it->second->closed = true;
  // Deregistered while the descriptor is still open; pending waits complete as aborted.
  asio::error_code ignored;
  it->second->descriptor.cancel(ignored);
  (void)it->second->descriptor.release();
  watches_.erase(it);
}

size_t Transfer::collect(const char* data, size_t n) {
  if (response_body_.size() + n > kMaxResponseBody) {
    too_large_ = true;
    return 0;  // curl ends the transfer with a write error
  }
  response_body_.append(data, n);
  return n;
}

void Transfer::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  check_done();
}

void Transfer::check_done() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE || m->easy_handle != easy_) continue;
    result_ = m->data.result;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version_);
    release();
    done_.notify();
    return;
  }
}

void Transfer::release() {
  if (released_) return;
  released_ = true;
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);  // closes the cached connections through on_close
  easy_ = nullptr;
  multi_ = nullptr;
  if (headers_) curl_slist_free_all(headers_);
  headers_ = nullptr;
  // Sockets that curl never closed through on_close are not ours to close; just let go of them.
  for (auto& [fd, w] : watches_) {
    w->closed = true;
    asio::error_code ignored;
    w->descriptor.cancel(ignored);
    (void)w->descriptor.release();
  }
  watches_.clear();
  timer_.cancel();
}

expected<HttpResponse, GatewayError> Transfer::outcome() const {
  if (!result_) return unexpected(GatewayError{K::Connection, "request was abandoned"});
  if (*result_ != CURLE_OK) {
    std::string text = too_large_ ? "gateway response is larger than " + std::to_string(kMaxResponseBody) + " bytes"
                       : error_[0]  ? std::string(error_.data())
                                    : std::string(curl_easy_strerror(*result_));
    // A status line means the request got through and reading the answer failed.
    return unexpected(GatewayError{status_ != 0 ? K::Client : K::Connection, std::move(text)});
  }
  return HttpResponse{status_, version_text(version_), response_body_};
}

std::shared_mutex client_lock;
std::shared_ptr<HttpClient> client_instance;

}  // namespace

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

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options, std::string user_agent) {
  global_init();
  if (options.proxy) {
    CURLU* u = curl_url();
    const CURLUcode rc = u ? curl_url_set(u, CURLUPART_URL, options.proxy->c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    if (u) curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      IVRA_WARN("ignoring invalid value for http_client.proxy (" + *options.proxy + "); " + curl_url_strerror(rc));
      options.proxy.reset();
    }
  }
  std::shared_ptr<HttpClient> client(new HttpClient());
  client->options_ = std::move(options);
  client->user_agent_ = std::move(user_agent);
  client->shared_ = std::make_unique<Shared>();
  return client;
}

HttpClient::~HttpClient() = default;

asio::awaitable<expected<HttpResponse, GatewayError>> HttpClient::post(std::string url, std::vector<Header> headers,
                                                                      std::string body) {
  auto ex = co_await asio::this_coro::executor;
  // The transfer holds the client (and with it the share handle) until curl is done with it.
  auto transfer = std::make_shared<Transfer>(ex, shared_from_this());
  // Whatever ends this coroutine early (cancellation, destruction of the frame) stops the transfer.
  struct Stop {
    std::shared_ptr<Transfer> t;
    ~Stop() { t->release(); }
  } stop{transfer};
  if (auto started = transfer->start(shared_.get(), url, headers, std::move(body)); !started)
    co_return unexpected(started.error());
  while (!transfer->finished()) co_await transfer->wait();
  co_return transfer->outcome();
}

std::shared_ptr<HttpClient> http_client() {
  std::shared_lock lock(client_lock);
  return client_instance;
}

std::shared_ptr<HttpClient> initialize_http_client(HttpClientOptions options, std::string user_agent) {
  std::unique_lock lock(client_lock);
  if (!client_instance) client_instance = HttpClient::create(std::move(options), std::move(user_agent));
  return client_instance;
}

namespace gateway {

expected<std::string, GatewayError> parse_response(const nlohmann::json& value) {
  const GatewayError invalid{K::InvalidResponse, {}};
  if (!value.is_object()) return unexpected(invalid);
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

asio::awaitable<expected<std::string, GatewayError>> request_token(std::shared_ptr<HttpClient> client, const Uri& url,
                                                                   std::string token) {
  std::string authorization = "Bearer " + token;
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
  if (!value) co_return unexpected(GatewayError{K::Json, value.error()});
  co_return parse_response(*value);
}

}  // namespace gateway
}  // namespace ivra::client
