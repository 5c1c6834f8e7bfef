// TestCA: a certificate authority made fresh for a test, and certificates it
// issues for loopback TLS servers and for clients of mutual TLS. Keys are
// ECDSA P-256; certificates are X.509 v3, valid from one hour ago for one
// day, signed with SHA-256. Nothing is cached between tests, and no key or
// certificate lives in the source tree.
//
// A TestCA is immutable once made: its const members may be called from any
// thread. Failures (only an OpenSSL fault could cause one) are recorded on the
// running test, and the result is then empty.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vdktest {

// A certificate and its private key, both PEM ("CERTIFICATE", and PKCS#8
// "PRIVATE KEY").
struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate made by the openssl command itself ("openssl
// req -x509", files in dir named after cn): ECDSA P-256, or RSA 2048 with
// rsa set; extra "-addext" values such as "subjectAltName=URI:spiffe://x/y".
// Peers that are not ours get certificates not made by our code.
CertAndKey OpensslSelfSigned(const std::filesystem::path& dir, const std::string& cn,
                             const std::vector<std::string>& addext = {}, bool rsa = false);

class TestCA {
 public:
  // Makes the CA's key and self-signed certificate: basicConstraints
  // critical CA:TRUE, keyUsage keyCertSign and cRLSign.
  explicit TestCA(std::string_view common_name = "vdktest CA");

  // The CA certificate, for clients and servers to trust.
  const std::string& CertPEM() const { return cert_pem_; }

  // A server certificate for these names: each is put in subjectAltName as an
  // IP address when it parses as one (IPv4 or IPv6), else as a DNS name. The
  // first name is also the subject CN. Extended key usage serverAuth. An
  // empty list records a failure and returns empty PEM.
  CertAndKey IssueServer(const std::vector<std::string>& names = {"localhost", "127.0.0.1"}) const;

  // A client certificate with this subject CN, extended key usage clientAuth;
  // with rsa its key is RSA 2048 (brokers seal passwords to it).
  CertAndKey IssueClient(std::string_view common_name, bool rsa = false) const;

 private:
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace vdktest
