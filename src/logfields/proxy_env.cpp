#include <cstdlib>
#include <string>
#include <string_view>

#include "logfields/envset.h"
#include "logfields/logfields.h"

namespace logfields {
namespace {

constexpr std::string_view kHttpProxyKey = "envHttpProxy";
constexpr std::string_view kHttpsProxyKey = "envHttpsProxy";
constexpr std::string_view kNoProxyKey = "envNoProxy";

// Proxy variables are often written without a scheme ("user:pw@proxy:3128"),
// which HTTP clients read as http://. Such a value has no authority in URL
// terms, so it is redacted as if the scheme were there, and shown as it was.
std::string RedactProxyURL(std::string_view value) {
  std::string redacted = RedactURL(value);
  if (redacted != value || value.find("://") != std::string_view::npos) return redacted;
  constexpr std::string_view kAssumed = "http://";
  return RedactURL(std::string(kAssumed) + std::string(value)).substr(kAssumed.size());
}

}  // namespace

std::string envSet::Get() {
  if (!value_.empty()) return value_;
  for (const std::string& name : names_) {
    const char* v = std::getenv(name.c_str());
    value_ = v != nullptr ? v : "";
    if (!value_.empty()) break;
  }
  return value_;
}

std::vector<slog::Attr> WithProxyEnv() {
  struct Entry {
    std::string_view key;
    envSet vars;
    bool is_url;
  };
  Entry entries[] = {
      {kHttpProxyKey, envSet({"HTTP_PROXY", "http_proxy"}), true},
      {kHttpsProxyKey, envSet({"HTTPS_PROXY", "https_proxy"}), true},
      {kNoProxyKey, envSet({"NO_PROXY", "no_proxy"}), false},
  };
  std::vector<slog::Attr> out;
  for (Entry& e : entries) {
    std::string v = e.vars.Get();
    if (v.empty()) continue;
    out.push_back(slog::String(std::string(e.key), e.is_url ? RedactProxyURL(v) : std::move(v)));
  }
  return out;
}

}  // namespace logfields
