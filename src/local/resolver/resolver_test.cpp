// Bulk resolution, the target's access method and the users applied to the
// connection information, against the loopback fake service with a real
// disk cache in a temporary Data directory.
#include "local/resolver/resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/sdk/errors.h"
#include "local/resolver/resolver_test_util.h"
#include "local/uamutil/scripted_activities_test_util.h"
#include "local/uamutil/uamutil.h"
#include "localstore/resolver_cache.h"
#include "slog/capture.h"
#include "testing/scoped_env.h"
#include "testing/scoped_time_zone.h"

namespace local::resolver {
namespace {

using uamutil::testsupport::RecordingLauncher;
using uamutil::testsupport::ScopedActivities;
using uamutil::testsupport::ScriptedActivities;

// Checks what name resolution returns together with how often the fake service was asked for it.
// Tests register an answer per name through Known or OnName, run the lookup through Bulk or Run,
// then read Lookups to tell a cache hit from a request. The cache runs on the fixture's clock, so
// Advance ages entries without waiting. TargetsTest puts a scripted user and a recording launcher
// on top for the choice of method, and the closing group rewrites users in connection information
// parsed from JSON, with no service involved.
const char kMaxAge300[] = "max-age=300";

class ResolverTest : public testsupport::ResolveService {
 protected:
  // Returns the bastions in the order given and then the target, so back() is the target and index
  // 0 the first bastion, if there is one. Null options mean no filters.
  errors::Result<ResolvedServerList> Bulk(std::string_view target,
                                          const std::vector<std::string>& bastions = {},
                                          const client::sdk::ResolveOptions* options = nullptr) {
    detail::Options opts;
    // Reads the fixture's clock on each call instead of a captured time, so a later Advance is
    // seen by the next lookup's cache check.
    opts.Now = [this] { return Now(); };
    return detail::BulkTargetResolution(c_, client_, target, bastions, options, opts);
  }
  // The server's hostname equals the looked-up name. With empty methods the answer leaves out
  // user_access_methods altogether. A second call for the same name replaces the answer but keeps
  // its lookup count.
  void Known(const std::string& name, const std::string& id, const std::string& cache_control,
             const std::string& methods = "") {
    OnName(name, {200,
                  Result(name, "[" + ServerJSON(id, name) + "]", methods),
                  {{"Cache-Control", cache_control}}});
  }
};

// Two bastions and a target make three lookups, one name each.
TEST_F(ResolverTest, AllLookupsAreInFlightAtOnceAndAnswersKeepTheNamesOrder) {
  Known("bastion-1", "b1", "no-store");
  Known("bastion-2", "b2", "no-store");
  Known("web-1", "s1", "no-store",
        R"([{"identity":"root","access_credential":"ssh-certificate","server_id":"s1"}])");
  // No lookup is answered until three have arrived. A resolver asking one name after another would
  // wait out the ten-second hold each time, and MaxInFlight would stay at 1.
  HoldUntilInFlight(3);
  auto got = Bulk("alice@web-1", {"ops@bastion-1", "bastion-2"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(MaxInFlight(), 3) << "the service held all three lookups at once";
  ASSERT_EQ(got->size(), 3u);
  const ResolvedServer& b1 = *(*got)[0];
  const ResolvedServer& b2 = *(*got)[1];
  const ResolvedServer& web = *(*got)[2];
  EXPECT_EQ(b1.Server->ID, "b1");
  EXPECT_EQ(b1.ParsedUsername, "ops");
  EXPECT_EQ(b2.ParsedUsername, "");
  // A known server is reached by its id and not by the name typed.
  EXPECT_EQ(web.HopTarget, client::sdk::TargetByServerID("s1"));
  EXPECT_EQ(web.ParsedUsername, "alice");
  ASSERT_EQ(web.UserAccessMethods.size(), 1u);
  EXPECT_EQ(web.UserAccessMethods[0].Identity, "root");
  EXPECT_TRUE(b1.UserAccessMethods.empty());
  // Methods are requested for the target alone; a bastion's lookup goes out without that flag.
  EXPECT_FALSE(AskedMethods("bastion-1"));
  EXPECT_TRUE(AskedMethods("web-1"));
  EXPECT_FALSE(web.Cacheable);
}

// Neither host has a registered answer, so both resolve to no server, and the users are still
// filled in. An identity filter replaces the target's user but leaves the bastion's alone.
TEST_F(ResolverTest, UsersComeFromTheNameOrTheIdentityFilter) {
  client::sdk::RequestOptions deploy;
  deploy.UserAccessMethodFilters = {{"identity", "deploy"}};
  client::sdk::RequestOptions empty_identity;
  // An identity that is present but empty still overrides: alice@web-1 ends up with no user, not
  // with alice.
  empty_identity.UserAccessMethodFilters = {{"identity", ""}};
  client::sdk::RequestOptions not_text;
  // A filter value that is not text is ignored, so the user from the name stands.
  not_text.UserAccessMethodFilters = {{"identity", 7}};
  struct Case {
    // The split is at the last @, so a@b@web-1 gives user a@b and host web-1.
    std::string target;
    const client::sdk::ResolveOptions* options;
    std::string host, user, bastion_user;
  } cases[] = {
      {"alice@web-1", nullptr, "web-1", "alice", "ops"},
      {"a@b@web-1", nullptr, "web-1", "a@b", "ops"},
      {"web-1", nullptr, "web-1", "", "ops"},
      {"alice@web-1", &deploy, "web-1", "deploy", "ops"},
      {"alice@web-1", &empty_identity, "web-1", "", "ops"},
      {"alice@web-1", &not_text, "web-1", "alice", "ops"},
  };
  for (const auto& c : cases) {
    auto got = Bulk(c.target, {"ops@bastion"}, c.options);
    ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
    EXPECT_EQ((*got)[1]->ParsedUsername, c.user) << c.target;
    EXPECT_EQ((*got)[0]->ParsedUsername, c.bastion_user) << c.target;
    // The count grows over the whole table, hence at least one. It shows that the service was
    // asked for the bare host, without the user part.
    EXPECT_GE(Lookups(c.host), 1) << c.target;
  }
}

// The service answers these names with an empty server list, which is not an error: the hop is
// then addressed by the name itself. IPv6 text is normalised on the way, so 2001:DB8:0:0::1
// becomes 2001:db8::1.
TEST_F(ResolverTest, UnknownNamesBecomeHopsByNameOrAddress) {
  struct Case {
    std::string name, hostname;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"db.internal", "db.internal"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto got = Bulk("root@" + c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    const ResolvedServer& r = *got->back();
    EXPECT_EQ(r.Server, nullptr) << c.name;
    EXPECT_EQ(r.HopTarget, client::sdk::TargetByDNSName(c.hostname)) << c.name;
    EXPECT_TRUE(r.UserAccessMethods.empty()) << c.name;
    EXPECT_EQ(r.ParsedUsername, "root") << c.name;
    EXPECT_TRUE(r.Cacheable) << "the hints are kept (absent Cache-Control)";
  }
  // Never stored, whatever the hints: the next lookup asks again.
  ASSERT_TRUE(Bulk("db.internal"));
  EXPECT_EQ(Lookups("db.internal"), 2);
}

TEST_F(ResolverTest, MultipleMatchesListEveryServer) {
  OnName("web",
         {200, Result("web", "[" + ServerJSON("s1", "web-1") + "," +
                                 ServerJSON("s2", "web-2", "2023-11-20T17:45:10+05:30") + "]")});
  // The message depends on the local zone, so it is pinned. The second server's +05:30 differs
  // from UTC and is therefore printed as a bare offset with its own wall time, not converted.
  vdktest::ScopedTimeZone utc("UTC0");
  auto got = Bulk("web");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "found multiple matches: \n  s1 (web-1, Registered March 5, 2024 09:07 UTC)"
            "\n  s2 (web-2, Registered November 20, 2023 17:45 +0530)");
  // The typed error stays reachable behind the message, so a caller can list the matches itself.
  auto multiple = errors::As<ErrMultipleMatches>(got.error());
  ASSERT_NE(multiple, nullptr);
  EXPECT_EQ(multiple->Matches.size(), 2u);
}

// The zone name is used only if the local zone has the same offset at that very moment. In January
// EST5EDT is at -05:00, so -05:00 prints EST while -04:00 prints -0400; in July -04:00 prints EDT.
TEST(FormatRegistered, ZoneIsUTCTheLocalNameOrTheOffset) {
  vdktest::ScopedTimeZone est("EST5EDT");
  struct Case {
    const char* time;
    const char* want;
  } cases[] = {
      {"2024-03-05T09:07:00Z", "March 5, 2024 09:07 UTC"},
      {"2024-01-15T23:59:00-05:00", "January 15, 2024 23:59 EST"},
      {"2024-07-04T08:00:00-04:00", "July 4, 2024 08:00 EDT"},
      {"2024-01-15T23:59:00-04:00", "January 15, 2024 23:59 -0400"},
      {"2024-12-31T00:05:00+09:30", "December 31, 2024 00:05 +0930"},
  };
  for (const auto& c : cases) {
    auto t = timestamp::Parse(c.time);
    ASSERT_TRUE(t);
    EXPECT_EQ(detail::FormatRegistered(*t), c.want) << c.time;
  }
}

// The limit is inclusive: max-age=300 is stored and 299 is not.
TEST_F(ResolverTest, OnlyAnswersAllowingFiveMinutesAreCached) {
  Known("short", "s-short", "max-age=299");
  Known("long", "s-long", kMaxAge300);
  Known("hour", "s-hour", "max-age=3600");
  // The first round fills the cache and the second shows who reads from it. These answers carry no
  // methods, yet the repeats hit, so an empty method list fetched for a target counts as an
  // answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Bulk("short"));
    ASSERT_TRUE(Bulk("long"));
    ASSERT_TRUE(Bulk("hour"));
  }
  EXPECT_EQ(Lookups("short"), 2) << "299 s is not enough";
  EXPECT_EQ(Lookups("long"), 1) << "the repeat inside the window asked nothing";
  EXPECT_EQ(Lookups("hour"), 1);

  auto hit = Bulk("long");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->back()->Server->ID, "s-long");
  // The hop target is rebuilt from the cached server, so a hit connects by id just as a fresh
  // answer does.
  EXPECT_EQ(hit->back()->HopTarget, client::sdk::TargetByServerID("s-long"));
  EXPECT_FALSE(hit->back()->Cacheable) << "answers from the cache carry no hints";
  EXPECT_EQ(hit->back()->MaxCacheTimeSeconds, 0);

  // The cache keeps entries five minutes whatever the service allowed.
  Advance(std::chrono::minutes(6));
  ASSERT_TRUE(Bulk("hour"));
  // Six minutes is well inside the 3600 s the service allowed, but past the cache's own limit, so
  // the count goes from 1 to 2.
  EXPECT_EQ(Lookups("hour"), 2);

  vdktest::ScopedEnv skip(localstore::kSkipResolveCacheEnv, "");
  ASSERT_TRUE(Bulk("hour"));
  ASSERT_TRUE(Bulk("hour"));
  // Two earlier lookups plus two now. The entry stored just before the variable was set is still
  // fresh, so only the variable can explain the extra requests.
  EXPECT_EQ(Lookups("hour"), 4) << "VDK_SKIP_RESOLVE_CACHE always asks";
}

// Servers and methods are cached as separate entries. A bastion lookup fills only the server
// entry, which is not enough for a target, because a target also needs the list of methods.
TEST_F(ResolverTest, CachedServerWithoutMethodsGoesToTheService) {
  Known("web-1", "s1", kMaxAge300,
        R"([{"identity":"root","access_credential":"ssh-certificate","server_id":"s1"}])");
  // As a bastion, the server is cached without methods.
  ASSERT_TRUE(Bulk("other", {"web-1"}));
  EXPECT_EQ(Lookups("web-1"), 1);
  auto target = Bulk("web-1");
  ASSERT_TRUE(target);
  EXPECT_EQ(Lookups("web-1"), 2) << "no cached methods: asked again";
  ASSERT_EQ(target->back()->UserAccessMethods.size(), 1u);
  // Now stored with its methods: a bastion and a target lookup both hit.
  ASSERT_TRUE(Bulk("web-1", {"web-1"}));
  // The name is resolved twice in that call, once in each role, and neither adds a request.
  EXPECT_EQ(Lookups("web-1"), 2);
}

// The filters are part of what identifies a cached method list. Otherwise methods fetched for one
// identity would be offered to a request for another.
TEST_F(ResolverTest, CachedMethodsAnswerOnlyTheFiltersTheyWereFetchedUnder) {
  Known("web-1", "s1", kMaxAge300,
        R"([{"identity":"alice","access_credential":"ssh-certificate","server_id":"s1"}])");
  client::sdk::RequestOptions alice, bob, none;
  alice.UserAccessMethodFilters = {{"identity", "alice"}};
  bob.UserAccessMethodFilters = {{"identity", "bob"}};
  ASSERT_TRUE(Bulk("web-1", {}, &alice));
  ASSERT_TRUE(Bulk("web-1", {}, &alice));
  EXPECT_EQ(Lookups("web-1"), 1) << "the same filters hit the cache";

  // From here the service knows only bob's method, so any later answer with alice must have come
  // from the cache.
  Known("web-1", "s1", kMaxAge300,
        R"([{"identity":"bob","access_credential":"ssh-certificate","server_id":"s1"}])");
  auto got = Bulk("web-1", {}, &bob);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Lookups("web-1"), 2) << "other filters ask the service";
  ASSERT_EQ(got->back()->UserAccessMethods.size(), 1u);
  EXPECT_EQ(got->back()->UserAccessMethods[0].Identity, "bob");

