// The export of the account store to the legacy state.json.
#include <errno.h>

#include <mutex>

#include "errors/syserr.h"
#include "filelock/filelock.h"
#include "local/state/store_backed.h"
#include "logfields/logfields.h"
#include "mkdirperms/mkdirperms.h"
#include "ossl/ossl.h"
#include "pathutil/pathutil.h"
#include "safefile/readfile.h"
#include "safefile/safefile.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"

namespace local::state {
namespace {

using namespace std::chrono_literals;

constexpr auto kLockPoll = 25ms;
constexpr auto kLockWait = 10s;
constexpr int kReplacePasses = 3;
constexpr auto kFirstRetry = 2s;
constexpr auto kMostRetry = 300s;

constexpr std::string_view kExportFailedLog =
    "could not export state to legacy state.json; will retry";
constexpr std::string_view kExportFailedLine =
    "warning: could not update the legacy state.json; it will be retried on the next run\n";

// The schedule of on-access exports, and the test seams.
struct Exporter {
  std::mutex mu;  // guards the fields below
  std::string dir;
  std::weak_ptr<store::Store> last;
  timestamp::Time next_attempt;
  int failures = 0;
  bool in_flight = false;
  uint64_t gen = 0;
  std::function<timestamp::Time()> now;
  std::function<errors::Status(std::string_view)> failpoint;
  std::function<void(std::string_view)> write_stderr;

  std::mutex export_mu;  // one export of this process at a time
};

Exporter& TheExporter() {
  static Exporter e;
  return e;
}

timestamp::Time Now() {
  Exporter& e = TheExporter();
  std::function<timestamp::Time()> now;
  {
    std::lock_guard lock(e.mu);
    now = e.now;
  }
  return now ? now() : timestamp::Now();
}

errors::Status Failpoint(std::string_view point) {
  Exporter& e = TheExporter();
  std::function<errors::Status(std::string_view)> fp;
  {
    std::lock_guard lock(e.mu);
    fp = e.failpoint;
  }
  return fp ? fp(point) : errors::Status();
}

void WriteStderr(std::string_view line) {
  Exporter& e = TheExporter();
  std::function<void(std::string_view)> w;
  {
    std::lock_guard lock(e.mu);
    w = e.write_stderr;
  }
  if (w) {
    w(line);
  } else {
    (void)terminal::Stderr().Write(terminal::SafeText::Of(line));
  }
}

// The file's bytes, or nothing when it is missing.
errors::Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  auto data = safefile::ReadFile(path, kMaxStateFileBytes);
  if (data) return std::optional<std::string>(std::move(*data));
  if (errors::IsErrno(data.error(), ENOENT)) return std::optional<std::string>();
  return errors::Fail(
      errors::Errorf("export: read %s: %w", std::string(kStateFileName), data.error()));
}

// Replaces dir/state.json with rendered unless it holds those bytes
// already, reading it twice before writing so that an edit made meanwhile
// by someone else is noticed and the comparison done again.
errors::Status ReplaceFile(const std::string& dir, const std::string& rendered,
                           const std::string& new_hash,
                           const std::optional<std::string>& last_hash) {
  const std::string path = pathutil::Join({dir, kStateFileName});
  bool warned = false;
  for (int pass = 0; pass < kReplacePasses; ++pass) {
    auto first = ReadIfPresent(path);
    if (!first) return errors::Fail(first.error());
    if (!*first) {
      slog::Default().Info("state.json is missing; recreating it");
    } else {
      const std::string on_disk = ossl::Sha256Hex(**first);
      if (on_disk == new_hash) return {};
      if (last_hash && on_disk != *last_hash && !warned) {
        slog::Default().Warn(
            "state.json was modified outside this client since the last export; replacing it "
            "with the current state",
            slog::String("path", path));
        warned = true;
      }
    }
    if (auto fp = Failpoint("before-recheck"); !fp) return fp;
    auto second = ReadIfPresent(path);
    if (!second) return errors::Fail(second.error());
    if (*first == *second) {
      if (auto fp = Failpoint("before-write"); !fp) return fp;
      if (auto w = safefile::WriteFile(path, rendered, safefile::WithPerm(0600)); !w) {
        return errors::Fail(
            errors::Errorf("export: write %s: %w", std::string(kStateFileName), w.error()));
      }
      return {};
    }
  }
  return errors::Fail(
      errors::Errorf("export: %s kept changing during export", std::string(kStateFileName)));
}

void LogExportFailure(const errors::Error& err) {
  slog::Default().Warn(kExportFailedLog, logfields::Error(err));
}

}  // namespace

void SetLegacyDir(std::string dir) {
  std::lock_guard lock(TheExporter().mu);
  TheExporter().dir = std::move(dir);
}

std::string LegacyDir() {
  std::lock_guard lock(TheExporter().mu);
  return TheExporter().dir;
}

std::chrono::nanoseconds ExportRetryDelay(int failures) {
  std::chrono::nanoseconds d = kFirstRetry;
  for (int i = 1; i < failures && d < kMostRetry; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, kMostRetry);
}

