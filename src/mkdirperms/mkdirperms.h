// Creation of the program's private directories with an exact mode. Callers
// (the Data directory at start, the state file's directory, the credential
// and known_hosts stores, the log directory) pass the mode the directory must
// end up with, whatever the umask and whatever mode it had before. Safe from
// any thread; concurrent calls for the same path are fine.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "errors/errors.h"

namespace mkdirperms {

// Makes sure that the directory at path exists with exactly the permission
// bits of mode:
//   1. creates the parent (path without its last element) and its missing
//      ancestors, each with mode 0755 under the umask;
//   2. creates the directory itself, and any ancestors still missing, with
//      mode under the umask;
//   3. sets the directory's permission bits to mode (ignoring the umask, and
//      re-moding a directory that already existed) unless they are mode
//      already: then nothing is changed, so a read-only file system whose
//      directories have the right modes is no failure.
// Existing parents are never re-moded. Returns the error of the first step
// that fails, as the system reports it ("mkdir /a/f: not a directory" when a
// file stands at the path or a parent; test with errors::IsErrno);
// directories created by earlier steps stay.
errors::Status MakeDirsWithPerms(std::string_view path, mode_t mode);

// Makes sure that the directory at path exists, creating it and its missing
// ancestors with mode under the umask. Unlike MakeDirsWithPerms, directories
// that exist already keep their modes. Fails with the system's error of the
// first step that fails ("mkdir /a/f: not a directory" when a file stands in
// the way); a directory made meanwhile by someone else is no failure.
errors::Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace mkdirperms
