/*
 * Gets credentials for a shared-config profile by role assumption, an external command or single
 * sign-on. AssumeRoleOf starts a chain with the first profile's name; Assume finds base
 * credentials, signs an AssumeRole call with them and puts the role's in their place.
 * SourceProfile supplies the base from another profile and calls Assume again when that profile
 * has a role of its own. The recursion shares the chain vector, which detects loops and bounds the
 * depth. FromProcess and FromSSO keep no state between calls.
 */
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/awssts/chain_sources.h"
#include "internal/awssts/fetch.h"
#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/partitions.h"
#include "process/process.h"
#include "safefile/readfile.h"
#include "text/hex.h"
#include "text/sprintf.h"
#include "timestamp/timestamp.h"
#include "urlparse/urlparse.h"

namespace internal::awssts::detail {

namespace {

constexpr size_t kMaxProcessOutputBytes = size_t{1} << 20;
constexpr size_t kMaxSSOCacheFileBytes = size_t{1} << 20;

// The AWS tools' sign-in, named in every error about a missing token.
std::string SignInHint(const std::string& profile) {
  return text::Sprintf("sign in with the AWS command-line tools (\"aws sso login --profile %s\")",
                       profile);
}

// Compares whole seconds; a time equal to the current second already counts as expired.
bool ExpiredBy(const timestamp::Time& t) {
  return t.Unix() <= std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
}

// A non-object, an absent key and a value that is not a string all give "", so callers need only
// test for emptiness. The contains test must precede the indexing, which is undefined for an
// absent key of a const object.
std::string TextMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

// Must stay SHA-1: the AWS tools name their sign-in cache files by this hash, and another one
// would find no file.
std::string Sha1Hex(std::string_view s) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A region goes into a host name: only the letters a region is made of.
bool PlainRegion(std::string_view r) {
  return !r.empty() &&
         r.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
}

// The credentials the source profile of a role gives: its own keys first
// (a role of its own is then not assumed, as the AWS tools do), else its
// role, web identity, single sign-on or credential_process.
errors::Result<Sourced> SourceProfile(const ctx::Context& c, const AWSConfig& cfg,
                                      const std::string& from, const std::string& name,
                                      std::vector<std::string>& chain);

// On entry chain already ends with profile. Setting both kinds of source is refused, so neither
// silently wins; with neither set, the last branch refuses the empty credential_source.
errors::Result<Sourced> Assume(const ctx::Context& c, const AWSConfig& cfg,
                               const std::string& profile, const ProfileValues& v,
                               std::vector<std::string>& chain) {
  const std::string source_profile = Value(v, "source_profile");
  const std::string credential_source = Value(v, "credential_source");
  if (!source_profile.empty() && !credential_source.empty()) {
    return errors::Fail(errors::Errorf(
        "profile %q sets both source_profile and credential_source: keep one", profile));
  }
  // Refused before any credentials are fetched, so a profile that cannot succeed costs no request
  // and runs no command.
  if (!Value(v, "mfa_serial").empty()) {
    return errors::Fail(errors::Errorf(
        "profile %q sets mfa_serial: vdk cannot ask for the MFA code; use a profile whose role "
        "needs none, or credentials from the AWS tools' cache (credential_process, SSO)",
        profile));
  }
  Sourced base;
  if (!source_profile.empty()) {
    // This case has to be caught here, because SourceProfile would find the name already in chain
    // and report a loop.
    if (source_profile == profile) {
      // A profile may be its own source: its keys assume its role.
      auto keys = FromProfileKeys(v, profile, "shared");
      if (!keys) return errors::Fail(keys.error());
      // A failed result and an empty one differ: empty means the profile holds no keys. That is an
      // error here, while SourceProfile goes on to the profile's other sources.
      if (!*keys) {
        return errors::Fail(errors::Errorf(
            "profile %q is its own source_profile but holds no access keys", profile));
      }
      base = Sourced{std::move(**keys), {std::string(kSourceSharedConfig)}};
    } else {
      auto src = SourceProfile(c, cfg, profile, source_profile, chain);
      if (!src) return errors::Fail(src.error());
      base = std::move(*src);
    }
  } else if (credential_source == "Environment") {
    auto env = FromEnvironment();
    if (!env) return errors::Fail(env.error());
    if (!*env) {
      return errors::Fail(errors::Errorf(
          "profile %q takes its credentials from the environment, which sets no keys", profile));
    }
    base = Sourced{std::move(**env), {std::string(kSourceEnvironment)}};
  } else if (credential_source == "Ec2InstanceMetadata") {
    if (IMDSDisabled()) {
      return errors::Fail(errors::Errorf(
          "profile %q takes its credentials from the instance metadata service, which is disabled",
          profile));
    }
    auto imds = FromIMDS(c);
    if (!imds) return errors::Fail(imds.error());
    base = Sourced{std::move(*imds), {std::string(kSourceIMDS)}};
  } else if (credential_source == "EcsContainer") {
    auto container = FromContainer(c);
    if (!container) return errors::Fail(container.error());
    if (!*container) {
      return errors::Fail(errors::Errorf(
          "profile %q takes its credentials from a container endpoint, and none is set", profile));
    }
    base = Sourced{std::move(**container), {std::string(kSourceContainer)}};
  } else {
    return errors::Fail(errors::Errorf(
        "profile %q sets credential_source %q: it must be Environment, Ec2InstanceMetadata or "
        "EcsContainer",
        profile, Clip(credential_source)));
  }

  urlparse::Query params{{"RoleArn", Value(v, "role_arn")}, {"RoleSessionName", SessionName(v)}};
  if (const std::string id = Value(v, "external_id"); !id.empty())
    params.push_back({"ExternalId", id});
  if (const std::string d = Value(v, "duration_seconds"); !d.empty()) {
    // At most five digits, so 99999 is the largest value that passes; "1h" or "-5" fails. The
    // range is not checked further here.
    if (d.size() > 5 || d.find_first_not_of("0123456789") != std::string::npos) {
      return errors::Fail(errors::Errorf(
          "profile %q sets duration_seconds %q: it must be a number of seconds", profile, Clip(d)));
    }
    params.push_back({"DurationSeconds", d});
  }
  // The base keys sign this call, so they must stay in base until it returns; they are replaced
  // only once the call has succeeded.
  auto creds = STSCredentials(c, cfg, "AssumeRole", std::move(params), &base.Creds.Keys,
                              text::Sprintf("assuming the role of profile %q", profile));
  if (!creds) return errors::Fail(creds.error());
  base.Creds = std::move(*creds);
  // Sources lists the path from the innermost source outwards. If a takes its base from b, and b
  // assumes a role with the keys of c, the list is the shared config followed by two assume-role
  // entries.
  base.Sources.push_back(std::string(kSourceAssumeRole));
  return base;
}

errors::Result<Sourced> SourceProfile(const ctx::Context& c, const AWSConfig& cfg,
                                      const std::string& from, const std::string& name,
                                      std::vector<std::string>& chain) {
  // The loop test comes before the depth limit, so a short cycle is reported as a cycle. If a
  // names b and b names a, chain holds a and b when a comes up again, and the message ends in "a
  // -> b -> a".
  for (const auto& seen : chain) {
    if (seen == name) {
      std::string loop;
      for (const auto& p : chain) loop += p + " -> ";
      return errors::Fail(errors::Errorf("the source profiles of profile %q loop: %s%s",
                                         chain.front(), loop, name));
    }
  }
  // The starting profile counts too, as AssumeRoleOf put it in chain.
  if (chain.size() >= kMaxRoleChain) {
    return errors::Fail(errors::Errorf("the source profiles of profile %q chain more than %d roles",
                                       chain.front(), kMaxRoleChain));
  }
  auto [v, found] = cfg.ProfileNamed(name);
  if (!found) {
    return errors::Fail(errors::Errorf(
        "profile %q names source_profile %q, which neither shared file holds", from, name));
  }
  // Pushed before Assume can lead back here with the same name. Nothing is popped, because a
  // profile names at most one source and the chain never branches.
  chain.push_back(name);
  auto keys = FromProfileKeys(v, name, "shared");
  if (!keys) return errors::Fail(keys.error());
  if (*keys) return Sourced{std::move(**keys), {std::string(kSourceSharedConfig)}};
  // From here on the first source the profile sets up is the only one tried: if it fails, its
  // error is returned and the later ones are not asked.
  if (AssumesRole(v)) return Assume(c, cfg, name, v, chain);
  const std::string token_file = Value(v, "web_identity_token_file");
  // Both settings are needed; a token file without role_arn falls through to the sources below.
  if (!token_file.empty() && !Value(v, "role_arn").empty()) {
    auto creds = FromWebIdentity(c, cfg, v, token_file, Value(v, "role_arn"));
    if (!creds) return errors::Fail(creds.error());
    return Sourced{std::move(*creds), {std::string(kSourceWebIdentity)}};
  }
  if (UsesSSO(v)) {
    auto creds = FromSSO(c, cfg, name, v);
    if (!creds) return errors::Fail(creds.error());
    return Sourced{std::move(*creds), {std::string(kSourceSSO)}};
  }
  if (const std::string command = Value(v, "credential_process"); !command.empty()) {
    auto creds = FromProcess(c, name, command);
    if (!creds) return errors::Fail(creds.error());
    return Sourced{std::move(*creds), {std::string(kSourceProcess)}};
  }
  return errors::Fail(
      errors::Errorf("source profile %q of profile %q holds no credentials", name, from));
}

}  // namespace

// role_arn alone is not enough, since a web-identity profile sets it as well and must get past
// this test to reach its own branch.
bool AssumesRole(const ProfileValues& v) {
  return !Value(v, "role_arn").empty() &&
         (!Value(v, "source_profile").empty() || !Value(v, "credential_source").empty());
}

// One setting is enough, so a half-finished setup reaches FromSSO and gets an error naming the
// missing key. sso_region on its own does not count.
bool UsesSSO(const ProfileValues& v) {
  for (const char* key : {"sso_session", "sso_start_url", "sso_account_id", "sso_role_name"}) {
    if (!Value(v, key).empty()) return true;
  }
  return false;
}

errors::Result<Sourced> AssumeRoleOf(const ctx::Context& c, const AWSConfig& cfg,
                                     const std::string& profile, const ProfileValues& v) {
  std::vector<std::string> chain{profile};
  return Assume(c, cfg, profile, v, chain);
}

// Splits at spaces and tabs, with double quotes holding a word together, and expands nothing: $,
// *, ; and single quotes are ordinary characters. A backslash escapes only a quote or another
// backslash, and only inside quotes, so an unquoted C:\tools\get stays whole. A quoted part may
// sit inside a word: a"b c"d is the single word "ab cd".
errors::Result<std::vector<std::string>> SplitCommand(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // in_word tells an empty quoted word from no word at all: a command followed by a pair of quotes
  // gives two words, the second one empty.
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char ch = command[i];
    if (quoted) {
      if (ch == '\\' && i + 1 < command.size() &&
          (command[i + 1] == '"' || command[i + 1] == '\\')) {
        // Takes the escaped character and steps over it, so an escaped quote does not close the
        // quoted part.
        word += command[++i];
      } else if (ch == '"') {
        quoted = false;
      } else {
        word += ch;
      }
    } else if (ch == '"') {
      quoted = in_word = true;
    } else if (ch == ' ' || ch == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built in it.
      word.clear();
      in_word = false;
    } else {
      word += ch;
      in_word = true;
    }
  }
  if (quoted) return errors::Fail(errors::New("unterminated double quote"));
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return errors::Fail(errors::New("no command"));
  return words;
}

