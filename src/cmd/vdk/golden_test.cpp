// The command line's texts and exit codes, compared against the real
// program's output.
#include <gtest/gtest.h>

#include "build_paths.h"
#include "cmd/vdk/run_vdk.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace {

using vdktest::Ran;

// Returns the file's bytes for an exact comparison, so a changed space or final newline in a
// golden file fails a test just as a changed word does.
std::string Golden(const std::string& name) {
  return vdktest::ReadFile(std::string(VDK_TESTDATA) + "/" + name);
}

// googletest builds a fresh fixture for each TEST_F, so the runs inside one test share a home
// directory while no two tests do.
class GoldenTest : public ::testing::Test {
 protected:
  Ran Run(std::vector<std::string> args) { return vdktest::RunVdk(args, home_.Path().string()); }
  vdktest::TempDir home_;
};

TEST_F(GoldenTest, HelpTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  // Different spellings of one request share a golden file: no arguments, --help and help must
  // print identical bytes. The secrets row has no help flag at all, yet still expects its help on
  // standard output with exit code 0.
  for (const Case& tc : std::vector<Case>{
           {{}, "app_help.txt"},
           {{"--help"}, "app_help.txt"},
           {{"help"}, "app_help.txt"},
           {{"ssh", "--help"}, "ssh_help.txt"},
           {{"help", "ssh"}, "ssh_help.txt"},
           {{"config", "edit", "-h"}, "config_edit_help.txt"},
           {{"help", "config", "edit"}, "config_edit_help.txt"},
           {{"help", "resolve"}, "resolve_help.txt"},
           {{"secrets"}, "secrets_help.txt"},
           {{"session-logs", "export", "--help"}, "session_logs_export_help.txt"},
           {{"session-logs", "verify", "--help"}, "session_logs_verify_help.txt"},
           {{"list-projects", "-h"}, "list_projects_help.txt"},
       }) {
    Ran r = Run(tc.args);
    // The golden name serves as the label because the first row has no arguments, so args[0] would
    // read past an empty vector.
    EXPECT_EQ(r.code, 0) << tc.golden << ": " << r.err;
    EXPECT_EQ(r.out, Golden(tc.golden)) << tc.golden;
    EXPECT_EQ(r.err, "") << tc.golden;
  }
}

TEST_F(GoldenTest, AppHelpListsTheVisibleCommandsInByteOrder) {
  // Kept in a named string because the string_views below point into it.
  std::string help = Run({}).out;
  std::vector<std::string> names;
  size_t at = help.find("COMMANDS:\n");
  ASSERT_NE(at, std::string::npos);
  size_t end = help.find("\n\n", at);
  // The view starts at the heading and stops before the blank line, leaving out the last row's
  // newline. Were there no blank line, end would be npos and substr would clamp to the rest of the
  // text.
  std::string_view list = std::string_view(help).substr(at, end - at);
  // Each newline left in the view comes just before a row, the first being the one that ends the
  // heading.
  for (size_t line = list.find('\n'); line != std::string_view::npos;
       line = list.find('\n', line + 1)) {
    // Skips the newline and a three-space indent: for "\n   ad", line + 4 lands on the "a". A
    // different indent would shift every name.
    std::string_view row = list.substr(line + 4);
    // Cuts at the first comma or space, so aliases and the description after the name are dropped.
    names.emplace_back(row.substr(0, row.find_first_of(", ")));
  }
  // The whole list must match, so adding, hiding or renaming a visible command means editing it.
  // "help" comes last, outside the byte order. The parentheses stop the macro from splitting the
  // braced list at its commas.
  EXPECT_EQ(names, (std::vector<std::string>{"ad",
                                             "autocomplete",
                                             "checkin",
                                             "config",
                                             "dash",
                                             "device-info",
                                             "enroll",
                                             "kubernetes",
                                             "list-checked-out-resources",
                                             "list-projects",
                                             "list-servers",
                                             "list-servers-rjson",
                                             "list-teams",
                                             "login",
                                             "logout",
                                             "proxycommand",
                                             "rdp",
                                             "resolve",
                                             "saas",
                                             "secrets",
                                             "select-uam",
                                             "server-accounts",
                                             "session-logs",
                                             "ssh",
                                             "ssh-config",
                                             "support",
                                             "unenroll",
                                             "use",
                                             "version",
                                             "workload",
                                             "help"}));
}

