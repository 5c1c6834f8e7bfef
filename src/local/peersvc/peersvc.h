// The helper's per-process certificate authority and the record that
// announces it. Each helper makes a new authority in memory at start-up;
// its certificate is also the server's TLS certificate, and the one client
// certificate it issues goes to the desktop app through Info on standard
// output. Nothing is stored: when the process ends, the trust is gone.
//
// The client side of the same contract (Valid, PeerConn) serves programs
// that read an announced Info and dial the helper.
//
// Threads: a CA is immutable after it is made; its methods may run at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "keyutil/keyutil.h"
#include "utils/ugrpc/client.h"
#include "utils/ugrpc/tls.h"

namespace local::peersvc {

// The names written into the certificates; the app checks the client one.
inline constexpr const char* kCAOrganization = "Vardeko Local Helper Connection";
inline constexpr const char* kCACommonName = "vardeko-helper-ca";
inline constexpr const char* kClientOrganization = "Vardeko Local Helper CA";

// An extension appended to a client certificate as given: dotted object
// identifier, critical flag, DER value.
struct Extension {
  std::string Oid;
  bool Critical = false;
  std::string Value;
};

class CA {
 public:
  // An authority for 127.0.0.1 and localhost.
  static errors::Result<CA> New();
  // An authority whose certificate names these hosts (IP literals become IP
  // names, anything else DNS names), in order.
  static errors::Result<CA> NewWithSAN(const std::vector<std::string>& names);

  // The server side: the authority's own certificate presented, a client
  // certificate required and verified against the authority, TLS 1.2 at
  // least.
  errors::Result<utils::ugrpc::Config> TLSConfig() const;
  // The authority certificate as PEM.
  const std::string& CACertificatePEM() const { return ca_cert_pem_; }
  // The authority's certificate (alone) with its private key.
  utils::ugrpc::Certificate AsTLSCACertificate() const;
  const keyutil::Certificate& Certificate() const { return ca_cert_; }

  // A new client key and certificate for this common name: (key PEM in
  // PKCS #1, certificate PEM).
  errors::Result<std::pair<std::string, std::string>> ClientKeyPair(const std::string& cn) const;
  errors::Result<std::pair<std::string, std::string>> ClientKeyPairWithExtensions(
      const std::string& cn, const std::vector<Extension>& exts) const;

 private:
  errors::Status Init(const std::vector<std::string>& names);

  keyutil::Key private_key_;
  std::string ca_cert_pem_;
  keyutil::Certificate ca_cert_;
};

// The announcement: where the helper listens and the app's credentials.
struct Info {
  std::string Address;
  std::string CA;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerID;

  // Compact JSON, the keys "address", "ca", "certificate", "private_key",
  // "server_id" in this order, all present.
  std::string JSON() const;
};

// Names the first empty field among address, ca, certificate, private_key.
errors::Status Valid(const Info& info);

// A client connection to the announced helper with the announced
// credentials (its certificate checked for the address's host), the
// caller's options first. Connects at first use.
errors::Result<std::unique_ptr<utils::ugrpc::ClientConn>> PeerConn(
    const Info& info, std::vector<utils::ugrpc::DialOption> opts);

}  // namespace local::peersvc
