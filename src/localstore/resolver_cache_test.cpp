/*
 * Runs the resolver cache on real files under a temporary Data directory, which reaches it through
 * the context. Tests store and look up records through the public interface, and in places go
 * behind it to inspect or spoil the files. No clock is passed, so the system clock applies and the
 * lookups have to come within the five-minute lifetime.
 */
#include "localstore/resolver_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "appdir/appdir.h"
#include "localstore/dcache/dcache.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace localstore {
namespace {

namespace fs = std::filesystem;
using client::sdk::Server;
using client::sdk::UserAccessMethod;

// Serves as text to be hashed into a directory name; no request goes to this address.
constexpr char kAccount[] = "https://api.example.com/t/acme";

class ResolverCacheTest : public ::testing::Test {
 protected:
  // NewResolverStore finds the Data directory through c_, so the context has to be ready before a
  // test opens a cache.
  void SetUp() override {
    appdir::Appdir dirs;
    dirs.Data = data_.Path();
    c_ = appdir::WithContext(ctx::Background(), dirs);
  }
  // Every call builds a new cache object over the same files, much as a second process would, so
  // one can read what another stored.
  std::shared_ptr<ResolverCache> Open(std::string_view account = kAccount) {
    auto cache = NewResolverStore(c_, account, std::chrono::minutes(5));
    EXPECT_TRUE(cache) << cache.error().Message();
    return cache ? *cache : nullptr;
  }
  // Fills a list and a map as well as plain strings, so a round trip covers nested values; callers
  // vary the ID to tell records apart.
  static Server Web(std::string id) {
    Server s;
    s.TeamName = "acme";
    s.ID = std::move(id);
    s.Hostname = "web1.internal";
    s.AltNames = std::vector<std::string>{"web1"};
    s.Labels = std::map<std::string, std::string>{{"env", "prod"}};
    return s;
  }

