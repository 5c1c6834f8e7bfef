#include "jsonw/indent.h"

#include <nlohmann/json.hpp>

namespace jsonw {
namespace {

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

void NewLine(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// Whether src is one valid JSON document, so that a walk over it may trust
// the token structure; the parser's message when it is not.
errors::Status Validate(std::string_view src) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(src);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
  return {};
}

// src without the byte-order mark it may start with.
std::string_view WithoutBOM(std::string_view src) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (src.starts_with(kBOM)) src.remove_prefix(kBOM.size());
  return src;
}

// The length of the string token that starts at src[i] (its quotes
// included); src is valid, so the closing quote is there.
size_t StringTokenLength(std::string_view src, size_t i) {
  size_t j = i + 1;
  while (src[j] != '"') {
    if (src[j] == '\\') ++j;
    ++j;
  }
  return j - i + 1;
}

}  // namespace

errors::Result<std::string> Compact(std::string_view src) {
  if (auto st = Validate(src); !st) return errors::Fail(st.error());
  src = WithoutBOM(src);
  std::string out;
  out.reserve(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    const char ch = src[i];
    if (IsSpace(ch)) continue;
    if (ch == '"') {
      const size_t n = StringTokenLength(src, i);
      out.append(src.substr(i, n));
      i += n - 1;
      continue;
    }
    out.push_back(ch);
  }
  return out;
}

errors::Result<std::string> Indent(std::string_view src, std::string_view prefix,
                                   std::string_view indent) {
  if (auto st = Validate(src); !st) return errors::Fail(st.error());
  src = WithoutBOM(src);
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  int depth = 0;
  bool need_indent = false;  // an element must start on a new line
  for (size_t i = 0; i < src.size(); ++i) {
    const char ch = src[i];
    if (IsSpace(ch)) continue;
    if (need_indent && ch != ']' && ch != '}') {
      need_indent = false;
      ++depth;
      NewLine(out, prefix, indent, depth);
    }
    switch (ch) {
      case '"': {
        const size_t n = StringTokenLength(src, i);
        out.append(src.substr(i, n));
        i += n - 1;
        break;
      }
      case '{':
      case '[':
        out.push_back(ch);
        need_indent = true;
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: {} or []
        } else {
          --depth;
          NewLine(out, prefix, indent, depth);
        }
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        NewLine(out, prefix, indent, depth);
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

}  // namespace jsonw
