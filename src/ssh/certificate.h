// SSH certificates (the "*-cert-v01@openssh.com" key types): a public key
// signed by a certificate authority together with a serial, a key id, the
// principals it is valid for, a validity window, critical options and
// extensions. Parsed as part of ParsePublicKey (keys.h); CheckCertificate
// decides whether one is acceptable. Immutable after parsing; safe to share.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "ssh/keys.h"
#include "ssh/wire.h"

namespace ssh {

inline constexpr uint32_t kUserCert = 1;
inline constexpr uint32_t kHostCert = 2;
// ValidBefore of a certificate that never expires.
inline constexpr uint64_t kCertTimeInfinity = ~uint64_t(0);

class Certificate {
 public:
  Bytes Nonce;
  // The certified key (a plain key).
  PublicKey Key;
  uint64_t Serial = 0;
  uint32_t CertType = 0;  // kUserCert or kHostCert
  std::string KeyId;
  std::vector<std::string> ValidPrincipals;
  // Seconds since the Unix epoch; valid when ValidAfter <= now < ValidBefore.
  uint64_t ValidAfter = 0;
  uint64_t ValidBefore = 0;
  // Name and value, in the certificate's order. A value is the text inside
  // the option's data ("" for flags).
  std::vector<std::pair<std::string, std::string>> CriticalOptions;
  std::vector<std::pair<std::string, std::string>> Extensions;
  // The authority's key and its signature over SignedBytes().
  PublicKey SignatureKey;
  ssh::Signature Signature;

  // The part of the blob the authority signed (everything before the
  // signature field).
  const Bytes& SignedBytes() const { return signed_; }
  // Checks the authority's signature. Fails with ErrBadSignature.
  errors::Status VerifySignature() const;

  Bytes signed_;
};

// What CheckCertificate accepts.
struct CertCheck {
  // kUserCert or kHostCert.
  uint32_t CertType = kUserCert;
  // The principal (user or host name) the certificate must name; a
  // certificate with no principals is valid for any, as the format defines.
  std::string Principal;
  // Decides whether the signing key is a trusted authority.
  std::function<bool(const PublicKey& authority)> IsAuthority;
  // The time to check the validity window at; now when unset.
  std::optional<std::chrono::system_clock::time_point> Now;
  // Critical options the caller understands; any other fails the check.
  std::set<std::string> SupportedCriticalOptions;
  // Whether an authority may have signed with SHA-1 (ssh-rsa).
  bool AllowSHA1 = false;
};

// A certificate that fails CheckCertificate; the message says why.
const errors::Error& ErrCertRejected();  // "ssh: certificate rejected"

// Checks, in this order: the type, the authority (IsAuthority), the
// signature, the validity window, the principal, the critical options.
// Fails with an error wrapping ErrCertRejected (or ErrBadSignature).
errors::Status CheckCertificate(const PublicKey& key, const CertCheck& check);

namespace detail {
// Parses a certificate after its type name was read from r, which holds
// the whole blob.
errors::Result<std::shared_ptr<const Certificate>> ParseCertificateBody(std::string_view type,
                                                                        ByteView blob, Reader& r);
}  // namespace detail

}  // namespace ssh
