// Where a caller-identity request goes: AWS's endpoint rules for STS over
// region, FIPS and dual-stack, and the region the request is signed for.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "internal/awssts/awsconfig.h"

namespace internal::awssts {

// Region names that carry a FIPS marker mapped to the plain region:
// "fips-us-gov-west-1" -> "us-gov-west-1", "us-east-1-fips" -> "us-east-1".
std::string fipsRegionAlias(std::string_view region);

struct StsEndpoint {
  std::string Host;           // with its port, if any
  std::string SigningRegion;  // SigV4 region of the endpoint
};

// The STS endpoint for region under AWS's rules. Fails on a region that is
// not a host label, or on FIPS or dual-stack asked of a partition without.
errors::Result<StsEndpoint> ResolveStsEndpoint(std::string_view region, bool fips, bool dual_stack);

// The STS host and signing region for cfg: the commercial global host for
// an empty region, else the rules over the region with its FIPS alias
// applied. Fails with ErrMalformedRequest when the rules refuse.
errors::Result<StsEndpoint> stsEndpointFromCfg(const ctx::Context& c, const AWSConfig& cfg);

}  // namespace internal::awssts
