// The proxycommand command's own pieces: the depth guard over its table of
// environment values, and the block print mode prints.
#include "vdk/proxycommand_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "text/sprintf.h"
#include "vdk/server_cmds.h"

namespace vdk {
namespace {

std::optional<std::string> Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

TEST(ProxyCommandLimit, FollowsTheDepthTable) {
  struct Case {
    std::optional<std::string> depth;
    std::optional<std::string> depth_after;
    std::optional<std::string> limit_after;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {std::nullopt, "1", std::nullopt, ""},
      {"", "1", std::nullopt, ""},
      {"0", "1", std::nullopt, ""},
      {"15", "16", std::nullopt, ""},
      {"16", "17", "1", ""},
      {"17", "17", "1", "Detected proxycommand loop: reached max depth of 17"},
      {"-3", "-2", std::nullopt, ""},
      {"abc", "abc", std::nullopt,
       "Failed parsing env:VDK__PROXYCOMMAND_DEPTH: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {"40000", "40000", std::nullopt,
       "Failed parsing env:VDK__PROXYCOMMAND_DEPTH: strconv.ParseInt: parsing \"40000\": value "
       "out of range"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.depth.value_or("<unset>"));
    vdktest::ScopedEnv depth(std::string(kProxyCommandDepthEnv), tc.depth);
    vdktest::ScopedEnv limit(std::string(kProxyCommandLimitReachedEnv), std::nullopt);
    auto s = proxyCommandLimit();
    if (tc.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), tc.error);
    }
    EXPECT_EQ(Env(kProxyCommandDepthEnv), tc.depth_after);
    EXPECT_EQ(Env(kProxyCommandLimitReachedEnv), tc.limit_after);
  }
}

TEST(OpenTrafficLog, TruncatesAndKeepsTheLogToItsUser) {
  vdktest::TempDir dir;
  const auto path = dir.Path() / "traffic.log";
  vdktest::WriteFile(path, "older traffic", 0644);
  auto out = OpenTrafficLog(path.string());
  ASSERT_TRUE(out) << out.error().Message();
  const char text[] = "new";
  ASSERT_TRUE((*out)->Write(std::span<const char>(text, 3)).err.IsNil());
  ASSERT_TRUE((*out)->Close());
  EXPECT_EQ(vdktest::ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fresh = OpenTrafficLog((dir.Path() / "new.log").string());
  ASSERT_TRUE(fresh);
  ASSERT_EQ(::stat((dir.Path() / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(OpenTrafficLog((dir.Path() / "none" / "x.log").string()));
}

TEST(ProxyCommandConfigText, CarriesOnlyResolvesFlagsIntoTheMatchLine) {
  const std::string data = "/Users/u/Library/Application Support/Vardeko";
  EXPECT_EQ(*ProxyCommandConfigText("/usr/local/bin/vdk", {}, data),
            "# To use Vemo proxycommand, add this configuration block to your "
            "$HOME/.ssh/config\n"
            "Match exec \"/usr/local/bin/vdk resolve -q  %h\"\n"
            "    ProxyCommand \"/usr/local/bin/vdk\" proxycommand  %h\n"
            "    UserKnownHostsFile \"/Users/u/Library/Application "
            "Support/Vardeko/proxycommand_known_hosts\"\n\n");
  EXPECT_EQ(*ProxyCommandConfigText("/usr/local/bin/vdk", {"--team", "t"}, data),
            "# To use Vemo proxycommand, add this configuration block to your "
            "$HOME/.ssh/config\n"
            "Match exec \"/usr/local/bin/vdk resolve -q --team t %h\"\n"
            "    ProxyCommand \"/usr/local/bin/vdk\" proxycommand --team t %h\n"
            "    UserKnownHostsFile \"/Users/u/Library/Application "
            "Support/Vardeko/proxycommand_known_hosts\"\n\n");
  // resolve takes no --account, --via-url-handler or --workload-role: the
  // ProxyCommand keeps them, the Match line leaves them out. Values are one
  // shell word each, with "%" doubled against ssh's own expansion.
  EXPECT_EQ(*ProxyCommandConfigText("/opt/v%k/vdk",
                                    {"--team", "a b", "--account", "bob", "--via-url-handler",
                                     "--workload-role", "r'1", "--sudo-display-name", "100%"},
                                    "/d"),
            "# To use Vemo proxycommand, add this configuration block to your "
            "$HOME/.ssh/config\n"
            "Match exec \"/opt/v%%k/vdk resolve -q --team 'a b' --sudo-display-name 100%% %h\"\n"
            "    ProxyCommand \"/opt/v%%k/vdk\" proxycommand --team 'a b' --account bob "
            "--via-url-handler --workload-role 'r'\"'\"'1' --sudo-display-name 100%% %h\n"
            "    UserKnownHostsFile /d/proxycommand_known_hosts\n\n");
}

// The Match line is ssh-config's: a value no ssh reads back the same way is
// refused, in the executable or a flag that the Match line carries; flags
// only the ProxyCommand carries may hold quotes.
TEST(ProxyCommandConfigText, RefusesWhatTheMatchLineCannotHold) {
  struct Case {
    std::string exe;
    std::vector<std::string> flags;
    std::string refused;  // empty: printed
  };
  const Case cases[] = {
      {"/usr/bin/vdk", {"--team", "o'neil"}, "o'neil"},
      {"/usr/bin/vdk", {"--instance", "a\"b"}, "a\"b"},
      {"/usr/bin/vdk", {"--config-file", "c:\\x"}, "c:\\x"},
      {"/usr/bin/vdk", {"--sudo-display-name", "x\\"}, "x\\"},
      {"/opt/o'k/vdk", {}, "/opt/o'k/vdk"},
      {"/usr/bin/vdk", {"--account", "o'neil", "--workload-role", "a\"b\\"}, ""},
  };
  for (const Case& tc : cases) {
    auto printed = ProxyCommandConfigText(tc.exe, tc.flags, "/d");
    if (tc.refused.empty()) {
      ASSERT_TRUE(printed) << printed.error().Message();
      continue;
    }
    ASSERT_FALSE(printed) << tc.refused;
    EXPECT_EQ(printed.error().Message(), text::Sprintf(kUnwritableMatchValue, tc.refused));
  }
  // An executable the shell would expand inside double quotes is
  // shell-quoted in the ProxyCommand, as ssh-config writes it.
  auto dollar = ProxyCommandConfigText("/opt/$x/vdk", {}, "/d");
  ASSERT_TRUE(dollar) << dollar.error().Message();
  EXPECT_NE(dollar->find("ProxyCommand '/opt/$x/vdk' proxycommand"), std::string::npos) << *dollar;
}

}  // namespace
}  // namespace vdk
