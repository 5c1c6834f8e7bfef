#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "local/state/state.h"
#include "rpcstatus/rpcstatus.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace local::state {
namespace {

TeamPtr Team(std::string id, std::string name, std::string user, std::string url,
             std::string expires = "") {
  auto t = std::make_shared<TeamState>();
  t->ID = std::move(id);
  t->Name = std::move(name);
  t->User = std::move(user);
  t->URL = std::move(url);
  if (!expires.empty()) t->ClientTokenExpires = *timestamp::Parse(expires);
  return t;
}

State Empty() {
  vdktest::TempDir tmp;
  return *LoadState(tmp.Path().string());
}

TEST(AccountsTest, FirstAccountBecomesTheDefaultAndLaterOnesDoNot) {
  State st = Empty();
  ASSERT_TRUE(st.AddTeam(Team("a", "acme", "ann", "https://acme.example"), false));
  ASSERT_TRUE(st.AddTeam(Team("b", "beta", "ann", "https://beta.example"), false));
  EXPECT_EQ(st.DefaultTeamID, "a");
  EXPECT_EQ(st.DefIntent(), (DefaultIntent{"a", false}));
  EXPECT_EQ(st.AddIntent(), (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  st.SetDefaultTeam("b");
  EXPECT_EQ(st.ActiveAccount()->ID, "b");
  EXPECT_EQ(st.DefIntent(), (DefaultIntent{"b", true}));
}

TEST(AccountsTest, DuplicateInAnotherCaseNeedsTheReplaceFlag) {
  State st = Empty();
  ASSERT_TRUE(st.AddTeam(Team("a", "acme", "ann", "https://acme.example"), false));
  ASSERT_TRUE(st.AddTeam(Team("b", "beta", "", "https://beta.example"), false));

  auto dup = st.AddTeam(Team("c", "ACME", "Ann", "https://ACME.example"), false);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(),
            "an account with team=acme, user=ann, and url=https://acme.example already exists");
  auto dup2 = st.AddTeam(Team("d", "Beta", "", "https://beta.example"), false);
  ASSERT_FALSE(dup2.has_value());
  EXPECT_EQ(dup2.error().Message(),
            "an account with team=beta and url=https://beta.example already exists");
  EXPECT_EQ(st.Teams.size(), 2u);

  // Replacing the default: the old one goes, the new one is appended, and the
  // default moves to the first remaining account.
  ASSERT_TRUE(st.AddTeam(Team("c", "ACME", "Ann", "https://ACME.example"), true));
  ASSERT_EQ(st.Teams.size(), 2u);
  EXPECT_EQ(st.Teams[0]->ID, "b");
  EXPECT_EQ(st.Teams[1]->ID, "c");
  EXPECT_EQ(st.DefaultTeamID, "b");
  EXPECT_EQ(st.AddIntent().at("c"), true);
}

TEST(AccountsTest, RemovingLeavesTheOldListAloneAndMovesTheDefault) {
  State st = Empty();
  ASSERT_TRUE(st.AddTeam(Team("a", "acme", "", "https://acme.example"), false));
  ASSERT_TRUE(st.AddTeam(Team("b", "beta", "", "https://beta.example"), false));
  const std::vector<TeamPtr> before = st.Teams;
  st.RemoveTeamByID("a");
  EXPECT_EQ(before.size(), 2u);
  ASSERT_EQ(st.Teams.size(), 1u);
  EXPECT_EQ(st.DefaultTeamID, "b");
  EXPECT_FALSE(st.DefIntent().has_value());
  st.RemoveTeamByID("b");
  EXPECT_EQ(st.DefaultTeamID, "");

  State st2 = Empty();
  ASSERT_TRUE(st2.AddTeam(Team("a", "acme", "", "https://acme.example"), false));
  auto old = st2.RemoveAllTeams();
  EXPECT_EQ(old.size(), 1u);
  EXPECT_TRUE(st2.Teams.empty());
  EXPECT_EQ(st2.DefaultTeamID, "");
  EXPECT_EQ(st2.AddIntent().size(), 1u);  // kept
}

TEST(AccountsTest, DeduplicationKeepsTheLaterExpiryAndMovesTheDefault) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> kept;
    std::string default_id;
    std::set<std::string> removed;
  } cases[] = {
      {"later expiry wins and takes the default",
       R"({"version":"v1","default_team":"a","teams":[
          {"id":"a","name":"acme","user":"ann","url":"https://acme.example","client_token_expires":"2030-01-01T00:00:00Z"},
          {"id":"x","name":"other","url":"https://o.example"},
          {"id":"b","name":"ACME","user":"ANN","url":"https://Acme.example","client_token_expires":"2030-01-01T00:00:01Z"}]})",
       {"x", "b"},
       "b",
       {"a"}},
      {"tie keeps the first",
       R"({"version":"v1","default_team":"x","teams":[
          {"id":"a","name":"acme","url":"https://acme.example"},
          {"id":"x","name":"other","url":"https://o.example"},
          {"id":"b","name":"Acme","url":"https://acme.example"}]})",
       {"a", "x"},
       "x",
       {"b"}},
      {"the same record twice keeps one copy",
       R"({"version":"v1","default_team":"a","teams":[
          {"id":"a","name":"acme","url":"https://acme.example"},
          {"id":"a","name":"acme","url":"https://acme.example"}]})",
       {"a"},
       "a",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ParseState(c.body);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    std::vector<std::string> ids;
    for (const TeamPtr& t : st->Teams) ids.push_back(t->ID);
    EXPECT_EQ(ids, c.kept);
    EXPECT_EQ(st->DefaultTeamID, c.default_id);
    EXPECT_EQ(st->DedupRemoved(), c.removed);
  }
}

