#include "local/enroll/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/sdk/client.h"
#include "client/sdk/enroll.h"
#include "client/sdk/service_test_util.h"
#include "keyring/keychain/keychain.h"
#include "keyring/keychain_keyring.h"
#include "keyring/keyring.h"
#include "testing/file_modes.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "text/sprintf.h"
#include "text/text.h"
#include "utils/url.h"

namespace local::enroll {
namespace {

using client::sdk::testsupport::Answer;
using local::state::TeamPtr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vdk::interaction::AnswerQueue;
using vdk::interaction::ConfirmResult;

constexpr std::string_view kFacts = R"({"hostname":"test-host","os":"linux"})";
constexpr std::string_view kOld = "11111111-1111-4111-8111-111111111111";

// Answers the unenrol confirmation as told and records what was shown; the
// other questions are not asked by this package.
class FakeActivities final : public vdk::interaction::Activities {
 public:
  std::optional<ConfirmResult> answer;  // none: never answered
  std::vector<std::string> asked;

  AnswerQueue<ConfirmResult> ConfirmUnenrollFromTeam(const ctx::Context&,
                                                     std::string description) override {
    asked.push_back(std::move(description));
    if (!answer) return std::make_shared<conc::Chan<ConfirmResult>>(1);
    return vdk::interaction::Answered(*answer);
  }
  AnswerQueue<ConfirmResult> ConfirmWithWarning(const ctx::Context& c, std::string q) override {
    return ConfirmUnenrollFromTeam(c, std::move(q));
  }
  AnswerQueue<ConfirmResult> ConfirmToExit(const ctx::Context&, std::string) override {
    ADD_FAILURE();
    return nullptr;
  }
  AnswerQueue<vdk::interaction::ADCredentials> RequestActiveDirectoryCredentials(
      const ctx::Context&, std::vector<std::string>) override {
    ADD_FAILURE();
    return nullptr;
  }
  AnswerQueue<vdk::interaction::UserAccessMethodResult> RequestUserAccessMethod(
      const ctx::Context&, std::string, std::vector<client::sdk::UserAccessMethod>) override {
    ADD_FAILURE();
    return nullptr;
  }
  AnswerQueue<vdk::interaction::UserAccessMethodResultForGeneratedRecords>
  RequestUserAccessMethodForGeneratedRecords(const ctx::Context&, std::string,
                                             std::vector<apiclient::UserAccessMethod>) override {
    ADD_FAILURE();
    return nullptr;
  }
  AnswerQueue<vdk::interaction::AccessRequestPendingResult> ShowAccessRequestPending(
      const ctx::Context&, std::string, std::string) override {
    ADD_FAILURE();
    return nullptr;
  }
  errors::Status WarningWithoutPrompt(const ctx::Context&, std::string) override { return {}; }
};

// A caller of the enrolment: records statuses and opened pages (in the
// order of everything else that happens, through `events`), keeps the state
// of a temporary Data directory.
class FakeUI final : public UI {
 public:
  FakeUI(std::string dir, std::vector<std::string>* events) : dir_(std::move(dir)), ev_(events) {}

  std::vector<int> statuses;

  void AddAccountUpdateState(AddAccountStatus s) override {
    statuses.push_back(static_cast<int>(s));
  }
  errors::Result<client::sdk::Options> ClientOptions(const ctx::Context&) override {
    return client::sdk::Options{};
  }
  void OpenURL(std::string_view url, std::string_view purpose) override {
    ev_->push_back("open " + std::string(url) + " to " + std::string(purpose));
  }
  errors::Result<local::state::State*> StateIgnoreOptions() override {
    if (!state_) {
      auto st = local::state::LoadState(dir_);
      if (!st) return errors::Fail(st.error());
      state_ = std::move(*st);
    }
    return &*state_;
  }
  errors::Status SaveChange(const local::state::StateChange& change) override {
    auto saved = local::state::UpdateStateFile(ctx::Background(), change, {.dir = dir_});
    if (!saved) return errors::Fail(saved.error());
    return {};
  }
  errors::Status CheckSaveChange() override { return local::state::CheckUpdatable(dir_); }
  errors::Result<std::string> DeviceFacts(const ctx::Context&) override {
    return std::string(kFacts);
  }
  errors::Result<std::shared_ptr<client::sdk::DeviceEnrollmentClient>> EnrollmentClient(
      std::string_view url) override {
    return client::sdk::NewClientEnrollmentClient(url, client::sdk::Options{});
  }

