/*
 * Exercises OpenURL with a stub in place of the system's opener, so no real browser starts. The
 * tests fix the environment variables that OpenURL reads, call it, and then compare either the
 * stub's recorded command lines or the error text. Successful starts are checked with
 * WaitForCalls, because OpenURL returns without waiting for the opener.
 */
#include "browser/browser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "local/browserlauncher/browserlauncher.h"
#include "process/process.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "utils/url.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

// A clean environment for each case: no refusal switch, no SSH session.
struct Env {
  // nullopt stands for an unset variable, as opposed to one set to the empty string. A test
  // declares Env first and may then override single variables.
  vdktest::ScopedEnv no_browser{"VDK_NO_BROWSER", std::nullopt};
  vdktest::ScopedEnv ssh_client{"SSH_CLIENT", std::nullopt};
  vdktest::ScopedEnv ssh_tty{"SSH_TTY", std::nullopt};
};

TEST(OpenURL, StartsTheOpenerWithTheNormalisedURL) {
  Env env;
  vdktest::StubPath stubs;
  auto& opener = stubs.Add(browser::kOpenerProgram, vdktest::CannedStub());
  // Empty values neither refuse nor count as an SSH session.
  vdktest::ScopedEnv no_browser("VDK_NO_BROWSER", "");
  vdktest::ScopedEnv ssh_client("SSH_CLIENT", "");
  vdktest::ScopedEnv ssh_tty("SSH_TTY", "");

  // The upper-case scheme shows that the opener gets the normalised text, while the escaped space
  // and the fragment must come through unchanged.
  ASSERT_TRUE(browser::OpenURL("HTTPS://app.example.com/login?code=a%20b#x"));
  EXPECT_EQ(opener.WaitForCalls(1), (Calls{{std::string(browser::kOpenerProgram),
                                            "https://app.example.com/login?code=a%20b#x"}}));
}

TEST(OpenURL, TheDefaultLauncherForwardsToTheOpener) {
  Env env;
  vdktest::StubPath stubs;
  // Exit code 4 would show up as an error if the launcher waited for the opener's result.
  auto& opener = stubs.Add(browser::kOpenerProgram, vdktest::CannedStub().WithExitCode(4));
  const local::browserlauncher::DefaultBrowserLauncher launcher;
  // The opener's own exit status is nobody's business: it was started.
  ASSERT_TRUE(launcher.OpenURL("https://app.example.com/dash"));
  EXPECT_EQ(opener.WaitForCalls(1),
            (Calls{{std::string(browser::kOpenerProgram), "https://app.example.com/dash"}}));
}

TEST(OpenURL, RefusesInOrder) {
  // One environment and URL with the expected message. The variables are optional because unset
  // and empty are different inputs.
  struct Case {
    const char* name;
    std::optional<std::string> no_browser, ssh_client, ssh_tty;
    std::string url;
    std::string want;
  };
  // Several cases trip more than one check at once, so the message reveals which check ran first:
  // with the switch, an SSH session and an ftp URL together, the switch must win.
  const std::vector<Case> cases = {
      {"switch set to false still refuses",
       "false",
       {},
       {},
       "https://a.example.com/",
       "not launching browser as VDK_NO_BROWSER is set"},
      {"switch beats a malformed URL",
       "1",
       "10.0.0.1 5000 22",
       {},
       "ftp://a.example.com/",
       "not launching browser as VDK_NO_BROWSER is set"},
      {"malformed URL in an SSH session gets the checker's error",
       {},
       "10.0.0.1 5000 22",
       {},
       "ftp://a.example.com/",
       "only 'https' scheme is permitted"},
      {"a URL without scheme",
       {},
       {},
       {},
       "a.example.com/login",
       "only 'https' scheme is permitted"},
      {"SSH_CLIENT",
       {},
       "10.0.0.1 5000 22",
       {},
       "HTTPS://a.example.com/x",
       "tried to open \"https://a.example.com/x\" from an SSH session"},
      {"SSH_TTY",
       {},
       {},
       "/dev/pts/3",
       "https://a.example.com/x",
       "tried to open \"https://a.example.com/x\" from an SSH session"},
  };
  vdktest::StubPath stubs;
  // One stub serves the whole table, so the single check after the loop covers every refusal.
  auto& opener = stubs.Add(browser::kOpenerProgram, vdktest::CannedStub());
  for (const auto& c : cases) {
    // Names the failing row, since the assertions below share the same lines for all rows.
    SCOPED_TRACE(c.name);
    vdktest::ScopedEnv no_browser("VDK_NO_BROWSER", c.no_browser);
    vdktest::ScopedEnv ssh_client("SSH_CLIENT", c.ssh_client);
    vdktest::ScopedEnv ssh_tty("SSH_TTY", c.ssh_tty);
    auto st = browser::OpenURL(c.url);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // A correct message is not enough: the opener must not have been started either.
  EXPECT_TRUE(opener.Calls().empty());
}

TEST(OpenURL, PlainHTTPOnlyWhenInsecureHTTPIsAllowed) {
  Env env;
  vdktest::StubPath stubs;
  auto& opener = stubs.Add(browser::kOpenerProgram, vdktest::CannedStub());
  auto st = browser::OpenURL("http://127.0.0.1:8080/login");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), utils::ErrOnlyHttps()));

  // Changes a setting outside this test, so the old value is kept and put back before the
  // assertions. ASSERT_TRUE returns from the test on failure and would otherwise skip the restore.
  bool old = utils::detail::SetAllowInsecureHTTPForTest(true);
  st = browser::OpenURL("http://127.0.0.1:8080/login");
  utils::detail::SetAllowInsecureHTTPForTest(old);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(opener.WaitForCalls(1),
            (Calls{{std::string(browser::kOpenerProgram), "http://127.0.0.1:8080/login"}}));
}

TEST(OpenURL, AMissingOpenerIsAnError) {
  Env env;
  vdktest::StubPath stubs;  // an empty directory first on PATH
  // Replaces PATH with the empty stub directory alone; otherwise an opener installed on the
  // machine could be found further along.
  vdktest::ScopedEnv path("PATH", stubs.Dir().string());
  auto st = browser::OpenURL("https://a.example.com/");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), process::ErrNotFound())) << st.error().Message();
}

}  // namespace
