#include <gtest/gtest.h>
#include <sys/stat.h>

#include "filelock/filelock.h"
#include "local/state/store_backed_fixture.h"
#include "testing/files.h"

namespace local::state {
namespace {

using namespace std::chrono_literals;
using testutil::StoreBackedTest;

constexpr std::string_view kModifiedOutside =
    "state.json was modified outside this client since the last export; replacing it with the "
    "current state";
constexpr std::string_view kWillRetry = "could not export state to legacy state.json; will retry";

class ExportTest : public StoreBackedTest {
 protected:
  void SetUp() override {
    StoreBackedTest::SetUp();
    detail::SetExportClock([this] { return now_; });
  }
  std::filesystem::path File() const { return std::filesystem::path(ExportDir()) / "state.json"; }

  // Saves two accounts without exporting, leaving the export owed.
  void SaveAccounts() {
    State st = Load(store_);
    auto a = Team("a", "ta", "alice");
    a->RawToken = "v1::sealed";
    a->LastUsed = 7;
    ASSERT_TRUE(st.AddTeam(a, false));
    ASSERT_TRUE(st.AddTeam(Team("b", "tb", ""), false));
    st.SetDefaultTeam("b");
    ASSERT_TRUE(Save(st, store_));
    ASSERT_EQ(Meta(store_, kMetaExportPending), "1");
  }
  errors::Status Export() { return ExportNow(ctx::Background(), *store_, ExportDir()); }

  timestamp::Time now_ = timestamp::Unix(1'800'000'000, 500'000'000);
};

TEST_F(ExportTest, TheExportIsAStateFileTheFileFormReadsBack) {
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());
  ASSERT_TRUE(Export());

  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SetRegisteredStore(nullptr);
  auto back = LoadState(ExportDir());
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Teams.size(), 2u);
  EXPECT_EQ(back->Teams[0]->ID, "a");
  EXPECT_EQ(back->Teams[0]->User, "alice");
  EXPECT_EQ(back->Teams[0]->RawToken, "v1::sealed");
  EXPECT_EQ(back->Teams[0]->LastUsed, 7u);
  EXPECT_EQ(back->Teams[1]->ID, "b");
  EXPECT_EQ(back->DefaultTeamID, "b");
  auto rendered = back->Render();
  ASSERT_TRUE(rendered);
  EXPECT_EQ(vdktest::ReadFile(File()), *rendered) << "exactly the file form's bytes";

  EXPECT_EQ(Meta(store_, kMetaExportPending), "<absent>");
  EXPECT_EQ(Meta(store_, kMetaExportPendingRev), "<absent>");
  EXPECT_EQ(Meta(store_, kMetaExportHashAt), "2027-01-15T08:00:00Z");
  EXPECT_EQ(Meta(store_, kMetaExportHash).size(), 64u);
  EXPECT_EQ(log_->Count("state.json is missing; recreating it"), 1u);
}

TEST_F(ExportTest, IdenticalBytesAreNotWrittenAgainButTheMarkIsCleared) {
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());
  ASSERT_TRUE(Export());
  struct stat before {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  // Owed again with nothing to change.
  ASSERT_TRUE(store_->Tx(ctx::Background(),
                         [](store::Tx& tx) { return tx.SetMeta(kMetaExportPending, "1"); }));
  ASSERT_TRUE(Export());
  struct stat after {};
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an atomic replacement would make a new file";
  EXPECT_EQ(Meta(store_, kMetaExportPending), "<absent>");
  // Nothing owed: nothing is even read.
  std::filesystem::remove(File());
  ASSERT_TRUE(Export());
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(ExportTest, AHandEditedFileIsReplacedWithAWarningOnlyWhenAHashIsKnown) {
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());
  vdktest::WriteFile(File(), "{\"version\":\"v1\"}");
  ASSERT_TRUE(Export());
  EXPECT_EQ(log_->Count(kModifiedOutside), 0u) << "no export wrote it before";

  vdktest::WriteFile(File(), "edited by hand");
  ASSERT_TRUE(store_->Tx(ctx::Background(),
                         [](store::Tx& tx) { return tx.SetMeta(kMetaExportPending, "1"); }));
  ASSERT_TRUE(Export());
  EXPECT_EQ(log_->Count(kModifiedOutside), 1u);
  EXPECT_NE(vdktest::ReadFile(File()), "edited by hand");
}

TEST_F(ExportTest, ASaveDuringTheExportLeavesItOwed) {
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());
  detail::SetExportFailpoint([&](std::string_view point) -> errors::Status {
    if (point == "after-snapshot") {
      State st = Load(store_);
      st.Teams[0]->Name = "meanwhile";
      return Save(st, store_);
    }
    return {};
  });
  ASSERT_TRUE(Export());
  EXPECT_EQ(Meta(store_, kMetaExportPending), "1");
  EXPECT_EQ(Meta(store_, kMetaExportPendingRev), "2");
  detail::SetExportFailpoint(nullptr);
  ASSERT_TRUE(Export());
  EXPECT_NE(vdktest::ReadFile(File()).find("meanwhile"), std::string::npos);
  EXPECT_EQ(Meta(store_, kMetaExportPending), "<absent>");
}

