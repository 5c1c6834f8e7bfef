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

}  // namespace vdktest_ssh
