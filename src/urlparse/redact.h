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

// What a message may show of a proxy setting: masked as RedactProxyUserInfo
// masks it when it parses as a URL with a host; otherwise its user part
// cannot be told from the rest, and only its "scheme://" is kept, followed
// by "..." ("..." alone without one).
std::string ShownProxyValue(std::string_view value);
// message (libcurl's, which quotes the proxy it was given) with value
// replaced by ShownProxyValue(value) where it stands quoted as the value:
// between two single or two double quotes, or after a quote up to the end
// of a message cut short inside it. The same text elsewhere (a blank, a
// word of the message) is not the value and stays.
std::string MaskProxyValueInText(std::string_view message, std::string_view value);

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
// so a piece's last word waits for the rest of it. Memory stays bounded
// whatever the input: of a word longer than kMaxHeldWord, what comes before
// the part that could still turn out to be a user part (the text before its
// last URL, a finished word before a quote) goes out as the whole text would
// show it; the rest cannot be told from a user part until the word ends, so
// it is replaced by the mask ("xxxxx:xxxxx"), up to its last '@', and only
// what follows that '@' is shown, at most kMaxHeldWord of it: what had to be
// let go before that (after the '@', or in a word without one) is marked
// "[... N bytes dropped]" with its length. No character of a user part ever
// goes out; past the bound the text may lose more than whole masking would.
// One thread at a time.
class TextMasker {
 public:
  static constexpr size_t kMaxHeldWord = size_t{1} << 20;

  // The masked text that can go out now (maybe empty).
  std::string Write(std::string_view piece);
  // The rest, masked; the masker is empty again.
  std::string Finish();
  // The bytes held back (at most about twice kMaxHeldWord plus a piece).
  size_t Held() const { return held_.size() + tail_.size(); }

 private:
  // A word's part that came past the bound, read as a user part: until the
  // next white space (kURL), or also a quote (kWord, a word before any URL).
  enum class Past { kNo, kWord, kURL };

  // The held word went past the bound: what is settled goes to out, and a
  // part still too long is taken as a user part.
  void Overflow(std::string& out);
  // Takes text[i..] into the part past the bound up to where it ends (white
  // space, or a quote for kWord); returns where that is (text.size() when it
  // goes on). The end itself is not taken.
  size_t TakePast(std::string_view text, size_t i, std::string& out);
  // Adds run (no '@') to tail_, letting go of tail_ first when the two
  // would pass the bound.
  void AppendTail(std::string_view run);
  // The part past the bound ended: its mask and its shown tail go to out.
  void EndPast(std::string& out);

  std::string held_;  // the start of a word, without white space
  Past past_ = Past::kNo;
  // Of the part past the bound: the text since its last '@' (or since it was
  // last dropped for the bound), whether that holds a ':', and what came
  // before it.
  std::string tail_;
  bool tail_colon_ = false;
  bool empty_name_ = false;  // the part starts with ':'
  bool at_ = false;          // an '@' came
  bool colon_ = false;       // a ':' came before its last '@'
  size_t dropped_ = 0;       // bytes of it let go unseen since its last '@'
  char prev_[2] = {0, 0};    // the last two bytes: "://" and an escaped quote may span pieces
};

// True when url starts with "scheme://" or "//".
bool StartsWithAuthority(std::string_view url);

}  // namespace urlparse
