#include "errors/syserr.h"

#include <string.h>

#include <cctype>

namespace errors {
namespace {
constexpr const char kClosedMessage[] = "file already closed";
}  // namespace

std::string ErrnoText(int code) {
  // strerrordesc_np is thread-safe and ignores the locale, unlike strerror.
  const char* desc = strerrordesc_np(code);
  if (desc == nullptr) return "errno " + std::to_string(code);
  std::string s(desc);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Errno::Error() const { return ErrnoText(code); }

std::string PathError::Error() const { return op + " " + path + ": " + err.Message(); }

std::string LinkError::Error() const {
  return op + " " + old_path + " " + new_path + ": " + err.Message();
}

Error FromErrno(int code) { return Make(Errno{code}); }

Error SyscallErrno(std::string_view op, int code) {
  Error cause = FromErrno(code);
  return Wrap(std::string(op) + ": " + cause.Message(), {cause});
}

Error NewPathError(std::string op, std::string path, Error cause) {
  PathError p{std::move(op), std::move(path), cause};
  return Make(std::move(p), {std::move(cause)});
}

Error PathErrno(std::string op, std::string path, int code) {
  return NewPathError(std::move(op), std::move(path), FromErrno(code));
}

Error NewLinkError(std::string op, std::string old_path, std::string new_path, Error cause) {
  LinkError l{std::move(op), std::move(old_path), std::move(new_path), cause};
  return Make(std::move(l), {std::move(cause)});
}

Error LinkErrno(std::string op, std::string old_path, std::string new_path, int code) {
  return NewLinkError(std::move(op), std::move(old_path), std::move(new_path), FromErrno(code));
}

bool IsErrno(const Error& err, int code) {
  if (!err) return false;
  if (auto e = Cast<Errno>(err); e != nullptr && e->code == code) return true;
  for (const Error& c : err.Causes()) {
    if (IsErrno(c, code)) return true;
  }
  return false;
}

const Error& ErrClosed() {
  static const Error e = New(kClosedMessage);
  return e;
}

}  // namespace errors
