#include "client/connection_pool.hpp"

#include <pthread.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/base/ids.hpp"
#include "common/base/log.hpp"
#include "transport/quic_connection.hpp"
#include "transport/webtransport.hpp"

namespace ivra::client {
using namespace asio::experimental::awaitable_operators;

expected<std::shared_ptr<ConnectionPool>, std::string> ConnectionPool::create() {
  // What needs resources of the system comes first, before there is a thread to stop: the context
  // and its reactor (an epoll descriptor, an eventfd and a timerfd, made by the first timer), so
  // that a process out of descriptors fails here and not in the first room's constructor.
  std::shared_ptr<PoolRuntime> runtime;
  try {
    runtime = std::make_shared<PoolRuntime>();
    asio::steady_timer reactor(runtime->io);
  } catch (const std::system_error& e) {
    return unexpected(e.code().message());
  }
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool());
  pool->runtime_ = std::move(runtime);
  try {
    pool->thread_ = std::thread(&ConnectionPool::run, pool->runtime_);
  } catch (const std::system_error& e) {
    return unexpected(e.code().message());
  }
  pool->thread_id_ = pool->thread_.get_id();
  // Named before create() returns, so the name is there as soon as the pool is. Linux keeps 15
  // bytes of a thread name.
  pthread_setname_np(pool->thread_.native_handle(), std::string(kThreadName).substr(0, 15).c_str());
  pool->id_ = next_id();
  IVRA_DEBUG("started connection pool " + std::to_string(pool->id_));
  return pool;
}

void ConnectionPool::run(std::shared_ptr<PoolRuntime> rt) {
  auto work = asio::make_work_guard(rt->io);
  // The shutdown request arrives as a posted job that releases the work guard.
  for (;;) {
    rt->io.run();
    std::lock_guard lock(rt->lock);
    if (rt->stop_requested) break;
    rt->io.restart();
  }
  // Let ready work (close packets, finishing tasks) run for at most the grace period; whatever is
  // still waiting after that is abandoned.
  rt->io.restart();
  const auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
  while (std::chrono::steady_clock::now() < deadline && rt->io.poll_one() > 0) {
  }
  work.reset();
  // Nothing runs here any more: what is still queued is destroyed now, on this thread, and what
  // other threads post from now on is dropped. Abandoned tasks unwind (a room's runner settles its
  // join result) and release what they held, so the last holder of the context frees it.
  rt->executor.close();
  rt->io.shut_down();
  {
    std::lock_guard lock(rt->lock);
    rt->finished = true;
  }
  rt->changed.notify_all();
}

void ConnectionPool::shutdown() {
  std::optional<std::unordered_map<ConnectionId, Entry>> entries;
  {
    std::lock_guard lock(registry_lock_);
    entries.swap(connections_);
  }
  runtime_->executor.stop();
  {
    std::lock_guard lock(shutdown_lock_);
    if (!shutdown_sent_) {
      shutdown_sent_ = true;
      // Connections live on the pool thread, so they are closed there, then the loop stops. The
      // step holds the runtime by address: the thread that runs it holds the runtime itself.
      PoolRuntime* rt = runtime_.get();
      rt->executor.post([rt, entries = std::move(entries)]() mutable {
        if (entries) {
          for (auto& [id, e] : *entries) {
            if (e.connection) e.connection->close(0, "bye");
            else if (e.abort) e.abort();
          }
        }
        {
          std::lock_guard lock(rt->lock);
          rt->stop_requested = true;
        }
        rt->io.stop();
      });
    }
  }
  if (on_pool_thread()) return;  // cannot wait for ourselves
  std::unique_lock lock(runtime_->lock);
  runtime_->changed.wait(lock, [&] { return runtime_->finished; });
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

bool ConnectionPool::is_shut_down() {
  std::lock_guard lock(registry_lock_);
  return !connections_.has_value();
}

ConnectionPool::~ConnectionPool() {
  // The last reference ends the thread like a shutdown would; a pool whose thread never started
  // has nothing to stop.
  if (thread_id_ == std::thread::id()) return;
  shutdown();
  if (thread_.joinable()) thread_.detach();  // released on the pool thread itself
}

expected<ConnectionPool::ConnectionId, ConnectionPoolError> ConnectionPool::register_pending(std::function<void()> abort) {
  std::lock_guard lock(registry_lock_);
  if (!connections_) return unexpected(ConnectionPoolError{ConnectionPoolError::Kind::Closed, {}});
  const ConnectionId id = next_id();
  (*connections_)[id] = Entry{std::move(abort), nullptr};
  return id;
}

bool ConnectionPool::make_live(ConnectionId id, std::shared_ptr<transport::QuicConnection> connection) {
  std::lock_guard lock(registry_lock_);
  if (!connections_) return false;
  auto it = connections_->find(id);
  if (it == connections_->end()) return false;
  it->second = Entry{nullptr, std::move(connection)};
  return true;
}

asio::awaitable<expected<Session, ConnectionPoolError>> ConnectionPool::open_session(Uri server,
                                                                                     transport::ConnectOptions options,
                                                                                     api::HelloRoom hello) {
  using K = ConnectionPoolError::Kind;
  auto keep = shared_from_this();
  // A shutdown aborts a pending entry: the connect is raced against that, and the shutdown step's
  // notify ends the race (it runs on this thread, so it cannot come before the race has begun).
  auto abort = std::make_shared<transport::Signal>(co_await asio::this_coro::executor);
  auto id = register_pending([abort] { abort->notify(); });
  if (!id) co_return unexpected(id.error());

  // Whatever way this coroutine ends (a result, or cancellation by the caller's time limit), an
  // attempt that did not produce a session leaves neither a registry entry nor a connection behind.
  struct Cleanup {
    ConnectionPool* pool;
    ConnectionId id;
    std::shared_ptr<transport::QuicConnection> connection;
    bool keep = false;
    ~Cleanup() {
      if (keep) return;
      pool->unregister(id);
      if (connection) connection->close(0, "");
    }
  } cleanup{this, *id, nullptr};

  auto raced = co_await (transport::WebTransportSession::open(std::move(server), options) || abort->wait());
  if (raced.index() == 1) co_return unexpected(ConnectionPoolError{K::Closed, {}});
  auto& opened = std::get<0>(raced);
  if (!opened) co_return unexpected(ConnectionPoolError{K::Connect, opened.error().message()});
  std::shared_ptr<transport::WebTransportSession> wt = *opened;
  cleanup.connection = wt->connection();
  if (!make_live(*id, wt->connection())) co_return unexpected(ConnectionPoolError{K::Closed, {}});
  auto room = co_await wt->open_room_stream(std::move(hello));
  if (!room) {
    switch (room.error().kind) {
      case transport::RoomStreamError::Kind::OpenBiDi:
        co_return unexpected(ConnectionPoolError{K::OpenBiDi, room.error().detail});
      case transport::RoomStreamError::Kind::InvalidServerHello:
        co_return unexpected(ConnectionPoolError{K::InvalidServerHello, room.error().detail});
      case transport::RoomStreamError::Kind::Rejected:
        co_return unexpected(ConnectionPoolError{K::OpenRoomRejected, room.error().detail});
    }
  }
  cleanup.keep = true;  // a live session: the registry keeps the connection until shutdown
  co_return Session{wt, wt->connection(), wt->session_id(), std::move(*room)};
}

void ConnectionPool::unregister(ConnectionId id) {
  std::lock_guard lock(registry_lock_);
  if (connections_) connections_->erase(id);
}

}  // namespace ivra::client
