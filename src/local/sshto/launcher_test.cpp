/*
 * Exercises ssh lookup, client construction and the foreground run of ssh with real files, child
 * processes and signals. The surroundings are steered through the executable path, the home
 * source, the data directory and PATH; scoped objects change the process-wide ones and put them
 * back, so a test leaves nothing behind for the next. The client tests build through one fixture,
 * while the ExecSSH tests let /bin/sh or /bin/sleep stand in for ssh and judge the exit code or
 * signal that comes back. Signal tests act on the test process itself, so handlers must be in
 * place before a signal is sent.
 */
#include "local/sshto/launcher.h"

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "local/sshto/target.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace local::sshto {
namespace {

namespace fs = std::filesystem;

// Points the running executable at <root>/bin/vdk for the scope.
class FakeExecutable {
 public:
  // The previous function is copied before the body replaces it, so nested fakes unwind correctly
  // in reverse order.
  explicit FakeExecutable(fs::path exe) : saved_(detail::executablePathFn) {
    // Captured by value, because the lambda is called long after the constructor's parameter is
    // gone. The file need not exist: findBundledSSH only takes the parent folder twice, turning
    // <root>/bin/vdk into <root>.
    detail::executablePathFn = [exe]() -> errors::Result<std::string> { return exe.string(); };
  }
  ~FakeExecutable() { detail::executablePathFn = saved_; }

 private:
  std::function<errors::Result<std::string>()> saved_;
};

// A home source with a fixed answer; nullopt plays a user without a record in the user database.
class FixedHome final : public UserHomeSource {
 public:
  explicit FixedHome(std::optional<std::string> home) : home_(std::move(home)) {}
  errors::Result<std::string> CurrentUserHome() const override {
    if (!home_) return std::unexpected(errors::New("user: unknown userid 4242"));
    return *home_;
  }

 private:
  std::optional<std::string> home_;
};

TEST(FindSSH, OrderOfNativeAndBundled) {
  vdktest::TempDir root;
  const fs::path bundled = root.Path() / "msys2-ssh" / "usr" / "bin" / "ssh.exe";
  const fs::path pathDir = root.Path() / "path";
  const fs::path nativeSSH = pathDir / "ssh";
  FakeExecutable exe(root.Path() / "bin" / "vdk");

  struct Case {
    const char* name;
    bool prefer, native, withBundled;
    std::optional<fs::path> want;  // nullopt: the not-found error
  } cases[] = {
      {"preferred bundled present", true, true, true, bundled},
      {"preferred bundled absent, native", true, true, false, nativeSSH},
      {"native first when not preferred", false, true, true, nativeSSH},
      {"bundled fallback without native", false, false, true, bundled},
      {"preferred and only bundled", true, false, true, bundled},
      {"neither", false, false, false, std::nullopt},
      {"neither, preferred", true, false, false, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rows share one root, so files laid down by an earlier row must go first, or they would
    // satisfy a lookup that this row expects to fail.
    fs::remove_all(root.Path() / "msys2-ssh");
    fs::remove_all(pathDir);
    fs::create_directories(pathDir);
    if (tc.native) vdktest::WriteFile(nativeSSH, "#!/bin/sh\n", 0755);
    // An empty file is enough, since findBundledSSH only asks stat whether the path exists and
    // never runs it.
    if (tc.withBundled) vdktest::WriteFile(bundled, "", 0755);
    // PATH holds this one directory, so an ssh installed on the machine cannot be picked up.
    vdktest::ScopedEnv path("PATH", pathDir.string());
    auto got = findSSH(tc.prefer);
    if (tc.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, tc.want->string());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), kNoSSHFound);
    }
  }
}

TEST(FindSSH, RelativePathEntryIsRefused) {
  vdktest::TempDir root;
  vdktest::WriteFile(root.Path() / "ssh", "#!/bin/sh\n", 0755);
  // Nothing lies under <root>/msys2-ssh, so the bundled fallback fails too and the refusal of "."
  // shows as the not-found error.
  FakeExecutable exe(root.Path() / "bin" / "vdk");
  vdktest::ScopedEnv path("PATH", ".");
  auto cwd = fs::current_path();
  fs::current_path(root.Path());
  auto got = findSSH(false);
  // Restored before the assertions: a failing ASSERT returns at once and would leave later tests
  // in this directory.
  fs::current_path(cwd);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_EQ(got.error().Message(), kNoSSHFound);
}

// The text searched for ends in "/", so "/opt/msys2-ssh", where the name comes last, does not
// count. The backslash row matches because separators are converted before the search.
TEST(IsBundledSSH, OnlyTheFolderCounts) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"C:/Program Files/Vdk/msys2-ssh/usr/bin/ssh.exe", true},
      {"C:\\Program Files\\Vdk\\msys2-ssh\\usr\\bin\\ssh.exe", true},
      {"C:/Windows/System32/OpenSSH/ssh.exe", false},
      {"/opt/msys2-ssh", false},
      {"/usr/bin/ssh", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsBundledSSH(tc.path), tc.want) << tc.path;
}

