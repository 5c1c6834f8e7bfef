#include "loghooks/rotated_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "mkdirperms/mkdirperms.h"
#include "pathutil/pathutil.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/sprintf.h"
#include "timestamp/local.h"

namespace loghooks {
namespace {

// Messages of the writer's own failures.
constexpr std::string_view kMsgMkdirFailed = "Error creating log directory!";
constexpr std::string_view kMsgInitialRotationFailed = "Initial log file rotation failed!";
constexpr std::string_view kMsgOpenFailed = "Error creating logfile!";
constexpr std::string_view kMsgListFailed = "Error reading log directory!";
constexpr std::string_view kMsgRemoveFailed = "Error cleaning log directory!";
constexpr std::string_view kFmtUnreadableEntry = "Unable to read entry, %v\n";
constexpr std::string_view kFmtRotateFailed = "unable to rotate log file: %s: %#v\n";
constexpr std::string_view kFmtWriteFailed = "Unable to wrte to log file: %v\n";

// The writer's own failures, for a person: their errors name paths.
template <class... A>
void PrintStderr(terminal::OwnText format, const A&... args) {
  (void)terminal::Stderr().Printf(format, args...);
}

errors::Error InvalidArgument() { return errors::FromErrno(EINVAL); }

// A removal that failed for one of these reasons is someone else's business:
// another writer got there first, or the file is not ours to remove.
bool QuietRemovalFailure(int code, const errors::Error& err) {
  return code == ENOENT || code == EACCES || code == EPERM ||
         err.Message().find("being used by another process") != std::string::npos;
}

int DigitsValue(std::string_view s) {
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

timestamp::Time LocalNow() { return timestamp::Local(timestamp::Now()); }

errors::Result<std::string> FormatFileTime(const timestamp::Time& t) {
  // "2024-03-05T14:07:09-08:00": the fields are taken from RFC 3339 and
  // rewritten, so the calendar arithmetic lives in one place.
  auto rfc = t.FormatRFC3339Seconds();
  if (!rfc) return errors::Fail(rfc.error());
  std::string out = rfc->substr(0, 19);
  std::replace(out.begin() + 11, out.end(), ':', '_');
  const std::string_view zone = std::string_view(*rfc).substr(19);
  out += zone == "Z" ? std::string("Z") : std::string(zone.substr(0, 3));
  out += "_00";
  return out;
}

std::optional<timestamp::Time> ParseFileTime(std::string_view s) {
  // YYYY-MM-DDTHH_MM_SS then "Z" or ±HH, then "_00".
  if (s.size() < 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '_' || s[16] != '_') {
    return std::nullopt;
  }
  std::string zone;
  std::string_view rest = s.substr(19);
  if (rest == "Z_00") {
    zone = "Z";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest.substr(3) == "_00" &&
             DigitsValue(rest.substr(1, 2)) >= 0) {
    zone = std::string(rest.substr(0, 3)) + ":00";
  } else {
    return std::nullopt;
  }
  std::string rfc(s.substr(0, 19));
  rfc[13] = ':';
  rfc[16] = ':';
  auto t = timestamp::Parse(rfc + zone);
  if (!t) return std::nullopt;
  return *t;
}

RotatedFileLogHook::RotatedFileLogHook(std::vector<legacylog::Level> levels,
                                       RotatedLogFileOptions o)
    : active_levels_(std::move(levels)),
      rotate_after_(kRotateAfter),
      log_dir_(std::move(o.LogDir)),
      // A count below one would remove the file just opened: take the default.
      files_to_keep_(o.FilesToKeep > 0 ? o.FilesToKeep : kDefaultFilesToKeep),
      max_file_size_(o.MaxFileSize != 0 ? o.MaxFileSize : kDefaultMaxFileSize),
      file_prefix_(o.FilePrefix.empty() ? std::string(kDefaultFilePrefix) : o.FilePrefix),
      file_suffix_(o.FileSuffix.empty() ? std::string(kDefaultFileSuffix) : o.FileSuffix),
      file_mode_(o.FileMode.value_or(kDefaultFileMode)),
      dir_mode_(o.DirMode.value_or(kDefaultDirMode)),
      clock_(o.Clock ? std::move(o.Clock) : ClockFunc(LocalNow)) {}

RotatedFileLogHook::~RotatedFileLogHook() = default;

errors::Result<std::shared_ptr<RotatedFileLogHook>> NewRotatedFileLogHook(
    std::vector<legacylog::Level> levels, RotatedLogFileOptions options) {
  std::shared_ptr<RotatedFileLogHook> hook(
      new RotatedFileLogHook(std::move(levels), std::move(options)));
  if (auto st = hook->Init(); !st) return errors::Fail(st.error());
  return hook;
}

errors::Status RotatedFileLogHook::Init() {
  if (auto st = mkdirperms::MakeDirsWithPerms(log_dir_, dir_mode_); !st) {
    slog::Default().Error(kMsgMkdirFailed, logfields::Error(st.error()));
    return st;
  }
  std::lock_guard lock(mu_);
  if (auto st = RotateLocked(); !st) {
    slog::Default().Error(kMsgInitialRotationFailed, logfields::Error(st.error()),
                          slog::String("logDir", log_dir_));
    return st;
  }
  return {};
}

errors::Status RotatedFileLogHook::RotateLocked() {
  auto started = OpenLocked();
  if (!started) return errors::Fail(started.error());
  if (*started) return PruneLocked();
  return {};
}

errors::Result<bool> RotatedFileLogHook::OpenLocked() {
  const timestamp::Time now = clock_();
  if (fd_ && (written_.load() >= max_file_size_ || now.Sub(opened_at_) >= rotate_after_)) {
    // The old file is done with; failing to flush it must not stop logging.
    (void)::fsync(fd_.get());
    fd_.Reset();
    path_.clear();
  }
  if (fd_) return false;
  auto stamp = FormatFileTime(now);
  const std::string path =
      pathutil::Join({log_dir_, file_prefix_ + (stamp ? *stamp : std::string()) + file_suffix_});
  errors::Error err;
  if (!stamp) {
    err = stamp.error();
  } else {
    sysfd::Fd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, file_mode_));
    if (fd) {
      written_.store(0);
      fd_ = std::move(fd);
      path_ = path;
      opened_at_ = now;
      return true;
    }
    err = errors::PathErrno("open", path, errno);
  }
  slog::Default().Error(kMsgOpenFailed, slog::String("logfile", path), logfields::Error(err));
  return errors::Fail(err);
}

errors::Status RotatedFileLogHook::PruneLocked() {
  DIR* dir = ::opendir(log_dir_.c_str());
  if (dir == nullptr) {
    auto err = errors::PathErrno("open", log_dir_, errno);
    slog::Default().Error(kMsgListFailed, logfields::Error(err), slog::String("logDir", log_dir_));
    return errors::Fail(err);
  }
  struct Candidate {
    std::string name;
    std::optional<timestamp::Time> time;  // none sorts last, as the earliest
  };
  std::vector<Candidate> files;
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.size() < file_prefix_.size() + file_suffix_.size() ||
        !name.starts_with(file_prefix_) || !name.ends_with(file_suffix_)) {
      continue;
    }
    const std::string_view middle =
        name.substr(file_prefix_.size(), name.size() - file_prefix_.size() - file_suffix_.size());
    files.push_back({std::string(name), ParseFileTime(middle)});
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) {
    auto err = errors::PathErrno("readdirent", log_dir_, read_errno);
    slog::Default().Error(kMsgListFailed, logfields::Error(err), slog::String("logDir", log_dir_));
    return errors::Fail(err);
  }
  if (files.size() <= static_cast<uint64_t>(files_to_keep_)) return {};
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    if (!a.time || !b.time) return a.time.has_value() && !b.time.has_value();
    return *a.time > *b.time;
  });
  for (size_t i = static_cast<size_t>(files_to_keep_); i < files.size(); ++i) {
    const std::string path = pathutil::Join({log_dir_, files[i].name});
    if (::unlink(path.c_str()) == 0) continue;
    const int code = errno;
    auto err = errors::PathErrno("remove", path, code);
    if (QuietRemovalFailure(code, err)) continue;
    slog::Default().Error(kMsgRemoveFailed, logfields::Error(err), slog::String("logfile", path));
  }
  return {};
}