TEST(AccountsTest, FindMatchesNameHostPortAndId) {
  State st = Empty();
  ASSERT_TRUE(st.AddTeam(Team("id-plain", "acme", "", "https://acme.example"), false));
  ASSERT_TRUE(st.AddTeam(Team("id-port", "acme", "", "https://acme.example:8443"), false));
  ASSERT_TRUE(st.AddTeam(Team("ID-Other", "other", "", "https://other.example"), false));
  st.SetDefaultTeam("id-port");

  struct Case {
    std::string team, instance, want_id, want_err;
  } cases[] = {
      {"ACME", "", "id-port", ""},  // the default account is tried first
      {"acme", "acme.example", "id-plain", ""},
      {"acme", "ACME.example:8443", "id-port", ""},
      {"acme", "https://acme.example", "id-plain", ""},
      {"acme", "acme.example:9", "",
       "unable to find matching team for 'acme' on instance 'acme.example:9'"},
      {"id-other", "anything", "ID-Other", ""},
      {"nope", "", "", "unable to find matching team for 'nope'"},
      {"", "acme.example", "", "unable to find matching team for '' on instance 'acme.example'"},
      {"acme", "http://acme.example", "",
       "instance url failed to parse: 'http://acme.example': only 'https' scheme is permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.team + " / " + c.instance);
    auto found = st.Find(c.team, c.instance);
    if (c.want_err.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().Message();
      ASSERT_NE(*found, nullptr);
      EXPECT_EQ((*found)->ID, c.want_id);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().Message(), c.want_err);
    }
  }
}

TEST(AccountsTest, FindStopsAtASavedUrlThatDoesNotParse) {
  State st = Empty();
  ASSERT_TRUE(st.AddTeam(Team("a", "acme", "", "ftp://acme.example"), false));
  auto found = st.Find("acme", "acme.example");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(
      found.error().Message(),
      "saved team url failed to parse: 'ftp://acme.example': only 'https' scheme is permitted");
}

TEST(AccountsTest, ReturnedAccountsAreTheStoredRecords) {
  State st = Empty();
  ASSERT_TRUE(st.AddTeam(Team("a", "acme", "", "https://acme.example"), false));
  st.Current()->RawToken = "refreshed";
  EXPECT_EQ(st.Teams[0]->RawToken, "refreshed");
}

TEST(AccountsTest, DescribeTeamMarksAndRoundsTheStatus) {
  State st = Empty();
  ASSERT_TRUE(st.AddTeam(Team("a", "acme", "ann", "https://acme.example"), false));
  ASSERT_TRUE(st.AddTeam(Team("b", "beta", "bob", "https://beta.example"), false));
  const timestamp::Time now = *timestamp::Parse("2030-01-01T12:00:00Z");
  auto at = [&](std::chrono::seconds offset) { return now.Add(offset); };

  TeamState& a = *st.Teams[0];
  EXPECT_EQ(st.DescribeTeamAt(a, now),
            "Account  acme (default, current)\n"
            "Id       a\n"
            "User     ann\n"
            "URL      https://acme.example\n"
            "Status   Never used\n");

  struct Case {
    std::chrono::seconds expires_in;
    std::string status;
  } cases[] = {
      {std::chrono::seconds(-90), "Expired 2m0s ago"},
      {std::chrono::seconds(-29), "Expired 0s ago"},
      {std::chrono::seconds(26 * 3600 + 5 * 60 + 10), "Valid for 26h5m0s"},
      {std::chrono::seconds(0), "Valid for 0s"},
  };
  for (const Case& c : cases) {
    a.ClientTokenExpires = at(c.expires_in);
    const std::string text = st.DescribeTeamAt(a, now);
    EXPECT_THAT(text, ::testing::EndsWith("Status   " + c.status + "\n"));
  }
}

