/*
 * Gathers AWS settings from environment variables and the two shared files into one AWSConfig.
 * LoadAWSConfig settles the profile name first, then reads and parses both files, and only then
 * resolves the region and the endpoint switches, because these fall back to the profile's merged
 * keys. The parser goes line by line, with a pointer to the section being filled. Nothing is
 * cached between calls.
 */
#include "internal/awssts/awsconfig.h"

#include <cerrno>
#include <cstdlib>

#include "errors/syserr.h"
#include "safefile/readfile.h"
#include "text/fold.h"
#include "text/strings.h"

namespace internal::awssts {

namespace {

// An unset variable and an empty one look the same to callers. The null test is needed because a
// std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A path from the variable is used as it stands; rel is joined to HOME only when the variable is
// unset or empty.
std::string HomeFile(const char* env, std::string_view rel) {
  std::string set = Env(env);
  if (!set.empty()) return set;
  return Env("HOME") + "/" + std::string(rel);
}

errors::Result<Sections> ReadShared(const std::string& path, bool config_file,
                                    Sections* sso_sessions = nullptr) {
  auto text = safefile::ReadFile(path, kMaxConfigFileBytes);
  if (!text) {
    // Only a file that does not exist counts as empty. Other failures, such as a denied
    // permission, are reported, so that settings are not silently ignored.
    if (errors::IsErrno(text.error(), ENOENT)) return Sections{};
    return errors::Fail(text.error());
  }
  return detail::ParseSharedFile(*text, path, config_file, sso_sessions);
}

// A non-empty environment variable decides alone: a bad value there is an error and does not fall
// back to the profile. An empty result means neither place sets the switch.
errors::Result<std::optional<bool>> Switch(const char* env, const ProfileValues& values,
                                           std::string_view key) {
  std::string v = Env(env);
  // Kept in step with v, so the error names the place the bad value came from.
  std::string where = std::string("environment variable ") + env;
  if (v.empty()) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::optional<bool>{};
    v = it->second;
    where = "profile setting " + std::string(key);
  }
  const std::string lower = text::ToLower(v);
  if (lower == "true") return std::optional<bool>(true);
  if (lower == "false") return std::optional<bool>(false);
  return errors::Fail(errors::Errorf("invalid value for %s, %q, need true or false", where, v));
}

}  // namespace

namespace detail {

errors::Result<Sections> ParseSharedFile(std::string_view text, std::string_view path,
                                         bool config_file, Sections* sso_sessions) {
  Sections out;
  // Points into a std::map, whose elements stay put when others are inserted.
  ProfileValues* current = nullptr;  // null: outside any profile section
  bool in_nested = false;            // after "key =" with nothing after it
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline empties text here, which ends the loop.
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    const bool indented = line.front() == ' ' || line.front() == '\t';
    // Skipped before the syntax checks, so nested lines may have any form. The first line that is
    // not indented ends the nesting; an indented line outside a nesting is read as an ordinary
    // key.
    if (indented && in_nested) continue;  // a nested value ("s3 =" then "  key = v")
    in_nested = false;
    const auto fail = [&](std::string_view why) {
      return errors::Fail(errors::Errorf("parsing %s line %d: %s", path, line_no, why));
    };
    if (trimmed.front() == '[') {
      // A lone "[" fails here too, so the size - 2 below cannot wrap around.
      if (trimmed.back() != ']') return fail("unterminated section");
      std::string_view name = text::TrimSpace(trimmed.substr(1, trimmed.size() - 2));
      // Cleared before the name is looked at, so that keys under a skipped section do not land in
      // the section before it.
      current = nullptr;
      if (config_file) {
        if (name.starts_with("profile ") || name.starts_with("profile\t")) {
          // Eight characters: "profile" and the blank or tab after it.
          name = text::TrimSpace(name.substr(8));
        } else if (name.starts_with("sso-session ") || name.starts_with("sso-session\t")) {
          name = text::TrimSpace(name.substr(12));
          if (name.empty()) return fail("empty section name");
          // Without a map to fill, current stays null and the section's keys are dropped.
          if (sso_sessions) current = &(*sso_sessions)[std::string(name)];
          continue;
        } else if (name != "default") {
          continue;  // services and other non-profile sections
        }
      }
      if (name.empty()) return fail("empty section name");
      // A section that appears twice is merged, and a repeated key keeps its last value.
      current = &out[std::string(name)];
      continue;
    }
    // Splits at the first "=", so a value may itself contain more of them.
    const size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) return fail("expected key = value");
    const std::string key = text::ToLower(text::TrimSpace(trimmed.substr(0, eq)));
    std::string_view value = text::TrimSpace(trimmed.substr(eq + 1));
    if (key.empty()) return fail("empty key");
    // An inline comment needs white space before its marker.
    for (size_t i = 1; i < value.size(); ++i) {
      if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = text::TrimSpace(value.substr(0, i));
        break;
      }
    }
    if (value.empty()) in_nested = true;
    // Lines outside a wanted section have passed the same syntax checks by now; only their values
    // are dropped.
    if (current) (*current)[key] = std::string(value);
  }
  return out;
}

}  // namespace detail

