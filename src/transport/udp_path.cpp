#include "transport/udp_path.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <string>

#include "common/base/log.hpp"
#include "transport/quic_connection.hpp"

namespace ivra::transport {
namespace {
// Completion token that returns (error_code, results...) instead of throwing.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

expected<void, ConnectError> UdpPath::open(const asio::ip::udp::endpoint& remote) {
  asio::error_code ec;
  // Connecting the socket fixes the local address that the QUIC path needs.
  socket_.open(remote.protocol(), ec);
  if (!ec) socket_.bind(asio::ip::udp::endpoint(remote.protocol(), 0), ec);
  if (!ec) socket_.connect(remote, ec);
  // Sends must never block the pool thread: a refused packet waits for writability instead.
  if (!ec) socket_.non_blocking(true, ec);
  if (!ec) local_ = socket_.local_endpoint(ec);
  if (ec) return unexpected(ConnectError::make(ConnectError::Kind::IO, ec.message()));
  remote_ = remote;
  IVRA_DEBUG("created endpoint with local address " + local_.address().to_string() + ":" +
             std::to_string(local_.port()));
  return {};
}

PacketPath::SendResult UdpPath::send(ByteView packet) {
  asio::error_code ec;
  socket_.send(asio::buffer(packet.data(), packet.size()), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return SendResult::WouldBlock;
  return ec ? SendResult::Failed : SendResult::Sent;
}

void UdpPath::wait_writable(std::function<void()> writable) {
  socket_.async_wait(asio::ip::udp::socket::wait_write, [writable = std::move(writable)](const asio::error_code& ec) {
    if (!ec) writable();
  });
}

void UdpPath::start(const std::shared_ptr<QuicConnection>& conn) {
  asio::co_spawn(socket_.get_executor(), read_loop(conn), asio::detached);
}

void UdpPath::close() {
  asio::error_code ec;
  socket_.close(ec);
}

// The socket belongs to the connection, which the loop keeps alive: the socket outlives it.
asio::awaitable<void> UdpPath::read_loop(std::shared_ptr<QuicConnection> conn) {
  std::vector<uint8_t> buf(64 * 1024);
  while (!conn->is_closed()) {
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf), kNoThrow);
    if (conn->is_closed() || ec == asio::error::operation_aborted) break;
    if (ec) {
      conn->on_path_error(ec.message(), ec == asio::error::connection_refused);
      continue;  // the connection decides; the loop ends once it is closed
    }
    // Feed this packet and whatever else is already queued on the socket (the socket does not
    // block), then flush once for all of them.
    for (int more = 0; more < 64; ++more) {
      conn->receive(ByteView(buf.data(), n));
      asio::error_code again;
      if (conn->is_closed() || socket_.available(again) == 0 || again) break;
      n = socket_.receive(asio::buffer(buf), 0, again);
      if (again) break;  // would block, or an error the next asynchronous receive reports
    }
    conn->flush();
  }
}

ngtcp2_tstamp SteadyClock::now() const {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void SteadyClock::arm(ngtcp2_tstamp at, std::function<void()> fire) {
  const ngtcp2_tstamp t = now();
  timer_.expires_after(std::chrono::nanoseconds(at > t ? at - t : 0));
  timer_.async_wait([fire = std::move(fire)](const asio::error_code& ec) {
    if (!ec) fire();
  });
}

}  // namespace ivra::transport
