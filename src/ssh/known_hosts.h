// One line of a known_hosts file: an optional marker ("@cert-authority",
// "@revoked"), the comma-separated host patterns, the key (type and base64
// wire form) and a comment. Used by the known_hosts checker and writer,
// which decide what the patterns mean. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "ssh/keys.h"

namespace ssh {

inline constexpr char kMarkerCertAuthority[] = "@cert-authority";
inline constexpr char kMarkerRevoked[] = "@revoked";

struct KnownHostsLine {
  std::string Marker;  // "" when the line has none
  // The patterns as written, split at ","; never empty.
  std::vector<std::string> Hosts;
  PublicKey Key;
  std::string Comment;  // the rest of the line, trimmed ("" when none)
};

// A blank line or a comment: no entry, and no fault either.
const errors::Error& ErrNoKnownHostsEntry();  // "ssh: no key in known_hosts line"

// Parses one line (without its line end). Fields are separated by blanks and
// tabs. Fails with ErrNoKnownHostsEntry for a blank or comment line, and
// with a clear error for an unknown marker, missing fields, bad base64, a
// key this package cannot read, or a type name that is not the key's.
errors::Result<KnownHostsLine> ParseKnownHostsLine(std::string_view line);

}  // namespace ssh
