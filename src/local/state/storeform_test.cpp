#include <gtest/gtest.h>

#include <thread>

#include "local/state/store_backed_fixture.h"

namespace local::state {
namespace {

using testutil::StoreBackedTest;

class StoreFormTest : public StoreBackedTest {
 protected:
  // Seeds the store with these accounts, the first one the default.
  void Seed(std::vector<TeamPtr> teams) {
    State st = Load(store_);
    for (auto& t : teams) ASSERT_TRUE(st.AddTeam(t, false));
    ASSERT_TRUE(Save(st, store_));
  }
  static TeamPtr Find(const State& st, std::string_view id) {
    auto t = st.FindTeamStateByID(id);
    EXPECT_NE(t, nullptr) << id;
    return t ? t : std::make_shared<TeamState>();
  }
};

TEST_F(StoreFormTest, LoadStateAndSaveGoThroughTheActiveStore) {
  auto st = LoadState("");
  ASSERT_TRUE(st) << st.error().Message();
  auto t = Team("", "team", "alice");
  t->RawToken = "tok";
  ASSERT_TRUE(st->AddTeam(t, false));
  ASSERT_TRUE(st->Save());
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "state.json"));
  EXPECT_EQ(Meta(store_, kMetaDefaultTeam), t->ID);
  EXPECT_EQ(Meta(store_, kMetaRev), "1");
  EXPECT_EQ(Meta(store_, kMetaExportPending), "1");
  EXPECT_EQ(Meta(store_, kMetaExportPendingRev), "1");

  auto again = LoadState("");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Teams.size(), 1u);
  EXPECT_EQ(again->Teams[0]->User, "alice");
  EXPECT_EQ(again->Teams[0]->RawToken, "tok");
  EXPECT_EQ(again->DefaultTeamID, t->ID);

  // Nothing changed: nothing written, no revision.
  int hooks = 0;
  SetCommitHook([&] { ++hooks; });
  const auto before = Dump(store_);
  ASSERT_TRUE(again->Save());
  EXPECT_EQ(Dump(store_), before);
  EXPECT_EQ(hooks, 0);
  again->Teams[0]->Name = "renamed";
  ASSERT_TRUE(again->Save());
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(Meta(store_, kMetaRev), "2");
}

TEST_F(StoreFormTest, TheProviderAndItsFailureDecide) {
  SetRegisteredStore(nullptr);
  const errors::Error broken = errors::New("no store today");
  SetStoreProvider([&]() -> errors::Result<StorePtr> { return errors::Fail(broken); });
  auto failed = LoadState(dir_.Path().string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), broken);

  SetStoreProvider([&]() -> errors::Result<StorePtr> { return StorePtr(); });
  auto from_file = LoadState(dir_.Path().string());
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(from_file->AddTeam(Team("", "t"), false));
  SetStoreProvider([&]() -> errors::Result<StorePtr> { return store_; });
  auto refused = from_file->Save();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "state: cannot save to the store: this State was not loaded from the store; reload "
            "it first");
}

TEST_F(StoreFormTest, TwoHandlesChangeDifferentAccountsConcurrently) {
  ASSERT_NO_FATAL_FAILURE(Seed({Team("a", "ta"), Team("b", "tb")}));
  auto other = Open();
  constexpr int kRounds = 15;
  auto worker = [&](StorePtr s, std::string id) {
    for (int i = 0; i < kRounds; ++i) {
      State st = Load(s);
      // Both edit after loading, before either saves, as often as the
      // scheduler lets them.
      Find(st, id)->RawClientToken = id + std::to_string(i);
      Find(st, id)->LastUsed = static_cast<uint64_t>(i + 1);
      auto saved = Save(st, s);
      ASSERT_TRUE(saved) << saved.error().Message();
    }
  };
  {
    std::jthread ta(worker, store_, "a");
    std::jthread tb(worker, other, "b");
  }
  State st = Load(store_);
  EXPECT_EQ(Find(st, "a")->RawClientToken, "a14");
  EXPECT_EQ(Find(st, "b")->RawClientToken, "b14");
  EXPECT_EQ(Find(st, "a")->LastUsed, 15u);
  EXPECT_EQ(Find(st, "b")->LastUsed, 15u);
  EXPECT_EQ(Meta(store_, kMetaRev), std::to_string(1 + 2 * kRounds));
}

