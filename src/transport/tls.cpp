/*
 * Sets up GnuTLS client sessions, for QUIC or plain TLS, and decides how the server's certificate
 * is checked. init() takes the process-wide credentials from TlsCredentials::system(), configures
 * the session and installs one of three checks: none, chain only, or chain and name. The check
 * itself runs during the handshake, and verify_failure() turns its outcome into text afterwards.
 * Loading errors are kept in the credentials object, so init() can tell a missing handle from a
 * missing trust store.
 */
#include "transport/tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace ivra::transport {
namespace {

std::string status_text(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0)
    return "certificate verification failed";
  // GnuTLS allocated the text, so it is copied before being freed here.
  std::string s(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return "invalid peer certificate: " + s;
}

}  // namespace

// Returns the file named by SSL_CERT_FILE without checking that it exists; an empty value counts
// as unset. Otherwise the first readable path in the list wins, and nullopt means none was
// readable.
std::optional<std::string> ca_bundle_file() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) return std::string(file);
  static constexpr const char* kKnownBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine
  };
  for (const char* path : kKnownBundles)
    if (access(path, R_OK) == 0) return std::string(path);
  return std::nullopt;
}

// The static weak_ptr lets sessions share one loaded trust store without keeping it alive: once
// the last holder lets go, the next call loads it again. A failed load is shared in the same way,
// with its error text. The mutex keeps two threads from loading at the same time.
std::shared_ptr<const TlsCredentials> TlsCredentials::system() {
  static std::mutex lock;
  static std::weak_ptr<const TlsCredentials> cached;
  std::lock_guard guard(lock);
  if (auto c = cached.lock()) return c;
  std::shared_ptr<TlsCredentials> c(new TlsCredentials());
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv < 0) {
    c->load_error_ = gnutls_strerror(rv);
    c->cred_ = nullptr;
  } else if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    // GnuTLS returns the number of certificates loaded, so 0 is a failure too. A file given in
    // SSL_CERT_FILE replaces the system store, and its failure does not fall back to that store.
    if (int n = gnutls_certificate_set_x509_trust_file(c->cred_, file, GNUTLS_X509_FMT_PEM); n <= 0)
      c->load_error_ = std::string("no trusted certificates could be loaded from SSL_CERT_FILE ") + file;
  } else if (int n = gnutls_certificate_set_x509_system_trust(c->cred_); n <= 0) {
    // GnuTLS's configured store is missing on this system: look for the distribution's bundle.
    const auto bundle = ca_bundle_file();
    if (!bundle || gnutls_certificate_set_x509_trust_file(c->cred_, bundle->c_str(), GNUTLS_X509_FMT_PEM) <= 0)
      c->load_error_ = n < 0 ? std::string("loading the system trust store failed: ") + gnutls_strerror(n)
                             : std::string("the system trust store holds no certificates");
  }
  cached = c;
  return c;
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

TlsClientSession::~TlsClientSession() {
  // Runs before the members are destroyed, so creds_ still holds the credentials that the session
  // points to.
  if (session_) gnutls_deinit(session_);
}

// GnuTLS calls this during the handshake, and a nonzero result aborts it. A negative return from
// the verification means it could not be carried out; otherwise each bit set in status is a reason
// for rejecting the chain.
int TlsClientSession::verify_chain_only(gnutls_session_t session) {
  // The chain against the trust store, without the server name.
  unsigned status = 0;
  if (gnutls_certificate_verify_peers2(session, &status) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

// An empty string means there is no failure to report. The chain-only mode verifies again, because
// the status GnuTLS stores belongs to its built-in check, which that mode does not use.
std::string TlsClientSession::verify_failure() const {
  if (!session_ || options_.allow_invalid_certificates) return {};
  unsigned status = 0;
  if (options_.allow_invalid_hostnames) {
    if (int rv = gnutls_certificate_verify_peers2(session_, &status); rv < 0)
      return std::string("invalid peer certificate: ") + gnutls_strerror(rv);
  } else {
    status = gnutls_session_get_verify_cert_status(session_);
  }
  return status ? status_text(status) : std::string();
}

expected<void, ConnectError> TlsClientSession::init(const std::string& server_name, const std::vector<std::string>& alpn,
                                                    const ConnectOptions& options, bool quic) {
  using K = ConnectError::Kind;
  server_name_ = server_name;
  options_ = options;
  creds_ = TlsCredentials::system();
  // Without a handle no session can be set up, even when certificates are not verified. A load
  // error with a valid handle is judged further down.
  if (!creds_->handle()) return unexpected(ConnectError::make(K::TlsHandshake, creds_->load_error()));
  unsigned flags = GNUTLS_CLIENT;
  // As ngtcp2 expects of a QUIC client session (tickets from the server carry the early-data
  // extension even though we never send early data).
  if (quic) flags |= GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv < 0)
    return unexpected(ConnectError::make(K::QuicConfiguration, gnutls_strerror(rv)));
  // QUIC requires TLS 1.3, so all versions are removed and only that one is added back; it also
  // forbids the middlebox compatibility mode.
  const char* priority = quic ? "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE" : "NORMAL";
  if (int rv = gnutls_priority_set_direct(session_, priority, nullptr); rv < 0)
    return unexpected(ConnectError::make(K::QuicCipherSuite, "no initial cipher suite found"));
  if (quic && ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
    return unexpected(ConnectError::make(K::QuicConfiguration, "configuring the TLS session for QUIC failed"));
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_->handle()); rv < 0)
    return unexpected(ConnectError::make(K::QuicConfiguration, gnutls_strerror(rv)));

  // The entries borrow the bytes of `alpn`; the const_cast is there only because gnutls_datum_t
  // has a non-const pointer.
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  if (!protos.empty())
    gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());

  // An empty trust store matters only when the chain is going to be verified.
  if (!creds_->load_error().empty() && !options.allow_invalid_certificates)
    return unexpected(ConnectError::make(K::TlsHandshake, creds_->load_error()));
  if (options.allow_invalid_certificates) {
    // No verification at all.
  } else if (options.allow_invalid_hostnames) {
    gnutls_session_set_verify_function(session_, &TlsClientSession::verify_chain_only);
  } else {
    // GnuTLS keeps the pointer to the name instead of copying it, so it gets the member
    // server_name_, which must stay unchanged while the session lives.
    gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);
  }
  return {};
}

// Empty before init() and while no protocol has been negotiated.
std::string TlsClientSession::alpn() const {
  gnutls_datum_t p{};
  if (!session_ || gnutls_alpn_get_selected_protocol(session_, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace ivra::transport
