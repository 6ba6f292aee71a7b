#pragma once
// What a QUIC connection needs from the world: a path for its packets and a clock with one timer.
// The production pair is a connected UDP socket and the steady clock (udp_path.hpp); tests join
// two connections in memory on a virtual clock.
#include <asio.hpp>
#include <ngtcp2/ngtcp2.h>

#include <functional>
#include <memory>

#include "common/base/bytes.hpp"

namespace ivra::transport {

class QuicConnection;

// Where a connection's packets go. The connection hands every packet it writes to send(); what
// arrives is given to QuicConnection::receive() by whoever owns the path (UdpPath's read loop, or
// a test's in-memory pair).
class PacketPath {
 public:
  enum class SendResult { Sent, WouldBlock, Failed };
  virtual ~PacketPath() = default;
  // Never blocks: a packet the path cannot take now is WouldBlock, and the connection keeps it.
  virtual SendResult send(ByteView packet) = 0;
  // After a WouldBlock: `writable` runs once the path may take packets again.
  virtual void wait_writable(std::function<void()> writable) = 0;
  // Starts delivering received packets to `conn` (called once the connection is ready for them).
  virtual void start(const std::shared_ptr<QuicConnection>& conn) = 0;
  // The connection has ended: release the path (pending waits complete without running).
  virtual void close() = 0;
  virtual asio::ip::udp::endpoint local_endpoint() const = 0;
  virtual asio::ip::udp::endpoint remote_endpoint() const = 0;
};

// The connection's time and its one timer, in ngtcp2's nanoseconds.
class QuicClock {
 public:
  virtual ~QuicClock() = default;
  virtual ngtcp2_tstamp now() const = 0;
  // `fire` runs at `at` (at once when due), unless the timer is re-armed or cancelled first.
  virtual void arm(ngtcp2_tstamp at, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

}  // namespace ivra::transport
