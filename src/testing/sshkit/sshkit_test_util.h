// Running sshkit and the OpenSSH tools from its tests: one run to its end,
// several started at once and waited for, or an agent beside the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_paths.h"
#include "ctx/ctx.h"
#include "process/process.h"
#include "testing/await_ready.h"
#include "testing/owned_child.h"
#include "testing/run_tool.h"

namespace sshkit_test {

using Outcome = vdktest::Outcome;

// sshkit with args, its output captured, with these variables set.
inline process::Command Command(std::vector<std::string> args,
                                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  process::Command cmd;
  cmd.name = SSHKIT_PATH;
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  for (const auto& [k, v] : env) cmd.SetEnv(k, v);
  return cmd;
}

// The exit code and output of a finished run; a run that could not be
// started or waited for records a test failure.
inline Outcome Finish(const errors::Result<process::Output>& r) { return vdktest::OutcomeOf(r); }

inline Outcome Sshkit(std::vector<std::string> args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto r = process::Run(c, Command(std::move(args), env));
  cancel();
  return Finish(r);
}

// Starts every command at once, then waits for each; outcomes in order.
inline std::vector<Outcome> SshkitAll(std::vector<process::Command> cmds) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(120));
  std::vector<process::Process> running;
  std::vector<Outcome> out(cmds.size());
  for (auto& cmd : cmds) {
    auto p = process::Start(c, std::move(cmd));
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      continue;
    }
    running.push_back(std::move(*p));
  }
  for (size_t i = 0; i < running.size(); ++i) out[i] = Finish(running[i].Wait());
  cancel();
  return out;
}

// Runs name with args (SSH_AUTH_SOCK set to sock when given).
inline Outcome RunWith(std::string name, std::vector<std::string> args,
                       const std::string& sock = "") {
  std::vector<std::pair<std::string, std::string>> env;
  if (!sock.empty()) env.emplace_back("SSH_AUTH_SOCK", sock);
  process::Command cmd = sshkit_test::Command(std::move(args), env);
  cmd.name = std::move(name);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto r = process::Run(c, cmd);
  cancel();
  return sshkit_test::Finish(r);
}

// A program that runs beside the test until stopped: an agent.
class Background {
 public:
  Background(std::string name, std::vector<std::string> args, const std::string& sock = "") {
    process::Command cmd;
    cmd.name = std::move(name);
    cmd.args = std::move(args);
    if (!sock.empty()) cmd.SetEnv("SSH_AUTH_SOCK", sock);
    cmd.stderr_sink = process::Sink::Capture();
    auto p = vdktest::StartOwned(ctx::Background(), std::move(cmd));
    EXPECT_TRUE(p) << p.error().Message();
    if (p) p_.emplace(std::move(*p));
  }
  // Waits until the agent listens on socket, up to 60 s: "" then,
  // otherwise why not (its end, with what it said, when it ended first).
  std::string AwaitListening(const std::filesystem::path& socket) {
    return vdktest::AwaitListeningOrExit(p_, socket, std::chrono::seconds(60));
  }
  // SIGTERM, then its exit: true for a clean one (ssh-agent's is not).
  bool Stop() {
    if (!p_) return false;
    EXPECT_TRUE(p_->Signal(SIGTERM));
    auto out = p_->Wait();
    p_.reset();
    return out.has_value();
  }
  ~Background() {
    if (p_) Stop();
  }

 private:
  std::optional<process::Process> p_;
};

}  // namespace sshkit_test
