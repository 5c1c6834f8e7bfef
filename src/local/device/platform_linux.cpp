// The Linux stand-in for the host facts of the macOS device. "kern.ostype"
// has its Linux counterpart in /proc/sys/kernel/ostype.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "errors/syserr.h"
#include "local/device/platform.h"
#include "safefile/readfile.h"
#include "sshutils/conf/strings.h"

namespace local::device {
namespace {

constexpr char kOSTypeFile[] = "/proc/sys/kernel/ostype";
constexpr size_t kMaxOSTypeBytes = 4096;

// Owns the list getifaddrs returns.
struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list != nullptr) ::freeifaddrs(list);
  }
};

errors::Result<std::unique_ptr<IfAddrs>> ReadIfAddrs() {
  auto a = std::make_unique<IfAddrs>();
  if (::getifaddrs(&a->list) != 0) return errors::Fail(errors::SyscallErrno("getifaddrs", errno));
  return a;
}

// IPv4 addresses may carry a label ("eth0:1") in place of the name.
bool BelongsTo(const char* ifa_name, const std::string& name) {
  std::string_view n(ifa_name);
  return n == name || (n.size() > name.size() && n.starts_with(name) && n[name.size()] == ':');
}

std::string Field(const char* f, size_t size) { return std::string(f, ::strnlen(f, size)); }

class LinuxHostFacts final : public HostFacts {
 public:
  errors::Result<std::string> Hostname() override {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      return errors::Fail(errors::SyscallErrno("gethostname", errno));
    }
    return std::string(buf);
  }

  errors::Result<uint64_t> Uptime() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return errors::Fail(errors::SyscallErrno("sysinfo", errno));
    return static_cast<uint64_t>(si.uptime);
  }

  std::string OSType() override {
    auto r = safefile::ReadFile(kOSTypeFile, kMaxOSTypeBytes);
    if (!r) return "";
    return std::string(sshutils::conf::TrimSpace(*r));
  }

  errors::Result<uint64_t> TotalMemory() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return errors::Fail(errors::SyscallErrno("sysinfo", errno));
    return static_cast<uint64_t>(si.totalram) * si.mem_unit;
  }

  errors::Result<std::vector<NetInterface>> Interfaces() override {
    auto a = ReadIfAddrs();
    if (!a) return errors::Fail(a.error());
    std::map<int, NetInterface> by_index;
    for (ifaddrs* p = (*a)->list; p != nullptr; p = p->ifa_next) {
      if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      NetInterface ifc;
      ifc.Index = ll->sll_ifindex;
      ifc.Name = p->ifa_name;
      size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](uint8_t b) { return b != 0; })) {
        ifc.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
      }
      by_index.emplace(ifc.Index, std::move(ifc));
    }
    std::vector<NetInterface> out;
    for (auto& [i, ifc] : by_index) out.push_back(std::move(ifc));
    return out;
  }

  errors::Result<NetInterface> InterfaceByName(std::string_view name) override {
    auto all = Interfaces();
    if (!all) return errors::Fail(all.error());
    for (auto& ifc : *all) {
      if (ifc.Name == name) return std::move(ifc);
    }
    return errors::Fail(errors::New("no such network interface"));
  }

  errors::Result<std::vector<IP>> Addrs(const NetInterface& ifc) override {
    auto a = ReadIfAddrs();
    if (!a) return errors::Fail(a.error());
    std::vector<IP> out;
    for (ifaddrs* p = (*a)->list; p != nullptr; p = p->ifa_next) {
      if (p->ifa_addr == nullptr || !BelongsTo(p->ifa_name, ifc.Name)) continue;
      if (p->ifa_addr->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
        const auto* b = reinterpret_cast<const uint8_t*>(&in.s_addr);
        out.push_back(IP{{b, b + 4}});
      } else if (p->ifa_addr->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr;
        out.push_back(IP{{in6.s6_addr, in6.s6_addr + 16}});
      }
    }
    return out;
  }

  Uname GetUname() override {
    static const Uname once = [] {
      struct utsname u {};
      if (::uname(&u) != 0) return Uname{};
      return Uname{Field(u.sysname, sizeof u.sysname), Field(u.nodename, sizeof u.nodename),
                   Field(u.release, sizeof u.release), Field(u.version, sizeof u.version),
                   Field(u.machine, sizeof u.machine)};
    }();
    return once;
  }
};

}  // namespace

std::shared_ptr<HostFacts> NewLinuxHostFacts() { return std::make_shared<LinuxHostFacts>(); }

Platform SystemPlatform() { return Platform{NewLinuxHostFacts(), ToolPaths{}}; }

}  // namespace local::device
