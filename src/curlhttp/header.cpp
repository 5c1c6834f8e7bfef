#include <algorithm>

#include "curlhttp/http.h"

namespace curlhttp {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

std::vector<std::string> Header::Names() const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const std::string& n) { return EqualFold(n, e.first); });
    if (!seen) out.push_back(e.first);
  }
  return out;
}

}  // namespace curlhttp
