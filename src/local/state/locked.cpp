#include "local/state/locked.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "appdir/appdir.h"
#include "errors/syserr.h"
#include "mkdirperms/mkdirperms.h"
#include "pathutil/pathutil.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"

namespace local::state {
namespace {

std::string DataDir(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  auto current = appdir::Current();
  return current ? current->Data : std::string();
}

TeamPtr FindByID(const State& st, std::string_view id) {
  return id.empty() ? nullptr : st.FindTeamStateByID(id);
}

}  // namespace

errors::Result<std::string> StateLockPath(std::string_view dir) {
  std::string base = DataDir(dir);
  if (base.empty()) return errors::Fail(ErrNoStatePath());
  return pathutil::Join({base, kStateLockFileName});
}

errors::Result<filelock::Lock> LockStateFile(const ctx::Context& c, StateLockOptions opts) {
  auto path = StateLockPath(opts.dir);
  if (!path) return errors::Fail(path.error());
  // The Data directory is missing only before the first enrolment; it is
  // private, as the state file's own directory is.
  if (auto st = mkdirperms::MkdirAll(pathutil::Dir(*path), 0700); !st)
    return errors::Fail(st.error());
  auto policy = opts.policy ? opts.policy : xbackoff::HumanLocal();
  auto now = opts.now ? opts.now : [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> start;
  bool told = false;
  for (;;) {
    if (!start) {
      start = now();
    } else if (now() - *start > opts.cap) {
      return errors::Fail(errors::Errorf("timeout waiting for lock on %s", *path));
    }
    auto lock = filelock::TryAcquire(*path, filelock::Mode::kExclusive);
    if (lock) return lock;
    if (!errors::Is(lock.error(), filelock::ErrLocked())) return errors::Fail(lock.error());
    if (!told) {
      told = true;
      if (opts.notice) {
        opts.notice(kWaitingOnLoginLine);
      } else {
        (void)terminal::Stderr().Write(kWaitingOnLoginLine);
      }
    }
    if (auto st = ctx::Sleep(c, policy->NextBackOff()); !st) return errors::Fail(st.error());
  }
}

errors::Status CheckUpdatable(std::string_view dir) {
  auto lock_path = StateLockPath(dir);
  if (!lock_path) return errors::Fail(lock_path.error());
  const std::string base = pathutil::Dir(*lock_path);
  if (auto loaded = LoadState(base); !loaded) return errors::Fail(loaded.error());
  if (auto st = mkdirperms::MkdirAll(base, 0700); !st) return errors::Fail(st.error());
  // A save replaces the file through a new one beside it, so the directory,
  // not the file, must be writable; the effective ids decide, as they do
  // for the save.
  if (::faccessat(AT_FDCWD, base.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return errors::Fail(errors::PathErrno("access", base, errno));
  }
  sysfd::Fd lock(::open(lock_path->c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
  if (!lock) return errors::Fail(errors::PathErrno("open", *lock_path, errno));
  return {};
}

errors::Result<State> UpdateLocked(const filelock::Lock& held, std::string_view dir,
                                   const StateChange& change) {
  (void)held;  // proof that the caller holds the lock; nothing to do with it
  auto fresh = LoadState(DataDir(dir));
  if (!fresh) return errors::Fail(fresh.error());
  if (auto st = change(*fresh); !st) return errors::Fail(st.error());
  if (auto st = fresh->Save(); !st) return errors::Fail(st.error());
  return std::move(*fresh);
}

errors::Result<State> UpdateStateFile(const ctx::Context& c, const StateChange& change,
                                      StateLockOptions opts) {
  std::string dir = opts.dir;
  auto lock = LockStateFile(c, std::move(opts));
  if (!lock) return errors::Fail(lock.error());
  return UpdateLocked(*lock, dir, change);
}

void CopyAccountTokens(const TeamState& from, TeamState& to) {
  to.User = from.User;
  to.RawToken = from.RawToken;
  to.TokenRefreshAfter = from.TokenRefreshAfter;
  to.RawClientToken = from.RawClientToken;
  to.ClientTokenExpires = from.ClientTokenExpires;
}

StateChange SetAccountTokens(const TeamState& account) {
  return [account](State& st) -> errors::Status {
    if (auto t = FindByID(st, account.ID)) CopyAccountTokens(account, *t);
    return {};
  };
}

StateChange SetDefaultAccount(std::string id) {
  return [id = std::move(id)](State& st) -> errors::Status {
    if (FindByID(st, id)) st.SetDefaultTeam(id);
    return {};
  };
}

StateChange RemoveAccount(std::string id) {
  return [id = std::move(id)](State& st) -> errors::Status {
    st.RemoveTeamByID(id);
    return {};
  };
}

StateChange RemoveAllAccounts() {
  return [](State& st) -> errors::Status {
    st.RemoveAllTeams();
    return {};
  };
}

bool HasValidClientToken(const TeamState& account, const timestamp::Time& now) {
  return !account.RawClientToken.empty() && !(now > account.ClientTokenExpires);
}

}  // namespace local::state
