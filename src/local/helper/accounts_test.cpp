// The account calls through the app's own connection, against the fake
// service on loopback HTTPS: the enrolment stream with its message order,
// the file it writes and what a second, refused or abandoned enrolment
// leaves; the accounts list; removal and the default account.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "local/helper/agent_test_fixture.h"
#include "local/helper/gui_rpc.h"

namespace local::helper {
namespace {

using std::chrono_literals::operator""h;
using std::chrono_literals::operator""s;
namespace ts = vdk::testsupport;

// One AddAccount stream as the app reads it.
struct Read {
  // In arrival order, and kept even when the call ends with a failure, so a test can check both
  // what came through and how the stream closed.
  std::vector<::helper::AddAccountResponse> msgs;
  grpc::Status status;

  // "ti 0 1 2 error": the kind of each message, updates by number.
  std::string Kinds() const {
    // Blanks separate the messages: an id, updates 0 and 1, then an error give "ti 0 1 error". A
    // later message with no kind set would add just its blank and so still spoil the comparison.
    std::string out;
    for (const auto& m : msgs) {
      if (!out.empty()) out += " ";
      if (m.has_ti()) out += "ti";
      if (m.has_update()) out += std::to_string(m.update().status());
      if (m.has_error()) out += "error";
    }
    return out;
  }
};

class AccountsTest : public testutil::AgentFixture {
 protected:
  // Reads to the end of the stream, so it returns only after the handler has left. A test that
  // must act in the middle of an enrolment has to drive the reader itself.
  Read AddAccount(const std::string& url, const std::string& hint = "") {
    grpc::ClientContext cc;
    // Bounds the read loop below: an enrolment that hangs ends the stream with a deadline status
    // instead of blocking the test run.
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    ::helper::AddAccountRequest req;
    req.set_url(url);
    req.set_team_hint(hint);
    auto reader = Agent().AddAccount(&cc, req);
    Read r;
    ::helper::AddAccountResponse m;
    while (reader->Read(&m)) r.msgs.push_back(m);
    // The final status is asked for once Read has returned false, when no message is left to take.
    // It is stored rather than asserted, because some callers expect a failure.
    r.status = reader->Finish();
    return r;
  }
};

// Two enrolments in a row: the first must store one account, and the second, for the same account,
// must change nothing. The later checks build on the file the first one left.
TEST_F(AccountsTest, AnEnrolmentStreamsItsStagesAndSavesTheDefaultAccountOnce) {
  // A bare host: the enrolment goes to its "/v1".
  const Read r = AddAccount(service_.Base(), "acme");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // The numbers are the raw enum values of the updates. The id comes first even if the work is
  // quicker than the handler, since the sink holds updates back until the id is out.
  ASSERT_EQ(r.Kinds(), "ti 0 1 2 3 4");
  const ::helper::Task& ti = r.msgs[0].ti();
  EXPECT_EQ(ti.id().size(), tasks::kTaskIDLength);
  EXPECT_EQ(ti.id().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  ::helper::Task only_id;
  only_id.set_id(ti.id());
  // Comparing serialized bytes catches any other field set in the task, including one added to the
  // message later, without naming the fields here.
  EXPECT_EQ(ti.SerializeAsString(), only_id.SerializeAsString()) << "ti carries the id only";

  // The last argument of the first recorded browser call is the page address.
  EXPECT_EQ(opener_.WaitForCalls(1).at(0).back(), service_.Base() + "/enroll/E1");
  const auto seen = service_.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().path, "/v1/client_enrollment");
  // The hint passed to the call must reach the service in the request body.
  EXPECT_NE(seen.front().body.find(R"("team_hint":"acme")"), std::string::npos);

  struct stat sb {};
  ASSERT_EQ(::stat(StatePath().c_str(), &sb), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  const std::string saved = *StateBytes();
  // Each token the fake service handed out is searched for in the raw file bytes, so this holds
  // whatever field it might be stored in.
  for (const auto& secret : service_.Issued()) {
    EXPECT_EQ(saved.find(secret), std::string::npos) << "token in clear: " << secret;
  }

  const auto accounts = Accounts();
  ASSERT_EQ(accounts.accounts_size(), 1);
  const ::helper::Account& a = accounts.accounts(0);
  EXPECT_EQ(a.human_name(), "alice@acme");
  EXPECT_EQ(a.username(), "alice");
  EXPECT_EQ(a.teamname(), "acme");
  EXPECT_EQ(a.instance_type(), ::helper::IT_PRIVATE);
  EXPECT_EQ(a.instance_url(), service_.Instance());
  EXPECT_TRUE(a.is_default());
  // No token expiry is stored yet, which counts as not active. The enrolment task may still be
  // listed at this point, but its account id is empty, so it cannot turn the status into
  // AS_LOGGING_IN.
  EXPECT_EQ(a.status(), ::helper::AS_UNKNOWN) << "enrolled, not yet logged in";
  // The task is cancelled as the handler leaves and drops out of the list on another thread,
  // possibly after the client has seen the stream end, hence the polling.
  EXPECT_TRUE(Eventually([&] { return Tasks().tasks_size() == 0; })) << "the task is gone";

  // The same team, URL and user again (the URL now as stored): refused,
  // naming the account, and the file is left byte for byte.
  const Read again = AddAccount(service_.Instance());
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  // The refusal takes the place of update 4. The call's own status stays OK, because a failure
  // inside the enrolment travels as an error message.
  ASSERT_EQ(again.Kinds(), "ti 0 1 2 3 error");
  EXPECT_EQ(again.msgs.back().error().reason(), "an account with team=acme, user=alice, and url=" +
                                                    service_.Instance() + " already exists");
  EXPECT_EQ(*StateBytes(), saved);
}

TEST_F(AccountsTest, ARefusalAfterContactingTheServiceEndsWithOneErrorAndWritesNothing) {
  service_.On("POST", "/v1/client_enrollment",
              {vdktest::Answer(403, R"({"message":"enrollment refused"})")});
  const Read r = AddAccount(service_.Instance());
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // The service's answer ends the enrolment after update 1, so update 2 is missing and the browser
  // is not opened.
  ASSERT_EQ(r.Kinds(), "ti 0 1 error");
  EXPECT_NE(r.msgs.back().error().reason().find("403"), std::string::npos)
      << r.msgs.back().error().reason();
  // No state file exists at all, as nothing was saved before the refusal either.
  EXPECT_FALSE(StateBytes());
  EXPECT_TRUE(opener_.Calls().empty());
}

// The URL is normalised before the sink and the task are created, so a bad one comes back as the
// status of the call and not as an error message in the stream.
TEST_F(AccountsTest, AnUnacceptableURLFailsTheCallBeforeAnyMessage) {
  struct Case {
    std::string url;
    std::string message;
  };
  // The second case shows that plain http is refused for a loopback address too; the last one that
  // port 0 is out of range.
  const std::vector<Case> cases = {
      {"ftp://x", "only 'https' scheme is permitted"},
      {"http://127.0.0.1:8443", "only 'https' scheme is permitted"},
      {"https://bad_host/", "not a valid RFC1123 hostname or IP address"},
      {"https://x.example.com:0", "port number outside valid range"},
  };
  for (const Case& c : cases) {
    const Read r = AddAccount(c.url);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNKNOWN) << c.url;
    EXPECT_EQ(r.status.error_message(), c.message) << c.url;
    EXPECT_TRUE(r.msgs.empty()) << c.url;
  }
  EXPECT_EQ(Tasks().tasks_size(), 0);
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(AccountsTest, ClosingTheStreamDuringTheBrowserWaitDropsTheTaskAndWritesNothing) {
  service_.approve_at_first_poll = false;  // nobody approves
  grpc::ClientContext cc;
  ::helper::AddAccountRequest req;
  req.set_url(service_.Instance());
  auto reader = Agent().AddAccount(&cc, req);
  std::string kinds;
  ::helper::AddAccountResponse m;
  // Stops at update 2, since without approval no further message comes and another Read would
  // block. An error message has no update set and would add "0", which makes the assertion below
  // fail.
  while (kinds != "ti012" && reader->Read(&m)) {
    kinds += m.has_ti() ? "ti" : std::to_string(m.update().status());
  }
  ASSERT_EQ(kinds, "ti012");
  const auto listed = Tasks();
  ASSERT_EQ(listed.tasks_size(), 1);
  EXPECT_EQ(listed.tasks(0).task_type(), ::helper::TT_ADD_ACCOUNT);
  EXPECT_EQ(listed.tasks(0).status(), ::helper::TS_WORKING);
  EXPECT_EQ(listed.tasks(0).account_id(), "");
  EXPECT_EQ(listed.tasks(0).title(), "");
  EXPECT_EQ(listed.tasks(0).action(), "");

  // TryCancel only asks for the cancellation and returns; Finish then reports how the call ended.
  cc.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Eventually([&] { return Tasks().tasks_size() == 0; }));
  // Checked after the task has left the list, when no enrolment work remains that could still
  // write the file.
  EXPECT_FALSE(StateBytes());
}

// Three accounts differ in expiry, user and URL: one expires in the future, one in the past and
// one has no expiry. The empty default id must match none of them.
TEST_F(AccountsTest, TheListShowsEachAccountsStatusKindAndDefault) {
  // Two hours either way leave ample room for a slow run, as the service side compares with the
  // real clock.
  const auto future = *timestamp::Now().Add(2h).UTC().FormatRFC3339();
  const auto past = *timestamp::Now().Add(-2h).UTC().FormatRFC3339();
  WriteStateText(R"({"version":"v1","teams":[)"
                 R"({"id":"a","name":"acme","user":"ann","url":"https://app.vardeko.com/v1",)"
                 R"("client_token_expires":")" +
                 future +
                 R"("},)"
                 R"({"id":"b","name":"beta","url":"https://app.vardeko.com",)"
                 R"("client_token_expires":")" +
                 past +
                 R"("},)"
                 R"({"id":"c","name":"gamma","user":"gus","url":"https://eu.example.com/v1"}],)"
                 R"("default_team":""})");
  const auto got = Accounts();
  ASSERT_EQ(got.accounts_size(), 3);
  EXPECT_EQ(got.accounts(0).status(), ::helper::AS_ACTIVE);
  EXPECT_EQ(got.accounts(0).instance_type(), ::helper::IT_PUBLIC_SAAS);
  EXPECT_EQ(got.accounts(1).status(), ::helper::AS_UNKNOWN);
  // The name is built as user, "@", team; with no user stored only "@beta" is left.
  EXPECT_EQ(got.accounts(1).human_name(), "@beta");
  // The public kind is recognised by the host followed by "/", which this URL lacks.
  EXPECT_EQ(got.accounts(1).instance_type(), ::helper::IT_PRIVATE) << "host without a slash";
  EXPECT_EQ(got.accounts(2).status(), ::helper::AS_UNKNOWN);
  EXPECT_EQ(got.accounts(2).instance_type(), ::helper::IT_PRIVATE);
  for (const auto& a : got.accounts()) EXPECT_FALSE(a.is_default()) << a.id();

  // Each call reads the file anew, so a broken file must give an error and not the list of the
  // call before.
  WriteStateText("{not json");
  ::helper::GetAccountsResponse resp;
  EXPECT_EQ(Call(&::helper::Agent::Stub::GetAccounts, {}, &resp).error_code(),
            grpc::StatusCode::UNKNOWN);
}

