#include "local/proxycommand/cleanup.h"

#include <filesystem>

#include "appdir/appdir.h"
#include "logfields/logfields.h"
#include "slog/slog.h"

namespace local::proxycommand {

void MaybeCleanupOlderThan(const ctx::Context& c, std::string_view name,
                           pkistore::StoreRemoveOlderThan& store, const timestamp::Time& now) {
  timestamp::Time limit =
      now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kCleanupAge));
  auto [swept, err] = store.MaybeRemoveOlderThan(c, limit);
  auto attrs = [&] {
    // A time attribute: the limit as the system clock counts it.
    slog::TimePoint at{std::chrono::duration_cast<slog::Clock::duration>(
        std::chrono::nanoseconds(limit.UnixNano()))};
    return std::vector<slog::Attr>{slog::Time("removeOlderThan", at),
                                   slog::String("store", std::string(name))};
  };
  if (!err.IsNil()) {
    auto a = attrs();
    a.insert(a.begin(), logfields::Error(err));
    slog::Default().Error("background_cleanup: RemoveOlderThan failed", a);
  }
  if (swept) slog::Default().Debug("background_cleanup: completed", attrs());
}

void CleanupCruft(const ctx::Context& c, ctx::Duration delay, const CleanupOptions& opts) {
  if (c.WaitFor(delay)) return;
  std::filesystem::path data = appdir::FromContext(c).Data;
  auto ssh = pkistore::NewSSHDiskStore((data / kSSHStoreName).string(), opts.Intn);
  auto known = pkistore::NewKnownHostsDiskStore((data / kKnownHostsStoreName).string(), opts.Intn);
  auto now = opts.Now ? opts.Now : [] { return timestamp::Now(); };
  MaybeCleanupOlderThan(c, kSSHStoreName, *ssh, now());
  MaybeCleanupOlderThan(c, kKnownHostsStoreName, *known, now());
}

}  // namespace local::proxycommand
