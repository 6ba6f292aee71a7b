// Network figures against a running local voice server (see bench/session_compare.py, which
// starts one and sets IVRA_BENCH_URL and SSL_CERT_FILE): time from the first connect attempt to
// the answered room hello, and datagram round trips on one connection. Skipped without a server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "client/connection_pool.hpp"

using namespace ivra;
using Clock = std::chrono::steady_clock;

namespace {

const char* server_url() { return std::getenv("IVRA_BENCH_URL"); }

api::HelloRoom bench_hello() {
  api::HelloRoom h;
  h.token = "bench";
  return h;
}

void BM_OpenSessionToAnsweredHello(benchmark::State& state) {
  if (!server_url()) {
    state.SkipWithError("IVRA_BENCH_URL is not set");
    return;
  }
  auto pool = *client::ConnectionPool::create();
  const auto uri = *Uri::parse(server_url());
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto f = asio::co_spawn(pool->executor(), pool->open_session(uri, {}, bench_hello()), asio::use_future);
    auto s = f.get();
    const auto t1 = Clock::now();
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    asio::post(pool->executor(), [c = s->connection] { c->close(0, "bench"); });
  }
  pool->shutdown();
}
BENCHMARK(BM_OpenSessionToAnsweredHello)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);

// One datagram in flight at a time (the server echoes it): round trips per second.
void BM_DatagramRoundTrip(benchmark::State& state) {
  if (!server_url()) {
    state.SkipWithError("IVRA_BENCH_URL is not set");
    return;
  }
  auto pool = *client::ConnectionPool::create();
  auto s = asio::co_spawn(pool->executor(), pool->open_session(*Uri::parse(server_url()), {}, bench_hello()),
                          asio::use_future)
               .get();
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  // The session's datagram prefix (0x00), then a body the server echoes as it is.
  Bytes datagram(static_cast<size_t>(state.range(0)), 0x01);
  datagram[0] = 0x00;
  auto c = s->connection;
  for (auto _ : state) {
    auto f = asio::co_spawn(
        pool->executor(),
        [c, &datagram]() -> asio::awaitable<bool> {
          if (!c->send_datagram(datagram)) co_return false;
          auto back = co_await c->recv_datagram();
          co_return back.has_value();
        },
        asio::use_future);
    if (!f.get()) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  pool->shutdown();
}
BENCHMARK(BM_DatagramRoundTrip)->Arg(200)->UseRealTime()->MinTime(2.0);

}  // namespace
