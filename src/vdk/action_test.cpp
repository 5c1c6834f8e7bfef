#include "vdk/action.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "client/sdk/errors.h"
#include "keyring/keyring.h"
#include "slog/capture.h"
#include "testing/scoped_env.h"

namespace {

// Runs a command with --account on args and hands its context to check.
void WithCommand(std::vector<std::string> args, const std::function<void(cli::Context&)>& check) {
  std::ostringstream out, err;
  cli::App app;
  app.Name = "vdk";
  app.Writer = &out;
  app.ErrWriter = &err;
  cli::Command cmd{.Name = "ssh"};
  cmd.Flags = {{.Name = "account", .EnvVar = "VDK_ACCOUNT"}};
  cmd.Action = [&](cli::Context& c) -> errors::Status {
    check(c);
    return {};
  };
  app.Commands = {cmd};
  args.insert(args.begin(), {"vdk", "ssh"});
  ASSERT_TRUE(app.Run(args)) << out.str();
}

TEST(ActionTest, TargetArgumentAndAccountFlagAreReconciled) {
  vdktest::ScopedEnv no_env("VDK_ACCOUNT", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    std::string host, account, error;
  };
  for (const Case& tc : std::vector<Case>{
           {{"alice@web"}, "web", "alice", ""},
           {{"alice@web", "--account", "alice"}, "web", "alice", ""},
           {{"web", "--account", "bob"}, "web", "bob", ""},
           {{"a@b@web"}, "web", "a@b", ""},
           {{"@web", "--account", "bob"}, "web", "bob", ""},
           {{"alice@web", "--account", "bob"},
            "",
            "",
            "cannot specify different account in argument and flag: alice != bob"},
           {{"a", "b"}, "", "", "single target host expected"},
           {{}, "", "", "single target host expected"},
           {{"al\x1b"
             "ice@web"},
            "",
            "",
            "account contains forbidden control characters"},
           {{"web", "--account", "b\xc2\x85ob"},
            "",
            "",
            "account contains forbidden control characters"},
       }) {
    WithCommand(tc.args, [&](cli::Context& c) {
      auto r = vdk::ParseHostnameAndAccount(c);
      if (tc.error.empty()) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(r->first, tc.host);
        EXPECT_EQ(r->second, tc.account);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), tc.error);
      }
    });
  }
}

TEST(ActionTest, WorkloadTokenModeExplainsA403) {
  const errors::Error forbidden = errors::New("non-successful status code: 403 Forbidden");
  const errors::Error other = errors::New("non-successful status code: 500");
  {
    vdktest::ScopedEnv outside("HXV_TOKEN", std::nullopt);
    EXPECT_EQ(vdk::NhiErrorWrapper(forbidden), forbidden);
  }
  vdktest::ScopedEnv inside("HXV_TOKEN", "");
  errors::Error wrapped = vdk::NhiErrorWrapper(forbidden);
  EXPECT_EQ(wrapped.Message(),
            "non-successful status code: 403 Forbidden: HXV_TOKEN invalid or authorization failed");
  EXPECT_TRUE(errors::Is(wrapped, forbidden));
  EXPECT_EQ(vdk::NhiErrorWrapper(other), other);
}

