#pragma once
// TLS client configuration shared by QUIC connections and the gateway's HTTPS client: the
// certificate policy, ALPN and server name indication over GnuTLS.
#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/expected.hpp"
#include "transport/connect_error.hpp"

namespace ivra::transport {

// The PEM bundle of trusted roots to load explicitly: the file named by SSL_CERT_FILE when that
// variable is set, else the first bundle that exists at the places Linux distributions keep it, else
// nothing. The TLS libraries in a portable wheel come from the build machine and carry its paths, so
// the running system's bundle has to be found at run time.
std::optional<std::string> ca_bundle_file();

// Certificate credentials with the trust store loaded: the file named by SSL_CERT_FILE when that
// variable is set, else the operating system's roots (or, when those cannot be loaded through
// GnuTLS's configured store, ca_bundle_file()). Shared by every session; immutable.
class TlsCredentials {
 public:
  static std::shared_ptr<const TlsCredentials> system();
  ~TlsCredentials();
  gnutls_certificate_credentials_t handle() const { return cred_; }
  // Why loading the trust store failed (reported by the first handshake that needs it).
  const std::string& load_error() const { return load_error_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string load_error_;
};

// One client-side TLS session. Verification follows ConnectOptions: full (chain and name),
// chain only (allow_invalid_hostnames), or none (allow_invalid_certificates).
class TlsClientSession {
 public:
  TlsClientSession() = default;
  TlsClientSession(const TlsClientSession&) = delete;
  TlsClientSession& operator=(const TlsClientSession&) = delete;
  ~TlsClientSession();

  // `quic` configures the session for QUIC (TLS 1.3 only, ngtcp2's crypto hooks).
  expected<void, ConnectError> init(const std::string& server_name, const std::vector<std::string>& alpn,
                                    const ConnectOptions& options, bool quic);
  gnutls_session_t handle() const { return session_; }
  // Why the server's certificate was refused; empty when it was not.
  std::string verify_failure() const;
  // The negotiated application protocol, empty when none.
  std::string alpn() const;

 private:
  static int verify_chain_only(gnutls_session_t session);

  gnutls_session_t session_ = nullptr;
  std::shared_ptr<const TlsCredentials> creds_;
  std::string server_name_;
  ConnectOptions options_;
};

}  // namespace ivra::transport
