// Runs the built vdk program as a user would, for the program's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/process.h"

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
};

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
                        "HXV_TOKEN", "EDITOR", "TMPDIR"}) {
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
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto r = process::Run(ctx::Background(), cmd);
  if (r) return {0, r->out, r->err};
  auto exit = errors::As<process::ExitError>(r.error());
  if (!exit) {
    ADD_FAILURE() << "running vdk: " << r.error().Message();
    return {};
  }
  return {exit->status.code, exit->out, exit->err};
}

inline Ran RunVdk(const std::vector<std::string>& args, const std::optional<std::string>& home) {
  return RunVdk(args, VdkEnv{.home = home});
}

}  // namespace vdktest
