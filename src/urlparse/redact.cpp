#include "urlparse/redact.h"

#include <algorithm>
#include <array>
#include <optional>

#include "text/strings.h"
#include "urlparse/chars.h"
#include "urlparse/urlparse.h"

namespace urlparse {
namespace {

using detail::IsAlpha;
using detail::IsDigit;
using detail::IsSchemeChar;
using text::IsSpace;
constexpr bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Where the user information starts: after "scheme://" or a leading "//";
// npos when the text has no authority.
size_t AuthorityStart(std::string_view url) {
  const size_t name = detail::SchemeLength(url);
  const size_t scheme = name > 0 ? name + 1 : 0;  // with its colon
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

// Where the word that ends at end starts: after the last unescaped quote
// before end, or 0.
size_t WordStart(std::string_view field, size_t end) {
  for (size_t i = end; i > 0; --i) {
    if (IsQuote(field[i - 1]) && (i == 1 || field[i - 2] != '\\')) return i;
  }
  return 0;
}

// The part of a field that runs to its end: from its first URL, or from the
// start of the word that URL is glued to when that word holds a ':'. Such a
// word is a user part whose password holds "://" ("alice:pa://ss@proxy:3128"),
// not text before a URL.
struct URLPart {
  size_t start;
  bool bare_authority;  // read from start as an authority without scheme
};
std::optional<URLPart> FindURLPart(std::string_view field) {
  const size_t url = FirstURL(field);
  if (url == std::string_view::npos) return std::nullopt;
  const size_t word = WordStart(field, url);
  if (field.substr(word, url - word).find(':') != std::string_view::npos) {
    return URLPart{word, true};
  }
  return URLPart{url, false};
}

// One field (text without white space) masked.
void AppendField(std::string& out, std::string_view field) {
  const std::optional<URLPart> part = FindURLPart(field);
  if (!part) {
    AppendBareWords(out, field);
    return;
  }
  AppendBareWords(out, field.substr(0, part->start));
  // A URL runs to the white space: a quote in a password does not end it.
  const std::string_view rest = field.substr(part->start);
  out += part->bare_authority ? MaskAuthority(rest) : RedactUserInfo(rest);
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

std::string ShownProxyValue(std::string_view value) {
  if (auto u = Parse(ProxyURLText(value)); u && u->HasAuthority && !u->Host.empty()) {
    return RedactProxyUserInfo(value);
  }
  const size_t authority = AuthorityStart(value);
  return std::string(value.substr(0, authority == std::string_view::npos ? 0 : authority)) + "...";
}

std::string MaskProxyValueInText(std::string_view message, std::string_view value) {
  if (value.empty()) return std::string(message);
  const std::string shown = ShownProxyValue(value);
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    const char q = message[i];
    if (q != '\'' && q != '"') continue;
    const std::string_view rest = message.substr(i + 1);
    size_t len = 0;
    if (rest.size() > value.size() && rest.starts_with(value) && rest[value.size()] == q) {
      len = value.size();
    } else if (!rest.empty() && rest.size() < value.size() && value.starts_with(rest)) {
      // A message cut at its bound may end inside the value.
      len = rest.size();
    }
    if (len == 0) continue;
    out += message.substr(from, i + 1 - from);
    out += shown;
    from = i + 1 + len;
    i = from;  // the closing quote, or the end
  }
  out += message.substr(std::min(from, message.size()));
  return out;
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
    AppendField(out, text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string TextMasker::Write(std::string_view piece) {
  std::string out;
  size_t i = 0;
  if (past_ != Past::kNo) {
    i = TakePast(piece, 0, out);
    if (i == piece.size()) return out;
  }
  const std::string_view rest = piece.substr(i);
  // held_ has no white space: only the new piece can end its word.
  size_t last = rest.size();
  while (last > 0 && !IsSpace(rest[last - 1])) --last;
  if (last > 0) {
    held_ += rest.substr(0, last);
    out += RedactUserInfoInText(held_);
    held_.clear();
  }
  held_ += rest.substr(last);
  if (held_.size() > kMaxHeldWord) Overflow(out);
  return out;
}

void TextMasker::Overflow(std::string& out) {
  // What lies before the part that runs to the word's end is settled: the
  // whole text would mask it the same whatever follows.
  const std::optional<URLPart> part = FindURLPart(held_);
  const size_t start = part ? part->start : WordStart(held_, held_.size());
  AppendBareWords(out, std::string_view(held_).substr(0, start));
  held_.erase(0, start);
  // Half the bound at most stays held, so that the next overflow is as far
  // off again: each byte is looked at a bounded number of times.
  if (held_.size() <= kMaxHeldWord / 2) return;
  // Any byte of the rest may be a user part: the mask stands for it all.
  // The scheme and its "//" are not.
  size_t shown = 0;
  if (!part || !part->bare_authority) {
    const size_t authority = AuthorityStart(held_);
    if (authority != std::string_view::npos) shown = authority;
  }
  out += std::string_view(held_).substr(0, shown);
  past_ = part ? Past::kURL : Past::kWord;
  empty_name_ = held_[shown] == ':';
  const std::string word = std::move(held_);
  held_.clear();
  (void)TakePast(std::string_view(word).substr(shown), 0, out);
}

size_t TextMasker::TakePast(std::string_view text, size_t i, std::string& out) {
  // Bytes that change nothing but the tail are taken a run at a time.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c) {
      const char ch = static_cast<char>(c);
      plain[c] = !IsSpace(ch) && !IsQuote(ch) && ch != '@' && ch != ':' && ch != '/' && ch != '\\';
    }
    return plain;
  }();
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && kPlain[static_cast<unsigned char>(text[j])]) ++j;
    if (j > i) {
      AppendTail(text.substr(i, j - i));
      prev_[0] = j - i > 1 ? text[j - 2] : prev_[1];
      prev_[1] = text[j - 1];
    }
    if (j == text.size()) return j;
    const char c = text[j];
    if (IsSpace(c) || (past_ == Past::kWord && IsQuote(c) && prev_[1] != '\\')) {
      EndPast(out);
      return j;
    }
    if (c == '@') {
      // What came before is someone's user part; the mask stands for it,
      // and for what was let go of it.
      at_ = true;
      colon_ = colon_ || tail_colon_;
      tail_.assign(1, c);
      tail_colon_ = false;
      dropped_ = 0;
    } else {
      AppendTail(text.substr(j, 1));
      tail_colon_ = tail_colon_ || c == ':';
    }
    // A URL glued to the word: it runs to the white space now.
    if (past_ == Past::kWord && c == '/' && prev_[0] == ':' && prev_[1] == '/') {
      past_ = Past::kURL;
    }
    prev_[0] = prev_[1];
    prev_[1] = c;
    i = j + 1;
  }
  return i;
}

void TextMasker::AppendTail(std::string_view run) {
  if (tail_.size() + run.size() > kMaxHeldWord) {
    // Let go unseen. Should an '@' follow, it was part of a user part, and
    // the mask stands for it.
    colon_ = colon_ || tail_colon_;
    dropped_ += tail_.size();
    tail_.clear();
    tail_colon_ = false;
    if (run.size() > kMaxHeldWord) {
      dropped_ += run.size() - kMaxHeldWord;
      run.remove_prefix(run.size() - kMaxHeldWord);
    }
  }
  tail_ += run;
}

void TextMasker::EndPast(std::string& out) {
  // Everything before the part's last '@' may be a user part: the mask
  // stands for it. What was let go after that '@' (or in a part without
  // one, which the whole text leaves as it is) is no user part: a marker
  // says how much went, and shows nothing of it.
  if (at_) AppendMask(out, empty_name_ ? "" : "x", colon_);
  if (dropped_ > 0) out += "[... " + std::to_string(dropped_) + " bytes dropped]";
  out += tail_;
  tail_.clear();
  past_ = Past::kNo;
  tail_colon_ = empty_name_ = at_ = colon_ = false;
  dropped_ = 0;
  prev_[0] = prev_[1] = 0;
}

std::string TextMasker::Finish() {
  std::string out;
  if (past_ != Past::kNo) EndPast(out);
  out += RedactUserInfoInText(held_);
  held_.clear();
  return out;
}

}  // namespace urlparse
