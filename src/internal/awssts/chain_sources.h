// The sources of the AWS credential chain, one function each, for the chain
// (credentials.cpp) and the profile sources that name other sources
// (profile_sources.cpp: roles assumed through STS, credential_process,
// single sign-on). Internal to the package; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "internal/awssts/awsconfig.h"
#include "internal/awssts/credentials.h"
#include "urlparse/query.h"

namespace internal::awssts::detail {

inline constexpr std::string_view kFormContentType =
    "application/x-www-form-urlencoded; charset=utf-8";

// A source's answer: credentials, or nothing when the source does not apply.
using Found = std::optional<Credentials>;

// Credentials with the sources that gave them, innermost first.
struct Sourced {
  Credentials Creds;
  std::vector<std::string> Sources;
};

std::string Env(const char* name);
// The value of key in v, "" when absent.
std::string Value(const ProfileValues& v, std::string_view key);
// At most the first 256 bytes of an answer's text, for an error.
std::string Clip(std::string_view s);
Credentials Keys(std::string id, std::string secret, std::string token);

// Nothing when the environment sets no keys; fails when it sets only half.
errors::Result<Found> FromEnvironment();
// Nothing when v has no keys; fails when it has only half.
errors::Result<Found> FromProfileKeys(const ProfileValues& v, std::string_view profile,
                                      std::string_view file);
// Nothing when no container endpoint is set.
errors::Result<Found> FromContainer(const ctx::Context& c);
bool IMDSDisabled();
errors::Result<Credentials> FromIMDS(const ctx::Context& c);
errors::Result<Credentials> FromWebIdentity(const ctx::Context& c, const AWSConfig& cfg,
                                            const ProfileValues& v, const std::string& token_file,
                                            const std::string& role_arn);

// The STS address for cfg's region: AWS_ENDPOINT_URL_STS when set, else the
// regional endpoint, or the global one without a region.
std::string STSEndpoint(const AWSConfig& cfg);
// The profile's role_session_name, else "vdk-" and the time in milliseconds.
std::string SessionName(const ProfileValues& v);
// One STS action that answers with credentials (AssumeRole,
// AssumeRoleWithWebIdentity), its form sent to STSEndpoint; SigV4-signed
// with signer when one is given. Fails with the transport's error, STS's
// status, code and message, or an answer without credentials; who starts
// every message.
errors::Result<Credentials> STSCredentials(const ctx::Context& c, const AWSConfig& cfg,
                                           std::string_view action, urlparse::Query params,
                                           const SigningKeys* signer, std::string_view who);

// Whether a profile's keys ask for a role (role_arn with source_profile or
// credential_source) or single sign-on.
bool AssumesRole(const ProfileValues& v);
bool UsesSSO(const ProfileValues& v);

// The role of profile (whose keys are v) assumed with the credentials of
// its source profile (followed to its end, each role in the chain assumed in
// turn) or of its credential_source. Fails naming the profile and setting
// at a missing or looping source profile, an unknown credential_source, or
// a setting vdk cannot honour (mfa_serial), and with STS's failures.
errors::Result<Sourced> AssumeRoleOf(const ctx::Context& c, const AWSConfig& cfg,
                                     const std::string& profile, const ProfileValues& v);
// The credentials printed by the profile's credential_process (output
// version 1), run without a shell.
errors::Result<Credentials> FromProcess(const ctx::Context& c, const std::string& profile,
                                        const std::string& command);
// The role credentials of a single sign-on profile, from the portal, with
// the token the AWS tools cached under ~/.aws/sso/cache. A missing or
// expired token fails telling the user to sign in with the AWS tools.
errors::Result<Credentials> FromSSO(const ctx::Context& c, const AWSConfig& cfg,
                                    const std::string& profile, const ProfileValues& v);

// The words of a credential_process command: split at blanks, with double
// quotes around a word holding blanks (a backslash keeps a quote or a
// backslash inside them). Fails on an unterminated quote or no words.
errors::Result<std::vector<std::string>> SplitCommand(std::string_view command);

}  // namespace internal::awssts::detail
