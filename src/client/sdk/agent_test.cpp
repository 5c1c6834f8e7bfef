#include "client/sdk/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sdk/errors.h"
#include "client/sdk/service_test_util.h"

namespace client::sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Answer;

class AgentTest : public testsupport::FakeService {};

TEST_F(AgentTest, AccessCheckAnswersEveryAskedIdInOrder) {
  auto rc = Client();
  On("POST", "/v1/server_access_check",
     {{200,
       R"([{"team_user_id":"D","has_access":true},
           {"team_user_id":"C","has_access":false,"entitlement_ids":["e0"]},
           null,
           {"team_user_id":"C","has_access":true,"has_admin_access":true,"entitlement_ids":["e1"]}])",
       {{"X-Server-Access-Check-Interval", "45"}}}});
  ServerAccessCheckRequest req;
  req.TeamUserIDs = {"A", "B", "C"};
  req.SessionInfo = {{"A", "sess-1"}};
  auto got = rc->ServerAccessCheck({}, req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Interval, std::chrono::seconds(45));
  ASSERT_EQ(got->Responses.size(), 3u);
  EXPECT_EQ(
      got->Responses[0].String(),
      R"({"entitlement_ids":[],"has_access":false,"has_admin_access":false,"team_user_id":"A"})");
  EXPECT_EQ(got->Responses[1].TeamUserID, "B");
  EXPECT_FALSE(got->Responses[1].HasAccess);
  EXPECT_EQ(
      got->Responses[2].String(),
      R"({"entitlement_ids":["e1"],"has_access":true,"has_admin_access":true,"team_user_id":"C"})");
  EXPECT_EQ(Requests().back().body,
            R"({"session_info":[{"opaque_session_id":"sess-1","team_user_id":"A"}],)"
            R"("team_user_ids":["A","B","C"]})");

  auto logged = Logged("missing access check responses. Added explicit denials for team user IDs");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, slog::Level::kError);
  EXPECT_EQ(logged[0].Find("missingCount")->value.AsInt64(), 2);
  EXPECT_THAT(logged[0].Find("teamUserIds")->value.AsStrings(), ElementsAre("A", "B"));
}

TEST_F(AgentTest, AccessCheckWithoutIdsKeepsTheAnswerAndReadsItsInterval) {
  auto rc = Client();
  On("POST", "/v1/server_access_check",
     {{200, R"({"list":[{"team_user_id":"X","has_access":true,"entitlement_ids":null}]})"},
      {200, "[]", {{"X-Server-Access-Check-Interval", "later"}}}});
  auto got = rc->ServerAccessCheck({}, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Interval, std::chrono::seconds(0));
  ASSERT_EQ(got->Responses.size(), 1u);
  EXPECT_EQ(
      got->Responses[0].String(),
      R"({"entitlement_ids":null,"has_access":true,"has_admin_access":false,"team_user_id":"X"})");
  EXPECT_TRUE(
      Logged("missing access check responses. Added explicit denials for team user IDs").empty());
  auto bad = rc->ServerAccessCheck({}, {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("strconv.ParseInt: parsing \"later\""));
}

TEST_F(AgentTest, AccountStateByStatusAndContentType) {
  auto rc = Client();
  On("POST", "/v1/server_account_state",
     {{204, ""},
      {200, "policies", {}, "text/plain"},
      {200,
       R"({"server_account_policies":[
           {"account_id":"1","username":"root","password":{"password_format":"crypt",
            "formatted_password":{"crypt_entry":"$6$salt$hash"}},"password_id":"p1"},
           {"account_id":"2","username":"svc","password":{"password_format":"envelope",
            "formatted_password":{"envelope_format_type":"kms","edk":"ZWRr","encrypted_secret":"c2Vj"}}},
           {"account_id":"3","username":"nobody","password":null,"password_unmanaged":true}]})",
       {},
       "application/json; charset=utf-8"}});
  ServerAccountStateRequest req;
  req.ServerAccountState = {{"1", "root", true, ""}};
  auto correct = rc->ServerAccountState({}, req);
  ASSERT_TRUE(correct) << correct.error().Message();
  EXPECT_TRUE(correct->PolicyIsCorrect);
  EXPECT_TRUE(correct->ServerAccountPolicies.empty());
  auto sent = Requests().back();
  EXPECT_EQ(
      sent.body,
      R"({"server_account_state":[{"account_id":"1","password_managed":true,"username":"root"}]})");
  EXPECT_EQ(sent.Header("Accept"), "application/json, application/vdk-patch-v1");

  auto text = rc->ServerAccountState({}, req);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(),
            "Unknown Content-Type for server account state response: text/plain");
  auto logged = Logged("Server Account State: Failed to handle Content-Type Header");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("respContentType")->value.AsString(), "text/plain");
  EXPECT_EQ(logged[0].Find("statusCode")->value.AsInt64(), 200);

  auto json = rc->ServerAccountState({}, req);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_FALSE(json->PolicyIsCorrect);
  const auto& p = json->ServerAccountPolicies;
  ASSERT_EQ(p.size(), 3u);
  auto crypt =
      std::dynamic_pointer_cast<const CryptFormattedPassword>(p[0].Password->FormattedPassword);
  ASSERT_TRUE(crypt);
  EXPECT_EQ(crypt->CryptEntry, "$6$salt$hash");
  auto env =
      std::dynamic_pointer_cast<const EnvelopeFormattedPassword>(p[1].Password->FormattedPassword);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->EnvelopeFormatType, "kms");
  EXPECT_EQ(env->B64EDK, "ZWRr");
  EXPECT_EQ(env->B64EncryptedSecret, "c2Vj");
  EXPECT_FALSE(p[2].Password);
  EXPECT_TRUE(p[2].PasswordUnmanaged);
}

