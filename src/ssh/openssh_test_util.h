// Helpers for tests that use the real OpenSSH tools: ssh-keygen and
// ssh-agent. Not part of the library's interface.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "errors/syserr.h"
#include "process/process.h"

namespace vdktest_ssh {

// Runs ssh-keygen and returns its output; records a test failure with the
// error when it fails.
inline std::string Keygen(std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = "ssh-keygen";
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();
  auto out = process::Run(ctx::Background(), cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? out->out : "";
}

// Starts the real ssh-agent in the foreground on the socket at sock and
// waits until it listens: ssh-agent prints its pid line only after listen(),
// while the socket file already exists between bind() and listen() (a
// client connecting then is refused). Gives up after 30 s or when the agent
// exits first. The caller stops it.
inline errors::Result<process::Process> StartAgent(const ctx::Context& c, const std::string& sock) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallErrno("pipe2", errno));
  process::Command cmd;
  cmd.name = "ssh-agent";
  cmd.args = {"-D", "-a", sock};
  cmd.stdout_sink = process::Sink::Fd(out[1]);
  auto proc = process::Start(c, cmd);
  ::close(out[1]);
  std::string said;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (proc && said.find("Agent pid") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the agent exited without listening
    said.append(buf, size_t(n));
  }
  ::close(out[0]);
  return proc;
}

// program (ssh, scp, sftp) with no configuration file, no host key checks
// and proxy as its ProxyCommand, then args; its standard streams are the
// caller's to set.
inline process::Command ThroughProxy(const std::string& program, const std::string& proxy,
                                     const std::vector<std::string>& args) {
  process::Command cmd;
  cmd.name = program;
  cmd.args = {"-F", "/dev/null",
              "-o", "BatchMode=yes",
              "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null",
              "-o", "GlobalKnownHostsFile=/dev/null",
              "-o", "ProxyCommand=" + proxy};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

// Runs ThroughProxy(program, proxy, args); stdin_text is its input and
// agent_sock, when set, its SSH_AUTH_SOCK. Gives up after 60 s.
inline errors::Result<process::Output> RunThroughProxy(const std::string& program,
                                                       const std::string& proxy,
                                                       std::vector<std::string> args,
                                                       const std::string& stdin_text = "",
                                                       const std::string& agent_sock = "") {
  process::Command cmd = ThroughProxy(program, proxy, args);
  if (!agent_sock.empty()) cmd.SetEnv("SSH_AUTH_SOCK", agent_sock);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  if (!stdin_text.empty()) cmd.stdin_source = process::Stdin::Bytes(stdin_text);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  return process::Run(c, cmd);
}

}  // namespace vdktest_ssh
