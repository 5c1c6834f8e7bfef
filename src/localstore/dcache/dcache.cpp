#include "localstore/dcache/dcache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "duration/duration.h"
#include "errors/syserr.h"
#include "internal/internal.h"
#include "logfields/logfields.h"
#include "mkdirperms/mkdirperms.h"
#include "ossl/ossl.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "trace/trace.h"

namespace localstore::dcache {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kEntryMode = 0600;
constexpr int64_t kMinuteSeconds = 60;
// Entry names keep this much of the key's SHA-256.
constexpr size_t kEntryDigestBytes = 16;

// Ends a span when the traced operation returns, on every path.
class ScopedSpan {
 public:
  ScopedSpan(const ctx::Context& parent, std::string name) {
    auto [c, span] = trace::GetTracerProvider()
                         ->GetTracer(std::string(kTracerName))
                         .Start(parent, std::move(name));
    ctx_ = std::move(c);
    span_ = std::move(span);
  }
  ~ScopedSpan() { span_->End(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;

  const ctx::Context& Context() const { return ctx_; }

 private:
  ctx::Context ctx_;
  std::shared_ptr<trace::Span> span_;
};

std::string BucketName(int64_t unix_seconds) {
  return std::string(kBucketPrefix) + std::to_string(unix_seconds);
}

// The whole regular file at path, or nothing when it cannot be read (missing,
// a directory, unreadable, larger than kMaxEntryBytes).
std::optional<std::string> ReadEntry(const std::string& path) {
  auto content = safefile::ReadFile(path, kMaxEntryBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The names in dir, or none when it cannot be listed.
std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class DiskCache final : public Cache {
 public:
  explicit DiskCache(Options opts) : opts_(std::move(opts)) {}

  errors::Result<std::string> Get(const ctx::Context& c, std::string_view key) override {
    ScopedSpan span(c, "dcache.Get");
    const std::string name = detail::EntryName(key);
    // The active buckets, newest first: from the present minute down to
    // (not including) the minute Expires ago.
    int64_t t = detail::MinuteOf(opts_.Now());
    const int64_t cutoff = Cutoff();
    for (; t > cutoff; t -= kMinuteSeconds) {
      if (auto v = ReadEntry(pathutil::Join({opts_.Path, BucketName(t), name}))) {
        return std::move(*v);
      }
    }
    return errors::Fail(ErrNotFound());
  }

  errors::Status Set(const ctx::Context& c, std::string_view key, std::string_view value) override {
    ScopedSpan span(c, "dcache.Set");
    const std::string dir = pathutil::Join({opts_.Path, BucketName(detail::MinuteOf(opts_.Now()))});
    const std::string file = pathutil::Join({dir, detail::EntryName(key)});
    if (auto made = mkdirperms::MkdirAll(dir, kDirMode); !made) {
      return errors::Fail(errors::Errorf("dcache: Unable to create directory for key '%s': %s",
                                         file, made.error().Message()));
    }
    return safefile::WriteFile(file, value, safefile::WithPerm(kEntryMode));
  }

  // Removes the buckets older than the window.
  errors::Status Sweep(const ctx::Context& c) {
    ScopedSpan span(c, "dcache.expunge");
    // Names are read from the directory itself: the path is never taken as
    // a pattern, so a Data directory with "*" or "[" in its name neither
    // breaks the cache nor reaches into other directories.
    const int64_t cutoff = detail::MinuteOf(duration::SaturatingAdd(opts_.Now(), -opts_.Expires));
    for (const std::string& name : ListNames(opts_.Path)) {
      if (!name.starts_with(kBucketPrefix)) continue;
      const std::string path = pathutil::Join({opts_.Path, name});
      auto t = internal::ParseInt64(std::string_view(name).substr(kBucketPrefix.size()));
      if (!t) {
        // Something else put it there; refusing to open the cache over it
        // would fail every command until someone removed it by hand.
        slog::Default().Warn("dcache: skipping a name in the cache directory that is not a bucket",
                             slog::String("path", path), logfields::Error(t.error()));
        continue;
      }
      if (*t < cutoff) {
        std::error_code ec;  // left for a later sweep when it cannot go
        std::filesystem::remove_all(path, ec);
      }
    }
    return {};
  }

 private:
  // Unix seconds of the minute Expires ago.
  int64_t Cutoff() const {
    return detail::MinuteOf(duration::SaturatingAdd(opts_.Now(), -opts_.Expires));
  }

  const Options opts_;
};

}  // namespace

const errors::Error& ErrNotFound() {
  static const errors::Error err = errors::New("dcache: entry not found");
  return err;
}

errors::Result<std::unique_ptr<Cache>> New(const ctx::Context& c, Options& opts) {
  ScopedSpan span(c, "dcache.new");
  if (!opts.Now) opts.Now = [] { return TimePoint(Clock::now()); };
  if (opts.Expires % std::chrono::minutes(1) != std::chrono::nanoseconds::zero()) {
    return errors::Fail(errors::New("dcache: Expires must be a multiple of One Minute"));
  }
  if (auto made = mkdirperms::MkdirAll(opts.Path, kDirMode); !made) {
    return errors::Fail(errors::Errorf("dcache: Unable to create path '%s': %s", opts.Path,
                                       made.error().Message()));
  }
  auto cache = std::make_unique<DiskCache>(opts);
  if (auto swept = cache->Sweep(span.Context()); !swept) return errors::Fail(swept.error());
  return std::unique_ptr<Cache>(std::move(cache));
}

namespace detail {

std::string EntryName(std::string_view key) {
  return ossl::Sha256Hex(key).substr(0, 2 * kEntryDigestBytes);
}

int64_t MinuteOf(TimePoint t) {
  using std::chrono::minutes;
  // Halves round up; clamp so that the extreme time points do not wrap.
  const auto half = std::chrono::seconds(30);
  const auto since = t.time_since_epoch();
  const auto shifted = since > std::chrono::nanoseconds::max() - half ? since : since + half;
  return std::chrono::floor<minutes>(shifted).count() * kMinuteSeconds;
}

}  // namespace detail
}  // namespace localstore::dcache
