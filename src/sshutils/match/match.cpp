#include "sshutils/match/match.h"

#include <cctype>

namespace sshutils::match {

// Recursion happens only at a star, and each level consumes that star, so the
// depth is bounded by the number of stars in the pattern.
bool MatchPattern(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0;
  while (true) {
    if (pi == p.size()) return si == s.size();
    if (p[pi] == '*') {
      ++pi;
      if (pi == p.size()) return true;
      if (p[pi] == '?' || p[pi] == '*') {
        // The empty remainder of the subject is not tried: a star followed by
        // "?" or "*" needs at least one more byte.
        for (size_t k = si; k < s.size(); ++k) {
          if (MatchPattern(s.substr(k), p.substr(pi))) return true;
        }
        return false;
      }
      const char c = p[pi];
      for (size_t k = si; k < s.size(); ++k) {
        if (s[k] == c && MatchPattern(s.substr(k + 1), p.substr(pi + 1))) return true;
      }
      return false;
    }
    if (si == s.size()) return false;
    if (p[pi] != '?' && p[pi] != s[si]) return false;
    ++si;
    ++pi;
  }
}

bool MatchPatternList(std::string_view subject, const std::vector<std::string>& patterns,
                      bool lower) {
  bool matched = false;
  for (const std::string& raw : patterns) {
    std::string pattern = raw;
    if (lower) {
      for (char& ch : pattern) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    std::string_view pv = pattern;
    const bool negated = !pv.empty() && pv.front() == '!';
    if (negated) pv.remove_prefix(1);
    if (MatchPattern(subject, pv)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

}  // namespace sshutils::match
