#include <cerrno>
#include <string>

#include "errors/syserr.h"
#include "process/internal.h"
#include "process/process.h"

namespace process {

const errors::Error& ErrNotFound() {
  static const errors::Error e = errors::New("executable file not found in $PATH");
  return e;
}

const errors::Error& ErrPermission() {
  static const errors::Error e = errors::New("permission denied");
  return e;
}

const errors::Error& ErrOutputTooLarge() {
  static const errors::Error e = errors::New("captured output too large");
  return e;
}

const errors::Error& ErrDot() {
  static const errors::Error e =
      errors::New("cannot run executable found relative to current directory");
  return e;
}

const errors::Error& ErrFinished() {
  static const errors::Error e = errors::New("os: process already finished");
  return e;
}

namespace detail {

errors::Error ProgramSysError(std::string_view op, const std::string& path, int errnum) {
  errors::Error e = errors::PathErrno(std::string(op), path, errnum);
  if (errnum == ENOENT || errnum == ENOTDIR) return errors::Wrap(e.Message(), {e, ErrNotFound()});
  if (errnum == EACCES) return errors::Wrap(e.Message(), {e, ErrPermission()});
  return e;
}

}  // namespace detail
}  // namespace process
