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
      {"ab", "a**", true},
      {"abc", "a***c", true},
      {"ac", "a**c", true},  // the run needs some subject left, not a byte of its own
      {"a", "a**c", false},
      {"abc", "a**?", true},
      {"ab", "a**?", true},
      {"a", "*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPattern(c.subject, c.pattern), c.want)
        << "subject " << c.subject << " pattern " << c.pattern;
  }
}

TEST(MatchPatternTest, HostilePatternsNeitherBacktrackNorRecurse) {
  const std::string subject(2000, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "*a";
  EXPECT_FALSE(MatchPattern(subject, pattern + "b"));
  EXPECT_TRUE(MatchPattern(subject, pattern));
  EXPECT_TRUE(MatchPattern(subject, std::string(100000, '*')));
  EXPECT_FALSE(MatchPattern("", std::string(100000, '*')));
}

// The matcher as the rules read, step by step with backtracking: the
// reference the linear matcher must agree with.
bool Reference(std::string_view s, std::string_view p) {
  if (p.empty()) return s.empty();
  if (p[0] == '*') {
    p.remove_prefix(1);
    if (p.empty()) return true;
    if (p[0] == '?' || p[0] == '*') {
      for (size_t k = 0; k < s.size(); ++k) {
        if (Reference(s.substr(k), p)) return true;
      }
      return false;
    }
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == p[0] && Reference(s.substr(k + 1), p.substr(1))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  if (p[0] != '?' && p[0] != s[0]) return false;
  return Reference(s.substr(1), p.substr(1));
}

// Every pattern and subject over a small alphabet up to a few bytes.
TEST(MatchPatternTest, AgreesWithTheStepwiseRules) {
  const auto all = [](std::string_view alphabet, size_t max_len) {
    std::vector<std::string> out{""};
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i].size() == max_len) continue;
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    return out;
  };
  const auto subjects = all("ab", 5);
  for (const std::string& p : all("ab*?", 5)) {
    for (const std::string& s : subjects) {
      ASSERT_EQ(MatchPattern(s, p), Reference(s, p)) << "subject " << s << " pattern " << p;
    }
  }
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
