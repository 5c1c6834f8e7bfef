// The `saas` commands, run through the real program in workload-token mode
// against the fake service on loopback. Passwords are sealed and opened by
// python3-jwcrypto, an independent JOSE implementation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/vdk/run_vdk.h"
#include "cmd/vdk/vault_test_support.h"
#include "jose/jwcrypto_test_util.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vdktest::Ran;

// The strings below are built in order of declaration, each from the one before, so an entry has
// to stay after the one it extends. The ids i1 and a1 in them are those that Known() serves, which
// is how a lookup by name ends on these paths.
constexpr char kApps[] = "/v1/teams/acme/saas_apps";
const std::string kApp = std::string(kApps) + "/i1";
const std::string kAccounts = kApp + "/accounts";
const std::string kAccount = kAccounts + "/a1";

// One access method on the account a1 with one condition.
json Method(const std::string& identity, const std::string& type, bool met) {
  // The identity has no effect on the fake; it is the mark by which a test sees in the request
  // body which method was taken. The outer braces of conditionals make an array holding one
  // object, since nlohmann::json reads a brace list made up of key-value pairs as an object. There
  // is no rule_ids key here, which the reveal test relies on.
  return {{"identity", identity},
          {"access_credential", "password"},
          {"resource_status", "available"},
          {"details",
           {{"_type", "service_account"}, {"account_id", "a1"}, {"privileges", json::array()}}},
          {"conditionals",
           {{{"type", type}, {"condition_is_met", met}, {"access_request_type_id", "art-1"}}}}};
}
// Puts items under "list" as they stand, so even a single item must come wrapped: json::array({x})
// gives {"list":[x]}.
std::string List(const json& items) {
  json out = json::object();
  out["list"] = items;
  return out.dump();
}

// Runs each command as a process of its own against the fake service. A test first sets the
// answers, mostly through Known(), then calls Run, and last compares the exit code and output with
// the requests the service recorded.
class SaasCommandsTest : public vdktest::VaultCommandsTest {
 protected:
  // `vdk saas SUB --team acme ARGS...` in workload-token mode.
  Ran Run(const std::string& sub, const std::vector<std::string>& args) {
    // The test's own words follow the team, so a bare word such as "extra" reaches the subcommand
    // as a positional argument.
    std::vector<std::string> all{"saas", sub, "--team", "acme"};
    all.insert(all.end(), args.begin(), args.end());
    return RunWorkload(all);
  }
  // The header of a page that has a successor. The link is absolute, on the fake service's own
  // base, and query brings its own question mark.
  std::vector<std::pair<std::string, std::string>> Next(const std::string& path,
                                                        const std::string& query) const {
    return {{"Link", "<" + service_.Base() + path + query + ">; rel=\"next\""}};
  }

  // A team vault key pair made by jwcrypto, its public half served; the
  // private JWK.
  json VaultKey() {
    // The private half stays with the test: a password that it opens must have been sealed to the
    // served key.
    json key = vdktest::MakeVaultKey();
    service_.OnPath("/v1/teams/acme/vault/jwks.json", {{200, key["pub"].dump()}});
    return key["priv"];
  }

  // The instance "crm" (i1) and its account a1, found by name.
  void Known(const std::string& username = "svc-bot") {
    // Together the three answers carry a command from names to a usable account: the instance list
    // gives i1, the account list gives a1, and the last one gives a way in.
    service_.OnPath(
        kApps,
        {{200, List(json::array({{{"app_instance_id", "i1"}, {"app_instance_name", "crm"}}}))}});
    // The fields sit inside an "account" object, one level below the list item. Commands look the
    // account up as "bot" but print its username, so that is the part a test can vary.
    service_.OnPath(kAccounts,
                    {{200, List(json::array({{{"account",
                                               {{"id", "a1"},
                                                {"name", "bot"},
                                                {"username", username},
                                                {"availability_status", "available"}}}}}))}});
    // One method with its condition met leaves nothing to choose and nothing to request. Tests
    // that need another situation set this path again after calling Known().
    service_.OnPath(kAccount + "/user_access_methods",
                    {{200, List(json::array({Method("svc", "mfa", true)}))}});
  }
  // The requests on account a1's own paths, or on a path with an empty
  // segment.
  std::vector<vdktest::Seen> AccountCalls() {
    // Lists and lookups are left out, so a test can count just what was done to the account.
    std::vector<vdktest::Seen> out;
    for (auto& s : service_.Requests()) {
      // The trailing slash also leaves out a plain read of the account itself. The second test
      // catches an empty id, which would give a path like /accounts//reveal_credentials that the
      // prefix misses.
      if (s.path.starts_with(kAccount + "/") || s.path.find("//") != std::string::npos) {
        out.push_back(s);
      }
    }
    return out;
  }
};