errors::Status ExportNow(const ctx::Context& c, store::Store& s, std::string_view dir_view) {
  const std::string dir(dir_view);
  std::lock_guard export_lock(TheExporter().export_mu);
  if (auto made = mkdirperms::MakeDirsWithPerms(dir, 0700); !made) {
    return errors::Fail(errors::Errorf("export: create state dir: %w", made.error()));
  }
  auto [lock_ctx, cancel] = ctx::WithTimeout(c, kLockWait);
  auto lock = filelock::AcquireContext(lock_ctx, pathutil::Join({dir, kExportLockFileName}),
                                       filelock::Mode::kExclusive, kLockPoll);
  cancel();
  if (!lock) return errors::Fail(errors::Errorf("export: lock: %w", lock.error()));

  bool owed = false;
  std::string rev;
  std::optional<std::string> last_hash;
  std::string rendered;
  auto snap = s.View(c, [&](store::Tx& tx) -> errors::Status {
    auto pending = tx.Meta(kMetaExportPending);
    if (!pending) return errors::Fail(pending.error());
    owed = *pending == std::optional<std::string>("1");
    if (!owed) return {};
    auto r = tx.Meta(kMetaRev);
    if (!r) return errors::Fail(r.error());
    rev = r->value_or("");
    auto h = tx.Meta(kMetaExportHash);
    if (!h) return errors::Fail(h.error());
    last_hash = *h;
    auto rows = tx.Accounts();
    if (!rows) return errors::Fail(rows.error());
    auto def = tx.Meta(kMetaDefaultTeam);
    if (!def) return errors::Fail(def.error());
    std::vector<TeamPtr> teams;
    for (const store::Account& row : *rows) {
      auto t = detail::DecodeTeamDoc(row.Doc);
      if (!t) {
        return errors::Fail(errors::Errorf("export: decode account %q: %w", row.ID, t.error()));
      }
      t->ID = row.ID;
      teams.push_back(std::make_shared<TeamState>(std::move(*t)));
    }
    auto out = detail::RenderState(std::move(teams), def->value_or(""));
    if (!out) return errors::Fail(out.error());
    rendered = std::move(*out);
    return {};
  });
  if (!snap) return errors::Fail(errors::Errorf("export: read store: %w", snap.error()));
  if (!owed) return {};
  if (auto fp = Failpoint("after-snapshot"); !fp) return fp;

  const std::string new_hash = ossl::Sha256Hex(rendered);
  if (auto r = ReplaceFile(dir, rendered, new_hash, last_hash); !r) return r;
  if (auto fp = Failpoint("after-write"); !fp) return fp;

  return s.Tx(c, [&](store::Tx& tx) -> errors::Status {
    if (auto st = tx.SetMeta(kMetaExportHash, new_hash); !st) return st;
    auto at = Now().UTC().FormatRFC3339Seconds();
    if (!at) return errors::Fail(at.error());
    if (auto st = tx.SetMeta(kMetaExportHashAt, *at); !st) return st;
    if (auto fp = Failpoint("before-clear"); !fp) return fp;
    auto r = tx.Meta(kMetaRev);
    if (!r) return errors::Fail(r.error());
    // A save since the snapshot left a newer state to export.
    if (r->value_or("") != rev) return {};
    if (auto st = tx.DeleteMeta(kMetaExportPending); !st) return st;
    return tx.DeleteMeta(kMetaExportPendingRev);
  });
}

void LegacyExportOnCommit(const StorePtr& s, bool notify) {
  if (!notify) return;
  const std::string dir = LegacyDir();
  if (dir.empty()) return;
  if (auto st = ExportNow(ctx::Background(), *s, dir); !st) {
    LogExportFailure(st.error());
    WriteStderr(kExportFailedLine);
  }
}

void LegacyExportOnAccess(const StorePtr& s) {
  Exporter& e = TheExporter();
  uint64_t gen = 0;
  std::string dir;
  const timestamp::Time start = Now();
  {
    std::lock_guard lock(e.mu);
    if (e.dir.empty() || e.in_flight) return;
    const bool same = !e.last.owner_before(s) && !s.owner_before(e.last) && !e.last.expired();
    if (same && start < e.next_attempt) return;
    if (!same) {
      e.last = s;
      e.failures = 0;
    }
    e.in_flight = true;
    gen = ++e.gen;
    dir = e.dir;
  }

  errors::Status result;
  bool pending = false;
  auto checked = s->View(ctx::Background(), [&](store::Tx& tx) -> errors::Status {
    auto p = tx.Meta(kMetaExportPending);
    if (!p) return errors::Fail(p.error());
    pending = *p == std::optional<std::string>("1");
    return {};
  });
  if (!checked) {
    result = errors::Fail(errors::Errorf("check pending export: %w", checked.error()));
  } else if (pending) {
    result = ExportNow(ctx::Background(), *s, dir);
  }

  const timestamp::Time end = Now();
  {
    std::lock_guard lock(e.mu);
    if (e.gen == gen) {
      e.in_flight = false;
      e.failures = result ? 0 : e.failures + 1;
      e.next_attempt = end.Add(ExportRetryDelay(e.failures));
    }
  }
  if (!result) LogExportFailure(result.error());
}

namespace detail {

void SetExportClock(std::function<timestamp::Time()> now) {
  std::lock_guard lock(TheExporter().mu);
  TheExporter().now = std::move(now);
}

void SetExportFailpoint(std::function<errors::Status(std::string_view)> failpoint) {
  std::lock_guard lock(TheExporter().mu);
  TheExporter().failpoint = std::move(failpoint);
}

void SetExportStderr(std::function<void(std::string_view)> write) {
  std::lock_guard lock(TheExporter().mu);
  TheExporter().write_stderr = std::move(write);
}

}  // namespace detail
}  // namespace local::state
