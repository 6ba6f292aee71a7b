#include "transport/udp_path.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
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

namespace {
// The datagrams of one recvmmsg call. All connections of a pool run on its one thread and a read
// loop never suspends while it holds received packets, so one batch per thread serves them all.
// Each slot takes the largest UDP payload, but only the pages a packet touches become resident.
struct ReceiveBatch {
  static constexpr size_t kSlots = 16;
  static constexpr size_t kSlotSize = 64 * 1024;
  std::unique_ptr<uint8_t[]> storage = std::make_unique_for_overwrite<uint8_t[]>(kSlots * kSlotSize);
  std::array<iovec, kSlots> iov{};
  std::array<mmsghdr, kSlots> msgs{};

  ReceiveBatch() {
    for (size_t i = 0; i < kSlots; ++i) iov[i] = {storage.get() + i * kSlotSize, kSlotSize};
  }
  // Takes what is queued on `fd`, without waiting: the number of datagrams, or -1 and errno.
  int receive(int fd) {
    for (size_t i = 0; i < kSlots; ++i) msgs[i] = mmsghdr{msghdr{nullptr, 0, &iov[i], 1, nullptr, 0, 0}, 0};
    int n;
    do n = ::recvmmsg(fd, msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    return n;
  }
  ByteView packet(size_t i) const { return ByteView(static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len); }
  bool truncated(size_t i) const { return (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
};

ReceiveBatch& thread_batch() {
  thread_local ReceiveBatch batch;
  return batch;
}

// Packets fed before the loop lets the other connections of the thread run.
constexpr int kPacketsPerTurn = 64;
}  // namespace

// The socket belongs to the connection, which the loop keeps alive: the socket outlives it.
// It waits for readability, takes every datagram queued in batches (a batch that comes back short
// has emptied the socket, so no further call is needed to learn that), and flushes once for them.
asio::awaitable<void> UdpPath::read_loop(std::shared_ptr<QuicConnection> conn) {
  bool drained = true;
  while (!conn->is_closed()) {
    if (drained) {
      auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, kNoThrow);
      if (conn->is_closed() || ec == asio::error::operation_aborted) break;
      if (ec) {
        conn->on_path_error(ec.message(), false);
        continue;  // the connection decides; the loop ends once it is closed
      }
    } else {
      // More was queued than one turn takes: let the thread's other work run, then go on.
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
      if (conn->is_closed()) break;
    }
    drained = false;
    ReceiveBatch& batch = thread_batch();
    for (int fed = 0; !drained && fed < kPacketsPerTurn && !conn->is_closed();) {
      const int n = batch.receive(socket_.native_handle());
      if (n < 0) {
        drained = true;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        const asio::error_code ec(errno, asio::error::get_system_category());
        conn->on_path_error(ec.message(), ec == asio::error::connection_refused);
        break;
      }
      for (int i = 0; i < n && !conn->is_closed(); ++i)
        if (!batch.truncated(static_cast<size_t>(i))) conn->receive(batch.packet(static_cast<size_t>(i)));
      fed += n;
      if (static_cast<size_t>(n) < ReceiveBatch::kSlots) drained = true;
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
