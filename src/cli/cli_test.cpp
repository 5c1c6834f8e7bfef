#include "cli/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

namespace {

// An application with one command "run" (alias "r") with every flag kind,
// and a parent "grp" with an action and a subcommand "sub".
struct Fixture {
  std::ostringstream out, err;
  cli::App app;
  std::optional<cli::Context> seen;  // the context the action ran with
  std::string seen_cmd;
  std::string seen_help_name;  // read while the parents are alive
  bool seen_parent_append = false;

  Fixture() {
    app.Name = "prog";
    app.Usage = "A program";
    app.Version = "1.0 release";
    app.EnableBashCompletion = true;
    app.Writer = &out;
    app.ErrWriter = &err;
    auto record = [this](std::string name) {
      return [this, name](cli::Context& c) -> errors::Status {
        seen = c;
        seen_cmd = name;
        seen_help_name = c.HelpName();
        seen_parent_append = c.parent() != nullptr && c.parent()->Bool("append");
        return {};
      };
    };
    cli::Command run{.Name = "run", .Aliases = {"r"}, .Usage = "Run it"};
    run.Flags = {
        {.Name = "team", .Usage = "the team", .EnvVar = "CLI_TEST_TEAM"},
        {.Name = "output, o", .Usage = "format", .Value = "default"},
        {.Name = "yes,y", .Usage = "answer yes", .Kind = cli::FlagKind::kSwitch},
        {.Name = "default", .Usage = "make default", .Kind = cli::FlagKind::kSwitchTrue},
        {.Name = "via,bastion", .Usage = "hops", .Kind = cli::FlagKind::kRepeatable},
    };
    run.Action = record("run");
    cli::Command sub{.Name = "sub", .Usage = "The sub", .Action = record("sub")};
    cli::Command grp{.Name = "grp", .Usage = "Group"};
    grp.Flags = {{.Name = "append", .Kind = cli::FlagKind::kSwitch}};
    grp.Subcommands = {sub};
    grp.Action = record("grp");
    cli::Command req{.Name = "req", .Usage = "Needs a flag"};
    req.Flags = {{.Name = "domain", .Usage = "the domain", .Required = true},
                 {.Name = "account, a", .Usage = "the account", .Required = true}};
    req.Action = record("req");
    cli::Command fail{.Name = "fail", .Hidden = true};
    fail.Action = [](cli::Context&) -> errors::Status {
      return errors::Fail(errors::Errorf("outer: %w", cli::Exit("inner", 124)));
    };
    app.Commands = {run, grp, req, fail};
  }

  errors::Status Run(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    return app.Run(args);
  }
};

TEST(CliTest, FlagsOfEveryKindAnywhereAmongTheArguments) {
  Fixture f;
  ASSERT_TRUE(f.Run({"run", "a", "--team=t1", "-o", "json", "b", "-y", "--via", "h1", "-bastion=h2",
                     "--default=false", "--", "-c", "--team"}));
  ASSERT_EQ(f.seen_cmd, "run");
  const cli::Context& c = *f.seen;
  EXPECT_EQ(c.Args(), (std::vector<std::string>{"a", "b", "-c", "--team"}));
  EXPECT_EQ(c.String("team"), "t1");
  EXPECT_EQ(c.String("o"), "json");
  EXPECT_EQ(c.String("output"), "json");
  EXPECT_TRUE(c.Bool("yes"));
  EXPECT_FALSE(c.Bool("default"));
  EXPECT_EQ(c.StringSlice("via"), (std::vector<std::string>{"h1", "h2"}));
}

TEST(CliTest, DefaultsAndAliases) {
  Fixture f;
  ASSERT_TRUE(f.Run({"r"}));
  ASSERT_EQ(f.seen_cmd, "run");
  EXPECT_EQ(f.seen->String("output"), "default");
  EXPECT_TRUE(f.seen->Bool("default"));
  EXPECT_FALSE(f.seen->Bool("yes"));
  EXPECT_FALSE(f.seen->IsSet("output"));
  EXPECT_TRUE(f.seen->StringSlice("via").empty());
}

TEST(CliTest, EnvironmentFallBackCountsWhenSetEvenEmptyAndLosesToTheCommandLine) {
  struct Case {
    const char* env;  // null: unset
    std::vector<std::string> args;
    std::string want;
    bool want_set;
  };
  for (const Case& tc : std::vector<Case>{{nullptr, {}, "", false},
                                          {"", {}, "", true},
                                          {"envteam", {}, "envteam", true},
                                          {"envteam", {"--team", "flag"}, "flag", true}}) {
    if (tc.env) {
      setenv("CLI_TEST_TEAM", tc.env, 1);
    } else {
      unsetenv("CLI_TEST_TEAM");
    }
    Fixture f;
    std::vector<std::string> args{"run"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    ASSERT_TRUE(f.Run(args));
    EXPECT_EQ(f.seen->String("team"), tc.want) << (tc.env ? tc.env : "(unset)");
    EXPECT_EQ(f.seen->IsSet("team"), tc.want_set) << (tc.env ? tc.env : "(unset)");
  }
  unsetenv("CLI_TEST_TEAM");
}

TEST(CliTest, SubcommandIsChosenByTheFirstPositionalAndParentFlagsStayWithTheParent) {
  Fixture f;
  ASSERT_TRUE(f.Run({"grp", "--append", "sub", "x"}));
  EXPECT_EQ(f.seen_cmd, "sub");
  EXPECT_EQ(f.seen->Args(), std::vector<std::string>{"x"});
  EXPECT_FALSE(f.seen->Bool("append"));  // a command reads only its own flags
  EXPECT_TRUE(f.seen_parent_append);
  EXPECT_EQ(f.seen_help_name, "prog grp sub");

  Fixture g;
  ASSERT_TRUE(g.Run({"grp", "a.b", "--append", "v"}));
  EXPECT_EQ(g.seen_cmd, "grp");
  EXPECT_EQ(g.seen->Args(), (std::vector<std::string>{"a.b", "v"}));
  EXPECT_TRUE(g.seen->Bool("append"));
}

TEST(CliTest, UsageErrorsPrintTheReasonAndHelpOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  for (const Case& tc : std::vector<Case>{
           {{"--bogus"}, "Incorrect Usage. flag provided but not defined: -bogus"},
           {{"run", "--bogus"}, "Incorrect Usage: flag provided but not defined: -bogus"},
           {{"run", "--team"}, "Incorrect Usage: flag needs an argument: -team"},
           {{"run", "--yes=maybe"},
            "Incorrect Usage: invalid boolean value \"maybe\" for -yes: parse error"},
       }) {
    Fixture f;
    auto st = f.Run(tc.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(cli::ExitCode(st), 1);
    EXPECT_EQ(f.out.str().substr(0, f.out.str().find('\n')), tc.first_line);
    EXPECT_NE(f.out.str().find("\n\nNAME:\n"), std::string::npos) << f.out.str();
    EXPECT_EQ(f.err.str(), "");
    EXPECT_FALSE(f.seen);
  }
}

TEST(CliTest, UnknownCommandsExitThree) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"nope"}, {"help", "nope"}, {"nope", "x"}}) {
    Fixture f;
    auto st = f.Run(args);
    EXPECT_EQ(cli::ExitCode(st), 3);
    EXPECT_EQ(f.err.str(), "No help topic for 'nope'\n");
  }
}

