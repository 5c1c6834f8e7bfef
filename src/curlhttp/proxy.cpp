/*
 * Picks the proxy for one request and returns it as a URL, as an empty optional for a direct
 * connection, or as an error. ChooseProxy settles the client's own options first and turns to the
 * environment only when they leave the choice open. A configured proxy and one from a variable
 * both go through ProxySettingURL, so they are completed and rejected by the same rules. Nothing
 * is cached: the variables are read again on each call that reaches them.
 */
#include "curlhttp/proxy.h"

#include <cstdlib>

#include "netaddr/netaddr.h"
#include "text/fold.h"
#include "urlparse/urlparse.h"

namespace curlhttp {
namespace {

// The first of the two variables that is set and not empty.
struct EnvValue {
  const char* name;
  std::string value;
};
// The name travels with the value so that an error can name the variable that supplied it: with
// HTTPS_PROXY empty and https_proxy "p:1", the result is {"https_proxy", "p:1"}.
std::optional<EnvValue> Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return EnvValue{name, v};
  }
  return std::nullopt;
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

namespace detail {

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  std::string h = text::ToLower(host);
  // Addresses are compared as addresses, not as they happen to be written.
  const std::optional<std::string> ip = netaddr::ParseIP(h);
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = text::ToLower(TrimBlanks(no_proxy.substr(0, comma)));
    // After the last entry the rest becomes empty, which ends the loop; "a,,b" yields "a", an
    // empty entry that is skipped, then "b".
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An address range ("10.0.0.0/8", "fd00::/8") holds IP literals, on
    // every port; a host name is never in one.
    if (entry.find('/') != std::string::npos) {
      if (auto range = netaddr::Prefix::Parse(entry); range && ip && range->Contains(*ip)) {
        return true;
      }
      continue;
    }
    // "name:port" limits the entry to one port.
    std::string entry_port;
    if (auto hp = urlparse::SplitHostPort(entry); hp && !hp->Port.empty()) {
      entry = hp->Host;
      entry_port = hp->Port;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      // host comes without brackets, so "[::1]" has to become "::1" before it is compared.
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    // "*.example.com" becomes ".example.com" and takes the subdomain branch below.
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      // ".example.com" matches its subdomains only; "example.com" matches
      // itself and its subdomains.
      if (h.size() > entry.size() && h.ends_with(entry)) return true;
      continue;
    }
    if (h == entry) return true;
    // Testing ip first matters: for two plain names both parses are empty, and empty optionals
    // compare equal, so any name would match any other.
    if (ip && netaddr::ParseIP(entry) == ip) return true;
    // The character before the suffix must be a dot. For "example.com" (11 characters),
    // "api.example.com" has '.' at 15 - 11 - 1 = 3 and matches, while "badexample.com" has 'd' at
    // 2 and does not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace detail

errors::Result<std::string> ProxySettingURL(std::string_view where, std::string_view setting) {
  auto u = urlparse::Parse(urlparse::ProxyURLText(setting));
  if (!u) return errors::Fail(errors::Errorf("invalid proxy address in %s: %w", where, u.error()));
  if (!u->HasAuthority || u->Host.empty()) {
    return errors::Fail(
        errors::Errorf("invalid proxy address in %s: no \"//\" and host follow the scheme", where));
  }
  return u->String();
}

errors::Result<std::optional<std::string>> ProxyFromEnvironment(const Request& req) {
  auto u = urlparse::Parse(req.URL);
  if (!u) return errors::Fail(u.error());
  std::optional<EnvValue> proxy;
  if (u->Scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (u->Scheme == "http") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  }
  if (!proxy) return std::optional<std::string>();
  // Asked before the proxy's value is parsed, so a malformed HTTPS_PROXY does not fail a request
  // to an exempt host.
  if (auto no = Env("NO_PROXY", "no_proxy");
      no && detail::NoProxyMatches(no->value, u->Hostname(), u->Port())) {
    return std::optional<std::string>();
  }
  auto url = ProxySettingURL(proxy->name, proxy->value);
  if (!url) return errors::Fail(url.error());
  return std::optional<std::string>(std::move(*url));
}

errors::Result<std::optional<std::string>> ChooseProxy(const ClientOptions& options,
                                                       const Request& req) {
  if (options.Direct) return std::optional<std::string>();
  if (options.ForwardProxy.empty()) return ProxyFromEnvironment(req);
  auto url = ProxySettingURL(options.ForwardProxySetting, options.ForwardProxy);
  if (!url) return errors::Fail(url.error());
  return std::optional<std::string>(std::move(*url));
}

}  // namespace curlhttp
