// SshCA: an SSH certificate authority made fresh for a test with the real
// ssh-keygen, and user certificates it signs (`ssh-keygen -s`) for keys it
// makes. Servers trust it through TrustedUserCAKeys naming PublicKeyPath().
// Nothing is cached between tests, and no key lives in the source tree.
//
// Issue may be called from any thread (each call works in a directory of
// its own). Failures (ssh-keygen missing or failing) are recorded on the
// running test, and the result is then empty.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vdktest {

// A fresh key pair with its certificate.
struct SshUserCert {
  std::string private_key_pem;   // ECDSA P-256, PKCS#8 PEM
  std::string certificate_line;  // "ecdsa-sha2-nistp256-cert-v01@openssh.com AAAA... id"
  std::string public_key_line;   // "ecdsa-sha2-nistp256 AAAA... id"
};

class SshCA {
 public:
  SshCA();
  SshCA(const SshCA&) = delete;
  SshCA& operator=(const SshCA&) = delete;

  // The CA's public key file, for sshd's TrustedUserCAKeys.
  std::filesystem::path PublicKeyPath() const { return dir_.Path() / "ca.pub"; }
  // The CA's public key line.
  const std::string& PublicKey() const { return public_key_; }

  // A new key certified for principals, valid by ssh-keygen's -V (e.g.
  // "-1m:+10m": from a minute ago for ten minutes).
  SshUserCert Issue(const std::vector<std::string>& principals,
                    const std::string& validity = "-1m:+10m") const;

 private:
  TempDir dir_;
  std::string public_key_;
  mutable std::atomic<int> issued_{0};
};

}  // namespace vdktest