TEST_F(ExportTest, AFileThatKeepsChangingEndsTheExport) {
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());
  int edits = 0;
  detail::SetExportFailpoint([&](std::string_view point) -> errors::Status {
    if (point == "before-recheck") vdktest::WriteFile(File(), "edit " + std::to_string(++edits));
    return {};
  });
  auto st = Export();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "export: state.json kept changing during export");
  EXPECT_EQ(edits, 3);
  EXPECT_EQ(Meta(store_, kMetaExportPending), "1");
}

TEST_F(ExportTest, AFailureAtAnyPointLeavesTheExportOwedAndTheFileWhole) {
  for (std::string_view point :
       {"after-snapshot", "before-recheck", "before-write", "after-write", "before-clear"}) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(SaveAccounts());
    vdktest::WriteFile(File(), "old");
    const auto before = Dump(store_);
    const errors::Error injected = errors::New("injected");
    detail::SetExportFailpoint([&](std::string_view p) -> errors::Status {
      if (p == point) return errors::Fail(injected);
      return {};
    });
    auto st = Export();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), injected);
    EXPECT_EQ(Dump(store_), before) << "no bookkeeping without a finished export";
    const std::string file = vdktest::ReadFile(File());
    EXPECT_TRUE(file == "old" || file.starts_with("{\n    \"version\": \"v1\",")) << file;

    detail::SetExportFailpoint(nullptr);
    ASSERT_TRUE(Export());
    EXPECT_EQ(Meta(store_, kMetaExportPending), "<absent>");
    State reset = Load(store_);
    reset.RemoveAllTeams();
    ASSERT_TRUE(Save(reset, store_));
  }
}

TEST_F(ExportTest, AnotherExporterHoldingTheLockMakesItWait) {
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());
  std::filesystem::create_directories(ExportDir());
  auto held = filelock::TryAcquire(ExportDir() + "/state.export.lock", filelock::Mode::kExclusive);
  ASSERT_TRUE(held);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
  auto st = ExportNow(c, *store_, ExportDir());
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "export: lock: context deadline exceeded");
}

TEST_F(ExportTest, SavesExportAtOnceOnlyForImportantChanges) {
  std::string warned;
  detail::SetExportStderr([&](std::string_view s) { warned += s; });
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());  // no directory yet: nothing exported
  EXPECT_FALSE(std::filesystem::exists(File()));

  SetLegacyDir(ExportDir());
  State st = Load(store_);
  st.Teams[0]->Name = "renamed";  // not important: stays owed
  ASSERT_TRUE(Save(st, store_));
  EXPECT_FALSE(std::filesystem::exists(File()));
  st.Teams[0]->RawToken = "v1::new";  // a new device token is
  ASSERT_TRUE(Save(st, store_));
  EXPECT_NE(vdktest::ReadFile(File()).find("v1::new"), std::string::npos);

  detail::SetExportFailpoint([](std::string_view) { return errors::Fail(errors::New("down")); });
  st.Teams[0]->RawToken = "v1::newer";
  ASSERT_TRUE(Save(st, store_)) << "the save itself stands";
  EXPECT_EQ(
      warned,
      "warning: could not update the legacy state.json; it will be retried on the next run\n");
  EXPECT_EQ(log_->Count(kWillRetry), 1u);
}

TEST_F(ExportTest, OnAccessExportsBackOffAfterFailures) {
  ASSERT_NO_FATAL_FAILURE(SaveAccounts());
  int attempts = 0;
  bool fail = true;
  detail::SetExportFailpoint([&](std::string_view p) -> errors::Status {
    if (p != "after-snapshot") return {};
    ++attempts;
    if (fail) return errors::Fail(errors::New("down"));
    return {};
  });
  LegacyExportOnAccess(store_);
  EXPECT_EQ(attempts, 0) << "no directory, no export";
  SetLegacyDir(ExportDir());

  // Three failures, each once its wait has passed.
  for (auto wait : {0s, 2s, 4s}) {
    now_ = now_.Add(wait);
    LegacyExportOnAccess(store_);
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(log_->Count(kWillRetry), 3u);
  now_ = now_.Add(7s);
  LegacyExportOnAccess(store_);
  EXPECT_EQ(attempts, 3) << "after three failures the wait is 8s";
  now_ = now_.Add(1s);
  fail = false;
  LegacyExportOnAccess(store_);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(Meta(store_, kMetaExportPending), "<absent>");

  // A success waits 2s again; another store starts afresh.
  ASSERT_TRUE(store_->Tx(ctx::Background(),
                         [](store::Tx& tx) { return tx.SetMeta(kMetaExportPending, "1"); }));
  now_ = now_.Add(1s);
  LegacyExportOnAccess(store_);
  EXPECT_EQ(attempts, 4);
  LegacyExportOnAccess(Open());
  EXPECT_EQ(attempts, 5);
}

TEST(ExportRetryDelayTest, DoublesFromTwoSecondsUpToFiveMinutes) {
  const std::pair<int, std::chrono::seconds> cases[] = {{0, 2s},   {1, 2s},   {2, 4s},     {3, 8s},
                                                        {8, 256s}, {9, 300s}, {1000, 300s}};
  for (auto [n, want] : cases) EXPECT_EQ(ExportRetryDelay(n), want) << n;
}

}  // namespace
}  // namespace local::state
