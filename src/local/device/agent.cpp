// What only server agents and gateways add to the document: their
// configured names, access address, labels and services, and a gateway's
// host certificate.
#include "local/device/device.h"
#include "local/device/internal.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::device {
namespace {

constexpr std::string_view kLabelPrefix = "vdkd.";

}  // namespace

void BaseDevice::readRawConfig(GatherMode mode) {
  const AgentConfigSource& cfg = *options_.AgentConfig;
  AltNames = cfg.GetStringSlice("AltNames");
  Bastion = cfg.GetString("Bastion");
  CanonicalName = cfg.GetString("CanonicalName");
  AccessAddress = cfg.GetString("AccessAddress");
  fillAccessInterface(mode);
  prefixLabels();
}

void BaseDevice::fillAccessInterface(GatherMode mode) {
  if (mode != GatherModeServer || !options_.AgentConfig || !AccessAddress.empty()) return;
  const std::string name = options_.AgentConfig->GetString("AccessInterface");
  if (name.empty()) return;
  const slog::Logger log = slog::Default();
  auto ifc = platform_.Host->InterfaceByName(name);
  if (!ifc) {
    log.Error("AccessInterface: Error retrieving interface", logfields::Error(ifc.error()),
              slog::String("accessInterface", name));
    return;
  }
  auto addrs = platform_.Host->Addrs(*ifc);
  if (!addrs) {
    log.Error("AccessInterface: Error retrieving addresses on interface",
              logfields::Error(addrs.error()), slog::String("accessInterface", name));
    return;
  }
  std::vector<IP> candidates;
  for (const IP& a : *addrs) {
    auto v4 = a.To4();
    if (v4 && a.IsGlobalUnicast()) candidates.push_back(IP{{v4->begin(), v4->end()}});
  }
  if (candidates.empty()) return;
  sortIPs(candidates);
  AccessAddress = candidates.front().String();
}

void BaseDevice::prefixLabels() {
  std::map<std::string, std::string> labels;
  if (options_.AgentConfig) {
    for (auto& [k, v] : options_.AgentConfig->GetStringMapString("Labels")) {
      labels[std::string(kLabelPrefix) + k] = std::move(v);
    }
  }
  Labels = std::move(labels);
}

std::vector<Service> BaseDevice::DetectServices(GatherMode mode) const {
  if (mode != GatherModeServer) return {};
  return nativeServices();
}

std::vector<Service> BaseDevice::nativeServices() const {
  if (!options_.AgentConfig) return {};
  const AgentConfigSource& cfg = *options_.AgentConfig;
  std::vector<Service> out = {{std::string(kServiceSSH), cfg.GetInt("SSHDPort")}};
  if (!cfg.GetBool("DisableBroker")) {
    out.push_back({std::string(kServiceBroker), cfg.GetInt("BrokerAccessPort")});
  }
  return out;
}

errors::Status BaseDevice::gatewayHostCredentials(const ctx::Context& c, GatherMode mode) {
  if (mode != GatherModeGateway) return {};
  detail::SpanScope span(c, "device.gateway_host_creds");
  if (!options_.Store) return {};
  auto creds = pki::New(options_.Store, GatherModeGateway).LoadCredentials(GatherModeGateway);
  if (!creds) {
    span.Fail(creds.error());
    return errors::Fail(creds.error());
  }
  if (*creds) {
    const auto& cert = (*creds)->Certificate;
    Configuration[std::string(detail::kKeyHostCertificatePEM)] =
        std::string(cert.begin(), cert.end());
  }
  return {};
}

}  // namespace local::device
