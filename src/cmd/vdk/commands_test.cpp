// The shell's own commands (env, config, autocomplete) and the logging
// set-up, run through the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "build_paths.h"
#include "cmd/vdk/run_vdk.h"
#include "testing/files.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vdktest::Ran;

// Runs the built program as a child process with a temporary directory as its home, then judges it
// by exit code, the two output streams and the files it leaves below that home. Run supplies the
// home, while Data and LogDir spell out where the program is expected to keep its state and logs,
// so a changed location shows up as a failure here. Tests that involve another program either put
// a stub first on PATH or start a real shell through process::Run with the same home, so that it
// reads the start-up files and scripts the program has just written.
class CommandsTest : public ::testing::Test {
 protected:
  Ran Run(std::vector<std::string> args, vdktest::VdkEnv env = {}) {
    // A home given by the test wins, which lets a test run the program under a directory with an
    // awkward name.
    if (!env.home) env.home = Home().string();
    return vdktest::RunVdk(args, env);
  }
  fs::path Home() const { return home_.Path(); }
  // The space in this path matters: scripts and start-up files that name it work only if they
  // quote it.
  fs::path Data() const { return Home() / "Library" / "Application Support" / "Vardeko"; }
  fs::path LogDir() const { return Home() / "Library" / "Logs" / "Vardeko" / "vdk"; }
  std::string Logs() const {
    std::string all;
    // Iterating a missing directory would throw. The empty result also means that a check for
    // absent text passes when no log was written at all.
    if (!fs::exists(LogDir())) return all;
    // Directory order is unspecified, so look for text within one record and do not rely on the
    // order of records from different files.
    for (const auto& e : fs::directory_iterator(LogDir())) all += vdktest::ReadFile(e.path());
    return all;
  }

  // GoogleTest builds a new fixture for each test, so homes are not shared between tests; the runs
  // inside one test do share it, and a later command sees what an earlier one wrote.
  vdktest::TempDir home_;
};

TEST_F(CommandsTest, EnvPrintsTheFourDirectories) {
  // TMPDIR ends in a slash here, and the expected RUNTIME line has a single slash before Vardeko:
  // the parts are joined, not just strung together.
  Ran r = Run({"env"}, {.vars = {{"TMPDIR", "/tmp/x/"}}});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string data = Data().string();
  EXPECT_EQ(r.out, "\tCONFIG=" + data + "\n\tDATA=" + data + "\n\tLOGS=" + Home().string() +
                       "/Library/Logs/Vardeko\n\tRUNTIME=/tmp/x/Vardeko\n");

  // The name is trimmed and matched without regard to case, and a single variable prints its bare
  // value, with neither tab nor "LOGS=".
  Ran one = Run({"env", " logs "});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, Home().string() + "/Library/Logs/Vardeko\n");

  Ran bad = Run({"env", "foo"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "no env variable \"FOO\"\n");
  // A mistyped name is answered on standard error with exit code 1 but leaves no failure record,
  // unlike the failing secrets command further down.
  EXPECT_EQ(Logs().find("CLI Action failed"), std::string::npos);
}