TEST(ActionTest, WrapperCountsAPendingAccessRequestAsSuccessAndLogsFailures) {
  vdktest::ScopedEnv kind("VDK_KEYRING", "noop");
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  cli::App app;
  cli::Context cc(&app, nullptr, nullptr);

  auto pending = vdk::CliAction("ssh", [](const ctx::Context&, cli::Context&) -> errors::Status {
    return errors::Fail(errors::Errorf(
        "resolving: %w",
        errors::Make(client::sdk::ConditionalError{"access pending", {"pending", "ar-1"}})));
  });
  EXPECT_TRUE(pending(cc));
  auto failing = vdk::CliAction("list-servers", [](const ctx::Context&, cli::Context&) {
    return errors::Status(errors::Fail(errors::New("boom")));
  });
  auto st = failing(cc);
  slog::SetDefault(saved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "boom");

  std::vector<std::string> seen;
  for (const slog::Record& r : capture->Records()) {
    if (r.message == "Unmet conditional") {
      ASSERT_NE(r.Find("accessRequestId"), nullptr);
      EXPECT_EQ(r.Find("accessRequestId")->value.AsString(), "ar-1");
      EXPECT_EQ(r.Find("status")->value.AsString(), "pending");
      EXPECT_EQ(r.Find("error")->value.AsString(), "access pending");
      seen.push_back(r.message);
    }
    if (r.message == "CLI Action failed") {
      EXPECT_EQ(r.level, slog::Level::kError);
      EXPECT_EQ(r.Find("action")->value.AsString(), "list-servers");
      EXPECT_EQ(r.Find("error")->value.AsString(), "boom");
      seen.push_back(r.message);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Unmet conditional", "CLI Action failed"}));
}

// The service's error answers reach the terminal through the error handler:
// what could drive the terminal is escaped, line ends are kept.
TEST(ActionTest, ErrorHandlerEscapesTheServicesTextsForTheTerminal) {
  std::ostringstream err;
  cli::App app;
  app.ErrWriter = &err;
  cli::Context cc(&app, nullptr, nullptr);
  const std::string hostile = "denied\x1b]0;owned\x07\r\x1b[2Jnext\nline";
  vdk::HandleCLIError(cc, errors::Make(client::sdk::remoteError{"forbidden", 403, hostile}));
  vdk::HandleCLIError(cc, cli::Exit("token is not valid: " + hostile, 4));
  EXPECT_EQ(err.str(),
            "error: denied\\x1b]0;owned\\a\\r\\x1b[2Jnext\nline\n"
            "token is not valid: denied\\x1b]0;owned\\a\\r\\x1b[2Jnext\nline\n");
}

// An interrupt that cancelled the run reads as one plain line, not as the
// chain of steps it went through; an error built from a proxy variable
// shows no user part of it.
TEST(ActionTest, ErrorHandlerSaysInterruptedAndMasksURLUserParts) {
  std::ostringstream err;
  cli::App app;
  app.ErrWriter = &err;
  cli::Context cc(&app, nullptr, nullptr);
  vdk::HandleCLIError(cc,
                      errors::Errorf("dial: SSH client setup: resolving hosts: connection info: %w",
                                     ctx::Canceled()));
  vdk::HandleCLIError(cc, errors::Errorf("invalid proxy address %q: %s",
                                         "http://alice:50%off-S3CRET@proxy.corp:3128",
                                         "invalid URL escape \"%of\""));
  vdk::HandleCLIError(cc, cli::Exit("via TOKEN@proxy.corp:3128", 4));
  EXPECT_EQ(err.str(),
            "interrupted\n"
            "error: invalid proxy address \"http://xxxxx:xxxxx@proxy.corp:3128\": invalid URL "
            "escape \"%of\"\n"
            "via xxxxx@proxy.corp:3128\n");
}

TEST(ActionTest, WorkerThreadsAreCappedAtFourUnlessTheEnvironmentSaysOtherwise) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  {
    vdktest::ScopedEnv none(std::string(vdk::kWorkerThreadsEnv), "");
    vdk::RestrictWorkerThreads();
    EXPECT_EQ(vdk::WorkerThreads(), std::min(cpus, vdk::kMaxWorkerThreads));
  }
  vdktest::ScopedEnv explicit_count(std::string(vdk::kWorkerThreadsEnv), "9");
  vdk::RestrictWorkerThreads();
  EXPECT_EQ(vdk::WorkerThreads(), 9u);
}

TEST(ActionTest, WrapperGivesTheBodyTheKeyringOrFailsBeforeRunningIt) {
  cli::App app;
  cli::Context cc(&app, nullptr, nullptr);
  bool ran = false;
  auto action = vdk::CliAction("env", [&ran](const ctx::Context& c, cli::Context&) {
    ran = true;
    auto k = keyring::GetKeyring(c);
    return k ? errors::Status() : errors::Status(errors::Fail(k.error()));
  });
  {
    vdktest::ScopedEnv kind("VDK_KEYRING", "noop");
    EXPECT_TRUE(action(cc));
    EXPECT_TRUE(ran);
  }
  ran = false;
  vdktest::ScopedEnv kind("VDK_KEYRING", "bogus");
  auto st = action(cc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), keyring::ErrInvalidKeyringType()));
  EXPECT_FALSE(ran);
}

}  // namespace