// The trust-forwarding peer stands in for a state without accounts.
class FakeClient : public TeamInfoClient {
 public:
  FakeClient(errors::Result<TeamInfoResponse> answer, int* closed)
      : answer_(std::move(answer)), closed_(closed) {}
  ~FakeClient() override { ++*closed_; }
  errors::Result<TeamInfoResponse> TeamInfoRequest(const ctx::Context&) override { return answer_; }

 private:
  errors::Result<TeamInfoResponse> answer_;
  int* closed_;
};

TEST(AccountsTest, HintsChooseThePreferredAccount) {
  vdktest::TempDir tmp;
  {
    auto st = LoadState(tmp.Path().string());
    ASSERT_TRUE(st->AddTeam(Team("a", "acme", "", "https://acme.example"), false));
    ASSERT_TRUE(st->AddTeam(Team("b", "beta", "", "https://beta.example"), false));
    ASSERT_TRUE(st->Save());
  }
  auto [st, err] = NewWithPreferredTeamHints(ctx::Background(), tmp.Path().string(), "", "beta");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(st->PreferredTeamID(), "b");
  EXPECT_EQ(st->Current()->ID, "b");
  EXPECT_EQ(st->ActiveAccount()->ID, "a");
  EXPECT_EQ(st->DescribeTeam(*st->Teams[0]).substr(0, 27), "Account  acme (default)\nId ");
  EXPECT_EQ(st->DescribeTeam(*st->Teams[1]).substr(0, 25), "Account  beta (current)\nI");

  // A hint that matches nothing still gives the state.
  auto [st2, err2] = NewWithPreferredTeamHints(ctx::Background(), tmp.Path().string(), "", "zeta");
  ASSERT_TRUE(st2.has_value());
  EXPECT_EQ(err2.Message(), "unable to find matching team for 'zeta'");
  EXPECT_EQ(st2->Teams.size(), 2u);
}

TEST(AccountsTest, TrustForwardingPeerLendsItsAccountInMemoryOnly) {
  vdktest::TempDir tmp;
  int closed = 0;
  std::string asked_path;
  TrustForwarding fwd{
      [] { return std::string("/run/peer.sock"); },
      [&](const ctx::Context&,
          std::string_view path) -> errors::Result<std::unique_ptr<TeamInfoClient>> {
        asked_path = path;
        return std::make_unique<FakeClient>(
            TeamInfoResponse{"peer-id", "peer-team", "pat", "https://peer.example"}, &closed);
      }};
  auto [st, err] = NewWithPreferredTeamHints(ctx::Background(), tmp.Path().string(), "", "", fwd);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(asked_path, "/run/peer.sock");
  EXPECT_EQ(closed, 1);
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_EQ(st->Teams[0]->Name, "peer-team");
  EXPECT_EQ(st->Teams[0]->User, "pat");
  EXPECT_EQ(st->DefaultTeamID, "peer-id");
  EXPECT_FALSE(st->DefIntent().has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "state.json"));

  // A failing peer gives no state, and the connection is still closed.
  TrustForwarding failing{[] { return std::string("/run/peer.sock"); },
                          [&](const ctx::Context&,
                              std::string_view) -> errors::Result<std::unique_ptr<TeamInfoClient>> {
                            return std::make_unique<FakeClient>(
                                errors::Fail(errors::New("unavailable")), &closed);
                          }};
  auto [none, err2] =
      NewWithPreferredTeamHints(ctx::Background(), tmp.Path().string(), "", "", failing);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(err2.Message(), "unavailable");
  EXPECT_EQ(closed, 2);
}

// The program's own client: a socket that nobody serves fails the load.
TEST(AccountsTest, AnUnreachablePeerGivesNoState) {
  vdktest::TempDir tmp;
  vdktest::ScopedEnv env("VDK_AUTH_SOCK", (tmp.Path() / "nobody.sock").string());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto [st, err] = NewWithPreferredTeamHints(c, (tmp.Path() / "Data").string(), "", "");
  cancel();
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(rpcstatus::CodeOf(err), rpcstatus::Code::kUnavailable);
}

}  // namespace
}  // namespace local::state
