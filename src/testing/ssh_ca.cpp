#include "testing/ssh_ca.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/sshd_server.h"

namespace vdktest {

namespace fs = std::filesystem;

using detail::TrimNewline;

SshCA::SshCA() {
  const std::string ca = (dir_.Path() / "ca").string();
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vdktest SSH CA", "-f", ca});
  if (fs::exists(PublicKeyPath())) public_key_ = TrimNewline(ReadFile(PublicKeyPath()));
}

SshUserCert SshCA::Issue(const std::vector<std::string>& principals,
                         const std::string& validity) const {
  const int n = ++issued_;
  const fs::path dir = dir_.Path() / ("issued-" + std::to_string(n));
  fs::create_directories(dir);
  const std::string key = (dir / "user").string();
  const std::string id = "vdktest-user-" + std::to_string(n);
  RunTool({"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-m", "PKCS8", "-N", "", "-C", id, "-f",
           key});
  std::string names;
  for (const auto& p : principals) names += (names.empty() ? "" : ",") + p;
  RunTool({"ssh-keygen", "-q", "-s", (dir_.Path() / "ca").string(), "-I", id, "-n", names, "-z",
           std::to_string(n), "-V", validity, key + ".pub"});
  SshUserCert out;
  if (!fs::exists(key + "-cert.pub")) return out;
  out.private_key_pem = ReadFile(key);
  out.certificate_line = TrimNewline(ReadFile(key + "-cert.pub"));
  out.public_key_line = TrimNewline(ReadFile(key + ".pub"));
  // The key leaves with the answer; the test's directory keeps no copy.
  fs::remove_all(dir);
  return out;
}

}  // namespace vdktest