 private:
  std::string dir_;
  std::vector<std::string>* ev_;
  std::optional<local::state::State> state_;
};

class EnrollTest : public client::sdk::testsupport::FakeService {
 protected:
  void SetUp() override {
    FakeService::SetUp();
    saved_user_ = vdk::interaction::User();
    vdk::interaction::SetUser(activities_);
  }
  void TearDown() override {
    vdk::interaction::SetUser(saved_user_);
    FakeService::TearDown();
  }

  std::string Instance() const { return Origin() + "/v1"; }
  std::string Dir() const { return tmp_.Path().string(); }
  std::string StateBytes() const { return vdktest::ReadFile(tmp_.Path() / "state.json"); }
  ctx::Context Sealing() const {
    return keyring::WithKeyring(
        ctx::Background(),
        keyring::NewKeychainKeyring("keychain", keyring::NewKeychainWrapper(keychain_)));
  }

  // An existing account "old" on this service with plain tokens.
  void WriteOld(std::string name = "acme", std::string user = "ann") {
    auto st = local::state::LoadState(Dir());
    ASSERT_TRUE(st);
    auto t = std::make_shared<local::state::TeamState>();
    t->ID = std::string(kOld);
    t->Name = std::move(name);
    t->User = std::move(user);
    t->URL = Instance();
    t->RawToken = "plain-device";
    t->RawClientToken = "plain-client";
    ASSERT_TRUE(st->AddTeam(t, false));
    ASSERT_TRUE(st->Save());
  }

