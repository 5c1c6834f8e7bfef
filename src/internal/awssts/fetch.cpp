#include "internal/awssts/fetch.h"

#include "curlhttp/client.h"
#include "internal/awssts/credentials.h"
#include "rootcerts/rootcerts.h"

namespace internal::awssts {

errors::Result<curlhttp::Response> Fetch(const ctx::Context& c, const curlhttp::Request& req,
                                         std::chrono::seconds bound) {
  curlhttp::ClientOptions opts;
  opts.ConnectTimeout = bound;
  opts.Timeout = bound;
  opts.MaxBodyBytes = kMaxCredentialAnswerBytes;
  if (req.URL.starts_with("https://")) {
    auto roots = rootcerts::TrustedRootsText(false);
    if (!roots) return errors::Fail(roots.error());
    opts.RootCAs = curlhttp::FixedRoots(std::move(*roots));
  } else {
    // Plain http only to the machine's own endpoints (the container's and
    // the instance's credentials), never through a proxy.
    opts.Direct = true;
  }
  auto transport = curlhttp::NewClient(std::move(opts));
  if (!transport) return errors::Fail(transport.error());
  auto [bounded, cancel] = ctx::WithTimeout(c, bound);
  auto resp = (*transport)->RoundTrip(bounded, req);
  cancel();
  return resp;
}

}  // namespace internal::awssts
