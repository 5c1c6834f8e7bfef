// The AWS credential chain, in the AWS command-line tools' order: the
// environment's keys, a role assumed through STS (role_arn with
// source_profile, followed to the end of its chain, or credential_source),
// web identity, single sign-on (the token the AWS tools cached, then the
// portal's role credentials), the shared credentials file's keys,
// credential_process, the config file's keys, a container credentials
// endpoint, then the instance role through the instance metadata service
// (IMDSv2). A source that applies and fails ends the chain with its error.
//
// Every request of the chain is bounded in time; no secret, token or
// answer body appears in any error. Safe from any thread; nothing is kept
// between calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "internal/awssts/awsconfig.h"
#include "internal/awssts/sigv4.h"

namespace internal::awssts {

// The names the sources give themselves.
inline constexpr std::string_view kSourceEnvironment = "EnvConfigCredentials";
inline constexpr std::string_view kSourceSharedConfig = "SharedConfigCredentials";
inline constexpr std::string_view kSourceWebIdentity = "WebIdentityCredentials";
inline constexpr std::string_view kSourceContainer = "ContainerCredentials";
inline constexpr std::string_view kSourceIMDS = "EC2RoleProvider";
inline constexpr std::string_view kSourceAssumeRole = "AssumeRoleProvider";
inline constexpr std::string_view kSourceProcess = "ProcessProvider";
inline constexpr std::string_view kSourceSSO = "SSOProvider";

// Bounds of one request of the chain. The instance metadata service answers
// on the local link at once or not at all, hence its short bound.
inline constexpr std::chrono::seconds kCredentialRequestTimeout{10};
inline constexpr std::chrono::seconds kIMDSRequestTimeout{2};
// How long a credential_process may run: it may ask its user something.
inline constexpr std::chrono::minutes kCredentialProcessTimeout{2};
// How many roles a chain of source profiles may assume.
inline constexpr size_t kMaxRoleChain = 16;
// Largest answer read from a credential endpoint, and largest token file.
inline constexpr size_t kMaxCredentialAnswerBytes = size_t{1} << 20;
inline constexpr size_t kMaxTokenFileBytes = size_t{1} << 20;

struct Credentials {
  SigningKeys Keys;
};

// Resolves credentials and says which source gave them.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Fails when no source has credentials or a source that applies fails.
  virtual errors::Result<Credentials> Retrieve(const ctx::Context& c) = 0;
  // The sources of the credentials last retrieved, innermost first (the
  // source profile's before the role assumed with them); empty before that.
  virtual std::vector<std::string> Sources() const = 0;
};

// The chain over cfg's settings and the environment.
std::shared_ptr<CredentialsProvider> NewCredentialChain(AWSConfig cfg);

// Whether provider reports the instance metadata service among the sources
// of its credentials; false for one that reports none.
bool fromIMDS(const CredentialsProvider& provider);

// The instance's region from the instance metadata service ("" when it
// answers with nothing). Fails on a refused or failed request, or when the
// service is disabled.
errors::Result<std::string> IMDSRegion(const ctx::Context& c);

}  // namespace internal::awssts
