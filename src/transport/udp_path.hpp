#pragma once
// The production path and clock of a QUIC connection: a connected, non-blocking UDP socket and
// the steady clock with an asio timer.
#include <asio.hpp>

#include <memory>
#include <vector>

#include "common/base/expected.hpp"
#include "transport/connect_error.hpp"
#include "transport/packet_path.hpp"

namespace ivra::transport {

// Its read loop feeds every packet already queued on the socket, then flushes once for all of
// them; it keeps the connection alive while the socket is open and ends when close() cancels the
// receive. A packet the kernel refuses is WouldBlock, and wait_writable() waits for the socket.
class UdpPath final : public PacketPath {
 public:
  explicit UdpPath(const asio::any_io_executor& ex) : socket_(ex) {}
  // A fresh socket on the unspecified address of the remote's family, connected to `remote`.
  expected<void, ConnectError> open(const asio::ip::udp::endpoint& remote);

  SendResult send(ByteView packet) override;
  void wait_writable(std::function<void()> writable) override;
  void start(const std::shared_ptr<QuicConnection>& conn) override;
  void close() override;
  asio::ip::udp::endpoint local_endpoint() const override { return local_; }
  asio::ip::udp::endpoint remote_endpoint() const override { return remote_; }

 private:
  asio::awaitable<void> read_loop(std::shared_ptr<QuicConnection> conn);

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_, remote_;
};

class SteadyClock final : public QuicClock {
 public:
  explicit SteadyClock(const asio::any_io_executor& ex) : timer_(ex) {}
  ngtcp2_tstamp now() const override;
  void arm(ngtcp2_tstamp at, std::function<void()> fire) override;
  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace ivra::transport