TEST_F(AgentTest, PasswordFormatsAndTheirFailures) {
  struct Case {
    std::string json;
    std::string error;
  } const cases[] = {
      {R"({"formatted_password":{}})",
       "cannot unmarshal server account password: missing password format"},
      {R"({"password_format":"crypt"})",
       "cannot unmarshal server account password: missing formatted password"},
      {R"({"password_format":"plain","formatted_password":{"x":1}})",
       "cannot unmarshal server account password: unknown password format plain"},
      {R"({"password_format":7,"formatted_password":{}})", "json: cannot unmarshal"},
      {R"({"password_format":"crypt","formatted_password":{"crypt_entry":5}})",
       "json: cannot unmarshal"},
      {R"(["crypt"])", "cannot unmarshal server account password: expected an object"},
  };
  for (const Case& tc : cases) {
    ServerAccountPassword out;
    auto st = UnmarshalServerAccountPassword(tc.json, out);
    ASSERT_FALSE(st) << tc.json;
    EXPECT_THAT(st.error().Message(), StartsWith(tc.error)) << tc.json;
  }
}

TEST_F(AgentTest, ServerTokenCarriesTheServersClock) {
  auto rc = Client();
  On("POST", "/v1/refresh_server_token",
     {{200,
       R"({"bearer_token":"srv","refresh_by":"2030-01-01T00:00:00Z"})",
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
      {200, R"({"bearer_token":"srv"})", {{"Date", "yesterday"}}}});
  auto tok = rc->RefreshServerToken({}, {{R"({"os":"linux"})"}});
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(tok->BearerToken, "srv");
  EXPECT_EQ(tok->Refresh.ServerTime.Unix(), 784111777);
  EXPECT_EQ(*tok->Refresh.RefreshBy.FormatRFC3339(), "2030-01-01T00:00:00Z");
  EXPECT_EQ(Requests().back().body, R"({"os":"linux"})");
  auto bad = rc->RefreshServerToken({}, {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("yesterday"));
}

TEST_F(AgentTest, CapabilitiesCertsAndEvents) {
  auto rc = Client();
  On("POST", "/v1/server_capabilities",
     {{200, R"({"capabilities":{"sessions":true,"rdp":false}})"},
      {404, R"({"type":"not_found","code":404,"message":"nope"})"},
      {500, R"({"type":"internal","code":500,"message":"down"})"}});
  auto caps = rc->PlatformDefinedCapabilities({});
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_EQ(caps->Capabilities, (std::map<std::string, bool>{{"rdp", false}, {"sessions", true}}));
  auto none = rc->PlatformDefinedCapabilities({});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->Capabilities);
  EXPECT_EQ(Logged("received 404 for platform defined capabilities, none will be enabled").size(),
            1u);
  EXPECT_FALSE(rc->PlatformDefinedCapabilities({}));

  On("GET", "/v1/server_certs",
     {{200, R"({"ssh":[{"public_key":"ssh-ed25519 AAAA"}],"x509":[{"certificate":"PEM",
               "not_valid_before":"2024-01-01T00:00:00Z","not_valid_after":"2025-01-01T00:00:00Z"}]})"}});
  auto certs = rc->ServerCerts({});
  ASSERT_TRUE(certs) << certs.error().Message();
  EXPECT_EQ(certs->SSH[0].PublicKey, "ssh-ed25519 AAAA");
  EXPECT_EQ(certs->X509[0].NotValidAfter.Unix(), 1735689600);

  On("POST", "/v1/server_events", {{200, "ignored"}});
  ServerEvents events;
  events.Events = {{"login", *timestamp::Parse("2024-02-03T04:05:06Z"),
                    jsonw::Value::MakeObject().Set("user", "alice")}};
  ASSERT_TRUE(rc->ServerEvents({}, events));
  EXPECT_EQ(
      Requests().back().body,
      R"({"events":[{"details":{"user":"alice"},"time":"2024-02-03T04:05:06Z","type":"login"}]})");
}

