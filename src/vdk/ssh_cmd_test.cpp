/*
 * Pins the exact text and argument vectors that the server-access commands build, and the errors
 * their checks return. Tests that need parsed flags go through WithCommand, which runs a throwaway
 * cli::App and hands over the live command context; the builders are called directly and compared
 * as whole strings. Two tests go further: they write a configuration into a temporary directory,
 * run /usr/bin/ssh on it and read from a stub executable which arguments reached it. Environment
 * variables that feed a flag are pinned first wherever an inherited value would change the result.
 */
#include "vdk/ssh_cmd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <utility>
#include <vector>

#include "base64/base64.h"
#include "keyring/keyring.h"
#include "process/process.h"
#include "sshutils/conf/writer.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "text/sprintf.h"
#include "vdk/action.h"
#include "vdk/app.h"
#include "vdk/server_cmds.h"
#include "vdk/vdkui_test_support.h"

namespace vdk {
namespace {

// Runs a command defining flags on args and hands its context to check.
void WithCommand(std::vector<cli::Flag> flags, std::vector<std::string> args,
                 const std::function<void(cli::Context&)>& check) {
  std::ostringstream out, err;
  cli::App app;
  app.Name = "vdk";
  app.Writer = &out;
  app.ErrWriter = &err;
  cli::Command cmd{.Name = "cmd"};
  cmd.Flags = std::move(flags);
  // The check runs inside the action, while app.Run and the context it built are still alive. An
  // ASSERT_ that fails in check leaves only check, so the action still reports success and the
  // failure shows up through gtest, not through app.Run.
  cmd.Action = [&](cli::Context& c) -> errors::Status {
    check(c);
    return {};
  };
  app.Commands = {cmd};
  // The program and command names go in front: {"--uam", "x"} becomes {"vdk", "cmd", "--uam",
  // "x"}.
  args.insert(args.begin(), {"vdk", "cmd"});
  ASSERT_TRUE(app.Run(args)) << out.str() << err.str();
}

// Defines the ten flags that flagsToFlags carries, in an order that differs from its fixed one, so
// a result that merely followed the definitions would fail the comparison.
std::vector<cli::Flag> CarriedFlags() {
  std::vector<cli::Flag> f;
  for (const char* n : {"config-file", "instance", "log-traffic", "sudo-display-name, sudo",
                        "user-access-method, uam", "workload-role"}) {
    f.push_back({.Name = n});
  }
  f.push_back({.Name = "team", .EnvVar = "VDK_TEAM"});
  f.push_back({.Name = "account", .EnvVar = "VDK_ACCOUNT"});
  f.push_back({.Name = "print-traffic", .Kind = cli::FlagKind::kSwitch});
  f.push_back({.Name = "via-url-handler", .Kind = cli::FlagKind::kSwitch});
  // Not one of the carried names: it is switched on in the test to show that it stays out of the
  // result.
  f.push_back({.Name = "tty", .Kind = cli::FlagKind::kSwitch});
  return f;
}

TEST(SSHCmd, CarriedFlagsComeInTheirFixedOrderWithAliasesUnderLongNames) {
  // --team is not on the command line below, so its value has to come from the environment.
  vdktest::ScopedEnv team("VDK_TEAM", "from env");
  // The command line passes an empty --account; with no VDK_ACCOUNT around, nothing can fill it in
  // and the flag must be dropped.
  vdktest::ScopedEnv account("VDK_ACCOUNT", std::nullopt);
  // The arguments are shuffled and use the aliases --uam and --sudo, while the expected list has
  // the fixed order and the long names. Switches appear without a value, and "from env" stays one
  // element with its blank, as nothing is quoted at this stage.
  WithCommand(CarriedFlags(),
              {"--workload-role", "r", "--via-url-handler", "--uam", "abc=", "--sudo", "root",
               "--print-traffic", "--log-traffic", "/tmp/t", "--account", "", "--instance", "i",
               "--config-file", "/c", "--tty"},
              [](cli::Context& c) {
                EXPECT_EQ(flagsToFlags(c),
                          (std::vector<std::string>{
                              "--config-file", "/c", "--instance", "i", "--team", "from env",
                              "--print-traffic", "--log-traffic", "/tmp/t", "--sudo-display-name",
                              "root", "--user-access-method", "abc=", "--via-url-handler",
                              "--workload-role", "r"}));
              });
  // A command that defines none of them carries nothing.
  WithCommand({}, {}, [](cli::Context& c) { EXPECT_TRUE(flagsToFlags(c).empty()); });
}

TEST(SSHCmd, TargetsAreCheckedInTheirOrder) {
  struct Case {
    std::string target;
    // Passed as the second argument of ValidateSSHTarget. It lifts the "insecure" refusals, such
    // as a leading dot or a non-ASCII letter, but not the "forbidden" ones: "a/b@web01" fails with
    // the same message either way.
    bool relaxed;
    std::string error;  // empty: valid
  };
  const std::string insecure = "username contains insecure characters";
  const std::string forbidden = "username contains forbidden characters";
  // Rows worth keeping when the check changes: "  -x" shows that leading blanks do not hide the
  // dash, "@web01" and "alice@" tell a missing user from a missing server, and the empty target
  // counts as a missing server.
  for (const Case& tc : std::vector<Case>{
           {"web01", false, ""},
           {"alice@web01", false, ""},
           {"a@b@web01", false, ""},
           {"CORP\\alice@web01", false, ""},
           {"alice smith@web01", false, ""},
           {"al$ice-x.y@10.0.0.1", false, ""},
           {"alice@2001:db8::1", false, ""},
           {"u@0f8e2b1c-7a5d-4e3f-9b2a-1c2d3e4f5a6b", false, ""},
           {"-oProxyCommand=x", false, "ssh target must not begin with '-'"},
           {"  -x", false, "ssh target must not begin with '-'"},
           {"@web01", false, "missing username in ssh target"},
           {"alice@", false, "missing server in ssh target"},
           {"", false, "missing server in ssh target"},
           {"a/b@web01", false, forbidden},
           {"a/b@web01", true, forbidden},
           {"a%b@web01", true, forbidden},
           {"a=b@web01", true, forbidden},
           {"a#b@web01", true, forbidden},
           {"a\tb@web01", true, forbidden},
           {"a\nb@web01", true, forbidden},
           {"j\xc3\xbcrgen@web01", false, insecure},
           {"j\xc3\xbcrgen@web01", true, ""},
           {".alice@web01", false, insecure},
           {".alice@web01", true, ""},
           {"web 01", false, "not a valid server name"},
           {"alice@web_01!", false, "not a valid server name"},
       }) {
    auto st = ValidateSSHTarget(tc.target, tc.relaxed);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.target << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << tc.target;
      EXPECT_EQ(st.error().Message(), tc.error) << tc.target;
    }
  }
}

TEST(SSHCmd, AccessMethodFlagTakesOnlyPaddedStandardBase64OfAnObject) {
  const std::string encoding = "invalid encoding for '--user-access-method' or '--uam' flag";
  const std::string format = "invalid format for '--user-access-method' or '--uam' flag";
  // The "?" is what brings in a character outside the common alphabet: it is the third byte of its
  // group of three, so its low six bits (0x3F, 63) become a "/" of their own.
  const std::string object = base64::EncodeStd(R"({"identity":"a?>b","short_text":"x"})");
  // Without a "+" or "/" the URL-safe copy would equal the original, and its row would expect an
  // error for a valid value.
  ASSERT_NE(object.find_first_of("+/"), std::string::npos) << "the case needs both alphabets";
  std::string url_safe = object;
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  struct Case {
    std::string value, error;
  };
  // Encoding errors come before format errors: blanks around the text, missing padding ("e30=" for
  // "{}" cut to "e30") and the URL-safe alphabet all fail before any JSON is read. JSON null has a
  // message of its own, while an empty object is accepted.
  for (const Case& tc : std::vector<Case>{
           {object, ""},
           {base64::EncodeStd("{}"), ""},
           {" " + object, encoding},
           {object + " ", encoding},
           {base64::EncodeStd("{}").substr(0, 3), encoding},
           {url_safe, encoding},
           {base64::EncodeStd("not json"), format},
           {base64::EncodeStd("[]"), format},
           {base64::EncodeStd(R"("text")"), format},
           {base64::EncodeStd(R"({"identity":7})"), format},
           {base64::EncodeStd("null"), format + ": decoded to null"},
       }) {
    WithCommand({{.Name = "user-access-method, uam"}}, {"--uam", tc.value}, [&](cli::Context& c) {
      auto got = decodeUserAccessMethodFlag(c);
      if (tc.error.empty()) {
        ASSERT_TRUE(got) << tc.value << ": " << got.error().Message();
        ASSERT_TRUE(got->has_value());
      } else {
        ASSERT_FALSE(got) << tc.value;
        EXPECT_EQ(got.error().Message(), tc.error) << tc.value;
      }
    });
  }
  WithCommand({{.Name = "user-access-method, uam"}}, {"--uam", object}, [](cli::Context& c) {
    auto got = decodeUserAccessMethodFlag(c);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->Identity, "a?>b");
    EXPECT_EQ((*got)->ShortText, "x");
  });
  // An absent flag is a success holding an empty optional, so callers must look at both levels:
  // the result for failure, then the optional for presence.
  WithCommand({{.Name = "user-access-method, uam"}}, {}, [](cli::Context& c) {
    auto got = decodeUserAccessMethodFlag(c);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  });
}

