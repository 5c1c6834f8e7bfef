#include "local/state/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace local::state::store {
namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  std::string DbPath() const { return (dir_.Path() / "state.db").string(); }
  std::shared_ptr<Store> OpenStore(Options opts = {}) {
    auto s = Store::Open(ctx::Background(), DbPath(), opts);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  static std::vector<Account> Rows(Store& s) {
    std::vector<Account> out;
    EXPECT_TRUE(s.View(ctx::Background(), [&](Tx& tx) -> errors::Status {
      auto a = tx.Accounts();
      if (!a) return errors::Fail(a.error());
      out = *a;
      return {};
    }));
    return out;
  }
  static errors::Status Write(Store& s, const TxFunc& fn) { return s.Tx(ctx::Background(), fn); }

  vdktest::TempDir dir_;
};

TEST_F(StoreTest, NewRowsTakeTheNextNumberAndKeepItWhenReplaced) {
  auto s = OpenStore();
  ASSERT_TRUE(Write(*s, [](Tx& tx) -> errors::Status {
    for (auto id : {"a", "b", "c"}) {
      if (auto st = tx.Put(id, std::string("{\"n\":\"") + id + "\"}"); !st) return st;
    }
    return tx.Put("a", "");  // an empty document stays empty, not NULL
  }));
  EXPECT_EQ(Rows(*s), (std::vector<Account>{
                          {"a", 1, ""}, {"b", 2, "{\"n\":\"b\"}"}, {"c", 3, "{\"n\":\"c\"}"}}));

  ASSERT_TRUE(Write(*s, [](Tx& tx) -> errors::Status {
    if (auto st = tx.Delete("c"); !st) return st;
    if (auto st = tx.Delete("nobody"); !st) return st;
    return tx.Put("d", "{}");
  }));
  EXPECT_EQ(Rows(*s),
            (std::vector<Account>{{"a", 1, ""}, {"b", 2, "{\"n\":\"b\"}"}, {"d", 3, "{}"}}))
      << "the next number is one more than the largest present";
}

TEST_F(StoreTest, MetaReadsWritesAndGuardsTheSchemaVersion) {
  auto s = OpenStore();
  ASSERT_TRUE(Write(*s, [](Tx& tx) -> errors::Status {
    auto missing = tx.Meta("st.rev");
    EXPECT_TRUE(missing && !*missing) << "a missing key is no error";
    if (auto st = tx.SetMeta("st.rev", "1"); !st) return st;
    if (auto st = tx.SetMeta("st.rev", "2"); !st) return st;
    auto got = tx.Meta("st.rev");
    EXPECT_TRUE(got && *got == "2");
    if (auto st = tx.SetMeta("gone", "x"); !st) return st;
    return tx.DeleteMeta("gone");
  }));

  for (bool view : {false, true}) {
    auto run = view ? &Store::View : &Store::Tx;
    auto st = ((*s).*run)(ctx::Background(), [](Tx& tx) {
      auto set = tx.SetMeta("schema_version", "9");
      auto del = tx.DeleteMeta("schema_version");
      EXPECT_EQ(set.error().Message(), "store: meta key \"schema_version\" is reserved");
      EXPECT_EQ(del.error().Message(), "store: meta key \"schema_version\" is reserved");
      return set;
    });
    EXPECT_FALSE(st);
  }
  ASSERT_TRUE(s->View(ctx::Background(), [](Tx& tx) -> errors::Status {
    auto v = tx.Meta("schema_version");
    EXPECT_TRUE(v && *v == std::optional<std::string>("1"));
    EXPECT_FALSE(tx.Meta("gone").value());
    return {};
  }));
}

