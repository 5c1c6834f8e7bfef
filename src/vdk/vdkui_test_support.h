// Shared by the session context's tests: accounts and state files, the
// environment a session reads, and a command run with the session's flags.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "cli/cli.h"
#include "ctx/ctx.h"
#include "local/state/state.h"
#include "testing/scoped_env.h"
#include "text/sprintf.h"
#include "timestamp/timestamp.h"

namespace vdk::testsupport {

using local::state::TeamPtr;

inline constexpr std::string_view kA = "11111111-1111-4111-8111-111111111111";
inline constexpr std::string_view kB = "22222222-2222-4222-8222-222222222222";
inline constexpr std::string_view kC = "33333333-3333-4333-8333-333333333333";

inline TeamPtr Account(std::string_view id, std::string name) {
  auto t = std::make_shared<local::state::TeamState>();
  t->ID = std::string(id);
  t->Name = std::move(name);
  t->URL = "https://" + t->Name + ".example.com";
  return t;
}

// An account whose tokens stay valid for a year, so no login is attempted.
inline TeamPtr LoggedInAccount(std::string_view id, std::string name) {
  auto t = Account(id, std::move(name));
  const timestamp::Time later = timestamp::Now().Add(std::chrono::hours(24 * 365));
  t->RawToken = "device";
  t->RawClientToken = "client";
  t->ClientTokenExpires = later;
  t->TokenRefreshAfter = later;
  return t;
}

// A context whose Data and Config directories are dir.
inline ctx::Context WithDataDir(const std::filesystem::path& dir) {
  appdir::Appdir dirs;
  dirs.App = "Vardeko";
  dirs.Data = dirs.Config = dir.string();
  return appdir::WithContext(ctx::Background(), dirs);
}

inline void WriteState(const std::filesystem::path& dir, std::vector<TeamPtr> teams) {
  auto st = local::state::LoadState(dir.string());
  ASSERT_TRUE(st) << st.error().Message();
  for (auto& t : teams) ASSERT_TRUE(st->AddTeam(t, false));
  ASSERT_TRUE(st->Save());
}

// The environment a session reads, cleared for each test.
struct CleanEnv {
  vdktest::ScopedEnv token{"HXV_TOKEN", std::nullopt};
  vdktest::ScopedEnv addr{"HXV_ADDR", std::nullopt};
  vdktest::ScopedEnv team{"VDK_TEAM", std::nullopt};
  vdktest::ScopedEnv instance{"VDK_INSTANCE", std::nullopt};
  vdktest::ScopedEnv sock{"VDK_AUTH_SOCK", std::nullopt};
  vdktest::ScopedEnv no_browser{"VDK_NO_BROWSER", std::nullopt};
  vdktest::ScopedEnv ssh_client{"SSH_CLIENT", std::nullopt};
  vdktest::ScopedEnv ssh_tty{"SSH_TTY", std::nullopt};
};

// Runs a command that has the session's flags with args, handing its
// command-line context and a context carrying dir as the Data directory to
// body.
inline void WithSession(const std::filesystem::path& dir, std::vector<std::string> args,
                        const std::function<void(const ctx::Context&, cli::Context&)>& body,
                        const std::function<ctx::Context(ctx::Context)>& decorate = {}) {
  std::ostringstream out, err;
  cli::App app;
  app.Name = "vdk";
  app.Writer = &out;
  app.ErrWriter = &err;
  cli::Command cmd{.Name = "cmd"};
  cmd.Flags = {{.Name = "team", .EnvVar = "VDK_TEAM"},
               {.Name = "instance", .EnvVar = "VDK_INSTANCE"},
               {.Name = "config-file"},
               {.Name = "workload-role"}};
  ctx::Context c = WithDataDir(dir);
  if (decorate) c = decorate(c);
  cmd.Action = [&](cli::Context& cc) -> errors::Status {
    body(c, cc);
    return {};
  };
  app.Commands = {cmd};
  args.insert(args.begin(), {"vdk", "cmd"});
  ASSERT_TRUE(app.Run(args)) << err.str();
}

inline std::string ExitMessage(const errors::Error& e) {
  auto exit = errors::As<cli::ExitError>(e);
  return exit ? text::Sprintf("%d:%s", exit->Code, exit->Message) : "not an exit error";
}

}  // namespace vdk::testsupport
