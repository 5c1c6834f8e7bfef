#include "client/sdk/hostcheck.h"

#include "client/sdk/request.h"
#include "text/fold.h"
#include "urlparse/urlparse.h"

namespace client::sdk {

errors::Status checkHostMatchesURL(std::string_view client_url, std::string_view kind,
                                   std::string_view url) {
  auto own = urlparse::Parse(client_url);
  if (!own) return errors::Fail(errors::Errorf("parsing client URL: %w", own.error()));
  auto other = urlparse::Parse(url);
  if (!other) return errors::Fail(errors::Errorf("parsing URL to compare: %w", other.error()));
  // A URL without a host never matches, even should the client's own be
  // hostless too: it would be resolved against something else.
  if (!other->Host.empty() && text::EqualFold(own->Host, other->Host) &&
      text::EqualFold(own->Scheme, other->Scheme)) {
    return {};
  }
  return errors::Fail(errors::Errorf(
      "the %s URL (%s://%s) does not match the client URL (%s://%s). This could be because of a "
      "malicious host (MITM attack) or misconfiguration",
      kind, other->Scheme, other->Host, own->Scheme, own->Host));
}

errors::Status checkHostMatchesURL(const remoteClient& client, std::string_view kind,
                                   std::string_view url) {
  return checkHostMatchesURL(client.URL(), kind, url);
}

}  // namespace client::sdk
