// Test support for the store-backed state and its export: a temporary
// database and export directory, the process-wide slots restored after
// each test, and a log that keeps its records.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "local/state/store_backed.h"
#include "slog/slog.h"
#include "testing/temp_dir.h"

namespace local::state::testutil {

class RecordingHandler : public slog::Handler {
 public:
  bool Enabled(slog::Level) const override { return true; }
  errors::Status Handle(const slog::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
    return {};
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t Count(std::string_view message) {
    size_t n = 0;
    for (const auto& m : Messages()) n += m == message;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Everything in a store, for comparing before and after a failure.
struct Snapshot {
  std::vector<store::Account> rows;
  std::map<std::string, std::string> meta;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class StoreBackedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingHandler>();
    old_log_ = slog::Default();
    slog::SetDefault(slog::Logger(log_));
    store_ = Open();
    SetRegisteredStore(store_);
  }
  void TearDown() override {
    SetRegisteredStore(nullptr);
    SetStoreProvider(nullptr);
    SetCommitHook(nullptr);
    SetLegacyDir("");
    detail::SetExportClock(nullptr);
    detail::SetExportFailpoint(nullptr);
    detail::SetExportStderr(nullptr);
    slog::SetDefault(old_log_);
  }

  std::string DbPath() const { return (dir_.Path() / "accounts.db").string(); }
  std::string ExportDir() const { return (dir_.Path() / "legacy").string(); }

  // Another handle on the same database, as another process would hold.
  StorePtr Open() {
    auto s = store::Store::Open(ctx::Background(), DbPath());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  static State Load(const StorePtr& s) {
    State st;
    auto loaded = detail::LoadFromStore(st, *s);
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return st;
  }
  static errors::Status Save(State& st, const StorePtr& s) { return detail::SaveToStore(st, s); }

  static TeamPtr Team(std::string id, std::string name, std::string user = "u",
                      std::string url = "https://example.test") {
    auto t = std::make_shared<TeamState>();
    t->ID = std::move(id);
    t->Name = std::move(name);
    t->User = std::move(user);
    t->URL = std::move(url);
    return t;
  }

  Snapshot Dump(const StorePtr& s) const {
    Snapshot snap;
    auto conn = store::Conn::Open(DbPath(), std::chrono::seconds(5));
    EXPECT_TRUE(conn);
    auto stmt = conn->Prepare("SELECT k, v FROM meta ORDER BY k");
    while (stmt && stmt->Step().value_or(false)) {
      snap.meta[stmt->ColumnBytes(0)] = stmt->ColumnBytes(1);
    }
    EXPECT_TRUE(s->View(ctx::Background(), [&](store::Tx& tx) -> errors::Status {
      auto rows = tx.Accounts();
      if (rows) snap.rows = *rows;
      return {};
    }));
    return snap;
  }

  std::string Meta(const StorePtr& s, std::string_view key) const {
    const auto snap = Dump(s);
    auto it = snap.meta.find(std::string(key));
    return it == snap.meta.end() ? "<absent>" : it->second;
  }

  vdktest::TempDir dir_;
  StorePtr store_;
  std::shared_ptr<RecordingHandler> log_;
  slog::Logger old_log_;
};

}  // namespace local::state::testutil
