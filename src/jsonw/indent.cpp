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

}  // namespace

errors::Result<std::string> Indent(std::string_view src, std::string_view prefix,
                                   std::string_view indent) {
  // Validate first, so the walk below may trust the token structure.
  try {
    nlohmann::json doc = nlohmann::json::parse(src);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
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
        const size_t start = i++;
        while (i < src.size() && src[i] != '"') {
          if (src[i] == '\\') ++i;
          ++i;
        }
        out.append(src.substr(start, i - start + 1));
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
