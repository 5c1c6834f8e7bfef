#include "vdk/flag/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Runs a command carrying the listing flags on args and hands its context
// to check.
void WithContext(std::vector<std::string> args, const std::function<void(cli::Context&)>& check) {
  std::ostringstream out, err;
  cli::App app;
  app.Name = "vdk";
  app.Writer = &out;
  app.ErrWriter = &err;
  cli::Command cmd{.Name = "list"};
  cmd.Flags = vdk::flag::OutputFlags();
  cmd.Flags.push_back(vdk::flag::Selector());
  cmd.Flags.push_back(vdk::flag::Project());
  bool ran = false;
  cmd.Action = [&](cli::Context& c) -> errors::Status {
    ran = true;
    check(c);
    return {};
  };
  app.Commands = {cmd};
  args.insert(args.begin(), {"vdk", "list"});
  ASSERT_TRUE(app.Run(args)) << out.str();
  ASSERT_TRUE(ran);
}

TEST(FlagTest, SudoDisplayNameAnswersToBothNames) {
  EXPECT_EQ(vdk::flag::SudoDisplayName().Names(),
            (std::vector<std::string>{"sudo-display-name", "sudo"}));
}

TEST(FlagTest, ParseOutput) {
  EXPECT_EQ(*vdk::flag::ParseOutput(nullptr), vdk::flag::OutputFormat::kDefault);
  struct Case {
    std::vector<std::string> args;
    std::optional<vdk::flag::OutputFormat> want;  // none: the error
  };
  for (const Case& tc :
       std::vector<Case>{{{}, vdk::flag::OutputFormat::kDefault},
                         {{"-o", "JSON"}, vdk::flag::OutputFormat::kJSON},
                         {{"--output=describe"}, vdk::flag::OutputFormat::kDescribe},
                         {{"-o", "yaml"}, std::nullopt}}) {
    WithContext(tc.args, [&](cli::Context& c) {
      auto got = vdk::flag::ParseOutput(&c);
      if (tc.want) {
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, *tc.want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "unknown output format: yaml");
      }
    });
  }
}

TEST(FlagTest, ParseColumnsKeepsFirstOccurrencesAndEmptyNames) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  for (const Case& tc :
       std::vector<Case>{{"", {}}, {"b,a,b", {"b", "a"}}, {",", {""}}, {"a, b", {"a", " b"}}}) {
    WithContext({"--columns", tc.value},
                [&](cli::Context& c) { EXPECT_EQ(vdk::flag::ParseColumns(c), tc.want); });
  }
}

TEST(FlagTest, SelectorWithProjectFlags) {
  const std::map<std::string, std::string> m{{"project", "project_name"}};
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the selector text, or the error message
    bool ok;
  };
  for (const Case& tc : std::vector<Case>{
           {{}, "", true},
           {{"-l", "assigned=true"}, "assigned=true", true},
           {{"-p", "a"}, "project_name=a", true},
           {{"-p", "b", "--project", "a", "-l", "env=prod"},
            "env=prod,project_name in (a,b)",
            true},
           {{"-l", "project_name=x"}, "project_name=x", true},
           {{"-l", "project_name=x", "-p", "a"},
            "conflicting flag 'project' and selector 'project_name'",
            false},
           {{"-l", "env in prod"},
            "the provided selector \"env in prod\" is not valid: found 'prod', expected: '('",
            false},
       }) {
    WithContext(tc.args, [&](cli::Context& c) {
      auto s = vdk::flag::ParseSelectorWithFlags(c, m);
      ASSERT_EQ(bool(s), tc.ok);
      EXPECT_EQ(s ? s->String() : s.error().Message(), tc.want);
    });
  }
}

}  // namespace