  vdktest::TempDir data_;
  ctx::Context c_;
};

TEST_F(ResolverCacheTest, EntriesRoundTripUnderTheirExactKeys) {
  auto cache = Open();
  ASSERT_TRUE(cache->SetServer(c_, "Web1", Web("srv-1")));
  auto got = cache->GetServer(c_, "Web1");
  ASSERT_TRUE(got) << got.error().Message();
  // Both sides are compared as JSON text, so a field lost in decoding shows up as a difference.
  EXPECT_EQ(got->MarshalJSON().value(), Web("srv-1").MarshalJSON().value());
  EXPECT_TRUE(errors::Is(cache->GetServer(c_, "web1").error(), dcache::ErrNotFound()));

  UserAccessMethod m;
  m.Identity = "alice";
  m.ShortText = "alice via certificate";
  m.ServerID = "srv-1";
  m.RuleIDs = std::vector<std::string>{"r1"};
  ASSERT_TRUE(cache->SetUserAccessMethods(c_, "srv-1", std::vector<UserAccessMethod>{m}));
  auto methods = cache->GetUserAccessMethods(c_, "srv-1");
  ASSERT_TRUE(methods) << methods.error().Message();
  ASSERT_EQ(methods->size(), 1u);
  EXPECT_TRUE((*methods)[0] == m);

  // A list never set (null) and an empty one read back as hits with none.
  for (const auto& list : {std::optional<std::vector<UserAccessMethod>>(),
                           std::optional<std::vector<UserAccessMethod>>(std::in_place)}) {
    ASSERT_TRUE(cache->SetUserAccessMethods(c_, "srv-2", list));
    auto none = cache->GetUserAccessMethods(c_, "srv-2");
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(ResolverCacheTest, AccountsHaveDirectoriesOfTheirOwn) {
  const std::string other = "https://api.example.com/t/other";
  // Both accounts use the same server name and thus the same entry key; the separate directories
  // alone keep the two IDs from mixing.
  ASSERT_TRUE(Open()->SetServer(c_, "web1", Web("srv-acme")));
  ASSERT_TRUE(Open(other)->SetServer(c_, "web1", Web("srv-other")));
  EXPECT_EQ(Open()->GetServer(c_, "web1")->ID, "srv-acme");
  EXPECT_EQ(Open(other)->GetServer(c_, "web1")->ID, "srv-other");

  // The directory is named by the first 16 bytes of the key's SHA-256.
  const std::string digest = vdktest::RunTool({"sha256sum"}, kAccount).substr(0, 32);
  // The expected digest comes from the sha256sum tool and not from the code under test, so a
  // mistake in hashing cannot cancel itself out.
  EXPECT_EQ(ResolverCacheDir(data_.Path().string(), kAccount),
            (data_.Path() / "resolver_cache" / digest).string());
  EXPECT_TRUE(fs::is_directory(data_.Path() / "resolver_cache" / digest));
  // perms::all covers 0777, so a bit for group or others would fail the comparison with 0700.
  EXPECT_EQ(fs::status(data_.Path() / "resolver_cache" / digest).permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(ResolverCacheTest, PresentSwitchEvenEmptyTurnsTheCacheOff) {
  // Has to be set before Open, since the switch is read when the cache is built and not at each
  // call.
  vdktest::ScopedEnv skip(kSkipResolveCacheEnv, "");
  auto cache = Open();
  ASSERT_TRUE(cache->SetServer(c_, "web1", Web("srv-1")));
  ASSERT_TRUE(cache->SetUserAccessMethods(c_, "srv-1", std::nullopt));
  EXPECT_TRUE(errors::Is(cache->GetServer(c_, "web1").error(), dcache::ErrNotFound()));
  EXPECT_TRUE(errors::Is(cache->GetUserAccessMethods(c_, "srv-1").error(), dcache::ErrNotFound()));
  // Not even the resolver_cache folder has been made.
  EXPECT_TRUE(fs::is_empty(data_.Path()));
}

TEST_F(ResolverCacheTest, ACorruptEntryIsAnErrorLoggedAndLeftAlone) {
  auto cache = Open();
  ASSERT_TRUE(cache->SetServer(c_, "web1", Web("srv-1")));
  ASSERT_TRUE(cache->SetUserAccessMethods(c_, "srv-1", std::nullopt));
  // Walking the tree spares the test from knowing the minute or the digests; the entries keep
  // their names and now hold invalid JSON.
  for (const auto& e : fs::recursive_directory_iterator(data_.Path())) {
    if (e.is_regular_file()) vdktest::WriteFile(e.path(), "{\"ID\": [not json");
  }
  // The default logger is global, so the capture is in place just for the two lookups and is
  // replaced before the checks.
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::SetDefault(slog::Logger(capture));
  auto server = cache->GetServer(c_, "web1");
  auto methods = cache->GetUserAccessMethods(c_, "srv-1");
  auto records = capture->Records();
  slog::SetDefault(slog::Logger());
  EXPECT_FALSE(server);
  EXPECT_FALSE(methods);
  EXPECT_FALSE(errors::Is(server.error(), dcache::ErrNotFound()));
  // One record per lookup: the parse step logs, while Read adds nothing because reading the file
  // itself succeeded.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Failed to parse server from resolver cache");
  EXPECT_NE(records[0].Find("name"), nullptr);
  EXPECT_EQ(records[1].message, "Failed to parse user access methods from resolver cache");
  EXPECT_NE(records[1].Find("serverID"), nullptr);

  // A later write of the key shadows the bad entry.
  ASSERT_TRUE(cache->SetServer(c_, "web1", Web("srv-1")));
  EXPECT_TRUE(cache->GetServer(c_, "web1"));
}

TEST_F(ResolverCacheTest, NeedsAnAbsoluteDataDirectory) {
  appdir::Appdir relative;
  // The missing leading slash is what gets this path refused.
  relative.Data = "Library/Application Support/Vardeko";
  auto cache = NewResolverStore(appdir::WithContext(ctx::Background(), relative), kAccount,
                                std::chrono::minutes(5));
  EXPECT_FALSE(cache);
  // The directory in c_ is fine, so this refusal comes from dcache::New.
  EXPECT_FALSE(NewResolverStore(c_, kAccount, std::chrono::seconds(90)));  // not whole minutes
}

}  // namespace
}  // namespace localstore