TEST_F(StoreFormTest, ConcurrentEditsOfOneAccountMergeByMember) {
  ASSERT_NO_FATAL_FAILURE(Seed({Team("a", "ta"), Team("b", "tb")}));
  State one = Load(store_);
  State two = Load(Open());
  Find(one, "a")->RawClientToken = "fresh";
  ASSERT_TRUE(Save(one, store_));
  Find(two, "a")->ProductType = "pro";
  Find(two, "a")->Name = "later";
  ASSERT_TRUE(Save(two, store_));
  State now = Load(store_);
  EXPECT_EQ(Find(now, "a")->RawClientToken, "fresh") << "the earlier save's member stays";
  EXPECT_EQ(Find(now, "a")->ProductType, "pro");

  // Both change the same member: the later save wins.
  Find(one, "a")->Name = "first";
  ASSERT_TRUE(Save(one, store_));
  EXPECT_EQ(Find(Load(store_), "a")->Name, "first");

  // An account removed elsewhere is not written back.
  State remover = Load(store_);
  remover.RemoveTeamByID("b");
  ASSERT_TRUE(Save(remover, store_));
  Find(two, "b")->Name = "still here?";
  ASSERT_TRUE(Save(two, store_));
  EXPECT_EQ(Load(store_).FindTeamStateByID("b"), nullptr);
}

TEST_F(StoreFormTest, AnAccountAddedTwiceIsADuplicateUnlessReplaced) {
  ASSERT_NO_FATAL_FAILURE(Seed({Team("a", "ta")}));
  State one = Load(store_);
  State two = Load(store_);
  State replacer = Load(store_);
  ASSERT_TRUE(two.AddTeam(Team("theirs", "Team", "Bob"), false));
  ASSERT_TRUE(Save(two, store_));

  ASSERT_TRUE(one.AddTeam(Team("mine", "team", "bob"), false));
  auto dup = Save(one, store_);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrDuplicateAccount()));
  EXPECT_EQ(dup.error().Message(),
            "state: save to store: state: add account \"mine\": an account with the same team, "
            "url and user already exists");

  ASSERT_TRUE(replacer.AddTeam(Team("mine", "TEAM", "BOB"), /*replace=*/true));
  ASSERT_TRUE(Save(replacer, store_));
  State now = Load(store_);
  EXPECT_EQ(now.FindTeamStateByID("theirs"), nullptr);
  EXPECT_NE(now.FindTeamStateByID("mine"), nullptr);

  State three = Load(Open());
  State four = Load(Open());
  ASSERT_TRUE(three.AddTeam(Team("x", "other", "x"), false));
  ASSERT_TRUE(Save(three, store_));
  ASSERT_TRUE(four.AddTeam(Team("x", "another", "y"), false));
  EXPECT_EQ(Save(four, store_).error().Message(),
            "state: save to store: state: add account: account ID \"x\" already exists in "
            "the store: an account with the same team, url and user already exists");
}

TEST_F(StoreFormTest, ARebindElsewhereRefusesMyCredentialRefresh) {
  ASSERT_NO_FATAL_FAILURE(Seed({Team("a", "ta", "alice")}));
  State mine = Load(store_);
  State theirs = Load(store_);
  Find(theirs, "a")->User = "carol";
  ASSERT_TRUE(Save(theirs, store_));
  Find(mine, "a")->RawClientToken = "refreshed";
  auto st = Save(mine, store_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrIdentityChanged()));
  EXPECT_EQ(st.error().Message(),
            "state: save to store: state: merge account \"a\": account identity changed "
            "concurrently: credentials updated for the previous user");
}

TEST_F(StoreFormTest, TheDefaultAccountFollowsTheRules) {
  ASSERT_NO_FATAL_FAILURE(Seed({Team("a", "ta"), Team("b", "tb"), Team("c", "tc")}));
  // Another process already chose c while this one removes its default a
  // (which moves this state's default to b): c stays.
  State mine = Load(store_);
  State theirs = Load(store_);
  theirs.SetDefaultTeam("c");
  ASSERT_TRUE(Save(theirs, store_));
  mine.RemoveTeamByID("a");
  ASSERT_EQ(mine.DefaultTeamID, "b");
  ASSERT_TRUE(Save(mine, store_));
  EXPECT_EQ(Meta(store_, kMetaDefaultTeam), "c");

  // An explicit choice wins over the store's.
  State chooser = Load(store_);
  State other = Load(store_);
  other.SetDefaultTeam("c");
  chooser.SetDefaultTeam("b");
  ASSERT_TRUE(Save(chooser, store_));
  EXPECT_EQ(Meta(store_, kMetaDefaultTeam), "b");

  // Removing the default elsewhere: the repair names the first row.
  State remover = Load(store_);
  remover.RemoveTeamByID("b");
  remover.SetDefaultTeam("gone");
  ASSERT_TRUE(Save(remover, store_));
  EXPECT_EQ(Meta(store_, kMetaDefaultTeam), "c");
  State last = Load(store_);
  last.RemoveAllTeams();
  ASSERT_TRUE(Save(last, store_));
  EXPECT_EQ(Meta(store_, kMetaDefaultTeam), "<absent>") << "no rows, no default";
}