  // Options without filters are not the same entry as either filtered one, so this asks again.
  ASSERT_TRUE(Bulk("web-1", {}, &none));
  EXPECT_EQ(Lookups("web-1"), 3) << "unfiltered methods are an entry of their own";
  got = Bulk("web-1", {}, &alice);
  ASSERT_TRUE(got);
  // Storing the lists for bob and for no filter did not displace alice's entry.
  EXPECT_EQ(Lookups("web-1"), 3);
  ASSERT_EQ(got->back()->UserAccessMethods.size(), 1u);
  EXPECT_EQ(got->back()->UserAccessMethods[0].Identity, "alice");
}

TEST_F(ResolverTest, UndecodableCacheEntryIsAMiss) {
  Known("web-1", "s1", kMaxAge300);
  localstore::dcache::Options o;
  // Directory, expiry and clock must be the ones the resolver uses, or the broken entry would land
  // where it is not read and the test would pass without testing anything.
  o.Path = localstore::ResolverCacheDir(data_.Path().string(), client_->ID());
  o.Expires = kCacheExpiry;
  o.Now = [this] { return Now(); };
  auto raw = localstore::dcache::New(c_, o);
  ASSERT_TRUE(raw);
  // The key must match the resolver's own key for a server entry, for the same reason.
  ASSERT_TRUE((*raw)->Set(c_, "type=Server,web-1", "{not json"));
  auto got = Bulk("web-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->back()->Server->ID, "s1");
  // The broken entry leads to one request and a normal result, not to a failed call.
  EXPECT_EQ(Lookups("web-1"), 1);
}

TEST_F(ResolverTest, CacheWriteFailureIsOnlyAWarning) {
  Known("web-1", "s1", kMaxAge300);
  // A file where this minute's bucket directory would go: every write fails.
  const std::string dir = localstore::ResolverCacheDir(data_.Path().string(), client_->ID());
  std::filesystem::create_directories(dir);
  // The bucket is named after the second its minute starts. The fixture's clock begins at
  // 1,800,000,000, a multiple of 60, so the current time is already that start; a start time off
  // the minute would need rounding down here.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch());
  std::ofstream(dir + "/dc-" + std::to_string(secs.count())) << "in the way";

  // The default logger is shared by the whole process, so it is put back right after the call and
  // before the first ASSERT, which could leave the test early.
  auto saved = slog::Default();
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::SetDefault(slog::Logger(capture));
  auto got = Bulk("web-1");
  slog::SetDefault(saved);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->back()->Server->ID, "s1");
  int warnings = 0;
  for (const auto& r : capture->Records()) {
    // Records with other messages are ignored, so unrelated logging does not change the count.
    if (r.message == "Failed to Set resolved server into cache" ||
        r.message == "Failed to set user access method into cache") {
      EXPECT_EQ(r.level, slog::Level::kWarn);
      ++warnings;
    }
  }
  // Each of the two entries is attempted on its own: a failed server write does not stop the write
  // of the methods.
  EXPECT_EQ(warnings, 2) << "the server and its methods";
}

// The target resolves well here, yet the failed bastion fails the call: no partial list is
// returned.
TEST_F(ResolverTest, FailuresOfOneNameFailTheCall) {
  Known("web-1", "s1", "no-store");
  OnName("bad-bastion", {500, R"({"type":"internal","code":500,"message":"boom"})"});
  auto got = Bulk("web-1", {"bad-bastion"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "resolving name: boom");

  // Each lookup sends a single name, so an answer must hold exactly one result; both two and none
  // are errors.
  OnName("twice", {200, R"({"results":[{"name":"twice"},{"name":"twice"}]})"});
  got = Bulk("twice");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "received 2 results from the server, expecting exactly one");
  OnName("none", {200, R"({"results":[]})"});
  got = Bulk("none");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "received 0 results from the server, expecting exactly one");

