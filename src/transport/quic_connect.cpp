#include "transport/quic_connect.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <optional>

#include "common/base/log.hpp"
#include "transport/signal.hpp"

namespace ivra::transport {
namespace {

using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Attempt = expected<std::shared_ptr<QuicConnection>, ConnectError>;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

// One attempt: after its turn's delay, start a connection to `addr` and wait for its handshake.
// Cancellation (the race is over) ends whichever wait is running, and the attempt closes the
// connection it started; once cancelled, the next wait throws instead of starting.
awaitable<Attempt> attempt(std::string host, asio::ip::udp::endpoint addr, size_t index, ConnectOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  if (index > 0) {
    asio::steady_timer delay(ex, std::chrono::milliseconds(50 * index));
    co_await delay.async_wait(kNoThrow);
  }
  const auto lost = [] { return unexpected(ConnectError::make(ConnectError::Kind::QuicConnection, "cancelled")); };
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return lost();
  const std::string where = addr.address().to_string() + ":" + std::to_string(addr.port());
  IVRA_DEBUG("trying to establish connection to '" + host + "' at " + where);
  auto c = QuicConnection::start(ex, host, addr, options);
  if (!c) {
    IVRA_DEBUG("connecting to '" + host + "' at " + where + " failed; " + c.error().message());
    co_return unexpected(c.error());
  }
  const std::shared_ptr<QuicConnection> conn = *c;
  expected<void, ConnectError> r;
  bool aborted = false;
  try {
    r = co_await conn->handshake();
  } catch (const asio::system_error&) {
    aborted = true;  // cancelled while waiting
  }
  if (aborted || cancelled(co_await asio::this_coro::cancellation_state)) {
    conn->close(0, "");
    co_return lost();
  }
  if (!r) {
    IVRA_DEBUG("connecting to '" + host + "' at " + where + " failed; " + r.error().message());
    co_return unexpected(r.error());
  }
  IVRA_DEBUG("established connection to '" + host + "' at " + where);
  co_return conn;
}

}  // namespace

std::vector<asio::ip::udp::endpoint> alternate_families(std::vector<asio::ip::udp::endpoint> a) {
  for (size_t i = 0; i < a.size(); ++i) {
    const bool want_v4 = i % 2 == 0;
    if (a[i].address().is_v4() == want_v4) continue;
    size_t j = i + 1;
    while (j < a.size() && a[j].address().is_v4() != want_v4) ++j;
    if (j == a.size()) break;
    std::swap(a[i], a[j]);
  }
  return a;
}

awaitable<Attempt> quic_connect(std::string host, uint16_t port, ConnectOptions options,
                                QuicConnection::TimePoint deadline) {
  using K = ConnectError::Kind;
  auto ex = co_await asio::this_coro::executor;
  IVRA_DEBUG("trying to resolve '" + host + ":" + std::to_string(port) + "'");
  asio::ip::udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
  if (ec) co_return unexpected(ConnectError::make(K::InvalidServerName, ec.message()));
  std::vector<asio::ip::udp::endpoint> addrs;
  for (const auto& r : results) addrs.push_back(r.endpoint());
  if (addrs.empty())
    co_return unexpected(ConnectError::make(K::InvalidServerName, "no addresses found for '" + host + "'"));
  addrs = alternate_families(std::move(addrs));
  if (log::enabled(log::Level::Debug)) {
    std::string list;
    for (const auto& a : addrs) list += (list.empty() ? "" : ", ") + a.address().to_string() + ":" + std::to_string(a.port());
    IVRA_DEBUG("resolved '" + host + "' to " + list);
  }

  // Race the attempts. Each runs as a child of this coroutine with its own cancellation signal;
  // the race's state is shared with the children's completions, which may run after it is over.
  struct Race {
    explicit Race(const asio::any_io_executor& e, size_t n) : done(e), signals(n) {}
    std::optional<std::shared_ptr<QuicConnection>> winner;
    std::optional<ConnectError> last_error;
    size_t finished = 0;
    bool settled = false;  // the race has returned: a connection that completes now is nobody's
    Signal done;
    std::vector<asio::cancellation_signal> signals;
  };
  auto race = std::make_shared<Race>(ex, addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    asio::co_spawn(ex, attempt(host, addrs[i], i, options),
                   asio::bind_cancellation_slot(race->signals[i].slot(),
                                                [race](std::exception_ptr e, Attempt r) {
                                                  ++race->finished;
                                                  // An exception: cancelled before it started.
                                                  if (!e && r && (race->winner || race->settled))
                                                    (*r)->close(0, "");  // second past the post
                                                  else if (!e && r)
                                                    race->winner = *r;
                                                  else if (!e)
                                                    race->last_error = r.error();
                                                  race->done.notify();
                                                }));
  }
  // However the race ends (a result, the deadline, or cancellation of this coroutine), the
  // attempts still running are cancelled; each closes its connection as it ends.
  struct EndRace {
    std::shared_ptr<Race> race;
    ~EndRace() {
      race->settled = true;
      for (auto& s : race->signals) s.emit(asio::cancellation_type::terminal);
    }
  } end_race{race};
  while (!race->winner && race->finished < addrs.size() && Clock::now() < deadline)
    co_await race->done.wait_until(deadline);
  if (race->winner) co_return *race->winner;
  if (race->finished < addrs.size() || !race->last_error)
    co_return unexpected(ConnectError::make(K::QuicConnection, "timed out"));
  co_return unexpected(*race->last_error);
}

}  // namespace ivra::transport
