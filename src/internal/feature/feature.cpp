#include "internal/feature/feature.h"

#include <unistd.h>

#include <algorithm>

#include "internal/internal.h"

namespace internal::feature {

ctx::Context SetFeaturesFromEnv(const ctx::Context& c, const char* const* env) {
  if (env == nullptr) env = environ;
  const FlagsKey::Type* inherited = c.Value<FlagsKey>();
  FlagsKey::Type flags = inherited != nullptr ? *inherited : FlagsKey::Type{};
  bool found = false;
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || entry.find('=', eq + 1) != std::string_view::npos) {
      continue;
    }
    std::string name = ToLowerASCII(entry.substr(0, eq));
    if (!name.starts_with(kEnvPrefix)) continue;
    flags.insert_or_assign(name.substr(kEnvPrefix.size()), std::string(entry.substr(eq + 1)));
    found = true;
  }
  if (!found) return c;
  return ctx::WithValue<FlagsKey>(c, std::move(flags));
}

Feature NormalizeName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return ToLowerASCII(out);
}

bool IsEnabled(std::string_view name, const ctx::Context& c) {
  const FlagsKey::Type* flags = c.Value<FlagsKey>();
  if (flags == nullptr) return false;
  auto it = flags->find(NormalizeName(name));
  if (it == flags->end()) return false;
  return internal::ParseBool(it->second).value_or(false);
}

}  // namespace internal::feature