TEST(FindSSHConfig, FromTheUserRecordNotHOME) {
  // A misleading HOME makes any use of it visible in the resulting path. Neither directory has to
  // exist, as findSSHConfig only joins names.
  vdktest::ScopedEnv home("HOME", "/nonexistent-home");
  auto got = findSSHConfig(FixedHome("/home/alice"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/home/alice/.ssh/config");

  auto failed = findSSHConfig(FixedHome(std::nullopt));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "user: unknown userid 4242");

  // The real user database answers for the user running the tests.
  EXPECT_TRUE(findSSHConfig().has_value());
}

// Members are built in declaration order and depend on it: home and data come from root, and homes
// from home. The PATH set here must lead to an ssh, because NewWithOptions looks for it first and
// fails without one.
struct ClientFixture : ::testing::Test {
  vdktest::TempDir root;
  fs::path home = root.Path() / "home";
  fs::path data = root.Path() / "data";
  FixedHome homes{home.string()};
  vdktest::ScopedEnv path{"PATH", "/usr/bin:/bin"};

  errors::Result<std::unique_ptr<VDKSSHClient>> make(bool proxyMode) {
    return NewWithOptions({}, proxyMode, false, nullptr, nullptr, false,
                          Environment{.homes = &homes, .dataDir = data.string()});
  }
};

TEST_F(ClientFixture, ConstructionAndUserConfig) {
  vdktest::WriteFile(home / ".ssh" / "config",
                     "User globaluser\nHost web\n  HostName 10.0.0.1\n  Frobnicate yes\n");
  auto c = make(false);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto& client = **c;
  EXPECT_EQ(client.SSHCfgPath, (home / ".ssh" / "config").string());
  EXPECT_EQ(client.tmpCfg, (data / "ssh" / (client.tmpCfgID + ".config")).string());
  EXPECT_EQ(client.tmpCfgID.size(), 36u);
  // Construction plans nothing; cfg is filled only by planning.
  EXPECT_TRUE(client.cfg.empty());

  auto cfg = client.readUserConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ(cfg->size(), 2u);  // the global block first, unknown option kept

  // Two clients never share a temporary configuration.
  auto other = make(false);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->tmpCfgID, client.tmpCfgID);
  EXPECT_NE((*other)->tmpCfg, client.tmpCfg);

  // Proxy mode never reads ~/.ssh/config.
  auto proxy = make(true);
  ASSERT_TRUE(proxy.has_value());
  EXPECT_TRUE((*proxy)->proxyMode);
  EXPECT_EQ((*proxy)->SSHCfgPath, "");
  auto empty = (*proxy)->readUserConfig();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ClientFixture, MissingAndMalformedUserConfig) {
  auto c = make(false);
  ASSERT_TRUE(c.has_value());
  // The fixture never creates .ssh/config, so the parser's ENOENT is turned into an empty
  // configuration.
  auto missing = (*c)->readUserConfig();
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_TRUE(missing->empty());

  // The same client sees the new file, since readUserConfig parses at each call and keeps no copy.
  // A parse error is not ENOENT and so comes back to the caller.
  vdktest::WriteFile(home / ".ssh" / "config", "Host web\n  Port notaport\n");
  auto bad = (*c)->readUserConfig();
  EXPECT_FALSE(bad.has_value());
}

TEST_F(ClientFixture, LookupFailuresStopConstruction) {
  FixedHome nobody(std::nullopt);
  auto noUser = NewWithOptions({}, false, false, nullptr, nullptr, false,
                               Environment{.homes = &nobody, .dataDir = data.string()});
  ASSERT_FALSE(noUser.has_value());
  EXPECT_EQ(noUser.error().Message(), "user: unknown userid 4242");
  // Proxy mode does not need the user record.
  auto proxy = NewWithOptions({}, true, false, nullptr, nullptr, false,
                              Environment{.homes = &nobody, .dataDir = data.string()});
  EXPECT_TRUE(proxy.has_value());

  // With no bundled folder under root and PATH naming a missing directory, both lookups fail. The
  // home source would answer here, but ssh is looked up before it.
  FakeExecutable exe(root.Path() / "bin" / "vdk");
  vdktest::ScopedEnv emptyPath("PATH", (root.Path() / "nothing").string());
  auto noSSH = make(false);
  ASSERT_FALSE(noSSH.has_value());
  EXPECT_EQ(noSSH.error().Message(), kNoSSHFound);
}

// ssh replaced the process, so nothing could remove the run's files after
// it: it now runs as a child, and how it ended comes back.
TEST(ExecSSH, RunsSSHToItsEndAndPassesOnWhatWasSentToThisProcessAlone) {
  // execSSH drops args[0] and passes on the rest, so the shell receives only "-c" and "exit 7".
  EXPECT_EQ(execSSH("/bin/sh", {"/bin/sh", "-c", "exit 7"}, false).code, 7);
  const auto killed = execSSH("/bin/sh", {"/bin/sh", "-c", "kill -KILL $$"}, false);
  EXPECT_EQ(killed.signal, SIGKILL);
  // A termination sent to this process alone reaches ssh, whose answer
  // stands; this process lives on.
  for (const char* sig : {"TERM", "HUP", "INT"}) {
    SCOPED_TRACE(sig);
    // The trap is set before the shell signals its parent, so the passed-on signal always finds
    // it. If the signal arrives before Started has stored the pid, it is kept as pending and sent
    // from there. The short sleeps matter because a shell runs a trap only between foreground
    // commands.
    const std::string script = std::string("trap 'exit 42' ") + sig + "; kill -" + sig +
                               " $PPID; while :; do sleep 0.05; done";
    EXPECT_EQ(execSSH("/bin/sh", {"/bin/sh", "-c", script}, false).code, 42);
  }
}

