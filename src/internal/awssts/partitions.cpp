/*
 * Finds a region's partition by trying name prefixes in table order; the first match wins, and a
 * name without one is commercial. Both tables are static, so the returned reference stays valid
 * for the whole run.
 */
#include "internal/awssts/partitions.h"

#include <array>

namespace internal::awssts {

const Partition& PartitionOf(std::string_view region) {
  // Longer prefixes first: "us-isob-" must not be read as "us-iso".
  static constexpr std::array<std::pair<std::string_view, Partition>, 7> kByPrefix = {{
      {"us-gov-", {"aws-us-gov", kCommercialSuffix, kCommercialDualStackSuffix, true}},
      {"us-isob-", {"aws-iso-b", kIsobSuffix, "", false}},
      {"us-isof-", {"aws-iso-f", kIsofSuffix, "", false}},
      {"us-iso-", {"aws-iso", kIsoSuffix, "", false}},
      {"eu-isoe-", {"aws-iso-e", kIsoeSuffix, "", false}},
      {"cn-", {"aws-cn", kChinaSuffix, kChinaDualStackSuffix, false}},
      {"eusc-", {"aws-eusc", kEuscSuffix, kEuscDualStackSuffix, false}},
  }};
  static constexpr Partition kCommercial{"aws", kCommercialSuffix, kCommercialDualStackSuffix,
                                         false};
  // "cn-north-1" matches "cn-" and gets "amazonaws.com.cn"; "us-west-2" matches no prefix and
  // falls through.
  for (const auto& [prefix, partition] : kByPrefix) {
    if (region.starts_with(prefix)) return partition;
  }
  return kCommercial;
}

}  // namespace internal::awssts