  appdir::Appdir relative;
  relative.Data = "relative/data";
  // Bulk would pass the fixture's context, so the call is made directly with one whose Data
  // directory is relative.
  got = detail::BulkTargetResolution(appdir::WithContext(ctx::Background(), relative), client_,
                                     "never-asked", {}, nullptr, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(Lookups("never-asked"), 0) << "the store fails before any lookup";
}

// ---- the target's method ----

class TargetsTest : public ResolverTest {
 protected:
  // The root method is ready to use and lists its rule ids as r2, r1; the deploy method has an
  // unmet access request. With no-store each Run asks the service again.
  void SetUp() override {
    ResolverTest::SetUp();
    Known("web-1", "s1", "no-store", R"([
      {"identity":"root","access_credential":"ssh-certificate","server_id":"s1",
       "rule_ids":["r2","r1"],"resource_status":"available"},
      {"identity":"deploy","access_credential":"ssh-certificate","server_id":"s1",
       "rule_ids":["r3"],"resource_status":"available",
       "conditionals":[{"type":"access_request","condition_is_met":false,
                        "access_request_type_id":"art-1"}]}])");
  }
  // No bastions and no options are passed, so the target is the only entry in the result.
  errors::Result<ResolveResult> Run(std::string target,
                                    std::optional<client::sdk::UserAccessMethod> pre) {
    return ResolveTargetsAndUAM(c_, client_, target, {}, std::move(pre), nullptr, launcher_,
                                vdk::interaction::SSHUserAccessMethods);
  }

