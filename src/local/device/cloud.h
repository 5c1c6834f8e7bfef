// Cloud detection's parts, for this package's files and tests: the probes
// of the three providers and the detection that runs them side by side.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "jsonw/jsonw.h"
#include "local/device/device.h"

namespace local::device::detail {

// The audience of the GCE instance identity token the facts carry.
inline constexpr std::string_view kGCEIdentityAudience = "vdk-device-facts";

inline constexpr std::string_view kMsgCloudDetectionError = "cloud detection error";
inline constexpr std::string_view kMsgNoGCEIdentity =
    "unable to retrieve GCE instance identity, consider adding a service user to this instance";

// Instance details by key; a std::map keeps them in ascending key order.
using CloudDetails = std::map<std::string, jsonw::Value>;

// One probe: the provider's name and its read of the instance details.
struct cloudInfoDetector {
  std::string provider;
  std::function<errors::Result<CloudDetails>(const ctx::Context&)> fn;
};

errors::Result<CloudDetails> cloudGCE(const ctx::Context& c);
errors::Result<CloudDetails> cloudAWS(const ctx::Context& c);
errors::Result<CloudDetails> cloudAzure(const ctx::Context& c);

// gce, aws, azure in that order.
std::vector<cloudInfoDetector> DefaultProbes();

// Runs probes side by side under c and returns the first answer; nothing
// when every probe fails or c ends first. Once it has its answer it cancels
// the other probes and joins them. Failures other than errCloudNotPresent
// are logged as warnings.
std::optional<CloudInfo> DetectCloud(const ctx::Context& c,
                                     const std::vector<cloudInfoDetector>& probes);

// The device's detection: the default probes in GatherModeServer and
// GatherModeGateway, nothing asked in every other mode; inside the span
// "device.cloud.info".
std::optional<CloudInfo> DetectCloudInfo(const ctx::Context& c, GatherMode mode);

}  // namespace local::device::detail
