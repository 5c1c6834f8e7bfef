// Form-encoded URL queries ("a=1&b=x+y"), escaped the way HTML forms and
// most URL libraries write them: for settings that travel in a URL's query,
// such as the options of log-output URLs. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace urlparse {

// A query's pairs in the order they appear.
using Query = std::vector<std::pair<std::string, std::string>>;

// Decodes "k=v&k2=v2" ('+' is a space, %XX a byte). A pair without '=' has
// an empty value; empty pairs are skipped. Fails on a malformed escape or
// on ';', which older decoders took as a separator.
errors::Result<Query> ParseQuery(std::string_view raw);

// As ParseQuery, but a pair that cannot be decoded (or holds ';') is
// dropped while the others count, as browsers and most servers read a
// query. Never fails.
Query ParseQueryLenient(std::string_view raw);

// A path's %XX escapes decoded ('+' stays '+'). Fails on a malformed escape.
errors::Result<std::string> PathUnescape(std::string_view s);

// The first value of key, or nullptr.
const std::string* QueryGet(const Query& q, std::string_view key);

// Form escaping: letters, digits and "-_.~" stay, a space becomes '+', every
// other byte %XX in upper-case hexadecimal.
std::string QueryEscape(std::string_view s);

// A path as it may stand in a URL: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte (a space too) becomes %XX.
std::string PathEscape(std::string_view path);

// One part of a URL's user information (the name or the password): letters,
// digits, "-_.~" and "$&+,;=" stay, every other byte (":", "@", "/", "?"
// among them) becomes %XX, so the parts split again where they were joined.
std::string UserinfoEscape(std::string_view part);

// "k=v&..." with the pairs sorted by key (stable for equal keys), both sides
// escaped with QueryEscape.
std::string EncodeQuery(Query q);

}  // namespace urlparse
