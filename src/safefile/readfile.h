// Reading back a whole file that the program itself wrote (the account state,
// the keychain file), with a cap so that a file grown by accident or by
// someone else cannot take all memory. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace safefile {

// A file passed the cap ReadFile was given. "file too large"
const errors::Error& ErrFileTooLarge();

// The whole content of path, at most max_bytes bytes. Fails with the
// system's error ("open <path>: no such file or directory", testable with
// errors::IsErrno(err, ENOENT)), or with "read <path>: file is larger than
// <max_bytes> bytes" (which Is ErrFileTooLarge) before taking the memory of
// a bigger file. Follows
// symbolic links. Interrupted reads are retried.
errors::Result<std::string> ReadFile(std::string_view path, size_t max_bytes);

// The rest of the open file fd, read as ReadFile reads; path names the file
// in the errors. For callers that check the open file (its owner, its mode)
// before reading it. fd stays open.
errors::Result<std::string> ReadAll(int fd, std::string_view path, size_t max_bytes);

}  // namespace safefile