  // Must stay declared before installed_, which is initialised from it; members are built in
  // declaration order.
  std::shared_ptr<ScriptedActivities> user_ = std::make_shared<ScriptedActivities>();
  ScopedActivities installed_{user_};
  RecordingLauncher launcher_;
};

TEST_F(TargetsTest, PreselectedMethodMustMatchAndIsNotAsked) {
  client::sdk::UserAccessMethod pre;
  pre.Identity = "root";
  pre.AccessCredential = apiclient::AccessCredentialType("ssh-certificate");
  pre.ServerID = "s1";
  // The reverse of the order the service sends. Matching sorts both sides, so the order of rule
  // ids does not matter.
  pre.RuleIDs = std::vector<std::string>{"r1", "r2"};
  auto got = Run("web-1", pre);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->SelectedUserAccessMethod);
  // The preselected value carries no status, so available can only come from the service's answer.
  EXPECT_EQ(got->SelectedUserAccessMethod->ResourceStatus, "available")
      << "the answer's copy of the method";
  EXPECT_TRUE(user_->Offers().empty());

  // A subset of the rule ids is no match: the set has to be equal.
  pre.RuleIDs = std::vector<std::string>{"r1"};
  got = Run("web-1", pre);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrInvalidUserAccessMethod()) << "the sentinel itself, unwrapped";
  EXPECT_TRUE(user_->Offers().empty());
}