// No answers are set here, because each case has to be turned down on its flags alone.
TEST_F(SaasCommandsTest, FlagChecksFailBeforeAnyRequest) {
  struct Case {
    std::string sub;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"reveal",
       {"--app-name", "crm", "--account-name", "bot", "extra"},
       "reveal does not take arguments"},
      {"rotate",
       {"--account-name", "bot"},
       "rotate requires either --app-name or --app-instance-id"},
      {"update",
       {"--app-name", "crm", "--app-instance-id", "i1", "--account-name", "bot"},
       "--app-name and --app-instance-id are mutually exclusive"},
      {"reveal",
       {"--app-name", "crm"},
       "reveal requires one of --account-name, --account-id, or --user-name"},
      {"reveal",
       {"--app-name", "crm", "--account-id", "a1", "--user-name", "u"},
       "--account-name, --account-id, and --user-name are mutually exclusive"},
      {"list-apps", {"extra"}, "list-apps does not take arguments"},
      {"list-accounts", {}, "list-accounts requires either --app-name or --app-instance-id"},
  };
  for (const Case& c : cases) ExpectFailure(Run(c.sub, c.args), c.message);
  // Checked once after the loop: recorded requests add up over the runs, so one sent by any case
  // would show here.
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(SaasCommandsTest, ListsFollowPagesAndPrintRowsInFieldOrder) {
  // Two answers for one path, the first with a link to the second. They are set again before the
  // JSON run because the first run has already gone through both pages.
  const auto pages = [&] {
    service_.OnPath(
        std::string(kApps),
        {{200, List(json::array({{{"app_instance_id", "i1"}, {"app_instance_name", "crm"}}})),
          Next(kApps, "?offset=o2&count=5")},
         {200, List(json::array({{{"app_instance_id", "i2"}, {"app_instance_name", "hr"}}}))}});
  };
  pages();
  Ran r = Run("list-apps", {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("APP_NAME"));
  EXPECT_THAT(r.out, HasSubstr("crm"));
  EXPECT_THAT(r.out, HasSubstr("hr"));
  auto seen = service_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The link also had count=5, but only the offset is carried into the next request.
  EXPECT_EQ(seen[1].target, std::string(kApps) + "?offset=o2");

  pages();
  r = Run("list-apps", {"-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // ordered_json keeps the keys as printed. Plain json would sort them, giving app_name before id,
  // and the order could not be checked.
  auto rows = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "app_name"}));

  // Accounts of an instance given by id: no lookup of the instance.
  service_.ClearRequests();
  service_.OnPath(kAccounts,
                  {{200, List(json::array({{{"account",
                                             {{"id", "a1"},
                                              {"name", "bot"},
                                              {"username", "svc-bot"},
                                              {"availability_status", "checked_out"}}}}}))}});
  r = Run("list-accounts", {"--app-instance-id", "i1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("svc-bot"));
  EXPECT_THAT(r.out, HasSubstr("checked_out"));
  ASSERT_EQ(service_.Requests().size(), 1u);
  EXPECT_EQ(service_.Requests()[0].target, kAccounts);
  // The service's own message, "down", ends the chain of causes, and the app is named by its id
  // because that is all the command was given.
  service_.OnPath(kAccounts, {{500, R"({"message":"down"})"}});
  r = Run("list-accounts", {"--app-instance-id", "i1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: failed to list accounts for app \"i1\": failed to list SaaS "
                               "accounts: down\n"));

  // Two instances under one name: the ids to choose from, no prompt.
  service_.OnPath(
      std::string(kApps),
      {{200, List(json::array({{{"app_instance_id", "i1"}}, {{"app_instance_id", "i2"}}}))}});
  // Neither item has a name, so the count of 2 comes from the number of items returned, and the
  // options are their ids in the order served.
  r = Run("reveal", {"--app-name", "crm", "--account-name", "bot"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: 2 app instances share the name \"crm\"; specify one via "
                               "--app-instance-id (options: i1, i2)\n"));
}

// Covers the whole exchange: look up the account, pick the method, send a public key, open the
// sealed answer, then read the account again for its status.
TEST_F(SaasCommandsTest, RevealOpensThePasswordSealedToTheRequestsKey) {
  REQUIRE_JWCRYPTO();
  Known();
  // The status read again after the reveal is the one printed.
  service_.OnPath(
      kAccount,
      {{200,
        R"({"account":{"id":"a1","username":"svc-bot","availability_status":"checked_out"}})"}});
  // Holds a terminal control sequence (ESC [2J clears the screen) and a quote, so that the table
  // and JSON forms have to treat the same password differently.
  const std::string password = "p\x1b[2Jw\"rd";
  // A canned answer cannot work here: the password must be sealed to the key that arrives in this
  // very request.
  service_.Respond(kAccount + "/reveal_credentials",
                   [&](const httplib::Request& req) -> vdktest::Answer {
                     const std::string jwe =
                         vdktest::SealToRequestKey(json::parse(req.body)["public_key"], password);
                     return {200, json{{"password_jwe", jwe}}.dump()};
                   });
  const std::vector<std::string> args = {"--app-name", "crm", "--account-name", "bot"};
  Ran r = Run("reveal", args);
  ASSERT_EQ(r.code, 0) << r.err;
  // In the raw string \x1b is four plain characters: the table shows the escape byte spelled out
  // and leaves the quote as it is. The next check makes sure that the byte itself never reaches
  // the terminal.
  EXPECT_THAT(r.out, HasSubstr(R"(p\x1b[2Jw"rd)"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(r.out, HasSubstr("checked_out"));
  auto calls = AccountCalls();
  // The method lookup and the reveal. The later status read goes to the account's path without a
  // trailing slash, so AccountCalls does not count it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, kAccount + "/user_access_methods?privilege_type=reveal_password");
  auto body = json::parse(calls[1].body);
  // The served method has no rule_ids, and none may be made up: any array here, even an empty one,
  // fails.
  EXPECT_TRUE(body["user_access_method"]["rule_ids"].is_null());
  EXPECT_EQ(body["user_access_method"]["identity"], "svc");

  r = Run("reveal", {"--app-name", "crm", "--account-name", "bot", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto row = nlohmann::ordered_json::parse(r.out).at(0);
  // JSON output is meant for programs, so after parsing the password must be the exact bytes,
  // control sequence included.
  EXPECT_EQ(row["password"], password);
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "account", "app_name", "availability_status",
                                            "password"}));
}

TEST_F(SaasCommandsTest, RotateAndUpdateSendTheirBodiesAndQuoteNamesInASCII) {
  REQUIRE_JWCRYPTO();
  const json key = VaultKey();
  Known("svc-bøt");
  // Both writes are answered with 204 and no body, so the commands must not need one to succeed.
  service_.OnPath(kAccount + "/rotate_password", {{204, ""}});
  service_.OnPath(kAccount + "/credentials", {{204, ""}});
  Ran r = Run("rotate", {"--app-name", "crm", "--account-name", "bot"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The name comes from the username with ø (U+00F8) written as an escape, not from the "bot"
  // given on the command line.
  EXPECT_EQ(r.out, "Password rotation initiated for account \"svc-b\\u00f8t\" in app \"crm\"\n");
  auto body = json::parse(AccountCalls().back().body);
  // A rotation sends the chosen method and nothing else.
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body.contains("user_access_method"));

  // update resolves first, then wants the password.
  r = Run("update", {"--app-name", "crm", "--account-name", "bot"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: update requires --new-password\n"));

  // Drops the calls of the earlier runs, so that the count of 2 below covers this update alone.
  service_.ClearRequests();
  // The space, the quotes and the non-ASCII letter must all survive the command line, the sealing
  // and the JSON body unchanged.
  const std::string secret = "n3w-pässword \"x\"";
  r = Run("update", {"--app-name", "crm", "--account-name", "bot", "--new-password", secret});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Password updated for account \"svc-b\\u00f8t\" in app \"crm\"\n");
  auto calls = AccountCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, kAccount + "/user_access_methods?privilege_type=update_password");
  EXPECT_EQ(calls[1].method, "PUT");
  body = json::parse(calls[1].body);
  // No flag asked for it, so the key is left out altogether and not sent as false.
  EXPECT_FALSE(body.contains("sync_downstream"));
  EXPECT_EQ(vdktest::OpenWithJwcrypto(key, body["password_jwe"]), secret);
  // Only the start of the secret is searched for, the part before the ä, so a copy with that
  // letter escaped would be found too.
  EXPECT_THAT(Logs(), Not(HasSubstr("n3w-p")));
  EXPECT_THAT(r.err, Not(HasSubstr("n3w-p")));
}

TEST_F(SaasCommandsTest, AccessMethodsAreChosenAndSettled) {
  Known();
  service_.OnPath(kAccount + "/rotate_password", {{204, ""}});
  // Without a terminal, of two methods the one whose conditions are met.
  service_.OnPath(kAccount + "/user_access_methods",
                  {{200, List(json::array({Method("first", "access_request", false),
                                           Method("second", "mfa", true)}))}});
  Ran r = Run("rotate", {"--app-name", "crm", "--account-name", "bot"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The unmet method is listed first, so a program that simply took the first one would send
  // "first" here.
  EXPECT_EQ(json::parse(AccountCalls().back().body)["user_access_method"]["identity"], "second");

  // One method needing an access request: filed once, nothing rotated.
  service_.ClearRequests();
  service_.OnPath(kAccount + "/user_access_methods",
                  {{200, List(json::array({Method("only", "access_request", false)}))}});
  r = Run("rotate", {"--app-name", "crm", "--account-name", "bot"});
  // Filing the access request counts as success, although the rotation itself has not happened.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  size_t requests = 0;
  // Each comparison adds 1 when it is true, so this counts the requests on that path.
  for (const auto& s : service_.Requests()) requests += s.path == "/v1/teams/acme/access_requests";
  EXPECT_EQ(requests, 1u);
  // The rotate path still has its 204 ready from above, so an attempt would have succeeded; only
  // the recorded paths show that none was made.
  for (const auto& s : AccountCalls()) EXPECT_THAT(s.path, Not(HasSubstr("rotate_password")));

  // No method with the privilege.
  service_.OnPath(kAccount + "/user_access_methods", {{200, R"({"list":[]})"}});
  // The service answers 200 with an empty list, so it is the program that has to turn this into a
  // failure.
  r = Run("rotate", {"--app-name", "crm", "--account-name", "bot"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: no access method found with ROTATE_PASSWORD privilege\n"));

  // An account answered without an id goes into no path.
  service_.ClearRequests();
  service_.OnPath(kAccounts,
                  {{200, List(json::array({{{"account", {{"username", "svc-bot"}}}}}))}});
  r = Run("reveal", {"--app-name", "crm", "--account-name", "bot"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("error: the service gave no account id for \"bot\"\n"));
  // With an empty id the next path would hold "accounts//", which AccountCalls also collects, so
  // an empty result rules out both forms.
  EXPECT_TRUE(AccountCalls().empty());
  for (const auto& s : service_.Requests()) EXPECT_THAT(s.path, Not(HasSubstr("accounts//")));
}

}  // namespace
