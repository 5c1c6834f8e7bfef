#include "text/sprintf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace text {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

TEST(SprintfTest, FormatsCommonVerbsAsMessagesUseThem) {
  struct Case {
    std::string got, want;
  };
  std::string s = "x";
  const char* null_text = nullptr;
  std::optional<int> none;
  Case cases[] = {
      {Sprintf("failed after %d attempts: %s", 1000, std::string("/tmp/a")),
       "failed after 1000 attempts: /tmp/a"},
      {Sprintf("%v %v %v", true, -5, 7u), "true -5 7"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x %08b", 255, 255, 255, 5), "ff FF 0xff 00000101"},
      {Sprintf("%x % x", std::string("\x01\xab"), std::string("ab")), "01ab 61 62"},
      {Sprintf("%.3s|%6s|%-4s|", "abcdef", "ab", "ab"), "abc|    ab|ab  |"},
      {Sprintf("%s and %v", Named{}, Named{}), "named and named"},
      {Sprintf("%v %s", null_text, none), "<nil> %!s(<nil>)"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%d", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%c%c", 'h', U'é'), "hé"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%T %T", s, 3), "string int"},
      {Sprintf("%d", s), "%!d(string=x)"},
      {Sprintf("%s %s", 1), "%!s(int=1) %!s(MISSING)"},
      {Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, OperandsOfVerbCountsEveryConsumingDirective) {
  EXPECT_EQ(OperandsOfVerb("%w: %d%% of %s: %w", 'w'), (std::vector<size_t>{0, 3}));
  EXPECT_TRUE(OperandsOfVerb("no verbs", 'w').empty());
}

}  // namespace
}  // namespace text