// The time is passed in, so the boundary can be tested to the second: with now at 10:00:00 an
// expiry of 10:00:00 is active and one of 09:59:59 is not.
TEST(TeamStateToAccountTest, ActiveUntilAndIncludingTheExpiry) {
  const timestamp::Time now = *timestamp::Parse("2030-06-01T10:00:00Z");
  struct Case {
    std::string expires;  // "" unset
    ::helper::AccountStatus want;
  };
  const std::vector<Case> cases = {
      {"2030-06-01T10:00:00Z", ::helper::AS_ACTIVE},
      {"2030-06-01T10:00:01Z", ::helper::AS_ACTIVE},
      {"2030-06-01T09:59:59Z", ::helper::AS_UNKNOWN},
      {"", ::helper::AS_UNKNOWN},
  };
  for (const Case& c : cases) {
    local::state::TeamState t;
    t.Name = "acme";
    // Left alone, the expiry keeps its zero time, the unset case.
    if (!c.expires.empty()) t.ClientTokenExpires = *timestamp::Parse(c.expires);
    EXPECT_EQ(teamStateToAccount(t, true, now).status(), c.want) << c.expires;
  }
}

TEST_F(AccountsTest, RemovingAndChoosingAccountsKeepTheDefaultSound) {
  // A fatal assertion inside a helper function only leaves that function; the wrapper makes it end
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(ts::WriteState(
      tmp_.Path(),
      {ts::Account(ts::kA, "alpha"), ts::Account(ts::kB, "beta"), ts::Account(ts::kC, "gamma")}));
  ::helper::UseAccountResponse used;
  ::helper::UseAccountRequest use;
  use.set_id(std::string(ts::kB));
  ASSERT_TRUE(Call(&::helper::Agent::Stub::UseAccount, use, &used).ok());
  const auto chosen = Accounts();
  ASSERT_EQ(chosen.accounts_size(), 3);
  // Compares both ways: the chosen account must be the default and the other two must not be.
  for (const auto& a : chosen.accounts()) EXPECT_EQ(a.is_default(), a.id() == ts::kB) << a.id();
  auto saved = local::state::LoadState("");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DefaultTeamID, ts::kB);

  // Ids compare exactly: another letter case is another id.
  const std::string before = *StateBytes();
  struct stat sb_before {};
  ASSERT_EQ(::stat(StatePath().c_str(), &sb_before), 0);
  for (const std::string id : {"nope", "22222222-2222-4222-8222-22222222222B"}) {
    use.set_id(id);
    grpc::Status st = Call(&::helper::Agent::Stub::UseAccount, use, &used);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "State: couldn't find account with id: " + id);
  }
  struct stat sb_after {};
  ASSERT_EQ(::stat(StatePath().c_str(), &sb_after), 0);
  EXPECT_EQ(*StateBytes(), before);
  // A file replaced by one with equal bytes would pass the content check, but would normally show
  // another inode.
  EXPECT_EQ(sb_after.st_ino, sb_before.st_ino) << "not written at all";

  ::helper::RemoveAccountResponse removed;
  ::helper::RemoveAccountRequest remove;
  // Removing an id that is not there succeeds, unlike choosing one as the default.
  remove.set_id("unknown");
  ASSERT_TRUE(Call(&::helper::Agent::Stub::RemoveAccount, remove, &removed).ok());
  // This is the current default, so its removal must also move the default to another account.
  remove.set_id(std::string(ts::kB));
  ASSERT_TRUE(Call(&::helper::Agent::Stub::RemoveAccount, remove, &removed).ok());
  auto got = Accounts();
  ASSERT_EQ(got.accounts_size(), 2);
  EXPECT_EQ(got.accounts(0).id(), ts::kA);
  EXPECT_TRUE(got.accounts(0).is_default()) << "the first remaining account";
  // The first of these is the default again, and the second is the last account left.
  for (std::string_view id : {ts::kA, ts::kC}) {
    remove.set_id(std::string(id));
    ASSERT_TRUE(Call(&::helper::Agent::Stub::RemoveAccount, remove, &removed).ok());
  }
  EXPECT_EQ(Accounts().accounts_size(), 0);
  auto st = local::state::LoadState("");
  ASSERT_TRUE(st);
  // With no account left the default is cleared, so it does not name a removed one.
  EXPECT_EQ(st->DefaultTeamID, "");
}

}  // namespace
}  // namespace local::helper
