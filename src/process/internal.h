// Code shared by the files of the process package; not part of its API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "process/process.h"

namespace process::detail {

// "op path: <system message>" about the program itself: ENOENT and ENOTDIR
// also match ErrNotFound, EACCES also matches ErrPermission.
errors::Error ProgramSysError(std::string_view op, const std::string& path, int errnum);

// Fails on what cannot be passed to execve: no name, or a NUL byte in the
// name, an argument, an environment entry or the directory.
errors::Status Validate(const Command& cmd);

// The environment the child gets: cmd.env or this process's, with repeated
// keys reduced to their last entry (at the place of the first).
std::vector<std::string> FinalEnv(const Command& cmd);

// The search path for a child whose environment is env: its PATH, else this
// process's PATH, else the system default.
std::string SearchPath(const std::vector<std::string>& env);

// The path to hand to execve for name, checked for existence and execute
// permission. A relative path stays relative and is checked against dir (the
// child's working directory) when dir is set.
errors::Result<std::string> Resolve(std::string_view name, std::string_view search_path,
                                    const std::string& dir);

// Checks that dir exists and is a directory ("chdir <dir>: ..." errors).
errors::Status CheckDir(const std::string& dir);

// argv/envp arrays pointing into the given strings (kept alive by the caller).
std::vector<char*> CStrings(const std::vector<std::string>& v);
std::vector<char*> Argv(const Command& cmd);

// The status waitpid reported.
ExitStatus FromWaitStatus(int wstatus);

}  // namespace process::detail
