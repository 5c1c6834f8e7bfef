// The proxy of each request, chosen in one place for every client of the
// program: the client's configured forward proxy, else the environment's
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY. The transfer always hands libcurl the
// choice (a proxy, or none), so libcurl never reads the environment itself:
// left alone it would take ALL_PROXY too, and the lower-case names first,
// and the same command would go two ways by which client made the request.
// Pure functions of their arguments and the environment; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "curlhttp/client.h"
#include "curlhttp/http.h"
#include "errors/errors.h"

namespace curlhttp {

// The proxy URL of the request (none: a direct connection), or the error
// that fails it before anything is sent:
//  - Direct: none;
//  - a non-empty ForwardProxy: that proxy, always (a value that does not
//    parse fails every request, named ForwardProxySetting in the error);
//  - else ProxyFromEnvironment.
errors::Result<std::optional<std::string>> ChooseProxy(const ClientOptions& options,
                                                       const Request& req);

// The environment's choice: HTTPS_PROXY for https and HTTP_PROXY for http
// requests (the upper-case name first, then the lower-case one; an empty
// value counts as unset), unless NO_PROXY (or no_proxy) names the request's
// host. ALL_PROXY is not read. Fails for a request URL that does not parse
// and as ProxySettingURL for a variable that does not.
errors::Result<std::optional<std::string>> ProxyFromEnvironment(const Request& req);

// A proxy setting (where: the setting's or variable's name) as the URL
// handed to libcurl: "host:port" without "://" is an http proxy. A value that
// does not parse, or names no host, fails with "invalid proxy address in
// <where>: <why>"; the value itself is never repeated, not even masked: its
// user part cannot be told from the rest (a password holding a blank or
// "://").
errors::Result<std::string> ProxySettingURL(std::string_view where, std::string_view setting);

namespace detail {
// Whether a NO_PROXY value exempts host (without brackets) and port:
// "*"; "name" (itself and its subdomains); ".name" or "*.name" (its
// subdomains only); "name:port" (that port only); an IP address (that
// address, "[v6]:port" or "v4:port" on that port only); an address range
// in CIDR form ("10.0.0.0/8", "fd00::/8": every address of the range that
// host is as an IP literal, on any port).
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);
}  // namespace detail

}  // namespace curlhttp