TEST(SSHCmd, ProxyCommandLineQuotesEveryWordAndDoublesPercent) {
  EXPECT_EQ(ProxyCommandLine("/usr/local/bin/vdk", {}, {}, "web01"),
            "/usr/local/bin/vdk proxycommand -- web01");
  // Words with nothing to protect, such as alice@j2, stay bare. A single quote inside a quoted
  // word closes the quotes, is written between double quotes and reopens them, so o'neil becomes
  // 'o'"'"'neil'; 50% becomes 50%% so that ssh's token expansion gives back one "%".
  EXPECT_EQ(ProxyCommandLine("/opt/my apps/vdk", {"j1", "alice@j2"},
                             {"--team", "ops team", "--sudo-display-name", "50%", "--account",
                              "o'neil", "--via-url-handler"},
                             "web01"),
            "'/opt/my apps/vdk' proxycommand --via j1 --via alice@j2 --team 'ops team' "
            "--sudo-display-name 50%% --account 'o'\"'\"'neil' --via-url-handler -- web01");
}

// The real ssh runs the line through a shell: every value reaches the
// bridge as one argument, exactly as given, "%" included.
TEST(SSHCmd, RealSSHHandsTheBridgeEachValueAsGiven) {
  vdktest::TempDir dir;
  // The executable's own path holds blanks and a "%", so it needs the same quoting as the flag
  // values.
  const std::filesystem::path exe = dir.Path() / "my 100% apps" / "vdk";
  std::filesystem::create_directories(exe.parent_path());
  vdktest::StubExecutable bridge(exe, vdktest::CannedStub());
  // Each value breaks a different shortcut: "$(id)" and the backticks would run in an unquoted
  // shell word, "50%d" looks like an ssh token, "end\" puts a backslash right before the closing
  // quote, and "a\'b" has a backslash next to a single quote.
  const std::vector<std::string> flags{
      "--team",          "ops team",       "--sudo-display-name", "50%d",  "--account",  "o'neil",
      "--workload-role", "$(id) `x` a\\b", "--log-traffic",       "end\\", "--instance", "a\\'b"};
  const std::string known = (dir.Path() / "data 100%" / "proxycommand_known_hosts").string();
  const std::filesystem::path cfg = dir.Path() / "c.config";
  vdktest::WriteFile(
      cfg, sshutils::conf::String(TempSSHConfig(
               "web01", ProxyCommandLine(exe.string(), {"j1"}, flags, "web01"), known, false)));

  process::Command ssh;
  ssh.name = "/usr/bin/ssh";
  // BatchMode keeps ssh from stopping at a prompt, which would hang an unattended run.
  ssh.args = {"-F", cfg.string(), "-o", "BatchMode=yes", "web01", "true"};
  ssh.stdout_sink = process::Sink::Capture();
  ssh.stderr_sink = process::Sink::Capture();
  // Bounds the run in case ssh keeps waiting on a bridge that is only a stub.
  auto [limited, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  // Whether ssh succeeds is not asserted; ran serves the failure message alone. What counts is the
  // call the stub recorded.
  auto ran = process::Run(limited, ssh);
  auto calls = bridge.Calls();
  ASSERT_EQ(calls.size(), 1u) << (ran ? ran->err : ran.error().Message()) << "\n"
                              << vdktest::ReadFile(cfg);
  // The stub's first element is its bare name, not the full path it was started by.
  std::vector<std::string> want{"vdk", "proxycommand", "--via", "j1"};
  want.insert(want.end(), flags.begin(), flags.end());
  want.insert(want.end(), {"--", "web01"});
  EXPECT_EQ(calls[0], want);

  // -G makes ssh print its resolved settings without connecting. The expected path has a single
  // "%", although the configuration holds it doubled, which shows that ssh undoes the escape for
  // UserKnownHostsFile too.
  ssh.args = {"-G", "-F", cfg.string(), "web01"};
  auto g = process::Run(ctx::Background(), ssh);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_NE(g->out.find("userknownhostsfile " + known + "\n"), std::string::npos) << g->out;
}

// ssh runs the Match command of the printed block: the carried values reach
// the resolve check as given, blanks and "%" included. Values that no ssh
// can read back the same way are refused.
TEST(SSHCmd, RealSSHRunsThePrintedMatchCommandWithTheValuesAsGiven) {
  vdktest::TempDir dir;
  // The blank forces quoting in both places that name the executable: single quotes in the Match
  // command, through SSHConfigWord, and double quotes in the ProxyCommand, through
  // ProxyCommandExecutable.
  const std::filesystem::path exe = dir.Path() / "bin dir" / "vdk";
  std::filesystem::create_directories(exe.parent_path());
  vdktest::StubExecutable vdk(exe, vdktest::CannedStub());
  const std::vector<std::string> flags{"--team", "ops team 100%d", "--instance", "$(id)"};
  // The two flag lists follow different rules. MatchExecCommand inspects the resolve flags only,
  // so a quote and a backslash are accepted in the proxy flags here, while the same characters in
  // the resolve flags are refused at the end of this test.
  auto built = buildSSHConfig(exe.string(), (dir.Path() / "data").string(), flags,
                              {"--team", "o'neil \\", "--via", "j1"});
  ASSERT_TRUE(built) << built.error().Message();
  const std::filesystem::path file = dir.Path() / "ssh_config";
  vdktest::WriteFile(file, built->first + sshutils::conf::String(built->second));

  process::Command ssh;
  ssh.name = "/usr/bin/ssh";
  // Evaluating the configuration under -G still runs Match exec, so the resolve call can be
  // observed without a connection and without the ProxyCommand being started.
  ssh.args = {"-G", "-F", file.string(), "web01"};
  ssh.stdout_sink = process::Sink::Capture();
  ssh.stderr_sink = process::Sink::Capture();
  auto g = process::Run(ctx::Background(), ssh);
  ASSERT_TRUE(g) << g.error().Message() << "\n" << vdktest::ReadFile(file);
  auto calls = vdk.Calls();
  ASSERT_EQ(calls.size(), 1u) << vdktest::ReadFile(file);
  // The block's trailing %h arrives as the host name, after the flags.
  std::vector<std::string> want{"vdk", "resolve", "-q"};
  want.insert(want.end(), flags.begin(), flags.end());
  want.push_back("web01");
  EXPECT_EQ(calls[0], want);
  // The block applied: its ProxyCommand is in force.
  EXPECT_NE(g->out.find("proxycommand \"" + exe.string() + "\" proxycommand --team "),
            std::string::npos)
      << g->out;

  // The refusal looks at the quoted form, not at the value: o'neil holds no double quote itself,
  // but its shell quoting 'o'"'"'neil' does. The message names the value as it was given.
  for (std::string bad : {"o'neil", "a\"b", "a\\b"}) {
    auto refused = buildSSHConfig("/usr/bin/vdk", "/d", {"--team", bad}, {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), text::Sprintf(kUnwritableMatchValue, bad)) << bad;
  }
}

TEST(SSHCmd, TemporaryBlockIsWrittenInItsOrder) {
  // TempSSHConfig doubles the "%" of the known-hosts path itself but takes the ProxyCommand as
  // finished text, so callers must pass a line that is already escaped.
  auto text = [](bool rsa) {
    return sshutils::conf::String(TempSSHConfig("web01", "/x/vdk proxycommand -- web01",
                                                "/home/u/Application Support/100%/known", rsa));
  };
  EXPECT_EQ(text(false),
            "Host web01\n"
            "    ProxyCommand /x/vdk proxycommand -- web01\n"
            "    UserKnownHostsFile \"/home/u/Application Support/100%%/known\"\n");
  // Allowing RSA with SHA-1 adds two lines, one for host keys and one for user keys. The leading
  // "+" extends ssh's default lists instead of replacing them, and each line takes its
  // alphabetical place among the keywords.
  EXPECT_EQ(text(true),
            "Host web01\n"
            "    HostKeyAlgorithms +ssh-rsa\n"
            "    ProxyCommand /x/vdk proxycommand -- web01\n"
            "    PubkeyAcceptedAlgorithms +ssh-rsa\n"
            "    UserKnownHostsFile \"/home/u/Application Support/100%%/known\"\n");
}

// ssh replaced the process before, so its end was the command's: running
// it as a child must keep that.
TEST(SSHCmd, TheCommandEndsAsSSHDid) {
  EXPECT_TRUE(PassOnSSHEnd({0, 0, false}));
  // The last row is a signal end with the third field set: the process is not killed in turn but
  // gets 128 plus the signal number, 139 for a SIGSEGV of 11.
  for (const auto& [ended, code] : std::vector<std::pair<process::ExitStatus, int>>{
           {{7, 0, false}, 7}, {{255, 0, false}, 255}, {{-1, SIGSEGV, true}, 128 + SIGSEGV}}) {
    auto st = PassOnSSHEnd(ended);
    ASSERT_FALSE(st);
    EXPECT_EQ(cli::ExitCode(st), code);
    EXPECT_EQ(st.error().Message(), "");
  }
  // The threadsafe style starts the test binary afresh for each death test instead of only
  // forking, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // KilledBySignal demands a real death by the signal; an ordinary exit with 130 would fail here,
  // although a shell reports both alike.
  EXPECT_EXIT((void)PassOnSSHEnd({-1, SIGINT, false}), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT((void)PassOnSSHEnd({-1, SIGTERM, false}), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SSHCmd, ArgumentVectorOrder) {
  // Remote forwards are declared before local ones in the options, yet -L pairs precede -R pairs
  // in the result. The remote command stays one element, blanks included, and "--" stands before
  // the target so that it cannot be read as an option.
  local::sshto::SSHCommandOptions o{.RemoteCmd = "sudo vim /etc/hosts",
                                    .RemotePortForwards = {"9000:localhost:9000"},
                                    .LocalPortForwards = {"8080:db:5432", "8081:db:5433"},
                                    .ForceTTY = true};
  EXPECT_EQ(
      SSHArgv("/usr/bin/ssh", "/d/ssh/id.config", "web01", o, true),
      (std::vector<std::string>{"/usr/bin/ssh", "-vvvv", "-F", "/d/ssh/id.config", "-L",
                                "8080:db:5432", "-L", "8081:db:5433", "-R", "9000:localhost:9000",
                                "-t", "--", "web01", "sudo vim /etc/hosts"}));
  // Default options add nothing: no empty element stands in for the absent remote command.
  EXPECT_EQ(SSHArgv("/usr/bin/ssh", "/c", "web01", {}, false),
            (std::vector<std::string>{"/usr/bin/ssh", "-F", "/c", "--", "web01"}));
}

TEST(SSHCmd, SelectedMethodTextDecodesBackToAnEqualMethod) {
  client::sdk::UserAccessMethod m;
  m.Identity = "root";
  m.AccessCredential = apiclient::AccessCredentialType("ssh-certificate-sudo");
  // Characters that some JSON writers escape; whatever form they take in the text, they must
  // decode back to the same string.
  m.ShortText = "root <sudo> & more";
  m.ServerID = "s1";
  m.RuleIDs = std::vector<std::string>{"r2", "r1"};
  m.SudoDisplayName = "admins";
  m.ResourceStatus = "available";
  auto json = m.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  WithCommand({{.Name = "user-access-method, uam"}}, {"--uam", base64::EncodeStd(*json)},
              [&](cli::Context& c) {
                auto got = decodeUserAccessMethodFlag(c);
                ASSERT_TRUE(got && got->has_value());
                // The first star opens the result, the second the optional inside it.
                EXPECT_EQ(**got, m);
              });
}

TEST(SSHCmd, TargetOptionsCarryTheAccountAndSudoFilters) {
  vdktest::ScopedEnv no_env("VDK_ACCOUNT", std::nullopt);
  const std::vector<cli::Flag> with_account{{.Name = "account", .EnvVar = "VDK_ACCOUNT"},
                                            {.Name = "sudo-display-name, sudo"}};
  // The name before "@" is written back into the command's account flag, so later reads of
  // --account see alice, and it also becomes the identity filter.
  WithCommand(with_account, {"alice@web01", "--sudo", "admins"}, [](cli::Context& c) {
    auto got = parseHostnameAndOptions(c);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->host, "web01");
    EXPECT_EQ(c.String("account"), "alice");
    EXPECT_EQ(nlohmann::json(got->options.UserAccessMethodFilters),
              (nlohmann::json{{"identity", "alice"}, {"sudo_display_name", "admins"}}));
  });
  // With a bare host the account flag alone supplies the identity, and without --sudo no
  // sudo_display_name key may appear.
  WithCommand(with_account, {"--account", "bob", "web01"}, [](cli::Context& c) {
    auto got = parseHostnameAndOptions(c);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(nlohmann::json(got->options.UserAccessMethodFilters),
              (nlohmann::json{{"identity", "bob"}}));
  });
  WithCommand({}, {"web01"}, [](cli::Context& c) {
    auto got = parseHostnameAndOptions(c);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->options.UserAccessMethodFilters.empty());
  });
  // A user name in the target needs an account flag to be stored in. On a command that defines
  // none, setting it fails, and that error is returned instead of the name being dropped.
  WithCommand({}, {"alice@web01"}, [](cli::Context& c) {
    auto got = parseHostnameAndOptions(c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "set account flag: no such flag -account");
  });
}

TEST(SSHCmd, OnlyTheInternalTreeHasSSHInfoAndNoTreeHasTheExternalClients) {
  auto names = [](bool internal) {
    std::vector<std::string> out;
    for (const cli::Command& c : Commands(internal)) out.push_back(c.Name);
    return out;
  };
  auto has = [](const std::vector<std::string>& v, std::string_view n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  EXPECT_TRUE(has(names(true), "ssh-info"));
  EXPECT_FALSE(has(names(false), "ssh-info"));
  for (bool internal : {false, true}) {
    EXPECT_FALSE(has(names(internal), "putty"));
    EXPECT_FALSE(has(names(internal), "winscp"));
  }
  // The WinSCP command can still be built although neither tree lists it, so its flags are checked
  // on the record itself. Names().front() is the long name, without the aliases.
  std::vector<std::string> flags;
  for (const cli::Flag& f : WinSCPCommand().Flags) flags.push_back(f.Names().front());
  EXPECT_EQ(flags, (std::vector<std::string>{"via", "team", "instance", "account", "config-file",
                                             "sudo-display-name"}));
}

TEST(SSHCmd, ExternalClientsEndUnsupportedOnThisPlatform) {
  testsupport::CleanEnv env;
  vdktest::TempDir dir;
  // A logged-in account, a private data directory and a no-op keyring rule out other reasons to
  // fail, so the expected message can come from the platform check.
  auto account = testsupport::LoggedInAccount(testsupport::kA, "acme");
  testsupport::WriteState(dir.Path(), {account});
  const ctx::Context c =
      keyring::WithKeyring(testsupport::WithDataDir(dir.Path()), keyring::InsecureNoopKeyring());
  for (const auto& [record, body, program] :
       std::vector<std::tuple<cli::Command, Body, std::string>>{
           {PuttyCommand(), PuttyFn, "putty.exe"}, {WinSCPCommand(), WinSCPFn, "WinSCP.exe"}}) {
    std::ostringstream out, err;
    cli::App app;
    app.Name = "vdk";
    app.Writer = &out;
    app.ErrWriter = &err;
    // The table's record is const; the copy is what gets its action replaced.
    cli::Command cmd = record;
    errors::Status got;
    // The body's own result is kept in got while the action reports success, so app.Run passes and
    // the message can be checked as the body returned it. The references hold because Run finishes
    // within the loop round.
    cmd.Action = [&, body = body](cli::Context& cc) -> errors::Status {
      got = body(c, cc);
      return {};
    };
    app.Commands = {cmd};
    ASSERT_TRUE(app.Run({"vdk", cmd.Name, "--via", "j1", "alice@web01"})) << err.str();
    ASSERT_FALSE(got) << program;
    EXPECT_EQ(got.error().Message(), "Unsupported: " + program + " is not available on linux");
  }
}

TEST(SSHCmd, ControlCharacterCheckIsCategoryCcAndLetsInvalidUTF8Pass) {
  // 0xFF and 0xFE occur in no valid UTF-8 text; such bytes are not taken for control characters.
  EXPECT_TRUE(ValidateNoControlChars("account",
                                     "b\xff\xfe"
                                     "ob"));
  EXPECT_TRUE(ValidateNoControlChars("account", "caf\xc3\xa9 \xe2\x80\x8b"));  // format, not Cc
  // One case per range: DEL (U+007F), the last C1 control (U+009F, two bytes in UTF-8) and NUL.
  // The NUL case needs the explicit length 3, since a string built from the bare literal would
  // stop at "a" and pass the check.
  for (const std::string& bad :
       std::vector<std::string>{"a\x7f", "a\xc2\x9f", std::string("a\0b", 3)}) {
    auto st = ValidateNoControlChars("account", bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "account contains forbidden control characters");
  }
}

}  // namespace
}  // namespace vdk
