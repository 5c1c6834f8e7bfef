// The program's log files: a directory of time-stamped files, a new file for
// every process start, a new file when the current one grows past a size or
// an age, and only the newest files kept. RotatedFileLogHook serves as a sink
// of the sink logger (reached through a "vdk-log-dir:" URL once
// RegisterLogSinks ran) and as a hook of the legacy logger.
//
// One writer's operations are serialised by its lock, so it may be used from
// any thread. Several writers (and processes) may share a directory: files
// are only ever appended to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "legacylog/legacylog.h"
#include "sinklog/sinklog.h"
#include "sysfd/sysfd.h"
#include "timestamp/timestamp.h"

namespace loghooks {

// The scheme of log-directory sink URLs.
inline constexpr std::string_view kLogDirScheme = "vdk-log-dir";

inline constexpr int64_t kDefaultFilesToKeep = 10;
inline constexpr uint64_t kDefaultMaxFileSize = 5'000'000;
inline constexpr std::string_view kDefaultFilePrefix = "logfile-";
inline constexpr std::string_view kDefaultFileSuffix = ".txt";
// The logs record every request, account and host the program deals with:
// only their user reads them.
inline constexpr mode_t kDefaultFileMode = 0600;
inline constexpr mode_t kDefaultDirMode = 0700;
// A file older than this is replaced at the next entry, however small.
inline constexpr std::chrono::hours kRotateAfter{72};

// Gives the current local time, with the local offset from UTC.
using ClockFunc = std::function<timestamp::Time()>;
// The real clock.
timestamp::Time LocalNow();

struct RotatedLogFileOptions {
  std::string LogDir;              // required
  int64_t FilesToKeep = 0;         // 0 (or less): kDefaultFilesToKeep
  uint64_t MaxFileSize = 0;        // 0: kDefaultMaxFileSize
  std::string FilePrefix;          // empty: kDefaultFilePrefix
  std::string FileSuffix;          // empty: kDefaultFileSuffix
  ClockFunc Clock;                 // empty: LocalNow
  std::optional<mode_t> FileMode;  // none: kDefaultFileMode
  std::optional<mode_t> DirMode;   // none: kDefaultDirMode

  // The sink URL carrying LogDir, FilesToKeep, MaxFileSize, FilePrefix and
  // FileSuffix (the clock and the modes cannot travel in a URL):
  //   vdk-log-dir:?keep=30&log-dir=%2Ftmp%2Flogs&max-size=0&prefix=vdk-&suffix=.log
  // Every key is present even when zero or empty, values as form values.
  // Never fails today; the error is for options that cannot be encoded.
  errors::Result<std::string> AsURL() const;
};

// The time stamp of a file name: "2024-03-05T14_07_09-08_00" at UTC-08:00,
// "2024-03-05T14_07_09Z_00" in UTC. Only the offset's whole hours are
// written ("+05_00" at +05:30). Fails for a year outside 0 to 9999.
errors::Result<std::string> FormatFileTime(const timestamp::Time& t);
// The time of such a stamp, or nothing when the text is not one.
std::optional<timestamp::Time> ParseFileTime(std::string_view stamp);

class RotatedFileLogHook final : public sinklog::Sink, public legacylog::Hook {
 public:
  RotatedFileLogHook(const RotatedFileLogHook&) = delete;
  RotatedFileLogHook& operator=(const RotatedFileLogHook&) = delete;
  ~RotatedFileLogHook() override;

  // As a legacy-logger hook: the levels it was made with, and appending the
  // entry as the entry's logger formats it. Fails when the entry cannot be
  // formatted or no file can be opened (both also printed on standard
  // error); a failed append is only printed.
  std::vector<legacylog::Level> Levels() const override { return active_levels_; }
  errors::Status Fire(const legacylog::Entry& entry) override;

