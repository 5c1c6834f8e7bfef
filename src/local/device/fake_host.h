// Host facts for tests: fixed answers, and a switch per query to make it
// fail. Used from one thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "local/device/platform.h"

namespace local::device {

class FakeHostFacts : public HostFacts {
 public:
  struct Iface {
    NetInterface ifc;
    std::vector<IP> addrs;
    errors::Error addrs_err;  // Addrs fails with it when set
  };

  std::string hostname = "fake-host";
  uint64_t uptime = 4242;
  std::string ostype = "Darwin";
  uint64_t memory = 17179869184;
  std::vector<Iface> ifaces;
  Uname uname{"Darwin", "fake-host", "23.1.0", "Darwin Kernel", "arm64"};
  // Failures of the query of the same name.
  errors::Error hostname_err, uptime_err, memory_err, interfaces_err;

  errors::Result<std::string> Hostname() override {
    if (hostname_err) return errors::Fail(hostname_err);
    return hostname;
  }
  errors::Result<uint64_t> Uptime() override {
    if (uptime_err) return errors::Fail(uptime_err);
    return uptime;
  }
  std::string OSType() override { return ostype; }
  errors::Result<uint64_t> TotalMemory() override {
    if (memory_err) return errors::Fail(memory_err);
    return memory;
  }
  errors::Result<std::vector<NetInterface>> Interfaces() override {
    if (interfaces_err) return errors::Fail(interfaces_err);
    std::vector<NetInterface> out;
    for (const auto& i : ifaces) out.push_back(i.ifc);
    return out;
  }
  errors::Result<NetInterface> InterfaceByName(std::string_view name) override {
    for (const auto& i : ifaces) {
      if (i.ifc.Name == name) return i.ifc;
    }
    return errors::Fail(errors::New("no such network interface"));
  }
  errors::Result<std::vector<IP>> Addrs(const NetInterface& ifc) override {
    for (const auto& i : ifaces) {
      if (i.ifc.Name != ifc.Name) continue;
      if (i.addrs_err) return errors::Fail(i.addrs_err);
      return i.addrs;
    }
    return std::vector<IP>{};
  }
  Uname GetUname() override { return uname; }
};

}  // namespace local::device
