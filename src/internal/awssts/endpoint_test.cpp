/*
 * Checks the endpoint rules through tables of cases: marker stripping alone, then configurations
 * that resolve, then configurations that are refused. Each resolved host and signing region also
 * goes through ValidateHost, so a suffix added to the rules needs that check to accept it too.
 * Refusals are compared by full text and by kind.
 */
#include "internal/awssts/endpoint.h"

#include <gtest/gtest.h>

#include "internal/awssts/kinds.h"
#include "internal/awssts/signed_request.h"

namespace internal::awssts {
namespace {

// The marker is tried at the front, at the end and in the middle. Bare "fips" comes back
// unchanged, since each replaced form has a hyphen next to it.
TEST(Endpoint, FipsRegionAlias) {
  const std::pair<std::string, std::string> cases[] = {
      {"fips-us-gov-west-1", "us-gov-west-1"},
      {"us-east-1-fips", "us-east-1"},
      {"fips-us-east-1", "us-east-1"},
      {"us-fips-east-1", "us-east-1"},
      {"us-east-1", "us-east-1"},
      {"fips", "fips"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fipsRegionAlias(in), want) << in;
}

// The table pins the precedence: an empty region ignores both flags, a marker in the region wins
// over fips set to false, and aws-global with FIPS resolves as us-east-1.
TEST(Endpoint, ConfigurationPicksHostAndSigningRegion) {
  struct Case {
    std::string region;
    // An empty optional is a setting left out, which must act like false; the two us-west-2 cases
    // show it.
    std::optional<bool> fips, dual;
    std::string host, signing;
  } cases[] = {
      {"", true, true, "sts.amazonaws.com", "us-east-1"},
      {"aws-global", {}, {}, "sts.amazonaws.com", "us-east-1"},
      {"aws-global", true, {}, "sts-fips.us-east-1.amazonaws.com", "us-east-1"},
      {"us-west-2", {}, {}, "sts.us-west-2.amazonaws.com", "us-west-2"},
      {"us-west-2", false, false, "sts.us-west-2.amazonaws.com", "us-west-2"},
      {"us-east-1-fips", {}, {}, "sts-fips.us-east-1.amazonaws.com", "us-east-1"},
      {"fips-us-east-1", false, {}, "sts-fips.us-east-1.amazonaws.com", "us-east-1"},
      {"us-east-1", {}, true, "sts.us-east-1.api.aws", "us-east-1"},
      {"us-east-1", true, true, "sts-fips.us-east-1.api.aws", "us-east-1"},
      {"cn-north-1", {}, {}, "sts.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"cn-north-1", {}, true, "sts.cn-north-1.api.amazonwebservices.com.cn", "cn-north-1"},
      {"us-gov-west-1", true, {}, "sts.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"fips-us-gov-west-1", {}, {}, "sts.us-gov-west-1.amazonaws.com", "us-gov-west-1"},
      {"us-iso-east-1", {}, {}, "sts.us-iso-east-1.c2s.ic.gov", "us-iso-east-1"},
      {"eusc-de-east-1", {}, {}, "sts.eusc-de-east-1.amazonaws.eu", "eusc-de-east-1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.region);
    AWSConfig cfg;
    cfg.Region = tc.region;
    cfg.UseFIPSEndpoint = tc.fips;
    cfg.UseDualStackEndpoint = tc.dual;
    auto ep = stsEndpointFromCfg(ctx::Background(), cfg);
    // ASSERT leaves the test on a failed result, because the lines below dereference ep.
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(ep->Host, tc.host);
    EXPECT_EQ(ep->SigningRegion, tc.signing);
    // What the rules give, the request checks accept.
    EXPECT_TRUE(ValidateHost(ep->Host, ep->SigningRegion));
  }
}

// The second case sets fips to false and still gets the combined refusal, because its marker turns
// FIPS on. Its message keeps the marker although the rules ran on "us-iso-east-1".
TEST(Endpoint, RefusalsNameTheConfiguredRegion) {
  const std::string prefix = "aws sts bad request: malformed signed request: ";
  struct Case {
    std::string region;
    bool fips, dual;
    std::string want;
  } cases[] = {
      {"us-iso-east-1", false, true,
       prefix + "resolving sts endpoint for region \"us-iso-east-1\": DualStack is enabled but "
                "this partition does not support DualStack"},
      {"us-iso-east-1-fips", false, true,
       prefix + "resolving sts endpoint for region \"us-iso-east-1-fips\": FIPS and DualStack "
                "are enabled, but this partition does not support one or both"},
      {"evil.example/x", false, false,
       prefix + "resolving sts endpoint for region \"evil.example/x\": Invalid Configuration: "
                "region is not a valid host label"},
  };
  for (const auto& tc : cases) {
    AWSConfig cfg;
    cfg.Region = tc.region;
    cfg.UseFIPSEndpoint = tc.fips;
    cfg.UseDualStackEndpoint = tc.dual;
    auto ep = stsEndpointFromCfg(ctx::Background(), cfg);
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().Message(), tc.want);
    EXPECT_TRUE(errors::Is(ep.error(), ErrMalformedRequest()));
  }
}

}  // namespace
}  // namespace internal::awssts
