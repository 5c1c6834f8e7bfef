// The host check for absolute URLs that the service hands back and that the
// client then calls with its credentials (a login's token URL, an
// enrolment's state and token URLs, MFA polling, the next page of a search):
// such a URL is followed only when its scheme and host, with port, are the
// client's own. A service that is impersonated, or misconfigured, cannot
// send the credentials elsewhere. Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace client::sdk {

struct remoteClient;

// Whether url's scheme and host (with port) equal client_url's, both
// without regard to case; paths, queries and fragments are not compared.
// Fails with "parsing client URL: <error>", "parsing URL to compare:
// <error>", or, when they differ, "the <kind> URL (<scheme>://<host>) does
// not match the client URL (<scheme>://<host>). This could be because of a
// malicious host (MITM attack) or misconfiguration". An empty or relative
// url has no host and fails.
errors::Status checkHostMatchesURL(std::string_view client_url, std::string_view kind,
                                   std::string_view url);

// The check against the client's own API URL.
errors::Status checkHostMatchesURL(const remoteClient& client, std::string_view kind,
                                   std::string_view url);

}  // namespace client::sdk
