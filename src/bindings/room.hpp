#pragma once
// The room's Python side: the queues behind IvraRpcStream and IvraDatagramStream and the event
// sink that fills them on the pool thread. Events stay JSON values until the stream hands one to
// Python, where from_json converts it once.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bindings/bridge.hpp"
#include "bindings/socket.hpp"
#include "client/room.hpp"
#include "common/base/async_queue.hpp"
#include "transport/quic_connection.hpp"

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

// The queues of one room and their consumer sides, shared by the room object and its streams.
struct RoomQueues {
  RoomQueues();
  // Once the room object is released, nothing more is queued: the streams deliver what is there,
  // then None.
  void close();

  std::shared_ptr<AsyncQueue<nlohmann::json>> rpcs = AsyncQueue<nlohmann::json>::create();
  std::shared_ptr<AsyncQueue<DatagramItem>> datagrams = AsyncQueue<DatagramItem>::create();
  std::shared_ptr<AsyncQueue<SocketItem>> sockets = AsyncQueue<SocketItem>::create();
  std::shared_ptr<StreamDelivery> rpc_delivery, datagram_delivery, socket_delivery;
};

// Receives the room's deliveries on the pool thread; the queues close when it is gone.
class RoomSink {
 public:
  explicit RoomSink(const RoomQueues& q) : rpcs_(q.rpcs), datagrams_(q.datagrams), sockets_(q.sockets) {}
  void handle(client::DownstreamMessage&& message);

 private:
  QueueProducer<nlohmann::json> rpcs_;
  QueueProducer<DatagramItem> datagrams_;
  QueueProducer<SocketItem> sockets_;
};

// IvraConnectionPool.join_room after argument parsing.
py::object join_room(std::shared_ptr<client::ConnectionPool> pool, const std::string& gateway, py::object token,
                     py::object room_name, py::object user_data, py::object parameters, py::object channel_masks,
                     py::object cipher, py::object authorization);

// How rooms made from Python connect (the connect manager).
client::ConnectCycleFactory connect_cycle_factory();

void bind_room(py::module_& m);

}  // namespace ivra::py_bindings
