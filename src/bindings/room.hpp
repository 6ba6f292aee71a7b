#pragma once
// The room's Python side: the queues behind IvraRpcStream and IvraDatagramStream, the join result
// that joined() waits for, and the event sink that fills them on the pool thread.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/room.hpp"
#include "common/base/async_queue.hpp"
#include "transport/quic.hpp"

namespace ivra::py_bindings {

namespace py = pybind11;

struct DatagramItem {
  uint32_t room_ref = 0;
  uint32_t peer_id = 0;
  uint32_t ssrc_id = 0;
  uint64_t channel_mask = 0;
  Bytes data;
};

struct ConnectionStats {
  uint64_t udp_tx_datagrams = 0, udp_tx_bytes = 0;
  float udp_tx_loss = 0;
  uint64_t udp_rx_datagrams = 0, udp_rx_bytes = 0;
  uint64_t cwnd = 0, congestion_events = 0;
  float rtt = 0;
  static ConnectionStats from(const transport::QuicStats& s);
};

struct JoinResult {
  enum class State { Pending, Joined, Failed };
  State state = State::Pending;
  uint32_t own_peer_id = 0;
  std::string room_id, customer, message;
};

// A single-value slot that wakes its waiters on every change.
class JoinSlot {
 public:
  JoinResult get();
  void set(JoinResult r);
  // The sink is gone: waiters learn that the room has been closed.
  void sink_dropped();
  // Registers `waiter` while the result is pending and the sink alive (true); otherwise reports
  // the current state in `now`/`gone` (false).
  bool wait(std::function<void()> waiter, JoinResult& now, bool& gone);

 private:
  std::mutex lock_;
  JoinResult result_;
  bool sink_gone_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct RoomQueues {
  std::shared_ptr<AsyncQueue<std::string>> rpcs = AsyncQueue<std::string>::create();
  std::shared_ptr<AsyncQueue<DatagramItem>> datagrams = AsyncQueue<DatagramItem>::create();
  std::shared_ptr<JoinSlot> join = std::make_shared<JoinSlot>();
};

// Receives the room's deliveries on the pool thread; the queues close when it is gone.
class RoomSink {
 public:
  explicit RoomSink(std::shared_ptr<RoomQueues> q);
  ~RoomSink();
  void handle(client::DownstreamMessage&& message);
  void set_room_ref(uint32_t id) { room_ref_ = id; }

 private:
  QueueProducer<std::string> rpcs_;
  QueueProducer<DatagramItem> datagrams_;
  std::shared_ptr<JoinSlot> join_;
  uint32_t room_ref_;
};

// IvraConnectionPool.join_room after argument parsing.
py::object join_room(std::shared_ptr<client::ConnectionPool> pool, const std::string& gateway, py::object token,
                     py::object room_name, py::object user_data, py::object parameters, py::object channel_masks,
                     py::object authorization);

// How rooms made from Python connect (the connect manager).
client::ConnectCycleFactory connect_cycle_factory();

void bind_room(py::module_& m);

}  // namespace ivra::py_bindings
