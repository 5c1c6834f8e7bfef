// The AWS settings of the environment, found the way the AWS command-line
// tools find them: environment variables first, then the chosen profile of
// the shared configuration file ("~/.aws/config", sections "[profile NAME]"
// and "[default]") and of the shared credentials file
// ("~/.aws/credentials", sections "[NAME]"). Read afresh on every call;
// safe from any thread (the environment is only read).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"

namespace internal::awssts {

// Largest shared configuration or credentials file read.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

// One profile's keys (lower case) with their values.
using ProfileValues = std::map<std::string, std::string, std::less<>>;
// Sections by name.
using Sections = std::map<std::string, ProfileValues, std::less<>>;

struct AWSConfig {
  std::string Profile;  // the profile in use
  std::string Region;   // the default region when nothing names one
  // Unset, enabled (true) or disabled (false).
  std::optional<bool> UseFIPSEndpoint;
  std::optional<bool> UseDualStackEndpoint;
  // The profile's keys from the config file, overlaid by those of the
  // credentials file (the values there take precedence).
  ProfileValues Values;
  // The profile's keys from each file alone, for the credential chain,
  // which tells the two apart.
  ProfileValues ConfigFileValues;
  ProfileValues CredentialsFileValues;
  // Every profile of each file and the config file's "[sso-session NAME]"
  // sections, for profiles that name others (source_profile, sso_session).
  Sections ConfigProfiles;
  Sections CredentialsProfiles;
  Sections SSOSessions;

  // The keys of the named profile from both files (the credentials file's
  // winning), and whether either file holds it.
  std::pair<ProfileValues, bool> ProfileNamed(std::string_view name) const;
};

// Loads the settings for profile ("" means AWS_PROFILE, else "default"),
// with default_region when nothing names a region. Fails when a named
// profile is in neither file ("failed to get shared config profile, NAME"),
// when a file exists but cannot be read or parsed (the path and line, never
// a value), or when a switch has a value other than true or false. Missing
// files are not an error.
errors::Result<AWSConfig> LoadAWSConfig(std::string_view profile, std::string_view default_region);

namespace detail {
// The sections of one shared file: section name (for the config file
// without its "profile " prefix) to its keys; the config file's
// "[sso-session NAME]" sections go to sso_sessions when it is given. Fails
// with "parsing PATH line N: ..." on a line that is neither a section, a
// comment, a key or a nested value.
errors::Result<Sections> ParseSharedFile(std::string_view text, std::string_view path,
                                         bool config_file, Sections* sso_sessions = nullptr);
}  // namespace detail

}  // namespace internal::awssts