errors::Result<Credentials> FromProcess(const ctx::Context& c, const std::string& profile,
                                        const std::string& command) {
  const auto fail = [&](const auto&... args) {
    return errors::Fail(
        errors::Errorf("credential_process of profile %q: %s", profile, text::Sprintf(args...)));
  };
  auto words = SplitCommand(command);
  if (!words) return fail("%v", words.error());
  process::Command cmd;
  cmd.name = words->front();
  cmd.args.assign(words->begin() + 1, words->end());
  // The tool may ask its user something: it has the terminal, and only its
  // answer on standard output is read.
  cmd.stdin_source = process::Stdin::Inherit();
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Inherit();
  cmd.max_capture = kMaxProcessOutputBytes;
  // Bounded because the command shares the terminal and could wait for an answer without end; the
  // caller's context can end it sooner.
  auto [bounded, cancel] = ctx::WithTimeout(c, kCredentialProcessTimeout);
  auto out = process::Run(bounded, std::move(cmd));
  cancel();
  if (!out) return fail("%v", out.error());
  if (!out->status.Success()) {
    // A command ended by a signal has no exit status of its own, so the signal is looked at first.
    return out->status.signal != 0 ? fail("ended by signal %d", out->status.signal)
                                   : fail("exited with status %d", out->status.code);
  }
  // Never quote the output: it holds the secret.
  const auto j = nlohmann::json::parse(out->out, nullptr, false);
  // The parse runs with exceptions off, so broken JSON arrives here as a discarded value, which is
  // not an object.
  if (!j.is_object()) return fail("the output is not a JSON object");
  // The integer test comes before the comparison because 1.0 would compare equal to 1; the string
  // "1" is refused too.
  if (!j.contains("Version") || !j["Version"].is_number_integer() || j["Version"] != 1) {
    return fail("the output's Version is not 1");
  }
  Credentials creds = Keys(TextMember(j, "AccessKeyId"), TextMember(j, "SecretAccessKey"),
                           TextMember(j, "SessionToken"));
  if (creds.Keys.AccessKeyID.empty() || creds.Keys.SecretAccessKey.empty()) {
    return fail("the output lacks AccessKeyId or SecretAccessKey");
  }
  // Expiration is optional: without it the credentials are taken as they are. It is only checked
  // here and not kept in the result.
  if (const std::string exp = TextMember(j, "Expiration"); !exp.empty()) {
    auto t = timestamp::Parse(exp);
    if (!t) return fail("the output's Expiration %q is not an RFC 3339 time", Clip(exp));
    if (ExpiredBy(*t)) return fail("the credentials it gave expired at %s", Clip(exp));
  }
  return creds;
}

