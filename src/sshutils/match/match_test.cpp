#include "sshutils/match/match.h"

#include <gtest/gtest.h>

namespace sshutils::match {
namespace {

TEST(MatchPatternTest, Globs) {
  struct Case {
    const char* subject;
    const char* pattern;
    bool want;
  };
  const Case cases[] = {
      {"", "*", true},
      {"anything", "*", true},
      {"a", "a*", true},
      {"a", "a**", false},  // two stars need a byte after the first
      {"", "**", false},
      {"a", "*?", true},
      {"", "*?", false},
      {"ab", "*?", true},
      {"a", "?", true},
      {"", "?", false},
      {"ab", "?", false},
      {"abbc", "a*c", true},
      {"ac", "a*c", true},
      {"abcd", "a*c", false},
      {"abcbc", "a*bc", true},
      {"web1", "web*", true},
      {"WEB1", "web*", false},
      {"", "", true},
      {"a", "", false},
      {"", "a", false},
      {"host.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"a.b.c", "*.*.*", true},
      {"a.b", "*.*.*", false},
      {"xay", "x?y", true},
      {"10.0.0.1", "10.0.*.?", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPattern(c.subject, c.pattern), c.want)
        << "subject " << c.subject << " pattern " << c.pattern;
  }
}

TEST(MatchPatternTest, ManyStarsAgainstALongMissDoNotBlowUp) {
  // Each star level consumes one star, so a hostile pattern is slow at worst
  // polynomially in the subject, not unbounded.
  std::string subject(40, 'a');
  EXPECT_FALSE(MatchPattern(subject, "*a*a*a*b"));
}

TEST(MatchPatternListTest, PositiveAndNegatedPatterns) {
  struct Case {
    const char* subject;
    std::vector<std::string> patterns;
    bool lower;
    bool want;
  };
  const Case cases[] = {
      {"web", {"web", "db"}, false, true},
      {"db", {"web", "db"}, false, true},
      {"cache", {"web", "db"}, false, false},
      {"a.example.com", {"*.example.com", "!bastion.example.com"}, false, true},
      {"bastion.example.com", {"*.example.com", "!bastion.example.com"}, false, false},
      // The negation wins wherever it stands in the list.
      {"bastion.example.com", {"!bastion.example.com", "*.example.com"}, false, false},
      {"anything", {"!other"}, false, false},
      {"anything", {}, false, false},
      {"web1", {"WEB*"}, true, true},
      {"web1", {"WEB*"}, false, false},
      {"web1", {"!WEB*", "*"}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPatternList(c.subject, c.patterns, c.lower), c.want) << c.subject;
  }
}

}  // namespace
}  // namespace sshutils::match
