// The small part of URL handling that output names need: splitting a URL
// into scheme, authority, path and query, and form-encoded queries
// ("a=1&b=x+y"), escaped the way HTML forms and most URL libraries do.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace sinklog {

// A URL split into its parts (RFC 3986), none of them decoded. "stderr" has
// only a Path; "vdk-log-dir:?keep=3" has a Scheme and a RawQuery.
struct URL {
  std::string Scheme;    // lower case, without ':'
  std::string Host;      // the authority after "//", when there is one
  std::string Path;      // up to '?' or '#'
  std::string RawQuery;  // after '?', without it
};

// Splits text into its parts. Fails on an empty text, a control character,
// or a scheme that is not ALPHA *(ALPHA / DIGIT / "+" / "-" / ".").
errors::Result<URL> ParseURL(std::string_view text);

// A query's pairs in the order they appear.
using Query = std::vector<std::pair<std::string, std::string>>;

// Decodes "k=v&k2=v2" ('+' is a space, %XX a byte). A pair without '=' has
// an empty value; empty pairs are skipped. Fails on a malformed escape or
// on ';', which older decoders took as a separator.
errors::Result<Query> ParseQuery(std::string_view raw);

// The first value of key, or nullptr.
const std::string* QueryGet(const Query& q, std::string_view key);

// Form escaping: letters, digits and "-_.~" stay, a space becomes '+', every
// other byte %XX in upper-case hexadecimal.
std::string QueryEscape(std::string_view s);

// "k=v&..." with the pairs sorted by key (stable for equal keys), both sides
// escaped with QueryEscape.
std::string EncodeQuery(Query q);

}  // namespace sinklog
