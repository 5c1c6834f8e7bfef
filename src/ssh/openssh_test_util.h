// Helpers for tests that use the real OpenSSH tools: ssh-keygen and
// ssh-agent. Not part of the library's interface.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
// waits (up to 4 s) for the socket to appear. The caller stops it.
inline errors::Result<process::Process> StartAgent(const ctx::Context& c, const std::string& sock) {
  process::Command cmd;
  cmd.name = "ssh-agent";
  cmd.args = {"-D", "-a", sock};
  auto proc = process::Start(c, cmd);
  for (int i = 0; proc && i < 200 && !std::filesystem::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return proc;
}

// Runs program (ssh, scp, sftp) with no configuration file, no host key
// checks and proxy as its ProxyCommand, then args; stdin_text is its input
// and agent_sock, when set, its SSH_AUTH_SOCK. Gives up after 60 s.
inline errors::Result<process::Output> RunThroughProxy(const std::string& program,
                                                       const std::string& proxy,
                                                       std::vector<std::string> args,
                                                       const std::string& stdin_text = "",
                                                       const std::string& agent_sock = "") {
  process::Command cmd;
  cmd.name = program;
  cmd.args = {"-F", "/dev/null",
              "-o", "BatchMode=yes",
              "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null",
              "-o", "GlobalKnownHostsFile=/dev/null",
              "-o", "ProxyCommand=" + proxy};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (!agent_sock.empty()) cmd.SetEnv("SSH_AUTH_SOCK", agent_sock);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  if (!stdin_text.empty()) cmd.stdin_source = process::Stdin::Bytes(stdin_text);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  return process::Run(c, cmd);
}

}  // namespace vdktest_ssh
