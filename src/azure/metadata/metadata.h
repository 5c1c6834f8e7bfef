// Azure detection: whether the machine is an Azure virtual machine and its
// instance details. Detection asks the instance metadata service through
// the shared metadata client, re-reading for a short window when the Azure
// guest agent is installed but the service does not answer yet; failing
// that, the wire server, whose address this system cannot find.
//
// An Azure object is made per probe and used by one thread at a time.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace azure::metadata {

// The instance service's API version.
inline constexpr std::string_view kAPIVersion = "2017-04-02";

// "Azure not detected"
const errors::Error& ErrNotOnAzure();

struct IPAddressMetadata {
  std::string PrivateIP;  // "privateIpAddress"
  std::string PublicIP;   // "publicIpAddress"
};
struct IPv4Metadata {
  std::vector<IPAddressMetadata> IPAddress;  // "ipaddress"
};
struct InterfaceMetadata {
  IPv4Metadata IPv4;  // "ipv4"
  std::string MAC;    // "macAddress"
};
struct NetworkMetadata {
  std::vector<InterfaceMetadata> Interface;  // "interface"
};
// The instance service's answer (unknown keys ignored; keys match without
// regard to letter case).
struct InstanceMetadata {
  nlohmann::json Compute = nlohmann::json::object();  // "compute"
  NetworkMetadata Network;                            // "network"
};

// Decodes the instance service's answer. Fails with the decoder's error.
errors::Result<InstanceMetadata> DecodeInstanceMetadata(std::string_view body);

// The details as Part of the device facts: "vmid", "vm_size", "location",
// "internal_ip_v4", "external_ip_v4", each only when found.
using Details = std::map<std::string, std::string>;

class Azure {
 public:
  bool OnAzure() const { return onAzure_; }
  // The instance details. Fails with ErrNotOnAzure when not detected, or
  // with the wire server's error on that path.
  errors::Result<Details> GetMetadata(const ctx::Context& c) const;

 private:
  friend errors::Result<Azure> NewAzure(const ctx::Context& c);
  void init(const ctx::Context& c);

  bool onAzure_ = false;
  bool onOldSchoolFabric_ = false;
  InstanceMetadata md_;
  std::string fabricSvc_;
};

// Makes the object and runs its detection, bounded by c. Never fails.
errors::Result<Azure> NewAzure(const ctx::Context& c);

namespace detail {
// One request to the instance service: the metadata (none after a non-200
// answer), whether another try is worthwhile, and the error.
struct FetchResult {
  std::optional<InstanceMetadata> md;
  bool retry = false;
  std::optional<errors::Error> err;
};
FetchResult fetchMetadata(const ctx::Context& c);
// The request with the re-read window; none when nothing usable came.
std::optional<InstanceMetadata> collectAzureMetadata(const ctx::Context& c);
// The instance service's host: AZURE_METADATA_HOST trimmed, else the
// default address.
std::string metadataHost();
// The User-Agent of the instance requests.
std::string userAgent();
}  // namespace detail

}  // namespace azure::metadata
