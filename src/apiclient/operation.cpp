#include "apiclient/operation.h"

#include "text/text.h"

namespace apiclient {

size_t strlen(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      uint32_t cp = b & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

void parameterAddToHeaderOrQuery(HeaderParams& target, std::string_view key, std::string value,
                                 std::string_view) {
  target[std::string(key)] = std::move(value);
}

void parameterAddToHeaderOrQuery(QueryParams& target, std::string_view key, std::string value,
                                 std::string_view collection_format) {
  auto& values = target[std::string(key)];
  if (collection_format == "csv" && !values.empty() && !values.front().empty()) {
    values.front() += "," + value;
    return;
  }
  values.push_back(std::move(value));
}

namespace detail {

std::string PathEscape(std::string_view s) {
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void ReplacePlaceholder(std::string& path, std::string_view name, std::string_view value) {
  const std::string token = "{" + std::string(name) + "}";
  size_t pos = 0;
  while ((pos = path.find(token, pos)) != std::string::npos) {
    path.replace(pos, token.size(), value);
    pos += value.size();
  }
}

bool IsJSONContentType(std::string_view ct) {
  std::string media(ct.substr(0, ct.find(';')));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
  size_t b = media.find_first_not_of(" \t");
  media = b == std::string::npos ? "" : media.substr(b);
  for (char& ch : media) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (media == "application/json") return true;
  size_t slash = media.find('/');
  return slash != std::string::npos && media.ends_with("+json");
}

CallResult DecodeErrorAnswer(CallResult r, std::span<const ListedError> listed, bool wrap_status) {
  if (!r.Err || !r.Response || r.Response->StatusCode < 400) return r;
  const std::string& body = r.Response->Body;
  if (body.empty()) return r;
  for (const ListedError& e : listed) {
    if (e.status != r.Response->StatusCode) continue;
    auto record = e.decode(body);
    if (!record) {
      r.Err = errors::Errorf("%w: error unmarshalling response body into %s: %w", r.Err, e.record,
                             record.error());
      return r;
    }
    ErrNonDefaultResponse nd{r.Response->StatusCode, std::move(*record)};
    r.Err = wrap_status ? errors::Make(std::move(nd), {r.Err}) : errors::Make(std::move(nd));
    return r;
  }
  APIError api;
  if (errors::Status st = Unmarshal(body, api); !st) {
    r.Err = errors::Errorf("%w: error unmarshalling response body into APIError: %w", r.Err,
                           st.error());
    return r;
  }
  r.Err = MakeAPIError(std::move(api));
  return r;
}

errors::Status DecodeTextResult(std::string_view body, std::string& out) {
  std::string s;
  if (Unmarshal(body, s)) {
    out = std::move(s);
  } else {
    out = std::string(body);
  }
  return {};
}

errors::Status KeepTextResult(std::string_view body, std::string& out) {
  out.assign(body);
  return {};
}

}  // namespace detail
}  // namespace apiclient
