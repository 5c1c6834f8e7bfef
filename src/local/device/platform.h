// What the device facts need of the machine: host name, uptime, the
// operating system's type, physical memory, network interfaces and the
// uname record (HostFacts), and where the platform's command-line tools and
// files are (ToolPaths). The program describes itself as a macOS computer,
// so the tool paths are the macOS ones; on Linux those tools are missing and
// the probes that run them fail, which the device facts tolerate.
//
// SystemPlatform() is the one place that picks the real machine; tests hand
// a fake HostFacts and tool paths pointing at scripts to NewDevice instead.
// HostFacts implementations are used from one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace local::device {

// An IP address: 4 bytes for IPv4, 16 for IPv6.
struct IP {
  std::vector<uint8_t> Bytes;

  // Dotted decimal for IPv4 and IPv4-mapped IPv6 addresses; other IPv6
  // addresses in the compressed form of RFC 5952 (lower-case hex, the
  // longest run of two or more zero groups as "::"). No zone, no prefix.
  // Any other length gives "?" followed by the bytes in hex.
  std::string String() const;
  // The four-byte form of an IPv4 or IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // Neither unspecified, loopback, link-local, multicast nor the IPv4
  // broadcast address; private ranges count as global unicast.
  bool IsGlobalUnicast() const;
};

// Sorts addresses ascending by their bytes.
void sortIPs(std::vector<IP>& ips);

struct NetInterface {
  int Index = 0;
  std::string Name;
  // Empty when the interface has none (an all-zero address counts as none).
  std::vector<uint8_t> HardwareAddr;
};

// The text fields of the system's uname record.
struct Uname {
  std::string Sysname, Nodename, Release, Version, Machine;
};

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  // The system's host name, or the system's error.
  virtual errors::Result<std::string> Hostname() = 0;
  // Seconds since the system booted, or the system's error.
  virtual errors::Result<uint64_t> Uptime() = 0;
  // The operating system's type as the kernel names it ("kern.ostype":
  // "Darwin", "Linux"); "" when it cannot be read. Never fails.
  virtual std::string OSType() = 0;
  // Total physical memory in bytes, or the system's error.
  virtual errors::Result<uint64_t> TotalMemory() = 0;
  // Every network interface in the system's order (by index), loopback and
  // inactive ones included.
  virtual errors::Result<std::vector<NetInterface>> Interfaces() = 0;
  // The interface of this name, or an error when there is none.
  virtual errors::Result<NetInterface> InterfaceByName(std::string_view name) = 0;
  // The addresses of an interface in the system's order.
  virtual errors::Result<std::vector<IP>> Addrs(const NetInterface& ifc) = 0;
  // The uname record, read once and then kept; empty fields when the call
  // failed.
  virtual Uname GetUname() = 0;
};

// The platform tools and files that the device facts consult, by absolute
// path so that nothing on PATH can stand in for them.
struct ToolPaths {
  std::string Fdesetup = "/usr/bin/fdesetup";
  std::string SocketFilterFW = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  std::string Spctl = "/usr/sbin/spctl";
  std::string SwVers = "/usr/bin/sw_vers";
  // The unified system log, read by the support bundle for the desktop
  // app's messages.
  std::string Log = "/usr/bin/log";
  std::string ServerVersionPlist = "/System/Library/CoreServices/ServerVersion.plist";
  // Read for the SSH server's host keys unless the agent configuration names
  // another file.
  std::string SSHDConfig = "/etc/ssh/sshd_config";
};

struct Platform {
  std::shared_ptr<HostFacts> Host;
  ToolPaths Tools;
};

// This machine: the Linux host facts and the default tool paths.
Platform SystemPlatform();

// The Linux host facts (gethostname, sysinfo, getifaddrs, uname,
// /proc/sys/kernel/ostype).
std::shared_ptr<HostFacts> NewLinuxHostFacts();

}  // namespace local::device