  // As a sink: appends data to the current file, first starting a new file
  // when the current one is too big or too old (and pruning old ones).
  // Returns the count written and the write's error.
  errors::Result<size_t> Write(std::string_view data) override;
  // Flushes the current file to disk. Fails with "invalid argument" when no
  // file is open.
  errors::Status Sync() override;
  // Flushes (ignoring that error) and closes the current file; a later
  // append opens a new one. Fails with "invalid argument" when no file is
  // open, else with the close's error.
  errors::Status Close() override;

  const std::string& LogDir() const { return log_dir_; }
  int64_t FilesToKeep() const { return files_to_keep_; }
  uint64_t MaxFileSize() const { return max_file_size_; }
  const std::string& FilePrefix() const { return file_prefix_; }
  const std::string& FileSuffix() const { return file_suffix_; }
  // Bytes appended to the current file since it was opened.
  uint64_t Written() const { return written_.load(); }
  // Path of the current file, or empty when none is open.
  std::string CurrentPath() const;

 private:
  friend errors::Result<std::shared_ptr<RotatedFileLogHook>> NewRotatedFileLogHook(
      std::vector<legacylog::Level> levels, RotatedLogFileOptions options);
  RotatedFileLogHook(std::vector<legacylog::Level> levels, RotatedLogFileOptions options);

  errors::Status Init();
  // Starts a new file when needed and prunes when it did. Expects mu_ held.
  errors::Status RotateLocked();
  // Returns whether a new file was started. Expects mu_ held.
  errors::Result<bool> OpenLocked();
  // Removes all but the newest files_to_keep_ files. Expects mu_ held.
  errors::Status PruneLocked();
  // Appends under mu_; returns the count and the write's error.
  errors::Result<size_t> AppendLocked(std::string_view data);

  std::atomic<uint64_t> written_{0};
  mutable std::mutex mu_;
  sysfd::Fd fd_;
  std::string path_;
  timestamp::Time opened_at_;
  const std::vector<legacylog::Level> active_levels_;
  const std::chrono::nanoseconds rotate_after_;
  const std::string log_dir_;
  const int64_t files_to_keep_;
  const uint64_t max_file_size_;
  const std::string file_prefix_;
  const std::string file_suffix_;
  const mode_t file_mode_;
  const mode_t dir_mode_;
  const ClockFunc clock_;
};

// A writer on options with the defaults of RotatedLogFileOptions applied:
// creates LogDir (and its parents) with the directory mode, opens the first
// file and prunes the directory. levels are the legacy levels it serves as a
// hook; empty for a sink. Fails with the error of creating the directory,
// opening the file or listing the directory (each also logged through the
// process-wide structured logger).
errors::Result<std::shared_ptr<RotatedFileLogHook>> NewRotatedFileLogHook(
    std::vector<legacylog::Level> levels, RotatedLogFileOptions options);

// Makes "vdk-log-dir:" URLs known to the sink logger (sinklog::Open), once
// per process; later calls do nothing. Run it before opening such a URL.
void RegisterLogSinks();

// The options a "vdk-log-dir:" URL carries: the query keys "log-dir",
// "keep", "max-size", "prefix" and "suffix"; other keys are ignored. Fails
// when keep or max-size is not a number of its type.
errors::Result<RotatedLogFileOptions> OptionsFromURL(const urlparse::URL& url);

// Sets every front end to debug, then adds a writer on the directory name
// under the Logs directory of appdir::Current() (default options, all legacy
// levels) as a hook of the process-wide legacy logger. Returns the
// writer's construction error, or an error when appdir::Current() is unset.
errors::Status FileLogHooks(std::string_view name);
// FileLogHooks, also handing back the writer it added, so that other front
// ends can be pointed at the same files.
errors::Result<std::shared_ptr<RotatedFileLogHook>> OpenFileLogHooks(std::string_view name);

// True when VDK_DEBUG is set to a non-empty value.
bool IsVdkDebugEnabled();

}  // namespace loghooks
