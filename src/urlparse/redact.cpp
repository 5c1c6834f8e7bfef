#include "urlparse/redact.h"

#include <algorithm>

namespace urlparse {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Length of "scheme:" at the start of s (RFC 3986: ALPHA *( ALPHA / DIGIT /
// "+" / "-" / "." ) ":"), or 0 when s does not start with one.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i + 1;
    if (!IsSchemeChar(c)) return 0;
  }
  return 0;
}

// Where the user information starts: after "scheme://" or a leading "//";
// npos when the text has no authority.
size_t AuthorityStart(std::string_view url) {
  const size_t scheme = SchemeLength(url);
  if (url.substr(scheme, 2) != "//") return std::string_view::npos;
  return scheme + 2;
}

// The masked form of one user part: each non-empty part becomes the mask.
void AppendMask(std::string& out, std::string_view name, bool has_password) {
  if (!name.empty()) out += kRedactedUserInfo;
  if (has_password) {
    out += ':';
    out += kRedactedUserInfo;
  }
}

std::string MaskBareWord(std::string_view word);

// rest is what follows "//" (or a text read as if it did): its user part
// masked, the rest kept.
std::string MaskAuthority(std::string_view rest) {
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  std::string out;
  // A password under any reading: everything to the last '@' goes. A query
  // or fragment that merely looks like "a:b@c" loses a little text to this;
  // a log can spare that, but not a password.
  if (const size_t colon = rest.substr(0, at).find(':'); colon != std::string_view::npos) {
    AppendMask(out, rest.substr(0, colon), true);
    out += rest.substr(at);
    return out;
  }
  // Names alone: the strict reading, so that a path's '@' stays readable.
  // The path, query or fragment may hold further authorities, after a "//"
  // ("/x,//TOKEN@b/") or as a word after a comma ("/,TOKEN@proxy:3128", a
  // list): each is masked as a name alone too (no ':' stands before the
  // last '@', or the widest reading above had taken it all).
  size_t i = 0;
  while (true) {
    const size_t end = std::min(rest.find_first_of("/?#", i), rest.size());
    const std::string_view authority = rest.substr(i, end - i);
    if (const size_t name_end = authority.rfind('@'); name_end != std::string_view::npos) {
      AppendMask(out, authority.substr(0, name_end), false);
      out += authority.substr(name_end);
    } else {
      out += authority;
    }
    i = end;
    bool another = false;
    while (i < rest.size() && !another) {
      if (rest.compare(i, 2, "//") == 0) {
        out += "//";
        i += 2;
        another = true;
      } else if (rest[i] == ',' && rest.compare(i + 1, 2, "//") != 0) {
        out += ',';
        size_t w = ++i;
        while (w < rest.size() && rest[w] != ',' && rest.compare(w, 2, "//") != 0) ++w;
        out += MaskBareWord(rest.substr(i, w - i));
        i = w;
      } else {
        out += rest[i++];
      }
    }
    if (!another) return out;
  }
}

// Whether s is "host:port", the port digits, the host not empty.
bool IsHostAndPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  for (char c : s.substr(colon + 1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// One word without "://": masked when it reads as an authority with a user
// part but no scheme.
std::string MaskBareWord(std::string_view word) {
  if (StartsWithAuthority(word)) return RedactUserInfo(word);
  const size_t at = word.rfind('@');
  // Without a host after it, the '@' ends no address: a text that names
  // the form ("user:password@") is not one.
  if (at == std::string_view::npos || at == 0 || at + 1 == word.size()) return std::string(word);
  const std::string_view user = word.substr(0, at);
  if (user.find(':') != std::string_view::npos) return MaskAuthority(word);
  const std::string_view after = word.substr(at + 1);
  if (!IsHostAndPort(after.substr(0, after.find('/')))) return std::string(word);
  std::string out;
  AppendMask(out, user, false);
  out += word.substr(at);
  return out;
}

// A field without white space and without a "scheme://": each of its words
// between unescaped quotes.
void AppendBareWords(std::string& out, std::string_view field) {
  size_t start = 0;
  for (size_t i = 0; i <= field.size(); ++i) {
    if (i < field.size() && !(IsQuote(field[i]) && (i == 0 || field[i - 1] != '\\'))) continue;
    out += MaskBareWord(field.substr(start, i - start));
    if (i < field.size()) out += field[i];
    start = i + 1;
  }
}

// Where the first "scheme://" in field starts; npos when there is none.
size_t FirstURL(std::string_view field) {
  for (size_t p = field.find("://"); p != std::string_view::npos; p = field.find("://", p + 1)) {
    size_t s = p;
    while (s > 0 && IsSchemeChar(field[s - 1])) --s;
    while (s < p && !IsAlpha(field[s])) ++s;
    if (s < p) return s;
  }
  return std::string_view::npos;
}

}  // namespace

bool StartsWithAuthority(std::string_view url) {
  return AuthorityStart(url) != std::string_view::npos;
}

std::string RedactUserInfo(std::string_view url) {
  const size_t start = AuthorityStart(url);
  if (start == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + MaskAuthority(url.substr(start));
}

std::string RedactProxyUserInfo(std::string_view value) {
  if (StartsWithAuthority(value)) return RedactUserInfo(value);
  return MaskAuthority(value);
}

std::string RedactUserInfoInText(std::string_view text) {
  // Every user part ends in an '@': text without one (most log records and
  // notes) costs one scan.
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (IsSpace(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    const std::string_view field = text.substr(i, end - i);
    // A URL runs to the white space: a quote in a password does not end it.
    if (const size_t url = FirstURL(field); url != std::string_view::npos) {
      AppendBareWords(out, field.substr(0, url));
      out += RedactUserInfo(field.substr(url));
    } else {
      AppendBareWords(out, field);
    }
    i = end;
  }
  return out;
}

std::string TextMasker::Write(std::string_view piece) {
  // held_ has no white space: only the new piece can end its word.
  size_t last = piece.size();
  while (last > 0 && !IsSpace(piece[last - 1])) --last;
  if (last == 0) {
    held_ += piece;
    if (held_.size() <= kMaxHeldWord) return {};
    return Finish();
  }
  held_ += piece.substr(0, last);
  std::string out = RedactUserInfoInText(held_);
  held_.assign(piece.substr(last));
  return out;
}

std::string TextMasker::Finish() {
  std::string out = RedactUserInfoInText(held_);
  held_.clear();
  return out;
}

}  // namespace urlparse
