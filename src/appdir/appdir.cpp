#include "appdir/appdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"

namespace appdir {
namespace {

constexpr const char kNoAppdirMessage[] = "no appdir configured";

// Private to this file, so only WithContext stores a set and only
// FromContext reads one.
struct ContextKey {
  using Type = Appdir;
};

std::mutex current_mu;
std::optional<Appdir> current;  // guarded by current_mu

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Appdir New(std::string_view app) {
  const std::string home = EnvOrEmpty("HOME");
  const std::string tmp = EnvOrEmpty("TMPDIR");
  Appdir d;
  d.App = std::string(app);
  d.Data = pathutil::Join({home, "Library", "Application Support", app});
  d.Config = d.Data;
  d.Logs = pathutil::Join({home, "Library", "Logs", app});
  d.Runtime = pathutil::Join({tmp, app});
  return d;
}

VDK_DEFINE_SENTINEL(ErrHomeNotSet, "HOME is not set")
VDK_DEFINE_SENTINEL(ErrHomeRelative, "HOME is not an absolute path")
VDK_DEFINE_SENTINEL(ErrHomeNotADirectory, "HOME is not an existing directory")
VDK_DEFINE_SENTINEL(ErrHomeNotWritable, "HOME is not writable")
VDK_DEFINE_SENTINEL(ErrHomeBlocked, "is not a directory")

errors::Status CheckHome() {
  const std::string home = EnvOrEmpty("HOME");
  if (home.empty()) return errors::Fail(ErrHomeNotSet());
  if (!home.starts_with('/')) {
    return errors::Fail(errors::Errorf("%w (%q)", ErrHomeRelative(), home));
  }
  struct stat st {};
  int code = 0;
  if (::stat(home.c_str(), &st) != 0) {
    code = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    code = ENOTDIR;
  } else {
    return {};
  }
  return errors::Fail(
      errors::Errorf("%w (%q: %w)", ErrHomeNotADirectory(), home, errors::FromErrno(code)));
}

errors::Error HomeObstacle(std::string_view dir) {
  std::string home = EnvOrEmpty("HOME");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (!home.starts_with('/') || !dir.starts_with(home) ||
      (dir.size() > home.size() && dir[home.size()] != '/')) {
    return {};
  }
  // From HOME down the way to dir: the first name that is not a folder, or
  // the folder where the next name (or dir's files) cannot be made.
  auto unwritable = [&](const std::string& at) -> errors::Error {
    if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
    const errors::Error why = errors::FromErrno(errno);
    if (at == home) return errors::Errorf("%w (%q: %w)", ErrHomeNotWritable(), home, why);
    return errors::Errorf("%q is not writable (%w)", at, why);
  };
  std::string at = home;
  std::string_view rest = dir.substr(home.size());
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return errors::Errorf("%q %w", at, ErrHomeBlocked());
    const size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) return unwritable(at);
    rest.remove_prefix(start);
    const size_t slash = rest.find('/');
    std::string next = at + "/" + std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (struct stat below{}; ::stat(next.c_str(), &below) != 0) return unwritable(at);
    at = std::move(next);
  }
}

ctx::Context WithContext(const ctx::Context& parent, Appdir set) {
  return ctx::WithValue<ContextKey>(parent, std::move(set));
}

Appdir FromContext(const ctx::Context& c) {
  if (const Appdir* d = c.Value<ContextKey>()) return *d;
  if (std::optional<Appdir> cur = Current()) return *std::move(cur);
  std::fputs(kNoAppdirMessage, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

void SetCurrent(Appdir set) {
  std::lock_guard lock(current_mu);
  current = std::move(set);
}

std::optional<Appdir> Current() {
  std::lock_guard lock(current_mu);
  return current;
}

}  // namespace appdir
