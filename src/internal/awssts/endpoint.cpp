/*
 * Builds the STS host and the signing region from a region name and two flags. stsEndpointFromCfg
 * serves a loaded configuration: it strips a FIPS marker from the region, turns that marker into
 * the FIPS flag and hands the plain region to ResolveStsEndpoint, which picks the label ("sts." or
 * "sts-fips.") and takes the DNS suffix from PartitionOf. A refusal comes back wrapped in
 * ErrMalformedRequest with the region as configured, marker included.
 */
#include "internal/awssts/endpoint.h"

#include <array>

#include "internal/awssts/kinds.h"
#include "internal/awssts/partitions.h"

namespace internal::awssts {

namespace {

constexpr std::string_view kGlobalRegion = "aws-global";
constexpr std::string_view kGlobalSigningRegion = "us-east-1";

// The region is spliced into a host name, so a dot, slash, colon or other byte that could end the
// label must be refused. DNS allows a label 63 bytes.
bool IsHostLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string fipsRegionAlias(std::string_view region) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRules = {{
      {"-fips-", "-"},
      {"fips-", ""},
      {"-fips", ""},
  }};
  std::string out;
  size_t i = 0;
  // One pass from the left; replaced text is not scanned again. "us-fips-east-1" copies "us",
  // turns "-fips-" into "-" and copies "east-1".
  while (i < region.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kRules) {
      if (region.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += region[i++];
  }
  return out;
}

errors::Result<StsEndpoint> ResolveStsEndpoint(std::string_view region, bool fips,
                                               bool dual_stack) {
  if (region.empty()) return errors::Fail(errors::New("Invalid Configuration: Missing Region"));
  if (!IsHostLabel(region)) {
    return errors::Fail(errors::New("Invalid Configuration: region is not a valid host label"));
  }
  const std::string r(region);
  if (region == kGlobalRegion && !fips && !dual_stack) {
    return StsEndpoint{"sts." + std::string(kCommercialSuffix), std::string(kGlobalSigningRegion)};
  }
  const std::string signing = region == kGlobalRegion ? std::string(kGlobalSigningRegion) : r;
  const Partition& p = PartitionOf(region);
  // Both flags are tested together first: the combined host needs the "sts-fips." label and the
  // dual-stack suffix, and each single-flag branch below would drop one of them.
  if (fips && dual_stack) {
    if (p.DualStackDNSSuffix.empty()) {
      return errors::Fail(errors::New(
          "FIPS and DualStack are enabled, but this partition does not support one or both"));
    }
    return StsEndpoint{"sts-fips." + r + "." + std::string(p.DualStackDNSSuffix), signing};
  }
  if (fips) {
    // GovCloud's regular STS endpoints are already FIPS endpoints.
    if (p.GovCloud) return StsEndpoint{"sts." + r + "." + std::string(p.DNSSuffix), signing};
    return StsEndpoint{"sts-fips." + r + "." + std::string(p.DNSSuffix), signing};
  }
  if (dual_stack) {
    if (p.DualStackDNSSuffix.empty()) {
      return errors::Fail(
          errors::New("DualStack is enabled but this partition does not support DualStack"));
    }
    return StsEndpoint{"sts." + r + "." + std::string(p.DualStackDNSSuffix), signing};
  }
  return StsEndpoint{"sts." + r + "." + std::string(p.DNSSuffix), signing};
}

errors::Result<StsEndpoint> stsEndpointFromCfg(const ctx::Context&, const AWSConfig& cfg) {
  if (cfg.Region.empty()) {
    return StsEndpoint{"sts." + std::string(kCommercialSuffix), std::string(kGlobalSigningRegion)};
  }
  bool fips = cfg.UseFIPSEndpoint == true;
  const bool dual_stack = cfg.UseDualStackEndpoint == true;
  std::string region = fipsRegionAlias(cfg.Region);
  // A marker in the name turns FIPS on even where the configuration sets it to false.
  if (region != cfg.Region) fips = true;
  // Without this step the host would become "sts-fips.aws-global.amazonaws.com".
  if (fips && region == kGlobalRegion) region = kGlobalSigningRegion;
  auto ep = ResolveStsEndpoint(region, fips, dual_stack);
  if (!ep) {
    return errors::Fail(errors::Errorf("%w: resolving sts endpoint for region %q: %v",
                                       ErrMalformedRequest(), cfg.Region, ep.error()));
  }
  return ep;
}

}  // namespace internal::awssts
