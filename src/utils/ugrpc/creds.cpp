/*
 * Provides the credentials that turn a raw stream into a TLS connection. The basic kind guards one
 * Config with a mutex and hands a snapshot of it to the handshake functions. The pinning kind
 * wraps other credentials, lets them finish the client handshake, then compares the peer's
 * certificate with its list and closes the connection on a mismatch.
 */
#include "utils/ugrpc/creds.h"

#include "urlparse/urlparse.h"

namespace utils::ugrpc {

namespace {

class TLSCreds : public TransportCredentials {
 public:
  explicit TLSCreds(Config cfg) : cfg_(std::move(cfg)) {}

  errors::Result<std::unique_ptr<Conn>> ClientHandshake(const ctx::Context& c,
                                                        const std::string& authority,
                                                        std::shared_ptr<ssh::Stream> raw) override {
    // One snapshot serves both the ServerName test and the handshake, so a concurrent
    // OverrideServerName cannot come between them.
    const Config cfg = Settings();
    // A configured ServerName wins over the target; without one, "broker:8443" yields "broker".
    return utils::ugrpc::ClientHandshake(c, cfg, std::move(raw),
                                         cfg.ServerName.empty() ? AuthorityHost(authority) : "");
  }

  errors::Result<std::unique_ptr<Conn>> ServerHandshake(const ctx::Context& c,
                                                        std::shared_ptr<ssh::Stream> raw) override {
    return utils::ugrpc::ServerHandshake(c, Settings(), std::move(raw));
  }

  ProtocolInfo Info() const override { return {"tls", "1.2", Settings().ServerName}; }

  std::shared_ptr<TransportCredentials> Clone() const override {
    const Config cfg = Settings();
    // The clone has its own mutex and Config, so a later OverrideServerName on either leaves the
    // other unchanged.
    return NewTLSWithALPNDisabled(&cfg);
  }

  void OverrideServerName(const std::string& name) override {
    std::lock_guard lk(mu_);
    cfg_.ServerName = name;
  }

 private:
  Config Settings() const {
    std::lock_guard lk(mu_);
    return cfg_;
  }

  mutable std::mutex mu_;
  Config cfg_;
};

}  // namespace

const errors::Error& ErrHostCertCount() {
  static const errors::Error e =
      errors::New("Host certificate mismatch: expected 1 PeerCertificates");
  return e;
}

const errors::Error& ErrHostCertNoMatch() {
  static const errors::Error e = errors::New("Host certificate mismatch: No match found");
  return e;
}

std::string AuthorityHost(const std::string& authority) {
  auto hp = urlparse::SplitHostPort(authority);
  return hp ? hp->Host : authority;
}

std::shared_ptr<TransportCredentials> NewTLSWithALPNDisabled(const Config* cfg) {
  return std::make_shared<TLSCreds>(ApplyDefaults(cfg));
}

ProxyTLSAuthenticator::ProxyTLSAuthenticator(std::vector<std::shared_ptr<X509>> expected,
                                             std::shared_ptr<TransportCredentials> inner)
    : expected_(std::move(expected)), inner_(std::move(inner)) {}

errors::Result<std::unique_ptr<Conn>> ProxyTLSAuthenticator::ClientHandshake(
    const ctx::Context& c, const std::string& authority, std::shared_ptr<ssh::Stream> raw) {
  auto conn = inner_->ClientHandshake(c, authority, std::move(raw));
  if (!conn) return conn;
  const auto& peer = (*conn)->State().PeerCertificates;
  // Exactly one: a matching certificate sent along with its issuer makes two and is refused, and
  // an empty list never reaches front() below.
  if (peer.size() != 1) {
    (*conn)->Close();
    return errors::Fail(ErrHostCertCount());
  }
  const std::string der = DER(peer.front().get());
  for (const auto& want : expected_) {
    // Two empty encodings would compare equal, so an empty one never matches; an empty expected_
    // refuses every peer.
    if (!der.empty() && DER(want.get()) == der) return conn;
  }
  (*conn)->Close();
  return errors::Fail(ErrHostCertNoMatch());
}

errors::Result<std::unique_ptr<Conn>> ProxyTLSAuthenticator::ServerHandshake(
    const ctx::Context& c, std::shared_ptr<ssh::Stream> raw) {
  return inner_->ServerHandshake(c, std::move(raw));
}

std::shared_ptr<TransportCredentials> ProxyTLSAuthenticator::Clone() const {
  // The X509 objects are shared, but inner_ is cloned because OverrideServerName changes it.
  return std::make_shared<ProxyTLSAuthenticator>(expected_, inner_->Clone());
}

std::shared_ptr<ProxyTLSAuthenticator> NewProxyTLSAuthenticator(
    std::vector<std::shared_ptr<X509>> expected, Certificate client) {
  Config cfg;
  cfg.Certificates.push_back(std::move(client));
  cfg.MinVersion = kVersionTLS12;
  // With these checks off, the comparison in ClientHandshake is what identifies the server, so
  // this Config depends on the wrapper around it.
  cfg.InsecureSkipVerify = true;
  return std::make_shared<ProxyTLSAuthenticator>(std::move(expected), NewTLSWithALPNDisabled(&cfg));
}

}  // namespace utils::ugrpc
