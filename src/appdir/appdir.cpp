#include "appdir/appdir.h"

#include <sys/stat.h>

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