errors::Result<size_t> RotatedFileLogHook::AppendLocked(std::string_view data) {
  const sysfd::WriteResult r = sysfd::WriteAll(fd_.get(), data);
  written_.fetch_add(r.written);
  if (r.err != 0) return errors::Fail(errors::PathErrno("write", path_, r.err));
  return r.written;
}

errors::Status RotatedFileLogHook::Fire(const legacylog::Entry& entry) {
  std::shared_ptr<legacylog::Formatter> formatter;
  if (entry.logger != nullptr) formatter = entry.logger->GetFormatter();
  if (formatter == nullptr) formatter = std::make_shared<legacylog::TextFormatter>();
  auto text = formatter->Format(entry);
  if (!text) {
    PrintStderr(kFmtUnreadableEntry, text.error());
    return errors::Fail(text.error());
  }
  std::lock_guard lock(mu_);
  if (auto st = RotateLocked(); !st) {
    PrintStderr(kFmtRotateFailed, st.error().Message(), st.error());
    return st;
  }
  if (auto n = AppendLocked(*text); !n) PrintStderr(kFmtWriteFailed, n.error());
  return {};
}

errors::Result<size_t> RotatedFileLogHook::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (auto st = RotateLocked(); !st) {
    PrintStderr(kFmtRotateFailed, st.error().Message(), st.error());
    return errors::Fail(st.error());
  }
  return AppendLocked(data);
}

errors::Status RotatedFileLogHook::Sync() {
  std::lock_guard lock(mu_);
  if (!fd_) return errors::Fail(InvalidArgument());
  if (::fsync(fd_.get()) != 0) return errors::Fail(errors::PathErrno("sync", path_, errno));
  return {};
}

errors::Status RotatedFileLogHook::Close() {
  std::lock_guard lock(mu_);
  if (!fd_) return errors::Fail(InvalidArgument());
  (void)::fsync(fd_.get());
  const std::string path = std::exchange(path_, std::string());
  if (const int err = fd_.Close(); err != 0) {
    return errors::Fail(errors::PathErrno("close", path, err));
  }
  return {};
}

std::string RotatedFileLogHook::CurrentPath() const {
  std::lock_guard lock(mu_);
  return path_;
}

}  // namespace loghooks
