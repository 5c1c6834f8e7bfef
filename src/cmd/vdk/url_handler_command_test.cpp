// `vdk _url_handler` through the real program, enrolled against a fake
// service, with stub terminal programs and notify-send on PATH: refused
// links, the SSH link's script and terminal, and the RDP link's report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "build_paths.h"
#include "cmd/vdk/server_commands_fixture.h"
#include "testing/stub_executable.h"
#include "text/text.h"

namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// The account is seeded but the fake service is not started here. Stub programs record their
// arguments, so tests observe which terminal was launched and what was reported without opening a
// window.
class URLHandlerCommandTest : public vdktest::ServerCommandsTest {
 protected:
  void SetUp() override {
    ServerCommandsTest::SetUp();
    Seed();
  }

  // Which stub programs the run finds on PATH.
  struct Found {
    bool gnome = false, konsole = false;
  };
  // Stub directories come before the system ones, so a stub wins over an installed program of the
  // same name. notify-send is always present, while each terminal can be left out. TMPDIR points
  // at a directory of its own, where the generated scripts can be found.
  vdktest::Ran RunLink(Argv args, Found found) {
    std::string path = notify_dir_.Path().string();
    if (found.gnome) path += ":" + gnome_dir_.Path().string();
    if (found.konsole) path += ":" + konsole_dir_.Path().string();
    path += ":/usr/bin:/bin";
    args.insert(args.begin(), "_url_handler");
    return Run(args, {{"PATH", path}, {"TMPDIR", scripts_.Path().string()}});
  }

  // Nothing is filtered out, so any other file left in TMPDIR counts as a script and fails the
  // size checks.
  std::vector<fs::path> Scripts() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(scripts_.Path())) out.push_back(e.path());
    return out;
  }
  // The recorded arguments include the program name, which puts the title at index 7 and the body
  // at index 8.
  static Argv Notification(const std::string& title, const std::string& body) {
    return {"notify-send", "-u", "critical", "-a", "Vardeko", "-i", "network-error", title, body};
  }
  // Generated scripts contain the resolved path of the binary, so symlinks are resolved here as
  // well.
  static std::string Exe() { return fs::canonical(VDK_BINARY).string(); }

  // Declared before the stubs, because their initialisers place files in these directories.
  vdktest::TempDir scripts_, notify_dir_, gnome_dir_, konsole_dir_;
  vdktest::StubExecutable notify_{notify_dir_.Path() / "notify-send", vdktest::CannedStub()};
  vdktest::StubExecutable gnome_{gnome_dir_.Path() / "gnome-terminal", vdktest::CannedStub()};
  vdktest::StubExecutable konsole_{konsole_dir_.Path() / "konsole", vdktest::CannedStub()};
};

TEST_F(URLHandlerCommandTest, RefusedLinksExitOneWithTheirTextAndANotification) {
  struct Case {
    Argv args;
    std::string message;
    bool notified;
  };
  // A wrong argument count is a usage error and raises no notification; its message already begins
  // with "error: ", so stderr shows that prefix twice. Bad links do notify. Case matters: "ACCESS"
  // is not taken for the classic "access" form and fails the path check, and "SSH" is an unknown
  // method. %0A decodes to a newline, which is the forbidden control character.
  const std::vector<Case> cases = {
      {{}, "error: Single URL parameter expected", false},
      {{"vardeko://access/ssh?target=a", "vardeko://access/ssh?target=b"},
       "error: Single URL parameter expected",
       false},
      {{"https://access/ssh?target=web01"}, "invalid URL Scheme", true},
      {{"vardeko://ACCESS/ssh?target=web01"},
       "Invalid Vardeko URL: Path segment must contain 5 parts",
       true},
      {{"vardeko://h/t/acme/a/web01/SSH"},
       "unsupported method: SSH - either URL is incorrect or client requires an update",
       true},
      {{"vardeko://h/t/acme/a/web01/ssh?team_username=a%0Ab"},
       "team_username contains forbidden control characters",
       true},
      {{"vardeko://h/t/acme/a/web01/ssh?uam=%2A%2A%2A"},
       "'uam' parameter in the url is not encoded properly",
       true},
      {{"vardeko://h/t/acme/a/-x/ssh"},
       "failed to validate ssh target: ssh target must not begin with '-'",
       true},
  };
  // Calls() accumulates over the whole test, so the expected total grows by one with each notified
  // case and must stand still for the others.
  size_t notifications = 0;
  for (const Case& c : cases) {
    const std::string link = c.args.empty() ? "(none)" : c.args[0];
    vdktest::Ran r = RunLink(c.args, {.gnome = true, .konsole = true});
    EXPECT_EQ(r.code, 1) << link;
    EXPECT_EQ(r.out, "") << link;
    EXPECT_EQ(r.err, "error: " + c.message + "\n") << link;
    auto calls = notify_.Calls();
    if (c.notified) {
      ASSERT_EQ(calls.size(), ++notifications) << link;
      EXPECT_EQ(calls.back(), Notification("Vardeko Error", c.message)) << link;
    } else {
      EXPECT_EQ(calls.size(), notifications) << link;
    }
  }
  // Both terminals were on PATH, so an empty result shows that a refused link stops before a
  // script is written.
  EXPECT_TRUE(Scripts().empty());
  EXPECT_TRUE(gnome_.Calls().empty());
}