TEST_F(TargetsTest, ChosenMethodsConditionsAreSettled) {
  Answers("/v1/teams/acme/access_requests", {{200, R"({"access_request_id":"ar-1"})"}});
  // Counts from zero, so this picks deploy, the method with the unmet condition.
  user_->choose = 1;
  auto got = Run("web-1", std::nullopt);
  ASSERT_FALSE(got);
  // Sending the request does not meet the condition, so the call still fails, and the error
  // remains recognisable as a conditional one through the added prefix.
  EXPECT_EQ(got.error().Message(), "access conditions not met: access request sent");
  EXPECT_TRUE(client::sdk::AsConditionalError(got.error()));
  ASSERT_EQ(user_->Offers().size(), 1u);
  EXPECT_EQ(user_->Offers()[0].count, 2u);
  EXPECT_EQ(user_->Offers()[0].resource_name, "web-1");
  EXPECT_EQ(user_->Notices().at(0).resource_name, "web-1");

  // The failure now happens during the choice, before conditions are checked, hence the different
  // prefix.
  user_->choose_error = errors::New("action cancelled by user");
  got = Run("web-1", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "while building user access methods: action cancelled by user");
}

// Without a server there is nothing to choose from, so the user is not asked and the call succeeds
// with no method.
TEST_F(TargetsTest, UnknownTargetGetsNoMethod) {
  auto got = Run("10.1.2.3", std::nullopt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->SelectedUserAccessMethod);
  EXPECT_TRUE(user_->Offers().empty());

  OnName("down", {503, R"({"type":"unavailable","code":503,"message":"try later"})"});
  got = Run("down", std::nullopt);
  ASSERT_FALSE(got);
  // Each layer adds its prefix: the outer one from ResolveTargetsAndUAM, the inner one from the
  // lookup.
  EXPECT_EQ(got.error().Message(), "bulk target resolution: resolving name: try later");
}

