// Signing a caller-identity request with the AWS credentials and settings
// of the environment, for the workload command. Safe from any thread;
// every call reads the configuration and credentials afresh.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "internal/awssts/signed_request.h"

namespace internal::awssts {

// A checked request signed now for the STS endpoint of the configured
// region (the global endpoint, signed for us-east-1, when none is named).
// profile "" means the default profile. Fails with ErrNoCredentials when
// the configuration cannot be loaded or no credentials are found,
// ErrInternal when the instance's region cannot be read, and
// ErrMalformedRequest (or another kind of the checks) when no valid request
// can be made. No secret appears in any error.
errors::Result<std::shared_ptr<const SignedRequest>> NewSignedRequestFromProfile(
    const ctx::Context& c, std::string_view profile);

namespace detail {
// As NewSignedRequestFromProfile, signed at the given time (test harness).
errors::Result<std::shared_ptr<const SignedRequest>> NewSignedRequestFromProfileAt(
    const ctx::Context& c, std::string_view profile, std::chrono::sys_seconds at);
}  // namespace detail

}  // namespace internal::awssts
