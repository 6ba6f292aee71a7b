#pragma once
// The connection pool: one network thread named "ivra connection pool" driving one io_context,
// and the registry of the QUIC connections that the pool's rooms open.
#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/protocol/api.hpp"
#include "common/base/expected.hpp"
#include "common/base/uri.hpp"
#include "transport/webtransport.hpp"

namespace ivra::client {

struct ConnectionPoolError {
  enum class Kind {
    Connect,             // the transport connect error's own text
    OpenBiDi,            // the stream-opening error's own text
    InvalidServerHello,  // the decoding error's own text
    OpenRoomRejected,    // "open room was rejected: {}"
    Closed,              // "connection pool is closed"
  };
  Kind kind;
  std::string detail;

  std::string message() const {
    switch (kind) {
      case Kind::OpenRoomRejected: return "open room was rejected: " + detail;
      case Kind::Closed: return "connection pool is closed";
      default: return detail;
    }
  }
};

// A room's session on its own connection: the WebTransport session (datagrams, the server's
// socket streams), its connection, and the room stream after the hello.
struct Session {
  std::shared_ptr<transport::WebTransportSession> webtransport;
  std::shared_ptr<transport::QuicConnection> connection;  // webtransport->connection()
  uint64_t session_id = 0;                                // webtransport->session_id()
  transport::RoomStream room;
};

// The pool thread's executor as the objects below the pool hold it: steps posted and tasks
// spawned through it run on the pool thread, and are dropped (destroyed at once, on the caller's
// thread) once that thread has ended. It does not keep the io_context alive: the pool owns the
// context, and the thread closes the gate before it lets the context go, so nothing is ever queued
// on a context that is gone or that no thread will run again. Copies share one gate.
class PoolExecutor {
 public:
  PoolExecutor() = default;
  explicit PoolExecutor(asio::any_io_executor ex) : gate_(std::make_shared<Gate>(std::move(ex))) {}

  // Runs `f` on the pool thread; false (and `f` is destroyed) once the thread has ended. Any
  // thread; `f` must not be run inline, so the lock is never held while it runs or is destroyed.
  template <class F>
  bool post(F&& f) const {
    std::lock_guard guard(gate_->lock);
    if (gate_->closed) return false;
    asio::post(gate_->ex, std::forward<F>(f));
    return true;
  }
  // Starts `task` on the pool thread (with `token` as its completion); false, and the task is
  // destroyed, once the thread has ended.
  template <class Token = asio::detached_t>
  bool spawn(asio::awaitable<void> task, Token token = {}) const {
    return post([ex = gate_->ex, task = std::move(task), token = std::move(token)]() mutable {
      asio::co_spawn(ex, std::move(task), std::move(token));
    });
  }
  // The executor itself, for I/O objects and tasks made on the pool thread (which is running).
  const asio::any_io_executor& get() const { return gate_->ex; }
  bool closed() const {
    std::lock_guard guard(gate_->lock);
    return gate_->closed;
  }
  // Any thread: the pool's shutdown has begun (the thread may still be finishing its work).
  bool stopping() const { return gate_->stopping.load(); }

 private:
  friend class ConnectionPool;
  struct Gate {
    explicit Gate(asio::any_io_executor e) : ex(std::move(e)) {}
    std::mutex lock;
    bool closed = false;
    std::atomic<bool> stopping{false};
    asio::any_io_executor ex;
  };
  void stop() const { gate_->stopping = true; }
  // The pool thread, as it ends: nothing more is queued.
  void close() const {
    std::lock_guard guard(gate_->lock);
    gate_->closed = true;
  }
  std::shared_ptr<Gate> gate_;
};

// The io_context and the thread's state, owned by the pool and by its thread while it runs (so the
// context outlives a pool that is released on its own thread). Nothing below the pool holds it:
// rooms, sockets and their tasks hold a PoolExecutor.
//
// When the thread ends it closes the executor's gate and shuts the context's services down: every
// handler still queued there (tasks abandoned after the grace period, steps posted for them) is
// destroyed on the pool thread and the resolver's thread is joined.
struct PoolRuntime {
  class Context : public asio::io_context {
   public:
    Context() : asio::io_context(1) {}
    // Destroys what is queued and stops the services' threads.
    void shut_down() { shutdown(); }
  };

  Context io;
  PoolExecutor executor{io.get_executor()};
  std::mutex lock;
  std::condition_variable changed;
  bool stop_requested = false;
  bool finished = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Longest time the thread keeps running ready work after a shutdown.
  static constexpr std::chrono::seconds kGracePeriod{1};
  static constexpr const char* kThreadName = "ivra connection pool";

  // Starts the network thread. Errors carry the operating system's text.
  static expected<std::shared_ptr<ConnectionPool>, std::string> create();
  ~ConnectionPool();

  uint32_t id() const { return id_; }
  asio::io_context& io() { return runtime_->io; }
  asio::any_io_executor executor() { return runtime_->io.get_executor(); }
  // The pool thread's executor for what lives below the pool (it does not keep the context).
  const PoolExecutor& pool_executor() const { return runtime_->executor; }
  // The io_context with its thread's state (the pool's own; tests watch its lifetime).
  const std::shared_ptr<PoolRuntime>& runtime() const { return runtime_; }
  bool on_pool_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Closes every registered connection with code 0 and reason "bye", stops the thread and waits
  // until it has ended. Idempotent; must not be called on the pool thread.
  void shutdown();
  bool is_shut_down();

  // Opens a connection of its own to `server`, establishes the WebTransport session and exchanges
  // the room hello. Runs on the pool thread; the caller bounds it in time.
  asio::awaitable<expected<Session, ConnectionPoolError>> open_session(Uri server, transport::ConnectOptions options,
                                                                       api::HelloRoom hello);

  // Registry of connections (pool thread only). register_* fail with Closed after shutdown.
  using ConnectionId = uint32_t;
  expected<ConnectionId, ConnectionPoolError> register_pending(std::function<void()> abort);
  // Turns a pending entry live; false when the entry is gone (aborted or shut down).
  bool make_live(ConnectionId id, std::shared_ptr<transport::QuicConnection> connection);
  void unregister(ConnectionId id);

 private:
  struct Entry {
    std::function<void()> abort;                              // pending
    std::shared_ptr<transport::QuicConnection> connection;    // live
  };

  ConnectionPool() = default;
  static void run(std::shared_ptr<PoolRuntime> runtime);

  std::shared_ptr<PoolRuntime> runtime_;
  std::thread thread_;
  std::thread::id thread_id_;
  uint32_t id_ = 0;
  std::mutex registry_lock_;
  std::optional<std::unordered_map<ConnectionId, Entry>> connections_{std::in_place};
  std::mutex shutdown_lock_;
  bool shutdown_sent_ = false;
};

}  // namespace ivra::client