// Started with a signal ignored (nohup, a script's background job), the
// run leaves it ignored and so does ssh, which is not ended by it either;
// and a signal that comes before ssh has started reaches ssh as it starts
// instead of waiting for the end of the session.
TEST(ExecSSH, IgnoredSignalsStayIgnoredAndAnEarlyOneReachesSSH) {
  struct sigaction ign {
  }, old_hup{}, old_int{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGHUP, &ign, &old_hup);
  ::sigaction(SIGINT, &ign, &old_int);
  // Ignored signals stay ignored across exec, so the shell survives its own two kills, and the
  // third leaves this process alone. Code 5 is reached only if all of that holds.
  const auto ignored = execSSH(
      "/bin/sh", {"/bin/sh", "-c", "kill -HUP $$; kill -INT $$; kill -HUP $PPID; exit 5"}, false);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  EXPECT_EQ(ignored.code, 5) << ignored.String();

  // Without this outer object the SIGTERM below would end the test process. No child is known yet,
  // so the handler stores the signal; the object inside execSSH nests, leaves the handlers alone,
  // and its Started sends the signal to sleep, which dies long before its 30 seconds.
  std::optional<PassSignalsOn> passing(std::in_place);
  ::kill(::getpid(), SIGTERM);
  const auto early = execSSH("/bin/sleep", {"/bin/sleep", "30"}, false);
  passing.reset();
  EXPECT_EQ(early.signal, SIGTERM) << early.String();
}

TEST(ExecSSH, FailureEndsWithStatusTwo) {
  // In this style the child process runs the test again from its start and makes its own temporary
  // directory, hence the ".*" before "/no-ssh" in the pattern.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vdktest::TempDir root;
  const std::string missing = (root.Path() / "no-ssh").string();
  EXPECT_EXIT(execSSH(missing, {missing, "-F", "a b"}, false), ::testing::ExitedWithCode(2),
              "exec-ing ssh failed: \\[\".*/no-ssh\" \"-F\" \"a b\"\\]\nError: ");
  EXPECT_EQ(detail::execFailureMessage({"ssh", "x"}, errors::New("boom")),
            "exec-ing ssh failed: [\"ssh\" \"x\"]\nError: boom");
}

TEST(ServerNames, ValidatorsAndUserPattern) {
  // Mirrors the rule for server names: one accepting validator is enough.
  auto accepted = [](const std::string& name) {
    for (const auto& v : serverNameValidators())
      if (v->Validate(name).has_value()) return true;
    return false;
  };
  EXPECT_TRUE(accepted("web-1.example.com"));
  EXPECT_TRUE(accepted("10.0.0.1"));
  EXPECT_TRUE(accepted("3f1c2b9e-6a4d-4e8f-9b0a-1c2d3e4f5a6b"));
  EXPECT_FALSE(accepted("a;touch x"));

  for (const char* ok : {"alice", "_svc", "DOMAIN\\bob", "a.b@corp", "x$-y z"})
    EXPECT_TRUE(MatchesUsernamePattern(ok)) << ok;
  for (const char* bad : {"", "-x", " a", "a;b", "a'b", "a/b", "a\nb"})
    EXPECT_FALSE(MatchesUsernamePattern(bad)) << bad;
  // The limit is inclusive: 256 bytes pass, and 257 are refused by the size check before the
  // pattern is tried.
  EXPECT_TRUE(MatchesUsernamePattern(std::string(kMaxUsernameLength, 'a')));
  EXPECT_FALSE(MatchesUsernamePattern(std::string(kMaxUsernameLength + 1, 'a')));
}

// User names come from links and from the service: one far longer than any
// system's is refused, never matched character by character on the stack.
TEST(ServerNames, AVeryLongUserNameIsRefusedWithoutACrash) {
  const std::string user(30000, 'a');
  auto st = ValidateSSHTarget(user + "@web-1.example.com", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "username contains insecure characters");
  EXPECT_TRUE(ValidateSSHTarget(user + "@web-1.example.com", true));
  client::sdk::ConnectionHop hop;
  hop.Type = client::sdk::kHopTypeSSH;
  client::sdk::SSHConnectionHop details;
  // The host part is a valid address, so only the user part can cause the refusal.
  details.Address = user + "@10.0.0.1";
  hop.HopDetails = details;
  EXPECT_FALSE(detail::checkHopAddresses({hop}));
}

}  // namespace
}  // namespace local::sshto