// ---- users applied to the hops ----

client::sdk::ConnectionInfo Info(const std::string& hops) {
  client::sdk::ConnectionInfo info;
  // Hops vary by test while the credentials stay fixed. Both SSH credentials start with svc in two
  // places, the user name field and the details, so a test can see whether both were changed.
  auto st = info.UnmarshalJSON(R"({"hops":[)" + hops + R"(],"credentials":{
      "c-bastion":{"type":"ssh","ssh_user_name":"svc","details":{"username":"svc"}},
      "c-target":{"type":"ssh","ssh_user_name":"svc","details":{"username":"svc"}},
      "c-rdp":{"type":"rdp","details":{"server_username":"Administrator"}}}})");
  EXPECT_TRUE(st) << st.error().Message();
  return info;
}

// An empty key means the hop has no credential, which sends the user into the address instead.
std::string SSHHop(const std::string& address, const std::string& key = "") {
  return R"({"type":"ssh","hop_details":{"address":")" + address + R"(","credential_key":")" + key +
         R"("}})";
}

// Fills only ParsedUsername, the one field CalculateResolvedSSHAddresses reads from a server.
ResolvedServerList Names(std::vector<std::string> users) {
  ResolvedServerList out;
  for (auto& u : users) {
    auto r = std::make_shared<ResolvedServer>();
    r->ParsedUsername = u;
    out.push_back(r);
  }
  return out;
}

