// The system resolver: getaddrinfo, whose canonical name is the end of the
// name's CNAME chain.
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "sshutils/conf/evaluate.h"
#include "sshutils/conf/strings.h"

namespace sshutils::conf {
namespace {

using AddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

errors::Result<AddrInfo> Lookup(const std::string& name, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return errors::Fail(errors::Errorf("lookup %s: %s", name, gai_strerror(rc)));
  return AddrInfo(res, freeaddrinfo);
}

std::string_view WithoutRoot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

class SystemResolverImpl : public Resolver {
 public:
  errors::Result<std::string> LookupCNAME(const std::string& name) override {
    auto res = Lookup(name, AI_CANONNAME);
    if (!res) return errors::Fail(res.error());
    const char* canon = (*res)->ai_canonname;
    // A name that is no alias is its own canonical name.
    if (canon == nullptr || ToLower(WithoutRoot(canon)) == ToLower(WithoutRoot(name))) {
      return std::string();
    }
    return std::string(canon);
  }

  errors::Result<std::vector<std::string>> LookupHost(const std::string& name) override {
    auto res = Lookup(name, 0);
    if (!res) return errors::Fail(res.error());
    std::vector<std::string> out;
    for (const addrinfo* a = res->get(); a != nullptr; a = a->ai_next) {
      char host[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) ==
          0) {
        out.emplace_back(host);
      }
    }
    if (out.empty()) return errors::Fail(errors::Errorf("lookup %s: no addresses", name));
    return out;
  }
};

}  // namespace

Resolver& SystemResolver() {
  static auto* r = new SystemResolverImpl;
  return *r;
}

}  // namespace sshutils::conf
