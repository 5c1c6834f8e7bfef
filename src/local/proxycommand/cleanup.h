// The bridge's occasional sweep of stale SSH files: some seconds after the
// bridge starts (unless it has ended by then), each of the two stores in
// the data directory (keys, certificates and configurations in "ssh",
// known_hosts files in "ssh_known_hosts") is swept, each on one run in a
// hundred, of the files that expired more than 14 days ago. It never
// affects the connection: failures are logged.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "ctx/ctx.h"
#include "pkistore/pkistore.h"
#include "timestamp/timestamp.h"

namespace local::proxycommand {

// Files whose expiry lies further back than this are swept.
inline constexpr std::chrono::hours kCleanupAge{14 * 24};
// The directories of the two stores in the data directory, and their
// names in log lines.
inline constexpr std::string_view kSSHStoreName = "ssh";
inline constexpr std::string_view kKnownHostsStoreName = "ssh_known_hosts";

// One attempt on one store: MaybeRemoveOlderThan(now - 14 days); its error
// is logged, and a sweep that ran is logged at debug level. Its waits on
// the store's locks end with c.
void MaybeCleanupOlderThan(const ctx::Context& c, std::string_view name,
                           pkistore::StoreRemoveOlderThan& store, const timestamp::Time& now);

struct CleanupOptions {
  // Draws for the stores' one-in-a-hundred choice; the stores' default
  // when empty.
  pkistore::RandomIntn Intn;
  // The clock; timestamp::Now when empty.
  std::function<timestamp::Time()> Now;
};

// Waits delay (returning at once when c ends first), then makes one
// attempt on each store of the data directory of c's per-user
// directories, "ssh" first.
void CleanupCruft(const ctx::Context& c, ctx::Duration delay, const CleanupOptions& opts = {});

}  // namespace local::proxycommand