  // The service's side of a browser enrolment approved at the second read.
  void Script(std::string complete_host = "") {
    const std::string e = Origin() + "/v1/client_enrollment/E1";
    auto handle = [&](bool done) {
      return nlohmann::json{{"id", "E1"},
                            {"url", e},
                            {"token_url", e + "/token"},
                            {"complete_enrollment_url",
                             (complete_host.empty() ? Origin() : complete_host) + "/enroll/E1"},
                            {"completed", done}}
          .dump();
    };
    On("POST", "/v1/client_enrollment", {{200, handle(false)}});
    On("GET", "/v1/client_enrollment/E1", {{200, handle(false)}, {200, handle(true)}});
    On("POST", "/v1/client_enrollment/E1/token", {{200, R"({"bearer_token":"device-new"})"}});
    On("GET", "/v1/info", {{200, R"({"team":"acme","user":"ann","current_capabilities":[]})"}});
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  vdktest::TempDir tmp_;
  std::shared_ptr<keyring::keychain::MemoryKeychain> keychain_ =
      std::make_shared<keyring::keychain::MemoryKeychain>();
  std::shared_ptr<FakeActivities> activities_ = std::make_shared<FakeActivities>();
  std::shared_ptr<vdk::interaction::Activities> saved_user_;
  std::vector<std::string> events_;
  FakeUI ui_{tmp_.Path().string(), &events_};
};

TEST(MungePlatformURLTest, ReadsEachFormAsOneBaseAndGivesBarePathsTheVersion) {
  vdktest::ScopedEnv insecure{"VDK_ALLOW_INSECURE_HTTP", std::nullopt};
  struct Case {
    std::string in, want;  // want empty: refused with err
    std::string err = "";
  } const cases[] = {
      {"https://acme.example.com", "https://acme.example.com/v1"},
      {"https://acme.example.com/", "https://acme.example.com/v1"},
      {"https://acme.example.com:8443/v1", "https://acme.example.com:8443/v1"},
      // Every way of writing one base is that base.
      {"https://acme.example.com/v1/", "https://acme.example.com/v1"},
      {"https://acme.example.com//", "https://acme.example.com/v1"},
      {"https://acme.example.com:8443//v1//", "https://acme.example.com:8443/v1"},
      {"https://acme.example.com/api/", "https://acme.example.com/api"},
      {"https://acme.example.com/api", "https://acme.example.com/api"},
      {"https://acme.example.com/x/v1", "https://acme.example.com/x/v1"},
      // Without a scheme, the message says what to write instead of what a
      // URL parser made of "host:port".
      {"acme.example.com", "",
       "only 'https' scheme is permitted: \"acme.example.com\" has no scheme; the URL needs "
       "https:// in front, as in \"https://acme.example.com\""},
      {"acme.example.com:8443", "",
       "only 'https' scheme is permitted: \"acme.example.com:8443\" has no scheme; the URL "
       "needs https:// in front, as in \"https://acme.example.com:8443\""},
      {"127.0.0.1:8443/v1", "",
       "only 'https' scheme is permitted: \"127.0.0.1:8443/v1\" has no scheme; the URL needs "
       "https:// in front, as in \"https://127.0.0.1:8443/v1\""},
      {"http://acme.example.com", "", "only 'https' scheme is permitted"},
  };
  for (const Case& c : cases) {
    auto got = MungePlatformURL(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_TRUE(errors::Is(got.error(), utils::ErrOnlyHttps())) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(EnrollTest, BrowserEnrolmentReportsInOrderOpensOnceAndStoresSealedOnce) {
  ASSERT_NO_FATAL_FAILURE(WriteOld("beta", "bob"));
  Script();
  const auto c = Sealing();
  auto got = Exec(c, ui_, {.TeamHint = "acme", .URL = Instance(), .SetDefault = true});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(ui_.statuses, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_THAT(events_, ElementsAre("open " + Origin() + "/enroll/E1 to complete enrollment"));
  EXPECT_THAT(Paths(), ElementsAre("POST /v1/client_enrollment", "GET /v1/client_enrollment/E1",
                                   "GET /v1/client_enrollment/E1",
                                   "POST /v1/client_enrollment/E1/token", "GET /v1/info"));
  // The facts travel as a JSON value, not as a string holding one.
  auto body = nlohmann::json::parse(Requests()[0].body);
  EXPECT_EQ(body["info"], nlohmann::json::parse(kFacts));
  EXPECT_EQ(body["type"], "client");
  EXPECT_EQ(body["team_hint"], "acme");
  EXPECT_EQ(Requests()[4].Header("Authorization"), "Bearer device-new");

  EXPECT_EQ(got->Name, "acme");
  EXPECT_EQ(got->User, "ann");
  EXPECT_EQ(got->URL, Instance());
  EXPECT_FALSE(got->ID.empty());
  auto st = local::state::LoadState(Dir());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Teams.size(), 2u);
  EXPECT_EQ(st->DefaultTeamID, got->ID);
  const std::string bytes = StateBytes();
  for (const char* plain : {"device-new", "plain-device", "plain-client"}) {
    EXPECT_THAT(bytes, ::testing::Not(HasSubstr(plain))) << plain;
  }
  auto stored = st->FindTeamStateByID(got->ID);
  EXPECT_EQ(stored->GetDecryptedToken(c).value_or(""), "device-new");
  EXPECT_TRUE(stored->RawClientToken.empty());
  EXPECT_TRUE(stored->TokenRefreshAfter.IsZero());
  EXPECT_GT(stored->LastUsed, 0u);
}

TEST_F(EnrollTest, FailuresLeaveTheStateFileAsItWas) {
  ASSERT_NO_FATAL_FAILURE(WriteOld());
  const std::string before = StateBytes();
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string err;
    std::vector<int> statuses;
  } const cases[] = {
      {"page on another host",
       [&] { Script("https://evil.example.com"); },
       "the complete enrollment URL (https://evil.example.com) does not match the client URL",
       {0, 1}},
      {"read fails while waiting",
       [&] {
         Script();
         On("GET", "/v1/client_enrollment/E1", {{500, R"({"message":"boom"})"}});
       },
       "boom",
       {0, 1, 2}},
      {"token owner unknown",
       [&] {
         Script();
         On("GET", "/v1/info", {{401, R"({"message":"no such token"})"}});
       },
       "no such token",
       {0, 1, 2, 3}},
      // The confirmed re-enrolment: the old account is to go in the final
      // save, which a duplicate of another account fails.
      {"duplicate",
       [&] { Script(); },
       "an account with team=acme, user=ann, and url=",
       {0, 1, 2, 3}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUI ui(Dir(), &events_);
    tc.script();
    auto got = Exec(Sealing(), ui,
                    {.TeamHint = "acme",
                     .URL = Instance(),
                     .RemoveID = tc.name == "duplicate" ? "" : std::string(kOld)});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(tc.err));
    EXPECT_EQ(ui.statuses, tc.statuses);
    EXPECT_EQ(StateBytes(), before);
  }
}

// Each enrolment the service completes is a device there: a state that
// could not take the account fails before the first request, or every
// retry would leave one more device that no client holds.
TEST_F(EnrollTest, AStateThatCannotTakeTheAccountFailsBeforeTheServiceIsAsked) {
  Script();
  On("POST", "/v1/unbound_client_enrollment", {{200, R"({"bearer_token":"device-tok"})"}});
  const std::string advice(local::state::kUnreadableStateAdvice);
  struct Case {
    std::string content;
    std::string err;  // the start of the message; it ends in the advice
  } const cases[] = {
      {"[]", "state: parse " + Dir() + "/state.json: json: cannot unmarshal array"},
      {"null", "state: parse " + Dir() + "/state.json: json: cannot unmarshal null"},
      {R"({"teams":5})", "state: parse " + Dir() + "/state.json: json: cannot unmarshal number"},
      {R"({"version":"v9","teams":null})", "state.json: invalid version: 'v9'"},
      {R"({"teams":null})", "state.json: invalid version: ''"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.content);
    vdktest::WriteFile(tmp_.Path() / "state.json", tc.content);
    FakeUI ui(Dir(), &events_);
    auto got = Exec(Sealing(), ui, {.TeamHint = "acme", .URL = Instance()});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(tc.err));
    EXPECT_THAT(got.error().Message(), ::testing::EndsWith(advice));
    EXPECT_TRUE(ui.statuses.empty());
    FakeUI token_ui(Dir(), &events_);
    auto token = ExecToken(Sealing(), token_ui, "acme", Instance(), true, "s3cret");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), got.error().Message());
    EXPECT_EQ(StateBytes(), tc.content);
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(events_.empty());
}

// A save needs a Data directory this user can add files to, and the state
// lock to open.
TEST_F(EnrollTest, AStateDirectoryThatCannotTakeTheSaveFailsBeforeTheServiceIsAsked) {
  Script();
  On("POST", "/v1/unbound_client_enrollment", {{200, R"({"bearer_token":"device-tok"})"}});
  ASSERT_NO_FATAL_FAILURE(WriteOld());
  const std::string before = StateBytes();
  auto enrol = [&] {
    FakeUI ui(Dir(), &events_);
    auto got = Exec(Sealing(), ui, {.TeamHint = "acme", .URL = Instance()});
    auto token = ExecToken(Sealing(), ui, "beta", Instance(), true, "s3cret");
    if (got || token) return std::string("enrolled");
    if (got.error().Message() != token.error().Message()) return std::string("two errors");
    return got.error().Message();
  };

  ASSERT_EQ(::chmod(Dir().c_str(), 0500), 0);
  const std::string unwritable = vdktest::InThreadBoundByFileModes(enrol);
  ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
  EXPECT_EQ(unwritable, "access " + Dir() + ": permission denied");

  std::filesystem::create_directory(tmp_.Path() / "state.lockfile");
  EXPECT_EQ(enrol(), "open " + Dir() + "/state.lockfile: is a directory");
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(StateBytes(), before);
}

// A user part is never sent to the service, so it would only be stored with
// the account and shown wherever its URL is.
TEST_F(EnrollTest, AnInstanceURLWithAUserPartIsRefusedBeforeAnythingIsSentOrStored) {
  Script();
  On("POST", "/v1/unbound_client_enrollment", {{200, R"({"bearer_token":"device-tok"})"}});
  const std::string host = Origin().substr(std::string_view("https://").size());
  const std::string url = "https://someone:pw-s3cret@" + host + "/v1";
  const std::string want = text::Sprintf(std::string(client::sdk::kInstanceURLUserInfo),
                                         text::Quote("https://xxxxx:xxxxx@" + host + "/v1"));
  auto got = Exec(Sealing(), ui_, {.TeamHint = "acme", .URL = url});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want);
  auto token = ExecToken(Sealing(), ui_, "acme", url, true, "s3cret");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), want);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path() / "state.json"));

  auto munged = MungePlatformURL("https://someone:pw-s3cret@acme.example.com/");
  ASSERT_FALSE(munged);
  EXPECT_EQ(munged.error().Message(),
            text::Sprintf(std::string(client::sdk::kInstanceURLUserInfo),
                          text::Quote("https://xxxxx:xxxxx@acme.example.com/v1")));
}

