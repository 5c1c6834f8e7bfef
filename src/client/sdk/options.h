// The REST client's options: TLS, proxy, operation time limit, the
// User-Agent builder and the transport at the bottom of the workload-token
// chain. Values, copied into each client.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/useragent/useragent.h"
#include "curlhttp/http.h"

namespace vdk::config {
struct Config;
}

namespace client::sdk {

// The time one API operation may take, rate-limit waits included, when the
// configuration sets none.
inline constexpr std::chrono::seconds DefaultClientTimeout{300};

struct Options {
  client::useragent::Builder* UserAgentBuilder = nullptr;  // none: no User-Agent layer
  bool TLSInsecureSkipVerify = false;
  bool TLSUseBundledCAs = false;
  std::string ForwardProxy;
  std::chrono::seconds ClientTimeout{0};  // 0 or less: DefaultClientTimeout
  std::shared_ptr<curlhttp::Transport> BaseTransport;
  bool ZDQActiveDirectoryRDPCoarseGrainedPermissionsEnabled = false;
};

// Options from the configuration: "network"."tls_use_bundled_cas"
// (default true), "network"."forward_proxy", "client"."timeout_seconds"
// (unset: 0); BaseTransport a default libcurl client (none when libcurl
// cannot be set up).
Options NewOptions(client::useragent::Builder* builder, const vdk::config::Config& cfg);

}  // namespace client::sdk
