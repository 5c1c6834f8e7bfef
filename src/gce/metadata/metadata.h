// Our GCE metadata client: the few reads cloud detection and the device's
// attribute accessor need. Every path is under "/computeMetadata/v1/" and
// every request carries "Metadata-Flavor: Google"; GCE_METADATA_HOST, read
// at each request, replaces the service's address. Requests go through the
// shared metadata client.
//
// Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace gce::metadata {

inline constexpr std::string_view kRootPath = "/computeMetadata/v1/";
inline constexpr std::string_view kFlavorHeader = "Metadata-Flavor";
inline constexpr std::string_view kFlavor = "Google";

// A path the service does not define (404).
struct NotDefinedError {
  std::string Suffix;
  std::string Error() const;  // "metadata: GCE metadata %q not defined"
};

class Client {
 public:
  // Whether the machine is a GCE instance: the service's root answered
  // with "Metadata-Flavor: Google". Asked once per process and kept; a
  // question cut short by c's end is not kept.
  bool OnGCE(const ctx::Context& c);

  // The text at suffix (path and query under the root). Fails with
  // NotDefinedError on 404, "metadata: GCE metadata %q: status code %d" on
  // another non-200 answer, or the exchange's error.
  errors::Result<std::string> Get(const ctx::Context& c, std::string_view suffix);

  // The named reads, white space trimmed.
  errors::Result<std::string> InstanceID(const ctx::Context& c);
  errors::Result<std::string> ProjectID(const ctx::Context& c);
  // The last "/"-separated segment of "instance/zone".
  errors::Result<std::string> Zone(const ctx::Context& c);
  errors::Result<std::string> InternalIP(const ctx::Context& c);
  errors::Result<std::string> ExternalIP(const ctx::Context& c);
  // "instance/attributes/<key>" and "project/attributes/<key>" as they are.
  errors::Result<std::string> InstanceAttributeValue(const ctx::Context& c, std::string_view key);
  errors::Result<std::string> ProjectAttributeValue(const ctx::Context& c, std::string_view key);
};

// The process's client, made on the first call. Never null.
std::shared_ptr<Client> NewClient();

namespace detail {
// Forgets the kept on-GCE answer. For tests.
void Reset();
}  // namespace detail

}  // namespace gce::metadata