TEST_F(EnrollTest, AConfirmedReEnrolmentReplacesTheOldAccountInTheSameSave) {
  ASSERT_NO_FATAL_FAILURE(WriteOld());
  Script();
  auto got = Exec(
      Sealing(), ui_,
      {.TeamHint = "acme", .URL = Instance(), .SetDefault = false, .RemoveID = std::string(kOld)});
  ASSERT_TRUE(got) << got.error().Message();
  auto st = local::state::LoadState(Dir());
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_NE(st->Teams[0]->ID, kOld);
  // The only account is the default even with set default off.
  EXPECT_EQ(st->DefaultTeamID, got->ID);

  // --force: the duplicate is replaced and gets a new id.
  Script();
  auto again = Exec(Sealing(), ui_, {.TeamHint = "acme", .URL = Instance(), .Replace = true});
  ASSERT_TRUE(again) << again.error().Message();
  st = local::state::LoadState(Dir());
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_NE(st->Teams[0]->ID, got->ID);
}

TEST_F(EnrollTest, TokenEnrolmentStoresAUserlessAccountOnceAndAsksNothing) {
  On("POST", "/v1/unbound_client_enrollment", {{200, R"({"bearer_token":"device-tok"})"}});
  ASSERT_TRUE(ExecToken(Sealing(), ui_, "acme", Instance(), true, "s3cret"));
  EXPECT_TRUE(ui_.statuses.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_THAT(Paths(), ElementsAre("POST /v1/unbound_client_enrollment"));
  auto body = nlohmann::json::parse(Requests()[0].body);
  EXPECT_EQ(body, nlohmann::json::parse(std::string(R"({"type":"client","team_name":"acme",)") +
                                        R"("token_secret":"s3cret","info":)" + std::string(kFacts) +
                                        "}"));
  auto st = local::state::LoadState(Dir());
  ASSERT_EQ(st->Teams.size(), 1u);
  EXPECT_EQ(st->Teams[0]->User, "");
  EXPECT_EQ(st->Teams[0]->GetDecryptedToken(Sealing()).value_or(""), "device-tok");
  EXPECT_THAT(StateBytes(), ::testing::Not(HasSubstr("device-tok")));

  const std::string before = StateBytes();
  FakeUI ui(Dir(), &events_);
  auto dup = ExecToken(Sealing(), ui, "ACME", Instance(), true, "s3cret");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "an account with team=acme and url=" + Instance() + " already exists");
  EXPECT_EQ(StateBytes(), before);
}

