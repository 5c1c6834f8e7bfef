#include "slog/mask.h"

#include "urlparse/redact.h"

namespace slog {

std::string MaskedText(std::string_view text) { return urlparse::RedactUserInfoInText(text); }

std::vector<Attr> MaskedAttrs(std::span<const Attr> attrs) {
  std::vector<Attr> out;
  out.reserve(attrs.size());
  for (const Attr& a : attrs) {
    switch (a.value.kind()) {
      case Value::Kind::kString:
        out.push_back({a.key, Value::OfString(MaskedText(a.value.AsString()))});
        break;
      case Value::Kind::kStrings: {
        std::vector<std::string> list;
        list.reserve(a.value.AsStrings().size());
        for (const std::string& s : a.value.AsStrings()) list.push_back(MaskedText(s));
        out.push_back({a.key, Value::OfStrings(std::move(list))});
        break;
      }
      default:
        out.push_back(a);
    }
  }
  return out;
}

}  // namespace slog
