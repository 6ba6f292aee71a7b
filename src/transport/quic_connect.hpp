#pragma once
// Connecting: resolve the server's name, then race one QUIC attempt per address.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/expected.hpp"
#include "transport/connect_error.hpp"
#include "transport/quic_connection.hpp"

namespace ivra::transport {

// Resolves `host`, orders the addresses so that families alternate (IPv4 first) and races one
// attempt per address, 50 ms apart; the first established connection wins and the other attempts
// are cancelled. When every attempt fails, the error of the last one to fail is returned; at
// `deadline` the connect fails with "timed out".
asio::awaitable<expected<std::shared_ptr<QuicConnection>, ConnectError>> quic_connect(
    std::string host, uint16_t port, ConnectOptions options,
    QuicConnection::TimePoint deadline = QuicConnection::TimePoint::max());

// The family-alternating order (exposed for tests).
std::vector<asio::ip::udp::endpoint> alternate_families(std::vector<asio::ip::udp::endpoint> addresses);

}  // namespace ivra::transport