// Trades a sign-in cached by the AWS tools for a role's credentials at the portal. It does not
// sign in itself, so a missing, unreadable, expired or refused token ends in an error with the
// sign-in hint.
errors::Result<Credentials> FromSSO(const ctx::Context& c, const AWSConfig& cfg,
                                    const std::string& profile, const ProfileValues& v) {
  const auto fail = [&](const auto&... args) {
    return errors::Fail(
        errors::Errorf("single sign-on of profile %q: %s", profile, text::Sprintf(args...)));
  };
  const std::string session = Value(v, "sso_session");
  ProfileValues settings = v;
  std::string cache_key;
  if (!session.empty()) {
    auto it = cfg.SSOSessions.find(session);
    if (it == cfg.SSOSessions.end()) {
      return fail("the config file has no [sso-session %s] section", session);
    }
    // The session's section wins over the profile where both set a key, so the start URL and
    // region go with the session whose token is read.
    for (const auto& [k, val] : it->second) settings[k] = val;
    cache_key = session;
  }
  // Tests the merged settings, so the start URL and region may come from the session while the
  // profile gives the account and role.
  for (const char* key : {"sso_start_url", "sso_region", "sso_account_id", "sso_role_name"}) {
    if (Value(settings, key).empty()) return fail("%s is not set", key);
  }
  // A profile without a session has its cache file named by the start URL, one with a session by
  // the session's name.
  if (session.empty()) cache_key = Value(settings, "sso_start_url");
  const std::string region = Value(settings, "sso_region");
  if (!PlainRegion(region)) return fail("sso_region %q is not a region name", Clip(region));

  const std::string cache = Env("HOME") + "/.aws/sso/cache/" + Sha1Hex(cache_key) + ".json";
  auto text = safefile::ReadFile(cache, kMaxSSOCacheFileBytes);
  if (!text) return fail("no cached sign-in (%v): %s", text.error(), SignInHint(profile));
  const auto token = nlohmann::json::parse(*text, nullptr, false);
  const std::string access = TextMember(token, "accessToken");
  const std::string expires = TextMember(token, "expiresAt");
  // Broken JSON ends here too, as TextMember gives "" for it. The token goes into a request
  // header, where a line break could start another header, hence the field-value test.
  if (access.empty() || expires.empty() || !IsFieldValue(access)) {
    return fail("the cached sign-in %s is unreadable: %s", cache, SignInHint(profile));
  }
  auto expiry = timestamp::Parse(expires);
  if (!expiry) return fail("the cached sign-in %s is unreadable: %s", cache, SignInHint(profile));
  if (ExpiredBy(*expiry)) {
    return fail("the sign-in expired at %s: %s", Clip(expires), SignInHint(profile));
  }

  std::string endpoint = Env("AWS_ENDPOINT_URL_SSO");
  if (endpoint.empty()) {
    endpoint = "https://portal.sso." + region + "." + std::string(PartitionOf(region).DNSSuffix);
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  curlhttp::Request req;
  req.URL = endpoint + "/federation/credentials?" +
            urlparse::EncodeQuery({{"account_id", Value(settings, "sso_account_id")},
                                   {"role_name", Value(settings, "sso_role_name")}});
  req.Headers.Set("x-amz-sso_bearer_token", access);
  req.Headers.Set("Accept", "application/json");
  auto resp = Fetch(c, req, kCredentialRequestTimeout);
  if (!resp) return fail("the portal: %v", resp.error());
  // Parsed before the status is looked at, because an error answer's message is quoted from it; a
  // body that is not JSON just leaves that message empty.
  const auto j = nlohmann::json::parse(resp->Body, nullptr, false);
  // The portal may refuse a token whose cached expiry has not passed yet, and signing in again is
  // the remedy there as well.
  if (resp->StatusCode == 401) {
    return fail("the portal refused the sign-in: %s", SignInHint(profile));
  }
  if (resp->StatusCode != 200) {
    return fail("the portal answered %d %q", resp->StatusCode, Clip(TextMember(j, "message")));
  }
  // An absent roleCredentials becomes a null value, for which TextMember gives "", so the test for
  // empty keys below reports it.
  const nlohmann::json role =
      j.is_object() && j.contains("roleCredentials") ? j["roleCredentials"] : nlohmann::json();
  Credentials creds = Keys(TextMember(role, "accessKeyId"), TextMember(role, "secretAccessKey"),
                           TextMember(role, "sessionToken"));
  if (creds.Keys.AccessKeyID.empty() || creds.Keys.SecretAccessKey.empty()) {
    return fail("the portal's answer lacks role credentials");
  }
  return creds;
}

}  // namespace internal::awssts::detail
