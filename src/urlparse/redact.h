// Hiding the user information of URLs (the user name and the password)
// wherever a URL is shown: error texts, log records, the HTTP debug dumps
// and cURL lines, the program's start record, the support bundle. One
// masker, so that every place that shows a URL hides the same part of it: a
// user part may hold a whole credential ("https://TOKEN@host/"), not only
// after a ':'. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace urlparse {

// What a URL's user name and its password are each replaced with:
// "user:password@" reads "xxxxx:xxxxx@", "user@" reads "xxxxx@". An empty
// name stays empty (":pw@" reads ":xxxxx@"; "@" stays "@").
inline constexpr std::string_view kRedactedUserInfo = "xxxxx";

// The URL text with its user information masked. After "scheme://" (or a
// leading "//"):
//  - when a ':' stands anywhere before the last '@', everything up to that
//    '@' is the user part. Parsers disagree on where the authority ends
//    ("//user:pa/ss@host" has the user information "user:pa" to a strict
//    one and "user:pa/ss" to a lax one), so the widest reading is taken;
//  - otherwise the user part is a name alone, read the strict way: up to
//    the last '@' before the first '/', '?' or '#', so that an '@' in a path
//    ("/accounts/alice@corp") is left alone.
// Text with no authority ("mailto:", "host:port") comes back unchanged.
// Takes any text, also one that does not parse as a URL.
std::string RedactUserInfo(std::string_view url);

// A proxy setting (forward_proxy, HTTPS_PROXY, ...), which may be written
// without its scheme ("user:pw@proxy:3128", "TOKEN@proxy:3128") and is then
// read as http://, as the proxy code reads it: masked as RedactUserInfo
// does, and given back in the form it was written.
std::string RedactProxyUserInfo(std::string_view value);

// Free text (a command-line argument, an error message, a configuration
// file) with the user part of every URL in it masked:
//  - every "scheme://" URL, from its scheme to the next white space, as
//    RedactUserInfo;
//  - a word without "://" (white space and unescaped quotes delimit words)
//    that has the form of an authority without its scheme: a user part with
//    a ':' ("u:pw@host", "u:pw@host:3128/x"), or a name before a host and a
//    port ("TOKEN@proxy:3128"). A name before a host alone ("alice@example.com",
//    the ssh target "ann@web01") is not a credential and stays, as does
//    "git@host:org/repo".
std::string RedactUserInfoInText(std::string_view text);

// Masks a text that arrives in pieces (a file copied a block at a time)
// as RedactUserInfoInText masks it whole: the words are cut at white space,
// so a piece's last word waits for the rest of it. A word longer than
// kMaxHeldWord is masked as far as it came and let go, so the memory held
// stays bounded whatever the input. One thread at a time.
class TextMasker {
 public:
  static constexpr size_t kMaxHeldWord = size_t{1} << 20;

  // The masked text that can go out now (maybe empty).
  std::string Write(std::string_view piece);
  // The rest, masked; the masker is empty again.
  std::string Finish();

 private:
  std::string held_;  // the start of a word, without white space
};

// True when url starts with "scheme://" or "//".
bool StartsWithAuthority(std::string_view url);

}  // namespace urlparse