TEST_F(EnrollTest, RemoveByIDAsksUnlessSkippedAndEachRefusalKeepsTheAccount) {
  ASSERT_NO_FATAL_FAILURE(WriteOld());
  const std::string before = StateBytes();
  auto unknown = RemoveByID(ctx::Background(), ui_, "nope", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(no team with ID "nope" found)");
  EXPECT_TRUE(activities_->asked.empty());

  auto [cancelled, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  struct Case {
    std::optional<ConfirmResult> answer;
    ctx::Context c;
    std::string err;
  } const cases[] = {
      {ConfirmResult{.Err = {}, .Result = false}, ctx::Background(),
       "unenrollment cancelled by user"},
      {ConfirmResult{.Err = ctx::Canceled()}, ctx::Background(), "unenrollment cancelled"},
      {ConfirmResult{.Err = errors::New("tty gone")}, ctx::Background(),
       "unenrollment cancelled: tty gone"},
      {std::nullopt, cancelled, "unenrollment cancelled: context canceled"},
  };
  for (const Case& tc : cases) {
    activities_->answer = tc.answer;
    auto r = RemoveByID(tc.c, ui_, kOld, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), tc.err);
    EXPECT_EQ(StateBytes(), before);
  }
  ASSERT_EQ(activities_->asked.size(), 4u);
  EXPECT_THAT(activities_->asked[0], HasSubstr("Account  acme (default, current)\n"));

  activities_->answer = ConfirmResult{.Err = {}, .Result = true};
  ASSERT_TRUE(RemoveByID(ctx::Background(), ui_, kOld, false));
  EXPECT_TRUE(local::state::LoadState(Dir())->Teams.empty());
  EXPECT_TRUE((*ui_.StateIgnoreOptions())->Teams.empty());

  // Skipping the confirmation asks nothing.
  ASSERT_NO_FATAL_FAILURE(WriteOld());
  FakeUI ui(Dir(), &events_);
  activities_->asked.clear();
  ASSERT_TRUE(RemoveByID(ctx::Background(), ui, kOld, true));
  EXPECT_TRUE(activities_->asked.empty());
  EXPECT_TRUE(local::state::LoadState(Dir())->Teams.empty());
}

}  // namespace
}  // namespace local::enroll