TEST_F(GoldenTest, VersionLine) {
  for (const char* flag : {"--version", "-v"}) {
    Ran r = Run({flag});
    EXPECT_EQ(r.code, 0);
    // The expected text comes from the linked version code, so a new version needs no golden file
    // edit.
    EXPECT_EQ(r.out, "vdk version " + version::Text() + "\n");
  }
}

TEST_F(GoldenTest, UsageErrorsAndUnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a golden file name, or the text itself
    std::string err;
  };
  // Two kinds of failure are kept apart: a bad flag prints usage on standard output and exits 1,
  // while an unknown name prints one line on standard error and exits 3. That line quotes the
  // unknown word itself, "nope" for help config nope, not the command before it.
  for (const Case& tc : std::vector<Case>{
           {{"ssh", "--bogus"}, 1, Golden("ssh_incorrect_usage.txt"), ""},
           {{"--bogus"}, 1, Golden("app_incorrect_usage.txt"), ""},
           {{"nope"}, 3, "", "No help topic for 'nope'\n"},
           {{"help", "nope"}, 3, "", "No help topic for 'nope'\n"},
           {{"help", "config", "nope"}, 3, "", "No help topic for 'nope'\n"},
           {{"secrets", "nope"}, 3, "", "No help topic for 'nope'\n"},
           // Only the whole command line "vdk _helper_service" is the helper.
           {{"_helper_service", "x"}, 3, "", "No help topic for '_helper_service'\n"},
       }) {
    Ran r = Run(tc.args);
    EXPECT_EQ(r.code, tc.code) << tc.args[0];
    EXPECT_EQ(r.out, tc.out) << tc.args[0];
    EXPECT_EQ(r.err, tc.err) << tc.args[0];
  }
}

TEST_F(GoldenTest, MissingRequiredFlagShowsTheCommandHelpAndExitsOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ad", "reveal", "--domain", "corp"}, {"ad", "list-accounts"}}) {
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 can match only at the start, making this a prefix test. args[1] must
    // therefore be the subcommand, as in "vdk ad reveal - ".
    EXPECT_EQ(r.out.rfind("NAME:\n   vdk ad " + args[1] + " - ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("Required flag"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("is not available"), std::string::npos) << "the body must not run";
  }
}

TEST_F(GoldenTest, CommandsNotInThisBuildFailNamingThemselves) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& tc : std::vector<Case>{
           {{"kubernetes", "kubeconfig"}, "error: app: not implemented\n"},
           {{"k8s", "kubeconfig", "remove"}, "error: app: not implemented\n"},
       }) {
    Ran r = Run(tc.args);
    EXPECT_EQ(r.code, 1) << tc.args[0];
    // Exit code 1 is also what a usage error gives; the empty standard output and the exact error
    // line tell this case apart.
    EXPECT_EQ(r.out, "") << tc.args[0];
    EXPECT_EQ(r.err, tc.err) << tc.args[0];
  }
}

TEST_F(GoldenTest, CompletionModePrintsCandidates) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The rows cover three kinds of candidates: subcommands, flags narrowed by a typed prefix ("--a"
  // leaves only "--append"), and argument values.
  for (const Case& tc : std::vector<Case>{
           {{"k8s"}, "authenticate\nkubeconfig\nlist-clusters\n"},
           {{"config", "--a"}, "--append\n"},
           {{"autocomplete"}, "bash\nzsh\n"},
       }) {
    auto args = tc.args;
    // The flag goes last, after the words typed so far; the copy is needed because tc is const.
    args.emplace_back("--generate-bash-completion");
    Ran r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, tc.want);
  }
  Ran top = Run({"--generate-bash-completion"});
  // Only the first three names are pinned, so commands that sort later can change without touching
  // this test.
  EXPECT_EQ(top.out.rfind("ad\nautocomplete\ncheckin\n", 0), 0u) << top.out;
  EXPECT_EQ(top.out.find("_url_handler"), std::string::npos) << "hidden commands are not offered";
}

}  // namespace