TEST_F(StoreTest, WritesInsideViewFailAndNothingRemains) {
  auto s = OpenStore();
  auto st = s->View(ctx::Background(), [](Tx& tx) -> errors::Status {
    EXPECT_TRUE(tx.ReadOnly());
    for (auto write :
         {tx.Put("a", "{}"), tx.Delete("a"), tx.SetMeta("k", "v"), tx.DeleteMeta("k")}) {
      EXPECT_EQ(write.error().Message(), "store: write inside View");
    }
    return tx.Put("a", "{}");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "store: write inside View");
  EXPECT_TRUE(Rows(*s).empty());
}

TEST_F(StoreTest, AFailingOrThrowingFunctionLeavesNoTrace) {
  auto s = OpenStore();
  ASSERT_TRUE(Write(*s, [](Tx& tx) { return tx.Put("kept", "{}"); }));
  const errors::Error mine = errors::New("mine");
  auto st = Write(*s, [&](Tx& tx) -> errors::Status {
    (void)tx.Put("a", "{}");
    (void)tx.Delete("kept");
    (void)tx.SetMeta("k", "v");
    return errors::Fail(mine);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), mine) << "the function's error comes back unchanged";

  EXPECT_THROW((void)Write(*s,
                           [](Tx& tx) -> errors::Status {
                             (void)tx.Put("b", "{}");
                             throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  EXPECT_EQ(Rows(*s), (std::vector<Account>{{"kept", 1, "{}"}}));
  ASSERT_TRUE(s->View(ctx::Background(), [](Tx& tx) -> errors::Status {
    EXPECT_FALSE(tx.Meta("k").value());
    return {};
  }));
  // The connection went back to the pool outside any transaction.
  EXPECT_TRUE(Write(*s, [](Tx& tx) { return tx.Put("c", "{}"); }));
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsNotReadable) {
  vdktest::WriteFile(DbPath(), std::string(4096, 'x'));
  auto opened = Store::Open(ctx::Background(), DbPath());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(errors::Is(opened.error(), ErrNotReadable())) << opened.error().Message();

  // A store that was fine when opened meets the damage in its next
  // transaction.
  std::filesystem::remove(DbPath());
  auto s = OpenStore();
  ASSERT_TRUE(Write(*s, [](Tx& tx) { return tx.Put("a", "{}"); }));
  vdktest::WriteFile(DbPath(), std::string(8192, 'x'));
  auto st = s->View(ctx::Background(), [](Tx& tx) -> errors::Status {
    auto rows = tx.Accounts();
    if (!rows) return errors::Fail(rows.error());
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotReadable()));
  EXPECT_TRUE(st.error().Message().starts_with(
      "store: file is not a readable database (wrong key, wrong mode or corrupt): store: "))
      << st.error().Message();
  EXPECT_TRUE(errors::As<SqliteError>(st.error())) << "the cause stays reachable";
}

TEST_F(StoreTest, ANewerSchemaIsRefusedAndTheFileIsPrivate) {
  {
    auto s = OpenStore();
    ASSERT_NE(s, nullptr);
  }
  struct stat st {};
  ASSERT_EQ(::stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto conn = Conn::Open(DbPath(), 1s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exec("UPDATE meta SET v = '2' WHERE k = 'schema_version'"));
  auto refused = Store::Open(ctx::Background(), DbPath());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrSchemaTooNew());
}

TEST_F(StoreTest, WaitingForAnotherWritersLockEndsWithTheContext) {
  auto s = OpenStore();
  auto other = Conn::Open(DbPath(), 1s);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 100ms);
  auto st = s->Tx(c, [](Tx&) -> errors::Status { return {}; });
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "store: BEGIN IMMEDIATE: database is locked (5)");
  ASSERT_TRUE(other->Exec("ROLLBACK"));

  // Once released, the same store goes on.
  EXPECT_TRUE(Write(*s, [](Tx& tx) { return tx.Put("a", "{}"); }));
  auto done = s->Tx(c, [](Tx&) -> errors::Status { return {}; });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "store: acquire connection: context deadline exceeded");
}

TEST_F(StoreTest, TwoStoresOnOneFileSerialiseTheirWriters) {
  auto a = OpenStore();
  auto b = OpenStore();
  constexpr int kPerWriter = 50;
  auto writer = [&](Store& s, std::string prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto st = Write(s, [&](Tx& tx) -> errors::Status {
        auto rows = tx.Accounts();  // read then write: the lock must cover both
        if (!rows) return errors::Fail(rows.error());
        return tx.Put(prefix + std::to_string(i), std::to_string(rows->size()));
      });
      EXPECT_TRUE(st) << st.error().Message();
    }
  };
  {
    std::jthread t1(writer, std::ref(*a), "a");
    std::jthread t2(writer, std::ref(*b), "b");
  }
  const auto rows = Rows(*a);
  ASSERT_EQ(rows.size(), 2u * kPerWriter);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(rows[i].Doc, std::to_string(i)) << "each writer saw all earlier rows";
  }
}

TEST_F(StoreTest, AClosedStoreRefusesTransactions) {
  auto s = OpenStore();
  s->Close();
  auto st = Write(*s, [](Tx&) -> errors::Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "store: acquire connection: store is closed");
}

TEST(ClassifyTest, OnlyCorruptAndNotADatabaseBecomeNotReadable) {
  const errors::Error corrupt = NewSqliteError(SQLITE_CORRUPT, "database disk image is malformed");
  const errors::Error corrupt_ext = NewSqliteError(SQLITE_CORRUPT_INDEX, "corrupt index");
  const errors::Error notadb = NewSqliteError(SQLITE_NOTADB, "file is not a database");
  const errors::Error busy = NewSqliteError(SQLITE_BUSY, "database is locked");
  for (const auto& e : {corrupt, corrupt_ext, notadb}) {
    const errors::Error wrapped = errors::Errorf("store: put account: %w", e);
    const errors::Error got = Classify(wrapped);
    EXPECT_TRUE(errors::Is(got, ErrNotReadable()));
    EXPECT_TRUE(errors::Is(got, wrapped));
    EXPECT_EQ(got.Message(), ErrNotReadable().Message() + ": " + wrapped.Message());
    EXPECT_EQ(Classify(got), got) << "classifying twice changes nothing";
  }
  EXPECT_EQ(Classify(busy), busy);
  EXPECT_EQ(Classify(ErrNotReadable()), ErrNotReadable());
}

}  // namespace
}  // namespace local::state::store