TEST(CliTest, MissingRequiredFlagsAreNamedTogetherAndShowTheHelpWithoutRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"req"}, "Required flags \"domain, account\" not set\n"},
      {{"req", "-a", "x"}, "Required flag \"domain\" not set\n"},
      {{"req", "--domain", "d"}, "Required flag \"account\" not set\n"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto st = f.Run(tc.args);
    EXPECT_EQ(cli::ExitCode(st), 1) << tc.err;
    EXPECT_FALSE(f.seen) << tc.err;
    EXPECT_EQ(f.out.str().rfind("NAME:\n   prog req - Needs a flag\n", 0), 0u) << f.out.str();
    EXPECT_EQ(f.err.str(), tc.err);
  }
  Fixture g;
  EXPECT_TRUE(g.Run({"req", "--domain", "d", "--account="}));
  EXPECT_EQ(g.seen_cmd, "req");
}

TEST(CliTest, ExitErrorInsideAnotherSetsTheCodeAndOnlyItsMessageIsWritten) {
  Fixture f;
  auto st = f.Run({"fail"});
  EXPECT_EQ(cli::ExitCode(st), 124);
  EXPECT_EQ(f.err.str(), "inner\n");
  EXPECT_EQ(cli::ExitCode(errors::Status()), 0);
  EXPECT_EQ(cli::ExitCode(errors::Fail(errors::New("x"))), 1);
}

TEST(CliTest, VersionAndHelp) {
  Fixture f;
  ASSERT_TRUE(f.Run({"--version"}));
  EXPECT_EQ(f.out.str(), "prog version 1.0 release\n");
  Fixture g;
  ASSERT_TRUE(g.Run({}));
  EXPECT_NE(g.out.str().find("   run, r   Run it\n"), std::string::npos) << g.out.str();
  EXPECT_EQ(g.out.str().find("fail"), std::string::npos) << "hidden commands are not listed";
  Fixture h;
  ASSERT_TRUE(h.Run({"run", "-h"}));
  EXPECT_FALSE(h.seen);
  EXPECT_NE(h.out.str().find("--via value, --bastion value"), std::string::npos) << h.out.str();
}

TEST(CliTest, CompletionPrintsCandidatesInsteadOfRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {{}, "run\ngrp\nreq\nhelp\n"},
           {{"grp"}, "sub\n"},
           {{"run", "--t"}, "--team\n"},
           {{"run", "x"}, ""},
       }) {
    Fixture f;
    auto args = tc.args;
    args.emplace_back(cli::kCompletionFlag);
    ASSERT_TRUE(f.Run(args));
    EXPECT_FALSE(f.seen);
    EXPECT_EQ(f.out.str(), tc.want);
  }
  Fixture f;
  f.app.Commands[0].BashComplete = [&f](cli::Context& c) { f.out << "custom " << c.NArg(); };
  ASSERT_TRUE(f.Run({"run", "a", std::string(cli::kCompletionFlag)}));
  EXPECT_EQ(f.out.str(), "custom 1");
}

TEST(CliTest, SetGivesAFlagAValueForLaterReaders) {
  Fixture f;
  ASSERT_TRUE(f.Run({"run"}));
  cli::Context c = *f.seen;
  ASSERT_TRUE(c.Set("team", "alice"));
  EXPECT_EQ(c.String("team"), "alice");
  EXPECT_TRUE(c.IsSet("team"));
  auto st = c.Set("nope", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no such flag -nope");
}

}  // namespace
