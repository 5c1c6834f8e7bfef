#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logfields/logfields.h"
#include "urlparse/redact.h"

namespace logfields {
namespace {

constexpr std::string_view kHttpProxyKey = "envHttpProxy";
constexpr std::string_view kHttpsProxyKey = "envHttpsProxy";
constexpr std::string_view kNoProxyKey = "envNoProxy";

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
    out.push_back(slog::String(std::string(e.key),
                               e.is_url ? urlparse::RedactProxyUserInfo(v) : std::move(v)));
  }
  return out;
}

}  // namespace logfields
