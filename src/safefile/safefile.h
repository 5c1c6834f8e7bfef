// Atomic replacement of the program's own files (account state, cache
// entries, credential stores). A new version is written to a hidden
// temporary file in the target's directory, synced, and renamed over the
// target, so a reader sees the old file or the whole new one, and a crash
// leaves at most a stray ".sf-*.tmp" file, which the next write into that
// directory removes once it is old (kStaleTempAge). Most callers use WriteFile; a File
// is for writing in steps. A File belongs to one thread; any number of
// writers may replace the same target at once, the last rename winning.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "sysfd/sysfd.h"

namespace safefile {

// Mode of the temporary file (and so of the target) when none is given.
inline constexpr mode_t kDefaultFileMode = 0600;

// Tries at drawing an unused temporary name before giving up.
inline constexpr int kMaxCreateAttempts = 1000;

// Age past which a temporary file of ours is taken for one left by a writer
// that was killed: a live writer changes its file as it writes, and no write
// of these small files takes minutes.
inline constexpr std::chrono::minutes kStaleTempAge{10};

// The options of one write.
struct WriteFileOpts {
  // When the target is an existing directory, remove it and its content
  // before the rename instead of failing.
  bool DeleteIfExists = false;
  // Mode the temporary file is created with (the umask applies); the default
  // is kDefaultFileMode.
  std::optional<mode_t> FileMode;
};

// Changes a WriteFileOpts. Options apply in the order given; a later one wins.
using Option = std::function<void(WriteFileOpts&)>;

// Sets FileMode.
Option WithPerm(mode_t mode);

// "file already committed": Commit on a File whose rename has succeeded.
// Compare with errors::Is.
const errors::Error& ErrAlreadyCommitted();

// An open temporary file that will replace a target. Between Create and
// Commit it is an ordinary read-write file; Commit syncs, closes and renames
// it onto the target; Close discards it unless committed. Errors of the
// system come as errors::PathError/LinkError values ("write <temp>: ...");
// operations on a closed handle fail with errors::ErrClosed().
//
// Destroying a File that is neither committed nor closed closes it (removing
// the temporary file) and drops the result.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // The target path as the caller gave it.
  const std::string& OrigName() const { return orig_name_; }
  // The temporary file's path.
  const std::string& TempName() const { return temp_name_; }

  // Writes all of data at the current offset; returns data.size(), or the
  // error that stopped it.
  errors::Result<size_t> Write(std::string_view data);
  // Reads up to buf.size() bytes; returns how many, 0 at the end of the file.
  errors::Result<size_t> Read(std::span<char> buf);
  // Moves the offset (whence: SEEK_SET, SEEK_CUR, SEEK_END); returns the new
  // offset from the start.
  errors::Result<int64_t> Seek(int64_t offset, int whence);
  // The temporary file's status.
  errors::Result<struct stat> Stat() const;
  // Flushes the temporary file's content to disk.
  errors::Status Sync();
  // Changes the temporary file's size.
  errors::Status Truncate(int64_t size);

  // Makes the written content the target: syncs and closes the temporary
  // file (once), then renames it onto the target, replacing a file or a
  // symbolic link there in one step. A directory at the target fails with
  // "destination path <target> exists as a directory", unless DeleteIfExists
  // was given: then the directory is moved aside to a hidden name beside it,
  // the file renamed into its place, and the old tree deleted. When moving it
  // aside fails (the error reads "failed to delete existing directory:
  // <cause>") or the rename fails, the directory is where it was, untouched.
  // When only the final deletion fails, the file is in place (the commit has
  // happened) and the error reads "failed to delete existing directory:
  // <cause>". A symbolic link at the target is never followed for removal:
  // the rename replaces the link itself. After a failure in the directory
  // check or the rename, Commit may be called again to retry. Returns
  // ErrAlreadyCommitted after a successful Commit; other failures are the
  // system's errors unchanged. The target's directory is not synced.
  errors::Status Commit();

  // Ends the File: discards the temporary file unless committed. After a
  // successful Commit it does nothing and never fails. Otherwise it closes
  // the handle and removes the temporary file, reporting the close failure
  // (errors::ErrClosed() when a failed Commit had already closed it) or else
  // the removal failure. A second Close of a discarded File fails with the
  // system's invalid-argument error.
  errors::Status Close();

 private:
  friend errors::Result<File> CreateWithContext(const ctx::Context&, std::string_view,
                                                std::span<const Option>);

  enum class State {
    kOpen,                  // after Create
    kClosedByFailedCommit,  // handle closed by Commit, then the directory step failed
    kRenameFailed,          // handle closed by Commit, then the rename failed
    kCommitted,             // the rename succeeded
    kFinished,              // discarded by Close
  };

  File(std::string orig_name, std::string temp_name, sysfd::Fd fd, bool delete_if_exists);

  errors::Error ClosedError(const char* op) const;
  errors::Status SyncHandle();
  errors::Status CloseHandle();
  errors::Status RemoveTemp();
  errors::Status ReplaceTarget();
  errors::Status ReplaceDirectory();

  std::string orig_name_;
  std::string temp_name_;
  sysfd::Fd fd_;  // empty once the handle is closed (also when its close failed)
  State state_ = State::kFinished;
  bool delete_if_exists_ = false;
};

// CreateWithContext with a context that is never cancelled.
errors::Result<File> Create(std::string_view path, std::span<const Option> opts);

// Opens a new temporary file for replacing path: ".sf-<16 random base32
// characters>.tmp" in path's directory, created exclusively with the
// options' FileMode (default 0600) under the umask. First removes the
// temporary files of that form in the directory that are regular files of
// this user unchanged for more than kStaleTempAge (left by killed writers;
// failures to do so are ignored). A name that exists
// already is not an error: another is drawn, up to kMaxCreateAttempts names;
// then it fails with "failed to create temporary file after 1000 attempts:
// <path>". Fails with the context's error when c is done before an attempt,
// with the system's invalid-argument error for a path that names no file
// (empty, or the root), with the random source's error, or with the open's
// error unchanged ("open <dir>/.sf-....tmp: no such file or directory" when
// the directory is missing: no directories are created).
errors::Result<File> CreateWithContext(const ctx::Context& c, std::string_view path,
                                       std::span<const Option> opts);

// Replaces path atomically with data: Create, write, Commit, and Close on
// the way out (its result is not reported). On any failure the temporary
// file is gone and the target is exactly as it was; the failing step's error
// is returned.
errors::Status WriteFile(std::string_view path, std::string_view data,
                         std::span<const Option> opts);

// The same functions with the options listed in the call:
//   safefile::WriteFile(path, data, safefile::WithPerm(0600));
template <class... O>
requires(std::convertible_to<O, Option>&&...) errors::Result<File> Create(std::string_view path,
                                                                          O&&... opts) {
  const std::array<Option, sizeof...(O)> list{Option(std::forward<O>(opts))...};
  return Create(path, std::span<const Option>(list));
}

template <class... O>
requires(std::convertible_to<O, Option>&&...) errors::Result<File> CreateWithContext(
    const ctx::Context& c, std::string_view path, O&&... opts) {
  const std::array<Option, sizeof...(O)> list{Option(std::forward<O>(opts))...};
  return CreateWithContext(c, path, std::span<const Option>(list));
}

template <class... O>
requires(std::convertible_to<O, Option>&&...) errors::Status
    WriteFile(std::string_view path, std::string_view data, O&&... opts) {
  const std::array<Option, sizeof...(O)> list{Option(std::forward<O>(opts))...};
  return WriteFile(path, data, std::span<const Option>(list));
}

}  // namespace safefile
