// Glob matching as ssh_config and known_hosts use it: host names, users and
// keywords against patterns where "*" is any run of bytes and "?" exactly one
// byte. Used by the ssh_config parser (IgnoreUnknown), the per-host
// evaluation (Host lines, Match criteria) and the known_hosts checker. Pure
// functions, safe from any thread; nothing here fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sshutils::match {

// Whether subject matches pattern, byte by byte and case-sensitive (callers
// lower-case both sides where case must not matter). Every byte other than
// "*" and "?" stands for itself.
bool MatchPattern(std::string_view subject, std::string_view pattern);

// What a pattern list says of a subject.
enum class ListMatch {
  kNone,     // no pattern matches
  kMatch,    // a pattern without "!" matches and no negated one does
  kNegated,  // a "!"-negated pattern matches, whatever else does
};

// The list rule on its own, for lists whose patterns do not all match as
// globs (a known_hosts line may hold hashed names): matches(i, pattern) tells
// whether the i-th pattern, its leading "!" removed, matches the subject.
// Every list of host patterns goes through here, so that a negation is never
// read as a literal "!" by one caller and as an exclusion by another.
template <class Matches>
ListMatch JudgeList(const std::vector<std::string>& patterns, Matches&& matches) {
  ListMatch out = ListMatch::kNone;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string_view p = patterns[i];
    const bool negated = p.starts_with('!');
    if (negated) p.remove_prefix(1);
    if (!matches(i, p)) continue;
    if (negated) return ListMatch::kNegated;
    out = ListMatch::kMatch;
  }
  return out;
}

// Whether subject matches the list of globs: JudgeList gives kMatch. An
// empty list, or one of negated patterns only, matches nothing. With lower
// set, every pattern is lower-cased (ASCII) first; the caller lower-cases
// the subject.
bool MatchPatternList(std::string_view subject, const std::vector<std::string>& patterns,
                      bool lower);

}  // namespace sshutils::match