// Merges key by key, not profile by profile: a region in the config file survives when the
// credentials file holds only keys for the same name. An unknown name gives an empty map and
// false.
std::pair<ProfileValues, bool> AWSConfig::ProfileNamed(std::string_view name) const {
  std::pair<ProfileValues, bool> out{{}, false};
  if (auto it = ConfigProfiles.find(name); it != ConfigProfiles.end()) out = {it->second, true};
  if (auto it = CredentialsProfiles.find(name); it != CredentialsProfiles.end()) {
    for (const auto& [k, v] : it->second) out.first[k] = v;
    out.second = true;
  }
  return out;
}

errors::Result<AWSConfig> LoadAWSConfig(std::string_view profile, std::string_view default_region) {
  AWSConfig cfg;
  // Tells a profile someone asked for from the fallback "default", which may be missing from both
  // files without an error.
  bool named = !profile.empty();
  cfg.Profile = std::string(profile);
  if (cfg.Profile.empty()) {
    cfg.Profile = Env("AWS_PROFILE");
    named = !cfg.Profile.empty();
  }
  if (cfg.Profile.empty()) cfg.Profile = "default";

  auto config = ReadShared(HomeFile("AWS_CONFIG_FILE", ".aws/config"), true, &cfg.SSOSessions);
  if (!config) return errors::Fail(config.error());
  auto creds = ReadShared(HomeFile("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"), false);
  if (!creds) return errors::Fail(creds.error());
  const auto in_config = config->find(cfg.Profile);
  const auto in_creds = creds->find(cfg.Profile);
  if (named && in_config == config->end() && in_creds == creds->end()) {
    return errors::Fail(errors::Errorf("failed to get shared config profile, %s", cfg.Profile));
  }
  // These copies are taken before the maps are moved away below.
  if (in_config != config->end()) cfg.ConfigFileValues = in_config->second;
  if (in_creds != creds->end()) cfg.CredentialsFileValues = in_creds->second;
  cfg.ConfigProfiles = std::move(*config);
  cfg.CredentialsProfiles = std::move(*creds);
  // ProfileNamed reads the two maps just moved into cfg, so this must follow them, and the region
  // and switch lookups must follow this.
  cfg.Values = cfg.ProfileNamed(cfg.Profile).first;

  cfg.Region = Env("AWS_REGION");
  if (cfg.Region.empty()) cfg.Region = Env("AWS_DEFAULT_REGION");
  if (cfg.Region.empty()) {
    auto it = cfg.Values.find("region");
    if (it != cfg.Values.end()) cfg.Region = it->second;
  }
  if (cfg.Region.empty()) cfg.Region = std::string(default_region);

  auto fips = Switch("AWS_USE_FIPS_ENDPOINT", cfg.Values, "use_fips_endpoint");
  if (!fips) return errors::Fail(fips.error());
  cfg.UseFIPSEndpoint = *fips;
  auto dual = Switch("AWS_USE_DUALSTACK_ENDPOINT", cfg.Values, "use_dualstack_endpoint");
  if (!dual) return errors::Fail(dual.error());
  cfg.UseDualStackEndpoint = *dual;
  return cfg;
}

}  // namespace internal::awssts