TEST_F(URLHandlerCommandTest, AnSSHLinkLeavesItsScriptForTheFirstTerminalFound) {
  // Covers percent-decoding (%40 to @, %20 to a space), a repeated via whose order must be kept,
  // and the debug switch.
  const std::string link =
      "vardeko://127.0.0.1:9/t/acme/a/alice%40web01/ssh?via=b1&via=b%202&debug=1";
  vdktest::Ran r = RunLink({link}, {.gnome = true, .konsole = true});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto scripts = Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  const fs::path script = scripts[0];
  EXPECT_TRUE(script.filename().string().starts_with("vardeko.")) << script;
  EXPECT_TRUE(script.filename().string().ends_with(".command")) << script;
  // "b 2" is quoted because of its space; plain words are left bare. The "--" ends the options, so
  // the target cannot be read as one. The debug switch becomes an exported variable and not a
  // flag.
  EXPECT_EQ(vdktest::ReadFile(script),
            "#!/bin/sh\nexport VDK_DEBUG=true\nexec " + Exe() +
                " ssh --instance 127.0.0.1:9 --team acme --via b1 --via 'b 2' --via-url-handler "
                "-- alice@web01\n");
  struct stat sb {};
  ASSERT_EQ(::stat(script.c_str(), &sb), 0);
  // The execute bits matter because the terminal runs the script by its path.
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  // gnome-terminal is preferred when both are found. The trailing read keeps the window open after
  // ssh ends, and the path is quoted because bash -c parses it again.
  EXPECT_EQ(gnome_.Calls(),
            (std::vector<Argv>{{"gnome-terminal", "-x", "bash", "-c",
                                text::ShellQuote(script.string()) + " ; read line"}}));
  EXPECT_TRUE(konsole_.Calls().empty());
  EXPECT_TRUE(notify_.Calls().empty());

  // Without gnome-terminal, konsole holds its window itself.
  fs::remove(script);
  r = RunLink({"vardeko://access/ssh?target=web01"}, {.konsole = true});
  EXPECT_EQ(r.code, 0) << r.err;
  scripts = Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // A classic link without team takes the default account.
  EXPECT_EQ(vdktest::ReadFile(scripts[0]),
            "#!/bin/sh\nexec " + Exe() + " ssh --via-url-handler -- web01\n");
  EXPECT_EQ(
      konsole_.Calls(),
      (std::vector<Argv>{{"konsole", "--hold", "-e", text::ShellQuote(scripts[0].string())}}));
}

// Unlike a refused link, which exits 1, a link that was accepted and then failed exits 0 and
// relies on stderr and the notification to tell the user.
TEST_F(URLHandlerCommandTest, AFailedLinkIsReportedAndStillExitsZero) {
  const std::string no_terminal =
      "No Terminal Found. Please install one of: [gnome-terminal konsole]";
  vdktest::Ran r = RunLink({"vardeko:///t/acme/a/web01/ssh"}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "error: SSH URL error: " + no_terminal + "\n");
  EXPECT_EQ(notify_.Calls(), (std::vector<Argv>{Notification("SSH URL error", no_terminal)}));
  EXPECT_EQ(Scripts().size(), 1u) << "the script is written before a terminal is looked for";

  // A link made for another user writes nothing.
  for (const fs::path& p : Scripts()) fs::remove(p);
  // The seeded account belongs to "ann", so a link naming "bob" is stopped before the script step,
  // even though a terminal is available.
  r = RunLink({"vardeko:///t/acme/a/web01/ssh?team_username=bob"}, {.gnome = true});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "error: SSH URL error: This link was opened for \"bob\", but the CLI is signed in as "
            "\"ann\". Please switch accounts by logging out and enrolling again with a different "
            "user.\n");
  EXPECT_TRUE(Scripts().empty());
  EXPECT_TRUE(gnome_.Calls().empty());

  // An RDP link runs the launcher in this process; its failure is the link's.
  r = RunLink({"vardeko:///t/acme/a/win01/rdp"}, {.gnome = true});
  EXPECT_EQ(r.code, 0);
  // Only the prefix is fixed; the rest comes from the launcher, so neither it nor the notification
  // body is compared.
  EXPECT_TRUE(r.err.starts_with("error: RDP URL error: ")) << r.err;
  auto calls = notify_.Calls();
  // One notification for each of the three links in this test: no terminal, wrong user and the RDP
  // failure.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back()[7], "RDP URL error");
  EXPECT_TRUE(gnome_.Calls().empty());
}

}  // namespace
