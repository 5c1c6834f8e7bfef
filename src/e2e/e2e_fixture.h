// The end-to-end world: the fake service on loopback HTTPS, real sshd
// targets and bastions trusting its SSH CA, a temporary HOME whose vdk.conf
// trusts the system roots (SSL_CERT_FILE names the service's CA, as on a
// machine with a private CA), a browser opener on PATH that fetches the
// page it is given as a user's click would, and runs of the real `vdk`,
// `ssh`, `scp` and `sftp` in that HOME without a terminal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/process.h"
#include "testing/fake_service.h"
#include "testing/pty_program.h"
#include "testing/sshd_server.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out, err;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;

  // A real sshd trusting the service's SSH CA, known to the service as
  // name ("srv-NAME", host name "NAME.internal"); pinned_key replaces the
  // host key the service pins when given. With trust_sockets, sshd takes
  // VDK_AUTH_SOCK from sessions and runs with a private /run holding the
  // user's client-trust-forwarding socket directory. extra_config lines go
  // to its sshd_config first.
  vdktest::SshdServer& AddHost(const std::string& name, bool needs_access_request = false,
                               const std::string& pinned_key = "", bool trust_sockets = false,
                               const std::vector<std::string>& extra_config = {});

  // The command running program ("vdk" is the built one) with args in the
  // HOME, detached from any terminal, stdin holding input; env entries are
  // set last.
  process::Command Command(const std::string& program, std::vector<std::string> args,
                           const std::string& input = "",
                           const std::map<std::string, std::string>& env = {});
  // Runs it to its end.
  Ran Run(const std::string& program, std::vector<std::string> args, const std::string& input = "",
          const std::map<std::string, std::string>& env = {});
  // The terminal settings of the HOME for PtyProgram.
  vdktest::PtyOptions AtTerminal() const;
  Ran Vdk(std::vector<std::string> args) { return Run("vdk", std::move(args)); }
  // Enrols and logs in; records a fatal failure when either fails.
  void EnrolAndLogIn();

  // The ssh_config file for the real tools: every host through
  // `vdk proxycommand` (with these extra options, e.g. --via b1).
  std::string SshConfig(const std::string& proxy_options = "");

  fs::path Data() const { return home_.Path() / "Library" / "Application Support" / "Vardeko"; }
  // Waits until every process of the group has ended (a bridge that ssh
  // hung up may still be ending when ssh has); records a failure when some
  // still run after 20 s.
  void ExpectGroupEnds(pid_t pgid);
  // The names of the regular files in the credential store (Data()/ssh).
  std::vector<std::string> StoreFiles() const;
  // Every regular file under the HOME, logs included.
  std::vector<fs::path> HomeFiles() const;
  // No token the service issued is in any file under the HOME, logs
  // included; its keys and certificates are only in the credential store
  // (Data()/ssh), whose files only the user may read.
  void ExpectNoSecretsInTheClear() const;

  vdktest::TempDir home_;
  vdktest::TempDir work_;
  vdktest::FakeService service_;
  std::vector<std::unique_ptr<vdktest::SshdServer>> sshd_;
  std::optional<vdktest::StubPath> stubs_;
};

}  // namespace e2e
