#include "sshutils/match/match.h"

#include <cctype>
#include <vector>

namespace sshutils::match {

// The matcher walks the pattern once over a row of "prefix matched" flags,
// so time is O(pattern x subject) and memory O(subject) whatever the stars:
// patterns come from files the user may not control (known_hosts, included
// configs), and backtracking over many stars would be exponential and deep.
//
// A star is any run of bytes. A run of two or more stars is one star that may
// start only where some subject is left: after a star, another star is tried
// only against a non-empty rest of the subject, so "a**" does not match "a"
// while "a**c" matches "ac".
bool MatchPattern(std::string_view s, std::string_view p) {
  if (p.find('*') == std::string_view::npos) {
    if (p.size() != s.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] != '?' && p[i] != s[i]) return false;
    }
    return true;
  }
  const size_t n = s.size();
  // row[j]: the pattern read so far matches the first j bytes of the subject.
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[0] = 1;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '*') {
      size_t run = 0;
      while (i < p.size() && p[i] == '*') {
        ++i;
        ++run;
      }
      const bool needs_rest = run >= 2;
      char any = 0;  // the star may start at some k <= j
      for (size_t j = 0; j <= n; ++j) {
        if (row[j] && (!needs_rest || j < n)) any = 1;
        next[j] = any;
      }
    } else {
      next[0] = 0;
      for (size_t j = 0; j < n; ++j) {
        next[j + 1] = static_cast<char>(row[j] && (p[i] == '?' || p[i] == s[j]));
      }
      ++i;
    }
    row.swap(next);
  }
  return row[n] != 0;
}

bool MatchPatternList(std::string_view subject, const std::vector<std::string>& patterns,
                      bool lower) {
  std::string folded;
  return JudgeList(patterns, [&](size_t, std::string_view pattern) {
           if (!lower) return MatchPattern(subject, pattern);
           folded.assign(pattern);
           for (char& ch : folded) {
             ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
           }
           return MatchPattern(subject, folded);
         }) == ListMatch::kMatch;
}

}  // namespace sshutils::match