TEST_F(StoreFormTest, ARevisionThatIsNotANumberFailsEveryWritingSave) {
  ASSERT_NO_FATAL_FAILURE(Seed({Team("a", "ta")}));
  ASSERT_TRUE(
      store_->Tx(ctx::Background(), [](store::Tx& tx) { return tx.SetMeta(kMetaRev, "seven"); }));
  State st = Load(store_);
  st.Teams[0]->Name = "new";
  auto saved = Save(st, store_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(),
            "state: save to store: state: malformed st.rev \"seven\" in store: "
            "strconv.ParseUint: parsing \"seven\": invalid syntax");
  EXPECT_EQ(Find(Load(store_), "a")->Name, "ta");
  ASSERT_TRUE(store_->Tx(ctx::Background(), [](store::Tx& tx) {
    return tx.SetMeta(kMetaRev, "18446744073709551615");
  }));
  EXPECT_EQ(Save(st, store_).error().Message(), "state: save to store: state: st.rev overflow");
}

TEST_F(StoreFormTest, AFailureAtAnyStepOfASaveChangesNeitherTheStoreNorTheState) {
  ASSERT_NO_FATAL_FAILURE(Seed({Team("a", "ta"), Team("b", "tb"), Team("c", "tc")}));
  const char* const triggers[] = {
      "BEFORE INSERT ON accounts",
      "BEFORE UPDATE ON accounts",
      "BEFORE DELETE ON accounts",
      "BEFORE UPDATE ON meta WHEN NEW.k = 'st.default_team'",
      "BEFORE UPDATE ON meta WHEN NEW.k = 'st.rev'",
      "BEFORE UPDATE ON meta WHEN NEW.k = 'st.export.pending_rev'",
  };
  auto conn = store::Conn::Open(DbPath(), std::chrono::seconds(5));
  ASSERT_TRUE(conn);
  for (const char* when : triggers) {
    SCOPED_TRACE(when);
    State st = Load(store_);
    Find(st, "a")->Name = "changed";
    st.RemoveTeamByID("b");
    ASSERT_TRUE(st.AddTeam(Team("d", "td"), false));
    st.SetDefaultTeam("c");
    const auto before = Dump(store_);
    ASSERT_TRUE(conn->Exec(std::string("CREATE TRIGGER fail ") + when +
                           " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
    auto failed = Save(st, store_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().ends_with("injected (1811)")) << failed.error().Message();
    EXPECT_EQ(Dump(store_), before);

    // The State still holds its changes and its base: once the fault is
    // gone the same save goes through.
    ASSERT_TRUE(conn->Exec("DROP TRIGGER fail"));
    ASSERT_TRUE(Save(st, store_));
    State now = Load(store_);
    EXPECT_EQ(Find(now, "a")->Name, "changed");
    EXPECT_EQ(now.FindTeamStateByID("b"), nullptr);
    EXPECT_NE(now.FindTeamStateByID("d"), nullptr);
    EXPECT_EQ(now.DefaultTeamID, "c");

    // Back to the seed for the next fault.
    now.RemoveAllTeams();
    for (auto id : {"a", "b", "c"}) {
      ASSERT_TRUE(now.AddTeam(Team(id, std::string("t") + id), false));
    }
    now.SetDefaultTeam("a");
    ASSERT_TRUE(Save(now, store_));
  }
}

TEST_F(StoreFormTest, DeduplicationKeepsAnAccountChangedElsewhere) {
  // Two rows for one team, URL and user, as two processes may leave them.
  ASSERT_TRUE(store_->Tx(ctx::Background(), [](store::Tx& tx) -> errors::Status {
    if (auto st = tx.Put("old", R"({"id":"old","name":"t","user":"u","url":"https://x"})"); !st) {
      return st;
    }
    return tx.Put("new", R"({"id":"new","name":"t","user":"u","url":"https://x",)"
                         R"("client_token_expires":"2030-01-01T00:00:00Z"})");
  }));
  State other = Load(store_);
  auto st = LoadState("");  // de-duplicates: "old" goes
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Teams.size(), 1u);
  Find(other, "old")->ProductType = "changed elsewhere";
  ASSERT_TRUE(Save(other, store_));
  ASSERT_TRUE(st->Save());
  EXPECT_NE(Load(store_).FindTeamStateByID("old"), nullptr);

  // Unchanged elsewhere, the duplicate is removed.
  auto again = LoadState("");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Save());
  EXPECT_EQ(Load(store_).FindTeamStateByID("old"), nullptr);
}

}  // namespace
}  // namespace local::state
