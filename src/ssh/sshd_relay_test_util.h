// The fixture of the relay interop tests: a real sshd on loopback and the
// host key of a relay test program, which the real ssh runs as its
// ProxyCommand to reach that sshd. Not part of the library's interface.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/process.h"
#include "ssh/openssh_test_util.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace vdktest_ssh {

// Base is ::testing::Test or a ::testing::TestWithParam.
template <class Base = ::testing::Test>
class SshdRelayTest : public Base {
 protected:
  SshdRelayTest() = default;
  explicit SshdRelayTest(vdktest::SshdServer::Options options) : sshd_(std::move(options)) {}

  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    process::Command keygen;
    keygen.name = "ssh-keygen";
    keygen.args = {"-q", "-t", "ed25519", "-N", "", "-f", (dir_.Path() / "relay_host").string()};
    ASSERT_TRUE(process::Run(ctx::Background(), keygen));
  }
  void TearDown() override {
    if (this->HasFailure()) ADD_FAILURE() << "sshd log:\n" << sshd_.Log();
  }

  // Runs program (ssh, scp, sftp) through relay, started with relay_args
  // and then the relay's host key and sshd's port, user and client key;
  // args follow the common options, stdin_text is the program's input and
  // agent_sock, when set, its agent.
  errors::Result<process::Output> RunThroughRelay(const std::string& relay,
                                                  const std::vector<std::string>& relay_args,
                                                  const std::string& program,
                                                  std::vector<std::string> args,
                                                  const std::string& stdin_text = "",
                                                  const std::string& agent_sock = "") {
    std::string proxy = relay;
    for (const std::string& a : relay_args) proxy += " " + a;
    proxy += " " + (dir_.Path() / "relay_host").string() + " " + std::to_string(sshd_.Port()) +
             " " + sshd_.User() + " " + sshd_.ClientKeyPath().string();
    return RunThroughProxy(program, proxy, std::move(args), stdin_text, agent_sock);
  }

  vdktest::SshdServer sshd_;
  vdktest::TempDir dir_;
};

}  // namespace vdktest_ssh
