#include "safefile/safefile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "safefile/remove_all.h"
#include "safefile/sys.h"
#include "safefile/tempname.h"

namespace safefile {
namespace {

constexpr const char kAlreadyCommittedMessage[] = "file already committed";
constexpr const char kAttemptsFormat[] = "failed to create temporary file after %d attempts: %s";
constexpr const char kTargetIsDirectoryFormat[] = "destination path %s exists as a directory";
constexpr const char kDeleteDirectoryFormat[] = "failed to delete existing directory: %w";

bool IsDirectory(const std::string& path, bool follow_links) {
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True when a rename onto path could put a file where the directory is:
// not with a trailing slash, nor when the last element is "." or ".." (those
// name the directory itself or its parent; the rename fails for them, so
// removing the directory first would only lose it).
bool RenameCanReplace(std::string_view path) {
  if (path.empty() || path.back() == '/') return false;
  const std::string base = pathutil::Base(path);
  return base != "." && base != "..";
}

}  // namespace

Option WithPerm(mode_t mode) {
  return [mode](WriteFileOpts& o) { o.FileMode = mode; };
}

const errors::Error& ErrAlreadyCommitted() {
  static const errors::Error e = errors::New(kAlreadyCommittedMessage);
  return e;
}

File::File(std::string orig_name, std::string temp_name, sysfd::Fd fd, bool delete_if_exists)
    : orig_name_(std::move(orig_name)),
      temp_name_(std::move(temp_name)),
      fd_(std::move(fd)),
      state_(State::kOpen),
      delete_if_exists_(delete_if_exists) {}

File::File(File&& other) noexcept
    : orig_name_(std::move(other.orig_name_)),
      temp_name_(std::move(other.temp_name_)),
      fd_(std::move(other.fd_)),
      state_(std::exchange(other.state_, State::kFinished)),
      delete_if_exists_(other.delete_if_exists_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (state_ != State::kCommitted && state_ != State::kFinished) (void)Close();
    orig_name_ = std::move(other.orig_name_);
    temp_name_ = std::move(other.temp_name_);
    fd_ = std::move(other.fd_);
    state_ = std::exchange(other.state_, State::kFinished);
    delete_if_exists_ = other.delete_if_exists_;
  }
  return *this;
}

File::~File() {
  if (state_ != State::kCommitted && state_ != State::kFinished) (void)Close();
}

errors::Error File::ClosedError(const char* op) const {
  return errors::NewPathError(op, temp_name_, errors::ErrClosed());
}

errors::Result<size_t> File::Write(std::string_view data) {
  if (!fd_) return errors::Fail(ClosedError("write"));
  const detail::Sys& sys = detail::GetSys();
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = sys.write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathErrno("write", temp_name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

errors::Result<size_t> File::Read(std::span<char> buf) {
  if (!fd_) return errors::Fail(ClosedError("read"));
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Fail(errors::PathErrno("read", temp_name_, errno));
  }
}

errors::Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (!fd_) return errors::Fail(ClosedError("seek"));
  const off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (pos < 0) return errors::Fail(errors::PathErrno("seek", temp_name_, errno));
  return static_cast<int64_t>(pos);
}

errors::Result<struct stat> File::Stat() const {
  if (!fd_) return errors::Fail(ClosedError("stat"));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    return errors::Fail(errors::PathErrno("stat", temp_name_, errno));
  return st;
}

errors::Status File::Sync() { return SyncHandle(); }

errors::Status File::Truncate(int64_t size) {
  if (!fd_) return errors::Fail(ClosedError("truncate"));
  int rc;
  do {  // may block on a slow file system long enough to meet a signal
    rc = ::ftruncate(fd_.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(errors::PathErrno("truncate", temp_name_, errno));
  return {};
}

errors::Status File::SyncHandle() {
  if (!fd_) return errors::Fail(ClosedError("sync"));
  int rc;
  do {  // a signal while waiting for the disk is not a failed sync
    rc = detail::GetSys().fsync(fd_.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::Fail(errors::PathErrno("sync", temp_name_, errno));
  return {};
}

errors::Status File::CloseHandle() {
  if (!fd_) return errors::Fail(ClosedError("close"));
  // The descriptor is released even when close reports an error; closing it
  // again could close a descriptor reused by another thread.
  if (detail::GetSys().close(fd_.Release()) != 0) {
    return errors::Fail(errors::PathErrno("close", temp_name_, errno));
  }
  return {};
}

errors::Status File::RemoveTemp() {
  if (::unlink(temp_name_.c_str()) != 0) {
    return errors::Fail(errors::PathErrno("remove", temp_name_, errno));
  }
  return {};
}

// The directory check and the rename (steps shared by a first Commit and a
// retry).
errors::Status File::ReplaceTarget() {
  if (IsDirectory(orig_name_, /*follow_links=*/true)) {
    if (!delete_if_exists_) {
      state_ = State::kClosedByFailedCommit;
      return errors::Fail(errors::Errorf(kTargetIsDirectoryFormat, orig_name_));
    }
    // A link to a directory is replaced by the rename; removing "the
    // directory" through it would delete data that lives elsewhere.
    if (!IsSymlink(orig_name_) && RenameCanReplace(orig_name_)) return ReplaceDirectory();
  }
  if (detail::GetSys().rename(temp_name_.c_str(), orig_name_.c_str()) != 0) {
    state_ = State::kRenameFailed;
    return errors::Fail(errors::LinkErrno("rename", temp_name_, orig_name_, errno));
  }
  state_ = State::kCommitted;
  return {};
}

// The directory is moved aside under a fresh hidden name, the file renamed
// into its place, and only then is the old tree deleted: a failed rename
// puts the tree back untouched, where deleting it first would lose it.
errors::Status File::ReplaceDirectory() {
  const detail::Sys& sys = detail::GetSys();
  auto aside = detail::TempName(orig_name_);
  if (!aside) {
    state_ = State::kClosedByFailedCommit;
    return errors::Fail(errors::Errorf(kDeleteDirectoryFormat, aside.error()));
  }
  if (sys.rename(orig_name_.c_str(), aside->c_str()) != 0) {
    state_ = State::kClosedByFailedCommit;
    return errors::Fail(errors::Errorf(kDeleteDirectoryFormat,
                                       errors::LinkErrno("rename", orig_name_, *aside, errno)));
  }
  if (sys.rename(temp_name_.c_str(), orig_name_.c_str()) != 0) {
    errors::Error err = errors::LinkErrno("rename", temp_name_, orig_name_, errno);
    state_ = State::kRenameFailed;
    if (sys.rename(aside->c_str(), orig_name_.c_str()) != 0) {
      // Nothing is lost, but the tree now sits under the hidden name.
      err = errors::Errorf("%w (the directory was left at %s: %w)", err, *aside,
                           errors::LinkErrno("rename", *aside, orig_name_, errno));
    }
    return errors::Fail(err);
  }
  state_ = State::kCommitted;
  if (auto st = detail::RemoveAll(*aside); !st) {
    return errors::Fail(errors::Errorf(kDeleteDirectoryFormat, st.error()));
  }
  return {};
}

errors::Status File::Commit() {
  switch (state_) {
    case State::kCommitted:
      return errors::Fail(ErrAlreadyCommitted());
    case State::kFinished:
      return errors::Fail(ClosedError("sync"));
    case State::kOpen:
      // A failure here changes nothing: the File stays open for Close.
      if (auto st = SyncHandle(); !st) return st;
      if (auto st = CloseHandle(); !st) return st;
      break;
    case State::kClosedByFailedCommit:
    case State::kRenameFailed:
      break;
  }
  return ReplaceTarget();
}

errors::Status File::Close() {
  switch (state_) {
    case State::kCommitted:
      return {};
    case State::kFinished:
      return errors::Fail(errors::FromErrno(EINVAL));
    case State::kRenameFailed: {
      state_ = State::kFinished;
      return RemoveTemp();
    }
    case State::kOpen:
    case State::kClosedByFailedCommit: {
      errors::Status closed = CloseHandle();
      errors::Status removed = RemoveTemp();
      state_ = State::kFinished;
      return closed ? removed : closed;
    }
  }
  return {};
}

errors::Result<File> Create(std::string_view path, std::span<const Option> opts) {
  return CreateWithContext(ctx::Background(), path, opts);
}

errors::Result<File> CreateWithContext(const ctx::Context& c, std::string_view path,
                                       std::span<const Option> opts) {
  WriteFileOpts o;
  for (const Option& opt : opts) {
    if (opt) opt(o);
  }
  const mode_t mode = o.FileMode.value_or(kDefaultFileMode) & 07777;
  const detail::Sys& sys = detail::GetSys();
  if (!path.empty()) detail::SweepStaleTemps(pathutil::Dir(pathutil::CleanPath(path)));
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    if (errors::Error err = c.Err()) return errors::Fail(err);
    auto name = detail::TempName(path);
    if (!name) return errors::Fail(name.error());
    int fd;
    do {
      fd = sys.open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return File(std::string(path), std::move(*name), sysfd::Fd(fd), o.DeleteIfExists);
    if (errno != EEXIST) return errors::Fail(errors::PathErrno("open", *name, errno));
  }
  return errors::Fail(errors::Errorf(kAttemptsFormat, kMaxCreateAttempts, path));
}

errors::Status WriteFile(std::string_view path, std::string_view data,
                         std::span<const Option> opts) {
  auto file = Create(path, opts);
  if (!file) return errors::Fail(file.error());
  errors::Status result;
  if (auto n = file->Write(data); !n) {
    result = errors::Fail(n.error());
  } else {
    result = file->Commit();
  }
  (void)file->Close();  // removes the temporary file unless committed
  return result;
}

}  // namespace safefile
