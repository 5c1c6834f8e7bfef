// Test support for the hop planning: a launcher client on a temporary Data
// directory and home, connection information built from JSON, and hop
// credentials made with the real ssh-keygen (a CA, a user key in PKCS#8 and
// its certificate).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/sdk/connection_info.h"
#include "local/sshto/launcher.h"
#include "pkistore/pkistore.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"

namespace local::sshto::testsupport {

namespace fs = std::filesystem;

// A CA and one user key certified by it, made in dir.
struct CertKit {
  fs::path dir;
  std::string keyPEM;    // PKCS#8
  std::string certLine;  // authorized-keys form
  fs::path caPub;

  // validity is ssh-keygen's -V argument.
  static CertKit Make(const fs::path& dir, const std::string& principal,
                      const std::string& validity = "always:20300102030405Z") {
    CertKit k;
    k.dir = dir;
    fs::create_directories(dir);
    const std::string ca = (dir / "ca").string(), user = (dir / "user").string();
    if (!fs::exists(ca))
      vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca});
    fs::remove(user);
    fs::remove(user + ".pub");
    vdktest::RunTool({"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PKCS8", "-N", "", "-f", user});
    vdktest::RunTool({"ssh-keygen", "-q", "-s", ca, "-I", "hop", "-n", principal, "-z", "42", "-V",
                      validity, user + ".pub"});
    k.keyPEM = vdktest::ReadFile(user);
    k.certLine = vdktest::ReadFile(user + "-cert.pub");
    while (!k.certLine.empty() && k.certLine.back() == '\n') k.certLine.pop_back();
    k.caPub = ca + ".pub";
    return k;
  }
};

// {"type":"ssh",...} for a certificate credential.
inline nlohmann::json CertCred(const std::string& user, const CertKit& kit,
                               const std::vector<std::string>& knownHosts) {
  nlohmann::json j = {
      {"type", "ssh"},
      {"ssh_user_name", user},
      {"details",
       {{"username", user}, {"private_key", kit.keyPEM}, {"certificate", kit.certLine}}}};
  if (!knownHosts.empty()) j["ssh_known_hosts"] = knownHosts;
  return j;
}

inline nlohmann::json SSHHop(const std::string& address, const std::string& credKey = "",
                             int port = 0, nlohmann::json options = nullptr) {
  nlohmann::json d = {{"address", address}};
  if (!credKey.empty()) d["credential_key"] = credKey;
  if (port != 0) d["ssh_port"] = port;
  if (!options.is_null()) d["client_config_options"] = options;
  return {{"type", "ssh"}, {"hop_details", d}};
}

inline client::sdk::ConnectionInfo Info(const nlohmann::json& j) {
  client::sdk::ConnectionInfo info;
  auto st = info.UnmarshalJSON(j.dump());
  EXPECT_TRUE(st) << st.error().Message() << "\n" << j.dump();
  return info;
}

class HopFixture : public ::testing::Test {
 protected:
  void SetUp() override { MakeClient(); }
  void MakeClient(vdk::config::Config config = {}) {
    client_ = NewWithPaths(config, "/usr/bin/ssh", (home_.Path() / ".ssh" / "config").string(),
                           pkistore::NewSSHDiskStore((data_.Path() / "ssh").string()));
  }
  void UserConfig(const std::string& text) {
    vdktest::WriteFile(home_.Path() / ".ssh" / "config", text, 0600);
  }

  vdktest::TempDir data_;
  vdktest::TempDir home_;
  std::unique_ptr<VDKSSHClient> client_;
};

}  // namespace local::sshto::testsupport
