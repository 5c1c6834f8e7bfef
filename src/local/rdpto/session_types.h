// What the broker tells the viewer about one session: the logon material
// and the fingerprint of the target's certificate.
#pragma once

#include <string>

namespace local::rdpto {

struct RemoteSession {
  std::string SessionID;
  std::string Password;  // bytes; empty when the broker supplied none
  std::string Domain;    // may be empty
};

struct RemoteServerCertFingerprint {
  std::string Fingerprint;  // bytes as the broker sent them
};

}  // namespace local::rdpto
