// Runs the built vdk program as a user would, for the program's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.h"
#include "process/process.h"
#include "testing/files.h"

namespace vdktest {

struct Ran {
  int code = -1;
  std::string out, err;
};

struct VdkEnv {
  std::optional<std::string> home{};                         // none: HOME unset
  std::map<std::string, std::optional<std::string>> vars{};  // none: unset
  std::string dir{};                                         // working directory
  // Run in a new session, without a controlling terminal, so that nobody
  // can be asked a question.
  bool detached = false;
  std::optional<std::string> input{};  // standard input; none: inherited
};

// Everything the program logged under home, all log files together.
inline std::string VdkLogs(const std::filesystem::path& home) {
  std::string all;
  const auto dir = home / "Library" / "Logs" / "Vardeko" / "vdk";
  if (!std::filesystem::exists(dir)) return all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) all += ReadFile(e.path());
  return all;
}

// Runs cmd with both outputs captured; a program that cannot be run at all
// is a test failure.
inline Ran RunCapturing(process::Command cmd) {
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto r = process::Run(ctx::Background(), cmd);
  if (r) return {0, r->out, r->err};
  auto exit = errors::As<process::ExitError>(r.error());
  if (!exit) {
    ADD_FAILURE() << "running " << cmd.name << ": " << r.error().Message();
    return {};
  }
  return {exit->status.code, exit->out, exit->err};
}

inline Ran RunVdk(const std::vector<std::string>& args, const VdkEnv& env) {
  process::Command cmd;
  if (env.detached) {
    cmd.name = "setsid";
    cmd.args = {"--wait", VDK_BINARY};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  } else {
    cmd.name = VDK_BINARY;
    cmd.args = args;
  }
  cmd.dir = env.dir;
  // A developer's own settings must not leak into what is compared.
  for (const char* v : {"VDK_DEBUG", "VDK_TEAM", "VDK_INSTANCE", "VDK_ACCOUNT", "VDK_PROFILE_FILE",
                        "HXV_TOKEN", "EDITOR", "TMPDIR", "VDK_ALLOW_INSECURE_HTTP"}) {
    cmd.UnsetEnv(v);
  }
  if (env.home) {
    cmd.SetEnv("HOME", *env.home);
  } else {
    cmd.UnsetEnv("HOME");
  }
  for (const auto& [k, v] : env.vars) {
    if (v) {
      cmd.SetEnv(k, *v);
    } else {
      cmd.UnsetEnv(k);
    }
  }
  if (env.input) cmd.stdin_source = process::Stdin::Bytes(*env.input);
  return RunCapturing(std::move(cmd));
}

// The program with args at a terminal of its own (script(1)), answers
// typed into it; out holds everything written there, line ends as "\n".
// env.home, env.vars and env.dir apply; TMPDIR is unset.
inline Ran RunVdkAtTerminal(const std::string& args, const std::string& answers,
                            const VdkEnv& env) {
  process::Command cmd;
  cmd.name = "script";
  cmd.args = {"-qec", std::string(VDK_BINARY) + " " + args, "/dev/null"};
  cmd.dir = env.dir;
  cmd.UnsetEnv("TMPDIR");
  if (env.home) cmd.SetEnv("HOME", *env.home);
  for (const auto& [k, v] : env.vars) {
    if (v) {
      cmd.SetEnv(k, *v);
    } else {
      cmd.UnsetEnv(k);
    }
  }
  cmd.stdin_source = process::Stdin::Bytes(answers);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();
  auto r = process::Run(ctx::Background(), cmd);
  auto exit = r ? nullptr : errors::As<process::ExitError>(r.error());
  std::string out = r ? r->out : exit ? exit->out : r.error().Message();
  for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) {
    out.erase(at, 1);
  }
  return {r ? 0 : exit ? exit->status.code : -1, out, ""};
}

inline Ran RunVdk(const std::vector<std::string>& args, const std::optional<std::string>& home) {
  return RunVdk(args, VdkEnv{.home = home});
}

}  // namespace vdktest
