// Transport credentials of RPC connections: TLS that never requires the
// peer to choose an application protocol (peers whose TLS stack ignores ALPN
// are served), and the pinned variant for brokers, whose certificate must be
// exactly one of a list of certificates known in advance.
//
// Threads: credentials may be shared by connections made at once; each
// handshake works on its own copy of the settings.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/ugrpc/tls.h"

namespace utils::ugrpc {

struct ProtocolInfo {
  std::string SecurityProtocol;  // "tls"
  std::string SecurityVersion;   // "1.2"
  std::string ServerName;
};

class TransportCredentials {
 public:
  virtual ~TransportCredentials() = default;
  // A client handshake over raw for the target text authority, bounded by
  // c (its end closes raw and fails with c's error).
  virtual errors::Result<std::unique_ptr<Conn>> ClientHandshake(
      const ctx::Context& c, const std::string& authority, std::shared_ptr<ssh::Stream> raw) = 0;
  // A server handshake over raw; bounded only by c.
  virtual errors::Result<std::unique_ptr<Conn>> ServerHandshake(
      const ctx::Context& c, std::shared_ptr<ssh::Stream> raw) = 0;
  virtual ProtocolInfo Info() const = 0;
  virtual std::shared_ptr<TransportCredentials> Clone() const = 0;
  virtual void OverrideServerName(const std::string& name) = 0;
};

// TLS credentials with ApplyDefaults' settings (cfg itself is not changed;
// null: empty settings). The peer's ALPN choice is never checked.
std::shared_ptr<TransportCredentials> NewTLSWithALPNDisabled(const Config* cfg);

// The server name of an authority: its host part, the whole text when it
// has no port.
std::string AuthorityHost(const std::string& authority);

// The peer must show exactly one certificate, equal (DER) to one of the
// expected ones; the TLS library's chain and name checks are off.
class ProxyTLSAuthenticator : public TransportCredentials {
 public:
  ProxyTLSAuthenticator(std::vector<std::shared_ptr<X509>> expected,
                        std::shared_ptr<TransportCredentials> inner);

  errors::Result<std::unique_ptr<Conn>> ClientHandshake(const ctx::Context& c,
                                                        const std::string& authority,
                                                        std::shared_ptr<ssh::Stream> raw) override;
  errors::Result<std::unique_ptr<Conn>> ServerHandshake(const ctx::Context& c,
                                                        std::shared_ptr<ssh::Stream> raw) override;
  ProtocolInfo Info() const override { return inner_->Info(); }
  std::shared_ptr<TransportCredentials> Clone() const override;
  void OverrideServerName(const std::string& name) override { inner_->OverrideServerName(name); }

  const std::vector<std::shared_ptr<X509>>& ExpectedHostCertificates() const { return expected_; }

 private:
  std::vector<std::shared_ptr<X509>> expected_;
  std::shared_ptr<TransportCredentials> inner_;
};

// Minimum TLS 1.2, client as the only certificate, no chain or name check.
std::shared_ptr<ProxyTLSAuthenticator> NewProxyTLSAuthenticator(
    std::vector<std::shared_ptr<X509>> expected, Certificate client);

// The errors of the pin check.
const errors::Error&
ErrHostCertCount();  // "Host certificate mismatch: expected 1 PeerCertificates"
const errors::Error& ErrHostCertNoMatch();  // "Host certificate mismatch: No match found"

}  // namespace utils::ugrpc
