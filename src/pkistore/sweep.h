// What the two stores' sweeps share: listing a store directory in name
// order, reading a file back under the size cap, and removing files that may
// already be gone (another process's sweep got there first).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "pkistore/pkistore.h"

namespace pkistore::detail {

struct DirEntry {
  std::string Name;
  bool IsDir = false;
  bool IsRegular = false;  // a regular file itself, not a link to one
};

// The entries of dir sorted by name, without "." and "..". Fails with the
// system's error.
errors::Result<std::vector<DirEntry>> ListDir(const std::string& dir);
// The file's content; nullopt when it no longer exists.
errors::Result<std::optional<std::string>> ReadIfExists(const std::string& path);
// Removes path; a missing file is no error.
errors::Status RemoveIfExists(const std::string& path);
// MaybeRemoveOlderThan over any sweep.
std::pair<bool, errors::Error> MaybeSweep(const RandomIntn& intn,
                                          const std::function<errors::Status()>& sweep);
// The directory made with kStoreDirMode.
errors::Status MakeStoreDir(const std::string& dir);

}  // namespace pkistore::detail
