// The macOS device: the base facts and host keys of BaseDevice, then four
// probes of the security settings, each running one platform tool (by the
// path of the tool table) and writing its findings into "configuration".
// A probe that fails is logged and leaves its findings false or null; it
// never fails the gathering.
#pragma once

#include <memory>

#include "local/device/device.h"

namespace local::device {

class DarwinDevice final : public BaseDevice, public Device {
 public:
  using BaseDevice::BaseDevice;

  bool CanAutoEnroll() const override { return BaseDevice::CanAutoEnroll(); }
  std::shared_ptr<device::CloudMetadata> CloudMetadata() const override {
    return BaseDevice::CloudMetadata();
  }
  // Span "device.Gather": base facts (their failure is returned), host keys,
  // then the probes.
  errors::Status Gather(const ctx::Context& c, GatherMode mode) override;
  errors::Result<std::string> JSON() const override { return BaseDevice::JSON(); }
  errors::Result<std::string> JSONStable() override { return BaseDevice::JSONStable(); }
  errors::Result<Object> OSInfo(const ctx::Context& c) override { return BaseDevice::OSInfo(c); }

  // The probes; each opens its own span and fails when its tool cannot be
  // run (firewall and sw_vers also on a non-zero exit).
  errors::Status filevault(const ctx::Context& c);
  errors::Status firewall(const ctx::Context& c);
  errors::Status gatekeeper(const ctx::Context& c);
  errors::Status swVers(const ctx::Context& c);
};

// A device on the given platform; Current uses SystemPlatform().
std::unique_ptr<DarwinDevice> newDevice(Options options, Platform platform);

}  // namespace local::device
