#include "urlparse/query.h"

#include <algorithm>

#include "text/hex.h"

namespace urlparse {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

errors::Result<std::string> QueryUnescape(std::string_view s, bool plus_is_space = true) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%') {
      const int hi = i + 1 < s.size() ? text::HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? text::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return errors::Fail(errors::Errorf(
            "invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i)))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace {

// The pairs of raw. A pair that cannot be decoded is dropped when lenient,
// else its error is returned at once.
errors::Result<Query> ReadPairs(std::string_view raw, bool lenient) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = std::min(raw.find('&'), raw.size());
    std::string_view pair = raw.substr(0, amp);
    raw.remove_prefix(amp == raw.size() ? amp : amp + 1);
    if (pair.empty()) continue;
    errors::Result<std::pair<std::string, std::string>> kv = [&]() -> decltype(kv) {
      if (pair.find(';') != std::string_view::npos) {
        return errors::Fail(errors::New("invalid semicolon separator in query"));
      }
      const size_t eq = pair.find('=');
      auto key = QueryUnescape(pair.substr(0, eq));
      if (!key) return errors::Fail(key.error());
      std::string value;
      if (eq != std::string_view::npos) {
        auto v = QueryUnescape(pair.substr(eq + 1));
        if (!v) return errors::Fail(v.error());
        value = std::move(*v);
      }
      return std::pair{std::move(*key), std::move(value)};
    }();
    if (!kv) {
      if (lenient) continue;
      return errors::Fail(kv.error());
    }
    q.push_back(std::move(*kv));
  }
  return q;
}

}  // namespace

errors::Result<Query> ParseQuery(std::string_view raw) { return ReadPairs(raw, false); }

Query ParseQueryLenient(std::string_view raw) { return *ReadPairs(raw, true); }

errors::Result<std::string> PathUnescape(std::string_view s) { return QueryUnescape(s, false); }

const std::string* QueryGet(const Query& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// Escapes every byte but letters, digits, "-_.~" and those of keep; a
// space becomes '+' when plus_space is set.
std::string Escape(std::string_view s, std::string_view keep, bool plus_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && plus_space) {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }

std::string PathEscape(std::string_view path) { return Escape(path, "$&+,/:;=@", false); }

std::string UserinfoEscape(std::string_view part) { return Escape(part, "$&+,;=", false); }

std::string EncodeQuery(Query q) {
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace urlparse
