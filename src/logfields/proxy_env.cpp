#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logfields/logfields.h"

namespace logfields {
namespace {

constexpr std::string_view kHttpProxyKey = "envHttpProxy";
constexpr std::string_view kHttpsProxyKey = "envHttpsProxy";
constexpr std::string_view kNoProxyKey = "envNoProxy";

// Proxy variables are often written without a scheme ("user:pw@proxy:3128"),
// which HTTP clients read as http://. Such a value has no authority in URL
// terms (it would parse as the scheme "user:"), so it is redacted as if
// "http://" were there, and shown as it was.
std::string RedactProxyURL(std::string_view value) {
  if (detail::HasAuthority(value)) return RedactURL(value);
  constexpr std::string_view kAssumed = "http://";
  return RedactURL(std::string(kAssumed) + std::string(value)).substr(kAssumed.size());
}

// The first of the spellings of one setting (HTTP_PROXY, http_proxy) that
// is set and not empty; "" when none is.
std::string FirstSet(const std::array<const char*, 2>& names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

std::vector<slog::Attr> WithProxyEnv() {
  struct Entry {
    std::string_view key;
    std::array<const char*, 2> vars;
    bool is_url;
  };
  const Entry entries[] = {
      {kHttpProxyKey, {"HTTP_PROXY", "http_proxy"}, true},
      {kHttpsProxyKey, {"HTTPS_PROXY", "https_proxy"}, true},
      {kNoProxyKey, {"NO_PROXY", "no_proxy"}, false},
  };
  std::vector<slog::Attr> out;
  for (const Entry& e : entries) {
    std::string v = FirstSet(e.vars);
    if (v.empty()) continue;
    out.push_back(slog::String(std::string(e.key), e.is_url ? RedactProxyURL(v) : std::move(v)));
  }
  return out;
}

}  // namespace logfields
