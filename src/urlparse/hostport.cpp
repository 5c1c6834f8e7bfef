#include <string>

#include "urlparse/urlparse.h"

namespace urlparse {

namespace {
std::unexpected<errors::Error> AddrError(std::string_view addr, std::string_view why) {
  return errors::Fail(errors::New("address " + std::string(addr) + ": " + std::string(why)));
}
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";
}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

errors::Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;  // where stray brackets are looked for
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.Host.assign(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.Host.assign(hostport.substr(0, i));
    if (out.Host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  out.Port.assign(hostport.substr(i + 1));
  return out;
}

}  // namespace urlparse
