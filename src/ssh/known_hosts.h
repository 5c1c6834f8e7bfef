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
  // ParseKnownHostsFields only: the type name as written and the decoded
  // wire form, from which KnownHostsKey makes Key.
  std::string KeyType;
  Bytes KeyBlob;
};

// A blank line or a comment: no entry, and no fault either.
const errors::Error& ErrNoKnownHostsEntry();  // "ssh: no key in known_hosts line"

// Parses one line (without its line end). Fields are separated by blanks and
// tabs. Fails with ErrNoKnownHostsEntry for a blank or comment line, and
// with a clear error for an unknown marker, missing fields, bad base64, a
// key this package cannot read, or a type name that is not the key's.
errors::Result<KnownHostsLine> ParseKnownHostsLine(std::string_view line);

// The same without making the key, for readers that look at the keys of few
// of many lines: Key stays empty, KeyType and KeyBlob are set. Fails as
// ParseKnownHostsLine does, except for what only the key can tell.
errors::Result<KnownHostsLine> ParseKnownHostsFields(std::string_view line);
// The key of a line read by ParseKnownHostsFields; fails as
// ParseKnownHostsLine would have for it.
errors::Result<PublicKey> KnownHostsKey(std::string_view type, ByteView blob);

}  // namespace ssh
