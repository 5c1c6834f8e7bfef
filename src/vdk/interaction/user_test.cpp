// Which implementation the process gets, tried in programs that have a
// controlling terminal, have none, or run in workload-token mode.
#include <gtest/gtest.h>

#include "build_paths.h"
#include "testing/pty_program.h"
#include "text/text.h"

namespace vdk::interaction {
namespace {

using vdktest::Find;
using vdktest::PtyOptions;
using vdktest::PtyProgram;

std::string Quoted(std::string_view s) { return text::Quote(s); }

TEST(User, WithoutAPersonAnswersAtOnceAndSwitchesTheBrowserOff) {
  struct Case {
    const char* name;
    PtyOptions opts;
  };
  const Case cases[] = {
      {"no controlling terminal",
       PtyOptions().WithoutTerminal().Unset("HXV_TOKEN").Unset("VDK_NO_BROWSER")},
      {"HXV_TOKEN present but empty, terminal there",
       PtyOptions().Set("HXV_TOKEN=").Unset("VDK_NO_BROWSER")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProgram p(VDK_TTY_PROBE, {"user"}, c.opts);
    auto lines = p.Finish();
    EXPECT_EQ(Find(lines, "hastty"), Quoted("false"));
    EXPECT_EQ(Find(lines, "kind"), Quoted("noninteractive"));
    EXPECT_EQ(Find(lines, "env"), Quoted("true"));
    EXPECT_EQ(Find(lines, "child_env"), Quoted("true"));
    EXPECT_EQ(Find(lines, "confirm"), Quoted("true"));
    EXPECT_EQ(Find(lines, "err"),
              Quoted("cannot request active directory credentials: non-interactive mode"));
    EXPECT_EQ(p.Transcript(), "");
  }
}

TEST(User, AtATerminalInstallsTheConsoleAndLeavesTheBrowserOn) {
  PtyProgram p(VDK_TTY_PROBE, {"user"}, PtyOptions().Unset("HXV_TOKEN").Unset("VDK_NO_BROWSER"));
  auto lines = p.Finish();
  EXPECT_EQ(Find(lines, "hastty"), Quoted("true"));
  EXPECT_EQ(Find(lines, "kind"), Quoted("console"));
  EXPECT_EQ(Find(lines, "env"), Quoted("<unset>"));
  EXPECT_EQ(Find(lines, "child_env"), Quoted("<unset>"));
}

TEST(BrowserLauncher, WithoutATerminalTheOpenerRefuses) {
  PtyProgram p(VDK_TTY_PROBE, {"browser"},
               PtyOptions().WithoutTerminal().Unset("HXV_TOKEN").Unset("VDK_NO_BROWSER"));
  auto lines = p.Finish();
  EXPECT_EQ(Find(lines, "env"), Quoted("true"));
  EXPECT_EQ(Find(lines, "err"), Quoted("not launching browser as VDK_NO_BROWSER is set"));
}

}  // namespace
}  // namespace vdk::interaction
