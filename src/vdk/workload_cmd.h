// `vdk workload authenticate`: a workload without a person at the keyboard
// proves who it is (a JWT or an API key from the environment, or a signed
// AWS caller-identity request checked once with STS) and receives an HXV
// token of one workload connection, printed on standard output. It keeps
// nothing and needs no enrolled account.
#pragma once

#include <functional>
#include <string>

#include "apiclient/gen/workloads_api.h"
#include "cli/cli.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "internal/awssts/sts_client.h"

namespace vdk {

// The credential choices named in flag errors, in order.
inline constexpr std::string_view kAllowedFlagCombinations =
    "jwt-env, api-key-env, aws|aws-profile";

struct workloadAuthParams {
  std::string teamName;
  std::string connName;
  std::string credType;  // "jwt", "api_key" or "aws_iam"

  // The issue request of the chosen credential; fails with EnvString's
  // error or the AWS proof's.
  errors::Result<apiclient::IssueRequest> issueRequest(const ctx::Context& c,
                                                       const cli::Context& cc) const;
};

// The flags checked in order; the first failure is returned.
errors::Result<workloadAuthParams> validateWlAuthParams(const cli::Context& cc);

// Builds the AWS proof: signs a caller-identity request from the AWS
// configuration (profile "" for the default one) and has STS accept it
// before it is handed on.
struct awsSignedRequestBuilder {
  using callerIdentityGetter = std::function<errors::Result<internal::awssts::CallerIdentity>(
      const ctx::Context&, const internal::awssts::SignedRequest*)>;

  callerIdentityGetter checker;
  std::string profile;

  awsSignedRequestBuilder WithAWSProfile(std::string p) const;
  // Fails with "failed to sign AWS STS request: %w", "failed to verify AWS
  // credentials with STS: %w" or "failed to marshal headers: %w".
  errors::Result<apiclient::AWSSignedRequest> Build(const ctx::Context& c) const;
};

// A builder checking with a new STS client of the defaults.
awsSignedRequestBuilder newAWSSignedRequestBuilder();

// The action of `workload authenticate`.
errors::Status workloadAuthenticate(const ctx::Context& c, cli::Context& cc);

}  // namespace vdk