std::string CredUser(const client::sdk::ConnectionInfo& info, const std::string& key) {
  auto cred = info.GetSSHConnectionCred(key);
  EXPECT_TRUE(cred) << cred.error().Message();
  // EXPECT does not stop the function, so this return keeps a failed result from being
  // dereferenced below.
  if (!cred) return "";
  auto* d = std::get_if<client::sdk::SSHCertificateCredentialDetails>(&cred->Details);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(d ? d->Username : "", cred->SSHUserName) << "both places agree";
  return cred->SSHUserName;
}

TEST(CalculateResolvedSSHAddresses, NamesAlignWithTheEndOfTheHops) {
  // Three hops for a bastion and the target: the first, added by the
  // service, is left as it is.
  auto info = Info(SSHHop("gw.internal", "c-rdp") + "," + SSHHop("bastion", "c-bastion") + "," +
                   SSHHop("web-1", "c-target"));
  // The first hop has no matching name and so no user, but its credential is read all the same and
  // the call fails there.
  ASSERT_FALSE(CalculateResolvedSSHAddresses(info, Names({"ops", "alice"})))
      << "an rdp credential on an SSH hop cannot be read";
  info = Info(SSHHop("gw.internal") + "," + SSHHop("bastion", "c-bastion") + "," +
              SSHHop("web-1", "c-target"));
  // Three hops minus two names shifts the names by one: hop 1 gets ops and hop 2 gets alice.
  ASSERT_TRUE(CalculateResolvedSSHAddresses(info, Names({"ops", "alice"})));
  EXPECT_EQ((*info.Hops)[0].GetAddress(), "gw.internal");
  EXPECT_EQ(CredUser(info, "c-bastion"), "ops");
  EXPECT_EQ(CredUser(info, "c-target"), "alice");

  // One hop for a bastion and the target: the target's user.
  info = Info(SSHHop("web-1", "c-target"));
  // One hop minus two names gives a shift of -1, so hop 0 takes name 1 and ops goes unused.
  ASSERT_TRUE(CalculateResolvedSSHAddresses(info, Names({"ops", "alice"})));
  EXPECT_EQ(CredUser(info, "c-target"), "alice");

  // Without credentials the address carries the user; without a user it
  // stays; other hop types are skipped.
  info = Info(R"({"type":"gateway","hop_details":{"address":"gw:443"}},)" + SSHHop("bastion") +
              "," + SSHHop("web-1"));
  // The gateway hop still counts for the alignment although it is skipped: bastion takes the empty
  // name and web-1 takes alice.
  ASSERT_TRUE(CalculateResolvedSSHAddresses(info, Names({"", "alice"})));
  EXPECT_EQ((*info.Hops)[0].GetAddress(), "gw:443");
  EXPECT_EQ((*info.Hops)[1].GetAddress(), "bastion");
  EXPECT_EQ((*info.Hops)[2].GetAddress(), "alice@web-1");
  EXPECT_EQ(CredUser(info, "c-target"), "svc") << "untouched credential";
}

TEST(CalculateResolvedSSHAddresses, MissingCredentialFailsEvenWithoutUser) {
  auto info = Info(SSHHop("bastion") + "," + SSHHop("web-1", "nope"));
  auto st = CalculateResolvedSSHAddresses(info, Names({"ops", ""}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "hop web-1 referenced credential nope that isn't in creds: Invalid Credential Key: "
            "'nope'");
  // Hop 0 was rewritten before hop 1 failed, and the error does not roll it back.
  EXPECT_EQ((*info.Hops)[0].GetAddress(), "ops@bastion") << "visited hops keep their changes";
}

}  // namespace
}  // namespace local::resolver
