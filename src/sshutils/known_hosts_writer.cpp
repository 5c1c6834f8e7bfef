// AddToKnownHosts and HostKeyEntry::Marshal.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "base64/base64.h"
#include "errors/syserr.h"
#include "filelock/filelock.h"
#include "logfields/logfields.h"
#include "mkdirperms/mkdirperms.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "slog/slog.h"
#include "ssh/known_hosts.h"
#include "sshutils/known_hosts.h"
#include "sshutils/known_hosts_lines.h"
#include "text/sprintf.h"

namespace sshutils {

namespace {

constexpr mode_t kNewKnownHostsMode = 0644;
constexpr mode_t kKnownHostsDirMode = 0700;
// Symbolic links followed to the file that is rewritten.
constexpr int kMaxLinkHops = 40;

// The file a write to path must replace: path itself, or the file its
// symbolic links lead to (which need not exist yet).
errors::Result<std::string> ResolveTarget(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;
      return errors::Fail(errors::PathErrno("lstat", target, errno));
    }
    if (!S_ISLNK(st.st_mode)) return target;
    std::error_code ec;
    auto next = std::filesystem::read_symlink(target, ec);
    if (ec) return errors::Fail(errors::PathErrno("readlink", target, ec.value()));
    target =
        next.is_absolute() ? next.string() : pathutil::Join({pathutil::Dir(target), next.string()});
  }
  return errors::Fail(errors::PathErrno("open", path, ELOOP));
}

}  // namespace

std::string HostKeyEntry::Marshal() const {
  std::string out;
  if (!Marker.empty()) out += Marker + " ";
  for (size_t i = 0; i < Hosts.size(); ++i) {
    if (i) out += ",";
    out += Hosts[i];
  }
  out += " " + Key.Type() + " ";
  out += base64::EncodeStd(ssh::AsString(Key.Blob()));
  if (!Comment.empty()) out += " " + Comment;
  out += "\n";
  return out;
}

errors::Status AddToKnownHosts(const ctx::Context& c, const std::string& path,
                               const HostKeyEntry& entry) {
  auto log = slog::Default();
  if (path == "/dev/null") {
    log.Warn("skipping request to add key", slog::String("target", "/dev/null"));
    return {};
  }
  const std::string lock_path = path + ".lock";
  const std::string dir = pathutil::Dir(path);
  struct stat dst;
  if (::stat(dir.c_str(), &dst) != 0 && errno == ENOENT) {
    if (auto s = mkdirperms::MakeDirsWithPerms(dir, kKnownHostsDirMode); !s) {
      log.Error("AddToKnownHosts: failed to create parent directory", logfields::Error(s.error()),
                slog::String("lock", lock_path));
      return s;
    }
  }
  auto lock = filelock::Acquire(c, lock_path, filelock::Mode::kExclusive);
  if (!lock) {
    log.Error("NewFileLock known_hosts failed", logfields::Error(lock.error()),
              slog::String("lock", lock_path));
    return errors::Fail(lock.error());
  }
  auto target = ResolveTarget(path);
  if (!target) return errors::Fail(target.error());

  std::string old;
  mode_t mode = kNewKnownHostsMode;
  if (auto data = safefile::ReadFile(*target, kMaxKnownHostsFile); data) {
    old = std::move(*data);
    struct stat st;
    if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (!errors::IsErrno(data.error(), ENOENT)) {
    return errors::Fail(data.error());
  }

  const std::unordered_set<std::string> hosts(entry.Hosts.begin(), entry.Hosts.end());
  std::string out;
  out.reserve(std::max<size_t>(4096, old.size() + 256));
  errors::Error too_long;
  detail::ForEachLine(old, [&](std::string_view line, int number) {
    if (line.size() > kMaxKnownHostsLine) {
      // Rewriting without this line would lose it.
      if (too_long.IsNil()) {
        too_long = errors::New(text::Sprintf("%s:%d: line longer than %d bytes", *target, number,
                                             int(kMaxKnownHostsLine)));
      }
      return;
    }
    auto parsed = ssh::ParseKnownHostsLine(line);
    if (!parsed) {
      log.Debug("unable to parse", slog::String("path", path), logfields::Error(parsed.error()));
    } else if (parsed->Key.Type() == entry.Key.Type()) {
      for (const auto& h : parsed->Hosts) {
        if (hosts.contains(h)) return;  // replaced by the new entry
      }
    }
    out.append(line).append("\n");
  });
  if (!too_long.IsNil()) return errors::Fail(too_long);
  out += entry.Marshal();

  auto write = [&]() -> errors::Status {
    auto f = safefile::Create(*target, safefile::WithPerm(mode));
    if (!f) return errors::Fail(f.error());
    // The temporary file is made under the umask; the file keeps its own mode.
    if (::chmod(f->TempName().c_str(), mode) != 0) {
      auto err = errors::PathErrno("chmod", f->TempName(), errno);
      (void)f->Close();
      return errors::Fail(err);
    }
    if (auto w = f->Write(out); !w) {
      (void)f->Close();
      return errors::Fail(w.error());
    }
    auto c = f->Commit();
    (void)f->Close();
    return c;
  };
  if (auto s = write(); !s) {
    log.Error("WriteFile new known_hosts failed", logfields::Error(s.error()));
    return s;
  }
  return {};
}

}  // namespace sshutils
