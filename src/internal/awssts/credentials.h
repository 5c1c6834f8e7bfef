// The AWS credential chain, in the AWS command-line tools' order for the
// sources this program supports: the environment's keys, web identity, the
// shared credentials file's keys, the config file's keys, a container
// credentials endpoint, then the instance role through the instance
// metadata service (IMDSv2). Profiles that need a source we do not build
// (source_profile or credential_source, credential_process, SSO) fail
// naming the setting rather than being skipped, so the user learns why.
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

// Bounds of one request of the chain. The instance metadata service answers
// on the local link at once or not at all, hence its short bound.
inline constexpr std::chrono::seconds kCredentialRequestTimeout{10};
inline constexpr std::chrono::seconds kIMDSRequestTimeout{2};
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
  // The sources of the credentials last retrieved; empty before that.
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
