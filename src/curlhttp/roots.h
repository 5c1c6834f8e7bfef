// The roots a client verifies servers against, as their files hold them:
// read, not parsed. A process parses each text once, when a TLS connection
// first needs it, into one OpenSSL store that every later connection naming
// the same text shares (trust_store.h); the certificates of the folders are
// looked up by their hashed names only when a chain needs one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace curlhttp {

struct Roots {
  // The PEM text of the roots. The same text always stands for the same
  // certificates, so a store built of it once serves every connection that
  // names it again, whichever client makes it.
  std::shared_ptr<const std::string> PEM;
  // The DER forms of PEM's certificates, in order, called when a store is
  // first built of it. Null: libcurl is handed PEM itself, and parses it
  // again for every connection.
  std::vector<std::string> (*Certificates)(std::string_view pem) = nullptr;
  // Folders of certificates under the hashed names `openssl rehash` gives
  // them, looked up when a chain needs one.
  std::vector<std::string> Folders;
  // What tells the folders' present state from an earlier one (their own
  // identity and change times): a store is built anew when it differs, so
  // that a folder rehashed or changed since is read again.
  std::string FoldersState;
  // Where they came from, as a message names them: carried by the error of
  // a request whose server they do not vouch for.
  std::string Source;
};

// Whether a and b stand for the same store: the same text, folders and
// folders' state (their Source and decoder aside). What was verified under
// one store counts for the other only then.
inline bool SameStore(const Roots& a, const Roots& b) {
  if (a.Folders != b.Folders || a.FoldersState != b.FoldersState) return false;
  if (a.PEM == b.PEM) return true;
  return a.PEM && b.PEM && *a.PEM == *b.PEM;
}

// A client's RootCAs (client.h) that gives every request these roots.
inline std::function<errors::Result<Roots>()> FixedRoots(Roots roots) {
  return [roots = std::move(roots)]() -> errors::Result<Roots> { return roots; };
}

}  // namespace curlhttp