TEST(AgentRecordsTest, Helpers) {
  ServerGroup g{"g", {{"unix_gid", jsonw::Value(int64_t{1001})}}};
  EXPECT_EQ(g.GetGID(), std::make_pair(std::string("1001"), true));
  g.Attributes["unix_gid"] = jsonw::Value(2002.0);
  EXPECT_EQ(g.GetGID(), std::make_pair(std::string("2002"), true));
  g.Attributes["unix_gid"] = jsonw::Value("3003");
  EXPECT_EQ(g.GetGID(), std::make_pair(std::string(), false));
  EXPECT_EQ(ServerGroup{}.GetGID(), std::make_pair(std::string(), false));

  ServerUser u{"u", {{"externally_managed", jsonw::Value("true")}}};
  EXPECT_FALSE(u.IsExternallyManaged()) << "the word true is not the JSON value";
  u.Attributes["externally_managed"] = jsonw::Value(true);
  EXPECT_TRUE(u.IsExternallyManaged());

  ServerObjects objs;
  objs.Users = {u};
  objs.Options = {{"k", "v"}};
  ServerObjects copy = objs.Copy();
  copy.Users[0].Attributes["externally_managed"] = jsonw::Value(false);
  copy.Options["k"] = "w";
  EXPECT_TRUE(objs.Users[0].IsExternallyManaged()) << "the copy's maps are its own";
  EXPECT_EQ(objs.Options["k"], "v");
  EXPECT_TRUE(copyAttributes({}).empty());
}

class WantPlain : public RevealFormatOptions {
 public:
  std::string RevealFormat() const override { return "plain"; }
  errors::Result<std::string> MarshalJSON() const override {
    return std::string(R"({"format":"plain"})");
  }
};

TEST(AgentRecordsTest, AccountStateRequestLeavesOutWhatIsEmpty) {
  ServerAccountStateRequest req;
  EXPECT_EQ(*EncodeJSON(req), "{}");
  req.PasswordActionReports = {{"1", "root", "p1", true, {}}, {"2", "svc", "", false, {{"weak"}}}};
  req.RevealFormatOptions = std::make_shared<WantPlain>();
  EXPECT_EQ(*EncodeJSON(req), R"({"password_action_reports":[{"account_id":"1","password_id":"p1",)"
                              R"("password_rotated":true,"username":"root"},{"account_id":"2",)"
                              R"("password_faults":[{"fault_type":"weak"}],"password_id":"",)"
                              R"("password_rotated":false,"username":"svc"}],)"
                              R"("reveal_format_options":{"format":"plain"}})");
}

// The controller as the agent would supply it, recording its calls.
class FakeLoop : public AccountEventLoopController {
 public:
  explicit FakeLoop(bool running) : running_(running) {}
  bool IsRunning() override { return running_; }
  void SetAccountEventLoopTicker(std::chrono::nanoseconds d) override {
    calls.push_back("ticker " + std::to_string(d.count() / 1000000000));
  }
  void StartAccountEventLoop() override {
    calls.push_back("start");
    running_ = true;
  }
  void StopAccountEventLoop() override {
    calls.push_back("stop");
    running_ = false;
  }
  std::vector<std::string> calls;

 private:
  bool running_;
};

TEST_F(AgentTest, SyncNotImplementedBeforeAnyHeaderIsRead) {
  auto rc = Client();
  On("POST", "/v1/server_sync",
     {{404, "", {{"Vardeko-Sync-Next", "soon"}, {"X-Account-Event-Loop-Interval", "x"}}}});
  auto loop = std::make_shared<FakeLoop>(false);
  ServerSyncOptions opts{"v1", "", "", loop, nullptr};
  auto r = rc->ServerSync({}, opts);
  EXPECT_TRUE(errors::Is(r.Err, ErrServerSyncNotImplemented())) << r.Err.Message();
  EXPECT_EQ(r.Err, ErrServerSyncNotImplemented());
  EXPECT_FALSE(r.Response);
  EXPECT_TRUE(loop->calls.empty());
  EXPECT_EQ(Requests().back().body, R"({"have":"","protocol":"v1","version":""})");
}

