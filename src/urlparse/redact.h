// Hiding the password of a URL's user information wherever a URL is shown:
// error texts, log records, the HTTP debug dumps and cURL lines, the
// program's start record. One function, so that every place that shows a
// URL hides the same part of it. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace urlparse {

// What a URL's password is replaced with.
inline constexpr std::string_view kRedactedPassword = "xxxxx";

// The URL text with the password of its user information replaced by
// kRedactedPassword. Parsers disagree on where the authority ends
// ("//user:pa/ss@host" has the user information "user:pa" to a strict one
// and "user:pa/ss" to a lax one), so the widest reading is taken: after
// "scheme://" (or a leading "//"), everything from the first ':' to the
// last '@' is replaced. The user name and every other character stay as
// they are; text without an '@' after the scheme, without a ':' before that
// '@', or with no authority at all ("mailto:") comes back unchanged. Takes
// any text, also one that does not parse as a URL.
std::string RedactPassword(std::string_view url);

// True when url starts with "scheme://" or "//".
bool StartsWithAuthority(std::string_view url);

}  // namespace urlparse
