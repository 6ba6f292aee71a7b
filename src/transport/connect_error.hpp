#pragma once
// Why a connect failed.
#include <string>
#include <utility>

namespace ivra::transport {

struct ConnectOptions {
  // Accept any server certificate without checking it.
  bool allow_invalid_certificates = false;
  // Check the chain, but accept a certificate that is valid except for the server name.
  bool allow_invalid_hostnames = false;
};

struct ConnectError {
  enum class Kind {
    Unreachable,            // "network unreachable"
    QuicConnect,            // the QUIC library refused to start the connection
    QuicConnection,         // the connection failed or was closed ("timed out" on time-out)
    QuicConfiguration,      // a QUIC configuration error
    QuicCipherSuite,        // no initial cipher suite
    WebTransport,           // the CONNECT exchange failed
    TlsHandshake,           // "failed to secure connection because {}"
    InvalidServerName,      // the resolver's error
    IO,                     // socket errors
    WrongSessionId,         // "webtransport session id was not 0 but {}"
    InvalidPath,            // "'{}' can not be encoded as path"
    UnsupportedApiVersion,  // "server does not support any if the offered api versions"
    NotImplemented,         // "client does not support the api version"
  };
  Kind kind;
  std::string detail;

  static ConnectError make(Kind k, std::string detail = {}) { return ConnectError{k, std::move(detail)}; }
  std::string message() const {
    switch (kind) {
      case Kind::Unreachable: return "network unreachable";
      case Kind::TlsHandshake: return "failed to secure connection because " + detail;
      case Kind::WrongSessionId: return "webtransport session id was not 0 but " + detail;
      case Kind::InvalidPath: return "'" + detail + "' can not be encoded as path";
      case Kind::UnsupportedApiVersion: return "server does not support any if the offered api versions";
      case Kind::NotImplemented: return "client does not support the api version";
      default: return detail;
    }
  }
};

}  // namespace ivra::transport
