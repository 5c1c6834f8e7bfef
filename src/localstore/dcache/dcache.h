// A small key-value cache on disk whose entries expire after a whole number
// of minutes without any bookkeeping: each entry goes into a directory named
// after the minute it was written in ("dc-<unix seconds>"), a read looks only
// in the directories of the last few minutes, and directories that fell out
// of that window are deleted when a cache is opened. Short-lived processes
// (one per command) share entries through the file system.
//
// A Cache holds nothing but its options; any number of threads and processes
// may use one directory at once. Writers replace entries atomically, so a
// reader sees a whole value or a miss.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace localstore::dcache {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// The name of the tracer the cache's spans come from.
inline constexpr std::string_view kTracerName = "localstore/dcache";

// Prefix of the bucket directories' names.
inline constexpr std::string_view kBucketPrefix = "dc-";

// Entries bigger than this are not read back (a miss): the cache holds small
// answers, and a file that big was not written here.
inline constexpr size_t kMaxEntryBytes = size_t{64} << 20;

struct Options {
  // The cache's root directory.
  std::string Path;
  // How long entries live; must be a whole number of minutes.
  std::chrono::nanoseconds Expires{0};
  // The clock; New fills in the system clock when it is empty.
  std::function<TimePoint()> Now;
};

// "dcache: entry not found": Get found no live entry. Compare with
// errors::Is.
const errors::Error& ErrNotFound();

class Cache {
 public:
  virtual ~Cache() = default;

  // The newest live value stored under key (the exact bytes; keys differing
  // only in case are different keys). Fails with ErrNotFound when no active
  // bucket holds a readable entry; read failures are not reported otherwise.
  virtual errors::Result<std::string> Get(const ctx::Context& c, std::string_view key) = 0;

  // Stores value under key in the current minute's bucket, replacing an
  // entry of this minute; older entries of the key are shadowed, not
  // removed. Fails with "dcache: Unable to create directory for key '<entry
  // path>': <cause>" when the bucket cannot be made, or with the atomic
  // write's error.
  virtual errors::Status Set(const ctx::Context& c, std::string_view key,
                             std::string_view value) = 0;
};

// Opens a cache on opts.Path (filling in opts.Now when empty), creating the
// directory and its missing parents with mode 0700 under the umask, and
// deletes the buckets that have expired. Fails with "dcache: Expires must be
// a multiple of One Minute" or "dcache: Unable to create path '<path>':
// <cause>". A name in the directory that starts with "dc-" but does not go
// on with a number is skipped with a warning in the log, not a failure, so
// that one stray file cannot break every cache on that path. A bucket that
// cannot be removed is left for a later sweep.
errors::Result<std::unique_ptr<Cache>> New(const ctx::Context& c, Options& opts);

namespace detail {
// The entry file's name for key: the first 16 bytes of its SHA-256, in hex.
std::string EntryName(std::string_view key);
// Unix seconds of t rounded to the nearest minute (halves up).
int64_t MinuteOf(TimePoint t);
}  // namespace detail

}  // namespace localstore::dcache
