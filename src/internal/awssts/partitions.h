// The DNS suffixes of the AWS partitions that serve STS, as AWS publishes
// them in its partition data, and the partition a region name belongs to.
#pragma once

#include <string_view>

namespace internal::awssts {

inline constexpr std::string_view kCommercialSuffix = "amazonaws.com";
inline constexpr std::string_view kCommercialDualStackSuffix = "api.aws";
inline constexpr std::string_view kChinaSuffix = "amazonaws.com.cn";
inline constexpr std::string_view kChinaDualStackSuffix = "api.amazonwebservices.com.cn";
inline constexpr std::string_view kEuscSuffix = "amazonaws.eu";
inline constexpr std::string_view kEuscDualStackSuffix = "api.amazonwebservices.eu";
inline constexpr std::string_view kIsoSuffix = "c2s.ic.gov";
inline constexpr std::string_view kIsobSuffix = "sc2s.sgov.gov";
inline constexpr std::string_view kIsoeSuffix = "cloud.adc-e.uk";
inline constexpr std::string_view kIsofSuffix = "csp.hci.ic.gov";

struct Partition {
  std::string_view Name;
  std::string_view DNSSuffix;
  std::string_view DualStackDNSSuffix;  // "" when the partition has none
  bool GovCloud = false;                // FIPS endpoints keep the plain "sts." label
};

// The partition of a region by its name's prefix; the commercial partition
// for any name no other partition claims (as AWS's rules do).
const Partition& PartitionOf(std::string_view region);

}  // namespace internal::awssts