TEST_F(CommandsTest, EnvEscapesWhatCouldDriveTheTerminal) {
  const fs::path home = Home() / "h\x1b[31m\r\u202e\xff";
  fs::create_directories(home);
  Ran r = Run({"env", "DATA"}, {.home = home.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            Home().string() + "/h\\x1b[31m\\r\\u202e\\xff/Library/Application Support/Vardeko\n");
  for (char c : r.out) {
    // Plain char may be signed; without the cast 0xff would be reported as -1 instead of 255.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "raw byte " << static_cast<int>(b);
  }
}

TEST_F(CommandsTest, DebugLoggingGoesToStandardErrorAndTheLogFile) {
  // A variable that is set but empty counts as off, so standard error stays empty.
  Ran quiet = Run({"env"}, {.vars = {{"VDK_DEBUG", ""}}});
  EXPECT_EQ(quiet.err, "");
  Ran r = Run({"env"}, {.vars = {{"VDK_DEBUG", "1"}}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("\tINFO\tvdk command\t{\"args\": ["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"logDirectory\": \"" + LogDir().string() + "\""), std::string::npos);
  EXPECT_NE(r.err.find("\"pid\": "), std::string::npos);
  const std::string logs = Logs();
  EXPECT_NE(logs.find("\tINFO\tvdk command\t"), std::string::npos) << logs;
  struct stat st {};
  ASSERT_EQ(::stat(LogDir().c_str(), &st), 0);
  // The mask drops the file type bits that stat returns with the mode, leaving the permissions:
  // the log directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(LogDir())) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name.starts_with("vdk-") && name.ends_with(".log")) << name;
  }
}

// The log lines on standard error carry outside text (here the typed
// arguments, in a service's run its names and errors): escaped as every
// note for a person is, so that VDK_DEBUG cannot hand the terminal a
// control sequence.
TEST_F(CommandsTest, DebugLoggingOnStandardErrorIsEscaped) {
  // The bytes e2 80 ae are U+202E and c2 9b is U+009B, a control character that some terminals
  // take as the start of a sequence. The argument names no variable, hence exit code 1, yet it is
  // logged all the same.
  Ran r = Run({"env", "x\x1b]0;t\a\xe2\x80\xae\xc2\x9b"}, {.vars = {{"VDK_DEBUG", "1"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(R"(x\u001b]0;t\u0007\u202e\u009b)"), std::string::npos) << r.err;
  for (std::string_view raw : {"\x1b", "\a", "\xe2\x80\xae", "\xc2\x9b"})
    EXPECT_EQ(r.err.find(raw), std::string::npos) << r.err;
}

TEST_F(CommandsTest, StartRecordRedactsSecretValuesAndFailuresAreLogged) {
  // Covers both spellings of a flag, with the value as the next argument and joined by "=". The
  // key "k" has to stay readable, so the redaction goes by flag and does not blank the whole line.
  Ran r = Run({"secrets", "create", "--key", "k", "--value", "hunter2", "--value=hunter3"});
  EXPECT_EQ(r.code, 1);
  const std::string logs = Logs();
  // The stem shared by both values is searched for, so one check catches hunter2 as well as
  // hunter3.
  EXPECT_EQ(logs.find("hunter"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"--key\", \"k\", \"--value\", \"[REDACTED]\", \"--value=[REDACTED]\""),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("\tERROR\tCLI Action failed\t"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"action\": \"create\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("RecordSpan"), std::string::npos) << "the command's span is logged";
}

TEST_F(CommandsTest, EveryCommandTriesToStartTheDesktopAppAndGoesOnWhenItCannot) {
  vdktest::StubPath stubs;
  auto& open = stubs.Add("open", vdktest::CannedStub()
                                     .WithStderr("Unable to find application named 'Vardeko'\n")
                                     .WithExitCode(1));
  // The stub directory comes first, so "open" resolves to the stub; the system directories behind
  // it keep ordinary tools within reach.
  Ran r = Run({"env", "data"}, {.vars = {{"PATH", stubs.Dir().string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Data().string() + "\n");
  // Compares the complete list of calls, argv[0] included, so a second attempt to open the
  // application would fail here too.
  EXPECT_EQ(open.Calls(),
            (std::vector<std::vector<std::string>>{{"open", "-a", "/Applications/Vardeko.app"}}));
  const std::string logs = Logs();
  // The stub's message ends in a line feed, which must appear in the record as the two characters
  // \n so that the record stays on one line.
  EXPECT_NE(logs.find("\tERROR\tFailed to open Vardeko Application\t{\"command\": [\"open\", "
                      "\"-a\", \"/Applications/Vardeko.app\"], \"output\": \"Unable to find "
                      "application named 'Vardeko'\\n\"}"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("\tDEBUG\tfailed to launch native app\t"), std::string::npos) << logs;
}

TEST_F(CommandsTest, ProfileFileReceivesOneJSONLinePerCommandSpan) {
  const fs::path profile = Home() / "profile.jsonl";
  Run({"env"}, {.vars = {{"VDK_PROFILE_FILE", profile.string()}}});
  // The second run gets the same file. Finding its span right after a line feed, with the first
  // span still present, shows that the program appends and does not truncate.
  Run({"version"}, {.vars = {{"VDK_PROFILE_FILE", profile.string()}}});
  const std::string lines = vdktest::ReadFile(profile);
  EXPECT_NE(lines.find("{\"operation\":\"cli.env\""), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n{\"operation\":\"cli.version\""), std::string::npos) << lines;
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CommandsTest, LoggingThatCannotStartStopsTheProgram) {
  // A plain file takes the place of the directory that should hold the logs, so no log directory
  // can be made below it.
  vdktest::WriteFile(Home() / "Library" / "Logs", "", 0600);
  Ran r = Run({"env"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // start and the end of the message are pinned down, and what lies between is left open.
  EXPECT_EQ(r.err.rfind("failed to init logging: ", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nerror: \"" + (Home() / "Library" / "Logs").string() +
                              "\" is not a directory: vdk keeps accounts, tokens and keys under "
                              "the home directory and needs a folder of that name there: move "
                              "the file away\n"))
      << r.err;
}

TEST_F(CommandsTest, ConfigShowsSetsAndAppends) {
  const std::string path = (Data() / "vdk.conf").string();
  Ran none = Run({"config"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_NE(none.out.find("does not exist"), std::string::npos) << none.out;

  // No file exists yet, so this value is a built-in default. The next key has none and answers
  // with a comment line followed by an empty line in place of the value.
  EXPECT_EQ(Run({"config", "rdp.screensize"}).out, "1024x768\n");
  EXPECT_EQ(Run({"config", "network.forward_proxy"}).out,
            "# network.forward_proxy is not set by \"" + path + "\"\n\n");

  Ran set = Run({"config", "rdp.screensize", "800x600"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "# rdp.screensize set by \"" + path + "\" @ 2:16\n800x600\n");

  // The value holds a space and must remain one list element; the second append must keep it,
  // giving ["/k 1","k2"].
  EXPECT_EQ(Run({"config", "--append", "ssh_agent.keys", "/k 1"}).code, 0);
  Ran appended = Run({"config", "--append", "ssh_agent.keys", "k2"});
  // Skips the leading "#" line and compares the value alone. Were there no line feed, npos + 1
  // would wrap to 0 and the whole output would be compared, which fails as it should.
  EXPECT_EQ(appended.out.substr(appended.out.find('\n') + 1), "[\"/k 1\",\"k2\"]\n");
  Ran whole = Run({"config"});
  EXPECT_NE(whole.out.find("800x600"), std::string::npos) << whole.out;

  vdktest::TempDir cwd;
  // The path is relative to the child's working directory, and "sub" is never created:
  // sub/../other.conf has to be shortened as text to other.conf, as the file system could not walk
  // through a missing directory.
  Ran rel = Run({"config", "--config-file", "sub/../other.conf", "rdp.screensize", "640x480"},
                {.dir = cwd.Path().string()});
  EXPECT_EQ(rel.code, 0) << rel.err;
  EXPECT_NE(rel.out.find("\"" + (cwd.Path() / "other.conf").string() + "\""), std::string::npos)
      << rel.out;
}

TEST_F(CommandsTest, ConfigErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A name without a dot is refused in the same words for reading and for writing; one argument
  // too many gives the usage line, whatever the name.
  for (const Case& tc : std::vector<Case>{
           {{"config", "nodot"}, "error: invalid config name: nodot\n"},
           {{"config", "nodot", "v"}, "error: invalid config name: nodot\n"},
           {{"config", "a.b", "c", "d"}, "error: usage: vdk config [section.key] [value]\n"},
       }) {
    Ran r = Run(tc.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, tc.err);
  }
  // A value the key refuses leaves no file behind.
  Ran bad = Run({"config", "rdp.screensize", "huge"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_FALSE(fs::exists(Data() / "vdk.conf"));
}

TEST_F(CommandsTest, KeyringFailuresStopCommandsAndTheHelperService) {
  const std::string why =
      "invalid keyring type: no such keyring implementation \"bogus\" - see "
      "https://docs.vdk.dev/client/keyring\n";
  Ran cmd = Run({"env"}, {.vars = {{"VDK_KEYRING", "bogus"}}});
  EXPECT_EQ(cmd.code, 1);
  EXPECT_EQ(cmd.out, "");
  EXPECT_EQ(cmd.err, "error: " + why);
  EXPECT_EQ(Logs().find("CLI Action failed"), std::string::npos) << "nothing ran, nothing logged";

  // The helper service reports the same cause under its own prefix and with exit code 2, where a
  // command gives 1.
  Ran helper = Run({"_helper_service"}, {.vars = {{"VDK_KEYRING", "bogus"}}});
  EXPECT_EQ(helper.code, 2);
  EXPECT_EQ(helper.err, "failed to init keyring: " + why);
}

TEST_F(CommandsTest, TeamNamesAreOfferedForConfigAndUse) {
  fs::create_directories(Data());
  vdktest::WriteFile(Data() / "state.json",
                     R"({"version":"v1","default_team":"a","teams":[
      {"id":"a","name":"acme","user":"ann","url":"https://acme.example"},
      {"id":"b","name":"t\u00ebam \"q\"","user":"bob","url":"https://b.example"}]})");
  const std::string names = "acme\nt\u00ebam \"q\"\n";
  EXPECT_EQ(Run({"config", "--generate-bash-completion"}).out, names);
  EXPECT_EQ(Run({"use", "--generate-bash-completion"}).out, names);
  // Once a team is given there is nothing left to offer. In the line after, HXV_TOKEN suppresses
  // the names by being present, even though it is empty.
  EXPECT_EQ(Run({"use", "acme", "--generate-bash-completion"}).out, "");
  EXPECT_EQ(Run({"use", "--generate-bash-completion"}, {.vars = {{"HXV_TOKEN", ""}}}).out, "");
}

TEST_F(CommandsTest, ConfigEditRunsTheEditorProgramWithTheFile) {
  vdktest::StubPath stubs;
  auto& editor = stubs.Add("my-editor", vdktest::CannedStub());
  // EDITOR is split like a shell command: 'two words' loses its quotes and stays one argument, and
  // the file goes last. The edit opens the file in the data directory although --config-file names
  // another.
  Ran r = Run({"config", "--config-file", "/elsewhere.conf", "edit"},
              {.vars = {{"EDITOR", "my-editor --wait 'two words'"},
                        {"PATH", stubs.Dir().string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(editor.Calls(), (std::vector<std::vector<std::string>>{
                                {"my-editor", "--wait", "two words", (Data() / "vdk.conf")}}));

  struct Case {
    std::string editor, err;
  };
  // One case for each stage that can fail: splitting the string, finding the program on PATH, and
  // the editor itself, for which the standard "false" command exits with 1.
  for (const Case& tc : std::vector<Case>{
           {"'unclosed", "error: Error parsing EDITOR string ''unclosed': unterminated quote\n"},
           {"no-such-editor",
            "error: Unable to find editor on PATH no-such-editor: exec: \"no-such-editor\": "
            "executable file not found in $PATH\n"},
           {"false", "error: exit status 1\n"},
       }) {
    Ran e = Run({"config", "edit"}, {.vars = {{"EDITOR", tc.editor}}});
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err, tc.err);
  }
}

TEST_F(CommandsTest, AutocompleteBashInstallsAScriptThatCompletesInARealBash) {
  vdktest::WriteFile(Home() / ".bashrc", "# mine\n", 0644);
  // Detached from a terminal, the program takes yes for its questions, so the installation runs
  // through without input.
  Ran r = Run({"autocomplete", "bash"}, {.vars = {{"SHELL", "/bin/bash"}}, .detached = true});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path script = Data() / "vdk_bash_autocomplete";
  EXPECT_EQ(r.out, "Success! Restart your shell or source \"" + (Home() / ".bashrc").string() +
                       "\" to enable autocomplete for vdk!\n");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The line that was there comes first and the block follows it. The script's path is in single
  // quotes because it contains a space.
  EXPECT_EQ(vdktest::ReadFile(Home() / ".bashrc"),
            "# mine\n# Next three lines automatically added by \"vdk autocomplete\"\n"
            "export PROG=vdk\nsource '" +
                script.string() + "'\nunset PROG\n");

  // The start-up file, sourced by bash, registers the completion; asking it
  // for the words after "vdk k8s" runs the program in completion mode.
  const std::string bin_dir = fs::path(VDK_BINARY).parent_path().string();
  process::Command bash;
  bash.name = "bash";
  // Bash fills COMP_WORDS and COMP_CWORD only while it is completing, so they are set by hand;
  // index 2 is the word under the cursor. The && chain cuts the output short at the first step
  // that fails. An empty word asks for the k8s subcommands, and "--ap" must narrow down to
  // "--append".
  bash.args = {"-c",
               "source ~/.bashrc && complete -p vdk && COMP_WORDS=(vdk k8s '') && COMP_CWORD=2 "
               "&& _vdk_bash_complete && printf '%s\\n' \"${COMPREPLY[@]}\" && "
               "COMP_WORDS=(vdk config --ap) && COMP_CWORD=2 && _vdk_bash_complete && "
               "printf '%s\\n' \"${COMPREPLY[@]}\""};
  bash.SetEnv("HOME", Home().string());
  // The completion function calls vdk by name, so the directory of the built program has to be on
  // PATH.
  bash.SetEnv("PATH", bin_dir + ":/usr/bin:/bin");
  bash.stdout_sink = process::Sink::Capture();
  bash.stderr_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), bash);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out,
            "complete -o bashdefault -o default -o nospace -F _vdk_bash_complete vdk\n"
            "authenticate\nkubeconfig\nlist-clusters\n--append\n");
}

// Team names come from the service at enrolment: completion offers them as
// literal words, quoted for the shell, and never runs what they hold.
TEST_F(CommandsTest, CompletionOffersTeamNamesAsLiteralWordsAndRunsNothing) {
  // Serves as a tripwire: the first two names contain commands that would create this file if a
  // shell ever ran them.
  const fs::path ran = Home() / "ran";
  const std::vector<std::string> names = {"acme$(touch " + ran.string() + ")",
                                          "b`touch " + ran.string() + "`", "team:one 'q'"};
  fs::create_directories(Data());
  std::string teams;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) teams += ",";
    // The names are pasted into the JSON unescaped, which works as long as they hold no double
    // quote or backslash. For i = 1 the id becomes "t1".
    teams += R"({"id":"t)" + std::to_string(i) + R"(","name":")" + names[i] +
             R"(","user":"ann","url":"https://acme.example"})";
  }
  vdktest::WriteFile(Data() / "state.json",
                     R"({"version":"v1","default_team":"t0","teams":[)" + teams + "]}");
  vdktest::WriteFile(Home() / ".bashrc", "", 0644);
  vdktest::WriteFile(Home() / ".zshrc", "", 0644);
  ASSERT_EQ(
      Run({"autocomplete", "bash"}, {.vars = {{"SHELL", "/bin/bash"}}, .detached = true}).code, 0);
  ASSERT_EQ(Run({"autocomplete", "zsh"}, {.vars = {{"FPATH", ""}}, .detached = true}).code, 0);

  const std::string bin_dir = fs::path(VDK_BINARY).parent_path().string();
  auto shell = [&](const std::string& program, std::vector<std::string> args) {
    process::Command cmd;
    cmd.name = program;
    cmd.args = std::move(args);
    cmd.SetEnv("HOME", Home().string());
    cmd.SetEnv("PATH", bin_dir + ":/usr/bin:/bin");
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto out = process::Run(ctx::Background(), cmd);
    EXPECT_TRUE(out) << out.error().Message();
    // A shell that ends with a non-zero status also comes back as an error, so it fails the check
    // above and yields an empty string.
    return out ? out->out : std::string();
  };

  // Each offered word, read back by bash as a command line would be, is
  // the name itself; the typed prefix filters them.
  const std::string bash_out = shell(
      "bash", {"-c",
               "source \"$1\" && COMP_WORDS=(vdk use '') && COMP_CWORD=2 && _vdk_bash_complete && "
               "for w in \"${COMPREPLY[@]}\"; do eval \"got=($w)\"; printf '%s\\n' \"${got[0]}\"; "
               "done && COMP_WORDS=(vdk use ac) && _vdk_bash_complete && "
               "printf 'ac:%s\\n' \"${#COMPREPLY[@]}\"",
               "bash", (Data() / "vdk_bash_autocomplete").string()});
  // The eval in the script parses each offered word again, so a name without quoting would be
  // split or run at that point. After "ac" one of the three names fits, hence "ac:1".
  EXPECT_EQ(bash_out, names[0] + "\n" + names[1] + "\n" + names[2] + "\nac:1\n");
  EXPECT_FALSE(fs::exists(ran)) << "a team name ran in bash";

  // Placed after the bash checks, so those still count on a machine without zsh.
  if (!fs::exists("/usr/bin/zsh") && !fs::exists("/bin/zsh")) {
    GTEST_SKIP() << "zsh is not installed (scripts/install-deps.sh installs it)";
  }
  // zsh's completion system is stood in for by functions that print what
  // they are handed.
  const std::string zsh_out =
      shell("zsh", {"-f", "-c",
                    "compdef() { :; }; _files() { print files; }; "
                    "_describe() { print -rl -- \"${(@P)2}\"; }; source \"$1\" && "
                    "words=(vdk use '') && _vdk_zsh_complete",
                    "zsh", (Data() / "vdk_zsh_autocomplete").string()});
  EXPECT_EQ(zsh_out, names[0] + "\n" + names[1] + "\nteam\\:one 'q'\n");
  EXPECT_FALSE(fs::exists(ran)) << "a team name ran in zsh";
}

// A team or user name holding a line feed or a tab lists as one row with
// the character escaped, never as rows or columns of its own.
TEST_F(CommandsTest, ListTeamsKeepsEachTeamOnOneRow) {
  fs::create_directories(Data());
  vdktest::WriteFile(
      Data() / "state.json",
      R"({"version":"v1","default_team":"t0","teams":[)"
      R"({"id":"t0","name":"acme\nfake\tteam","user":"ann\n","url":"https://acme.example"}]})");
  Ran r = Run({"list-teams", "--columns", "team,username,id"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Widths are counted on the escaped text: acme\nfake\tteam takes 16 columns, plus 4 of spacing,
  // which puts USERNAME at offset 20. Counting the raw characters would shift the later columns.
  EXPECT_EQ(r.out,
            "TEAM                USERNAME    ID    \n"
            "acme\\nfake\\tteam    ann\\n       t0    \n");
  Ran json = Run({"list-teams", "-o", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The JSON output carries the real characters in JSON's own escapes, so a reader gets the name
  // back unchanged.
  EXPECT_NE(json.out.find(R"("team": "acme\nfake\tteam")"), std::string::npos) << json.out;
}

// A state file of another version (here none at all) stops every command
// that loads it, naming the file and what to do, and is left as it was.
TEST_F(CommandsTest, AStateOfAnotherVersionIsNamedWithTheAdvice) {
  fs::create_directories(Data());
  vdktest::WriteFile(Data() / "state.json", "{}");
  // Takes a command that lists and one that would change the default team; both have to stop
  // before anything is written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list-teams"}, {"use", "acme"}}) {
    SCOPED_TRACE(args[0]);
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1);
    const std::string want = "error: state.json: invalid version: '' in " +
                             (Data() / "state.json").string() +
                             ": the file was left as it is: repair it or restore it from a "
                             "backup, or move it aside and enroll again\n";
    EXPECT_EQ(r.err.substr(0, want.size()), want);
    EXPECT_EQ(vdktest::ReadFile(Data() / "state.json"), "{}");
  }
}

TEST_F(CommandsTest, AutocompleteAsksAtTheTerminalAndANoWritesNothing) {
  vdktest::WriteFile(Home() / ".bashrc", "# mine\n", 0644);
  // script(1) gives the program a terminal of its own; the answers are
  // typed into it.
  auto ask = [&](const std::string& answers) {
    process::Command cmd;
    cmd.name = "script";
    // With -e, script passes on the exit status of the program it runs; without it the code
    // returned below would say nothing about vdk. The typescript itself goes to /dev/null.
    cmd.args = {"-qec", std::string("env SHELL=/bin/zsh ") + VDK_BINARY + " autocomplete bash",
                "/dev/null"};
    cmd.SetEnv("HOME", Home().string());
    cmd.UnsetEnv("TMPDIR");
    cmd.stdin_source = process::Stdin::Bytes(answers);
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::SameAsStdout();
    auto r = process::Run(ctx::Background(), cmd);
    // A failed run carries its code and output inside the error. The code is -1 when the command
    // did not get as far as exiting, and the error's message then stands in for the output.
    if (r) return std::pair{0, r->out};
    auto exit = errors::As<process::ExitError>(r.error());
    return std::pair{exit ? exit->status.code : -1, exit ? exit->out : r.error().Message()};
  };
  auto [code, out] = ask("n\n");
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("Your shell does not appear to be bash (SHELL is \"/bin/zsh\"), are you "
                     "sure you want to continue [y/N]? "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("error: User cancelled operation."), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(Data() / "vdk_bash_autocomplete"));
  EXPECT_EQ(vdktest::ReadFile(Home() / ".bashrc"), "# mine\n");

  // Case and surrounding spaces do not matter in an answer: " YES " must count just like "y".
  auto [yes_code, yes_out] = ask("y\n YES \n");
  EXPECT_EQ(yes_code, 0) << yes_out;
  EXPECT_NE(vdktest::ReadFile(Home() / ".bashrc").find("export PROG=vdk"), std::string::npos);
}

// A start-up file that is not there is made; one that holds the block
// already is left alone; a last line without its line end keeps it.
TEST_F(CommandsTest, AutocompleteMakesAMissingStartUpFileAndAddsItsBlockOnce) {
  const std::string bash_block =
      "# Next three lines automatically added by \"vdk autocomplete\"\n"
      "export PROG=vdk\nsource '" +
      (Data() / "vdk_bash_autocomplete").string() + "'\nunset PROG\n";
  const std::string zsh_block =
      "# Next three lines automatically added by \"vdk autocomplete\"\n"
      "export PROG=vdk\nsource '" +
      (Data() / "vdk_zsh_autocomplete").string() + "'\nunset PROG\n";
  // The last line has no line feed, so one has to be added before the block; otherwise the block's
  // first line would run on from the alias. No .bashrc is written, so that file must be created.
  vdktest::WriteFile(Home() / ".zshrc", "alias x=y", 0644);
  // The second pass must report success again and leave both files exactly as the first pass did,
  // so the block is not added twice.
  for (int run = 0; run < 2; ++run) {
    Ran bash = Run({"autocomplete", "bash"}, {.vars = {{"SHELL", "/bin/bash"}}, .detached = true});
    EXPECT_EQ(bash.code, 0) << bash.err;
    EXPECT_EQ(bash.out, "Success! Restart your shell or source \"" + (Home() / ".bashrc").string() +
                            "\" to enable autocomplete for vdk!\n");
    EXPECT_EQ(vdktest::ReadFile(Home() / ".bashrc"), bash_block) << "run " << run;
    Ran zsh = Run({"autocomplete", "zsh"}, {.vars = {{"FPATH", ""}}, .detached = true});
    EXPECT_EQ(zsh.code, 0) << zsh.err;
    EXPECT_EQ(vdktest::ReadFile(Home() / ".zshrc"), "alias x=y\n" + zsh_block) << "run " << run;
  }
  struct stat st {};
  ASSERT_EQ(::stat((Home() / ".bashrc").c_str(), &st), 0);
  // 0022 picks out the write bits of group and others.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "only the user may change what the shell runs";
}

// A .zshrc that never loads the completion system: a new interactive zsh
// prints no error and completes through the script.
TEST_F(CommandsTest, AutocompleteZshCompletesInAFreshZshWithoutCompinit) {
  if (!fs::exists("/usr/bin/zsh") && !fs::exists("/bin/zsh")) {
    GTEST_SKIP() << "zsh is not installed (scripts/install-deps.sh installs it)";
  }
  ASSERT_EQ(Run({"autocomplete", "zsh"}, {.vars = {{"FPATH", ""}}, .detached = true}).code, 0);
  // Debian's system-wide zshrc would load it otherwise.
  vdktest::WriteFile(Home() / ".zshenv", "skip_global_compinit=1\n", 0644);
  const std::string bin_dir = fs::path(VDK_BINARY).parent_path().string();
  auto zsh = [&](std::vector<std::string> args) {
    process::Command cmd;
    cmd.name = "zsh";
    cmd.args = std::move(args);
    cmd.SetEnv("HOME", Home().string());
    cmd.SetEnv("PATH", bin_dir + ":/usr/bin:/bin");
    cmd.SetEnv("TERM", "dumb");
    // ZDOTDIR would make zsh look for its start-up files somewhere other than the test's home.
    cmd.UnsetEnv("ZDOTDIR");
    cmd.UnsetEnv("FPATH");
    // Empty input means that an interactive shell meets the end of input at once and does not wait
    // for someone to type.
    cmd.stdin_source = process::Stdin::Bytes("");
    cmd.stdout_sink = process::Sink::Capture();
    cmd.stderr_sink = process::Sink::Capture();
    auto out = process::Run(ctx::Background(), cmd);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? std::pair{out->out, out->err} : std::pair{std::string(), std::string()};
  };
  auto [registered, err] = zsh({"-i", "-c", "print -r -- \"${_comps[vdk]}\""});
  // _comps is the table in which zsh's completion system maps commands to functions. An entry for
  // vdk, with nothing on standard error, shows that the installed lines got that system loaded by
  // themselves.
  EXPECT_EQ(err, "");
  EXPECT_EQ(registered, "_vdk_zsh_complete\n");

  // Tab typed at a real prompt: zsh lists the subcommands.
  auto [typed, typed_err] = zsh(
      {"-f", "-c",
       "zmodload zsh/zpty && zpty z zsh -i && zpty -w -n z $'vdk kubernetes \\t' && out= && "
       "for i in {1..600}; do zpty -r -t z chunk && out+=$chunk; "
       "[[ $out == *list-clusters* ]] && break; sleep 0.1; done; zpty -d z; print -r -- \"$out\""});
  // The outer zsh drives an inner interactive one through a pseudo-terminal. It polls up to 600
  // times with pauses of 0.1 seconds, so about a minute at the slow end, and stops as soon as
  // list-clusters appears.
  EXPECT_NE(typed.find("authenticate   kubeconfig     list-clusters"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("command not found"), std::string::npos) << typed;
}

TEST_F(CommandsTest, AutocompleteZshTakesAnEmptyFpathAsZsh) {
  vdktest::WriteFile(Home() / ".zshrc", "", 0644);
  // FPATH is present but empty, and its presence has to be enough for the shell to pass as zsh.
  // VDK_DEBUG copies the log to standard error, where the checks below look for the questions.
  Ran r =
      Run({"autocomplete", "zsh"}, {.vars = {{"FPATH", ""}, {"VDK_DEBUG", "1"}}, .detached = true});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(Data() / "vdk_zsh_autocomplete"));
  // Without a terminal each question is answered yes and left in the log.
  EXPECT_EQ(r.err.find("does not appear to be zsh"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\tWARN\tAppend autocomplete script activation to"), std::string::npos)
      << r.err;
}

}  // namespace
