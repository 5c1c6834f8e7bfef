// Glob matching as ssh_config and known_hosts use it: host names, users and
// keywords against patterns where "*" is any run of bytes and "?" exactly one
// byte. Used by the ssh_config parser (IgnoreUnknown), the per-host
// evaluation (Host lines, Match criteria) and the known_hosts checker. Pure
// functions, safe from any thread; nothing here fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sshutils::match {

// Whether subject matches pattern, byte by byte and case-sensitive (callers
// lower-case both sides where case must not matter). Every byte other than
// "*" and "?" stands for itself.
bool MatchPattern(std::string_view subject, std::string_view pattern);

// Whether subject matches the list: at least one pattern without a leading
// "!" matches and no "!"-negated pattern matches. An empty list, or one of
// negated patterns only, matches nothing. With lower set, every pattern is
// lower-cased (ASCII) first; the caller lower-cases the subject.
bool MatchPatternList(std::string_view subject, const std::vector<std::string>& patterns,
                      bool lower);

}  // namespace sshutils::match
