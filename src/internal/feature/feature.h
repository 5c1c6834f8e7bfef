// Feature flags: switches set in the environment as VDK_FEATURE_<NAME>=value,
// taken into the context at the start of every command and read where the
// behaviour forks. Names are matched without regard to case; "-" and "_" in
// an asked-for name are the same. Flag values never change once in a
// context, so reading them is safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ctx/ctx.h"

namespace internal::feature {

// A feature-flag name.
using Feature = std::string;

inline constexpr std::string_view kEnvPrefix = "vdk_feature_";

// The flags held by a context: lower-cased name to value text. The context
// key under which SetFeaturesFromEnv stores them.
struct FlagsKey {
  using Type = std::map<Feature, std::string, std::less<>>;
};

// A child of c holding one value per VDK_FEATURE_ variable in env (in the
// form of the process environment, "NAME=value" entries; null means the
// process's own). The prefix is matched in any case and the rest of the
// lower-cased name is the flag; an entry whose value holds "=" is skipped;
// a later entry for the same flag hides an earlier one, and these flags
// hide those of c's ancestors.
ctx::Context SetFeaturesFromEnv(const ctx::Context& c, const char* const* env = nullptr);

// "-" replaced by "_", then lower-cased.
Feature NormalizeName(std::string_view name);

// Whether the flag is on: its value in c parses as a truth value ("1", "t",
// "TRUE", ... as internal::ParseBool reads) that is true. A flag not set, or
// set to any other text ("yes", "on"), is off.
bool IsEnabled(std::string_view name, const ctx::Context& c);

}  // namespace internal::feature
