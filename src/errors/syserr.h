// System-call failures as error values whose messages read like the
// system's own: "invalid argument" for a bare error number, "open /x/y: no
// such file or directory" for an operation on one path, "rename /a /b: file
// exists" for an operation on two. Any package that calls the system uses
// these, so callers can test the error number (IsErrno) however far the error
// has been wrapped. Everything here is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace errors {

// A system error number. Its message is the system's description with the
// first letter in lower case ("no such file or directory"), or "errno N"
// when the system has no description for N.
struct Errno {
  int code = 0;
  std::string Error() const;
};

// An operation on a path failed: "op path: cause". The cause is also the
// error's cause, so Is, As and IsErrno reach it.
struct PathError {
  std::string op;
  std::string path;
  errors::Error err;
  std::string Error() const;
};

// An operation on two paths failed (rename, link): "op old new: cause".
struct LinkError {
  std::string op;
  std::string old_path;
  std::string new_path;
  errors::Error err;
  std::string Error() const;
};

// The lower-case description of an error number, as Errno renders it.
std::string ErrnoText(int code);

// A bare system error, e.g. FromErrno(EINVAL) reads "invalid argument".
Error FromErrno(int code);
// A system call that names no path failed: "op: <description of code>", e.g.
// "eventfd: too many open files". IsErrno finds the code.
Error SyscallErrno(std::string_view op, int code);
// "op path: cause".
Error NewPathError(std::string op, std::string path, Error cause);
// "op path: <description of code>".
Error PathErrno(std::string op, std::string path, int code);
// "op old new: cause".
Error NewLinkError(std::string op, std::string old_path, std::string new_path, Error cause);
// "op old new: <description of code>".
Error LinkErrno(std::string op, std::string old_path, std::string new_path, int code);

// True when an Errno with this code is err itself or anywhere in its cause
// tree. False for nil.
bool IsErrno(const Error& err, int code);

// "file already closed": an operation on a file handle that has been closed.
// A sentinel, compared with Is.
const Error& ErrClosed();

}  // namespace errors
