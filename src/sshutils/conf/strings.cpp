#include "sshutils/conf/strings.h"

#include "text/fold.h"
#include "text/strings.h"

namespace sshutils::conf {

std::string ToLower(std::string_view s) { return text::ToLower(s); }

std::string_view TrimSpace(std::string_view s) { return text::TrimSpace(s); }

std::optional<int64_t> ParseDecimal(std::string_view s, int64_t min, int64_t max) {
  return text::ParseDecimal(s, min, max);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace sshutils::conf
