// URL references (RFC 3986) and host:port addresses, parsed into their parts
// without rewriting them, for the code that checks service and proxy
// addresses and for log helpers that must find a URL's user part (a URL is
// shown with its user name and password hidden through RedactUserInfo,
// redact.h). The scheme
// is lower-cased; every other part keeps the text as written, so String()
// gives back the input (with the scheme in lower case).
//
// What is checked: the scheme's characters, the user information, the host
// (a registered name, a dotted IPv4 address or a bracketed IPv6 literal), the
// port (digits only, possibly none), and percent escapes everywhere. The
// path, query and fragment are taken as written, refusing only what can never
// be sent on a request line: control characters, spaces and malformed
// percent escapes. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace urlparse {

struct URL {
  std::string Scheme;  // lower case; empty for a reference without scheme
  bool HasAuthority = false;
  bool HasUser = false;  // an "@" introduced user information, maybe empty
  std::string User;      // user information as written (still escaped)
  std::string Host;      // host with port, IPv6 brackets kept
  std::string Path;
  bool HasQuery = false;
  std::string RawQuery;
  bool HasFragment = false;
  std::string Fragment;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The text after the port colon of the host ("" when there is none, or
  // when nothing follows the colon).
  std::string Port() const;
  // The user name and the password of the user information, unescaped. The
  // password is absent when the user information has no ":".
  std::string Username() const;
  std::optional<std::string> Password() const;

  // The reference as text: scheme, "//" and authority, path, "?" query and
  // "#" fragment, each part as it was written.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Fails with a message that
// names the offending part ("invalid port \":x\" after host"); the input
// itself is not repeated, since it may hold a password, and the offending
// bytes are quoted only where they lie after the text's last '@' (a text
// that does not parse may be a password whose '/' or '%' was not escaped:
// "invalid port after host").
errors::Result<URL> Parse(std::string_view text);
// As Parse, but the query's percent escapes are left unchecked: for a
// reader that decodes the query pair by pair and drops the pairs that do
// not decode (ParseQueryLenient), as browsers read a link. Every other
// check stands.
errors::Result<URL> ParseWithLenientQuery(std::string_view text);

// A proxy setting (the forward_proxy key, HTTPS_PROXY and the like) as the
// URL every road hands on: a text without "://" ("proxy:3128",
// "user:pw@proxy:3128") names an http proxy and gets "http://" in front;
// any other text comes back as it is.
std::string ProxyURLText(std::string_view setting);

// The target of reference ref against base by RFC 3986, section 5.2 (the
// strict form: a reference with a scheme is taken as it is, dot segments
// removed). base should be absolute; the parts are joined as written, with
// no escaping or case change. Never fails.
URL ResolveReference(const URL& base, const URL& ref);
// Section 5.2.4: "." and ".." segments removed from a path ("/a/b/../c/."
// gives "/a/c/"). Never fails.
std::string RemoveDotSegments(std::string_view path);

// Splits "host:port", "[v6]:port" into host (brackets removed) and port.
// Either part may be empty. Fails, as "address <input>: <reason>", when
// the port colon is missing ("missing port in address"), when an unbracketed
// host holds a colon ("too many colons in address"), or on stray brackets.
struct HostPort {
  std::string Host;
  std::string Port;
};
errors::Result<HostPort> SplitHostPort(std::string_view hostport);
// The reverse: host, ":" and port, the host in square brackets when it holds
// a colon ("[::1]:22", "db1:0"). Never fails.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whether text is a dotted-quad IPv4 address / an IPv6 address (no zone).
bool IsIPv4(std::string_view text);
bool IsIPv6(std::string_view text);

}  // namespace urlparse