TEST_F(AgentTest, SyncAnswersAndTheirHeaders) {
  auto rc = Client();
  const std::string objects =
      R"({"users":[{"id":"u1","attributes":{"externally_managed":true}}],"groups":[],)"
      R"("options":{"motd":"hi"}})";
  On("POST", "/v1/server_sync",
     {{200,
       objects,
       {{"Vardeko-Sync-Next", "60"},
        {"X-Account-Event-Loop-Interval", "300"},
        {"X-Vemo-Account-Management", "true"},
        {"Vardeko-Sync-Hash", "h1"},
        {"X-Vemo-Protocol-Diagnostics", "v1"},
        {"X-Vemo-Protocol-Diagnostics-Interval", "120"}}},
      {200, "PATCH-BYTES", {{"X-Vemo-Account-Management", "false"}}, "application/vdk-patch-v1"},
      {204, "", {{"Vardeko-Sync-Next", "15"}, {"X-Vemo-Account-Management", "maybe"}}},
      {200, "{}", {{"X-Account-Event-Loop-Interval", "1.5"}}}});
  auto loop = std::make_shared<FakeLoop>(true);
  std::vector<protocoldiag::Settings> diags;
  ServerSyncOptions opts{"v1", "7", "abc", loop,
                         [&](const protocoldiag::Settings& s) { diags.push_back(s); }};

  auto full = rc->ServerSync({}, opts);
  ASSERT_FALSE(full.Err) << full.Err.Message();
  EXPECT_EQ(full.Next, std::chrono::seconds(60));
  ASSERT_TRUE(full.Response && full.Response->ServerObjects);
  EXPECT_EQ(full.Response->RawServerObjects, objects);
  EXPECT_EQ(full.Response->SyncHash, "h1");
  EXPECT_TRUE(full.Response->ServerObjects->Users[0].IsExternallyManaged());
  EXPECT_EQ(full.Response->ServerObjects->Options.at("motd"), "hi");
  EXPECT_THAT(loop->calls, ElementsAre("ticker 300")) << "already running: only the ticker";
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_TRUE(diags[0].Enabled);
  EXPECT_EQ(diags[0].Interval, std::chrono::seconds(120));
  EXPECT_EQ(Requests().back().body, R"({"have":"abc","protocol":"v1","version":"7"})");

  auto patch = rc->ServerSync({}, opts);
  ASSERT_FALSE(patch.Err) << patch.Err.Message();
  EXPECT_EQ(patch.Next, std::chrono::seconds(0)) << "no Vardeko-Sync-Next";
  ASSERT_TRUE(patch.Response);
  EXPECT_FALSE(patch.Response->ServerObjects);
  EXPECT_EQ(patch.Response->Patch, "PATCH-BYTES");
  EXPECT_THAT(loop->calls, ElementsAre("ticker 300", "stop"));

  auto unchanged = rc->ServerSync({}, opts);
  ASSERT_FALSE(unchanged.Err) << unchanged.Err.Message();
  EXPECT_EQ(unchanged.Next, std::chrono::seconds(15));
  EXPECT_FALSE(unchanged.Response);
  EXPECT_THAT(loop->calls, ElementsAre("ticker 300", "stop")) << "unreadable: left alone";
  EXPECT_EQ(Logged("ServerSync: failed to parse server account management header, not managing "
                   "server account password policy")
                .size(),
            1u);

  auto bad = rc->ServerSync({}, opts);
  ASSERT_TRUE(bad.Err);
  EXPECT_THAT(bad.Err.Message(),
              StartsWith("converting accountEventLoopInterval: 1.5 to time.Duation: "
                         "strconv.ParseInt: parsing \"1.5\""));
}

TEST_F(AgentTest, SyncStartsAStoppedLoopAndReportsFailures) {
  auto rc = Client();
  On("POST", "/v1/server_sync",
     {{200, "{}", {{"X-Vemo-Account-Management", "1"}, {"X-Account-Event-Loop-Interval", "30"}}},
      {500, R"({"type":"internal","code":500,"message":"down"})", {{"Vardeko-Sync-Next", "90"}}},
      {200, "{\"users\":7}"}});
  auto loop = std::make_shared<FakeLoop>(false);
  std::vector<protocoldiag::Settings> diags;
  ServerSyncOptions opts{"v1", "", "", loop,
                         [&](const protocoldiag::Settings& s) { diags.push_back(s); }};
  auto started = rc->ServerSync({}, opts);
  ASSERT_FALSE(started.Err) << started.Err.Message();
  EXPECT_THAT(loop->calls, ElementsAre("ticker 30", "start"));

  auto failed = rc->ServerSync({}, opts);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Next, std::chrono::seconds(90)) << "the interval comes with the error";
  EXPECT_FALSE(failed.Response);
  EXPECT_EQ(diags.size(), 1u) << "no diagnostics settings from a failed call";
  EXPECT_EQ(Logged("ServerSync: SyncServerRaw failed").size(), 1u);

  auto undecodable = rc->ServerSync({}, opts);
  EXPECT_TRUE(undecodable.Err);
  EXPECT_FALSE(undecodable.Response);
}

}  // namespace
}  // namespace client::sdk
