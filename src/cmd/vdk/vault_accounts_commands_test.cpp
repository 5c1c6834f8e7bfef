// The `ad`, `server-accounts`, `checkin` and `list-checked-out-resources`
// commands, run through the real program in workload-token mode against the
// fake service on loopback (TZ=UTC). Passwords are sealed by
// python3-jwcrypto, an independent JOSE implementation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/vdk/run_vdk.h"
#include "cmd/vdk/vault_test_support.h"
#include "testing/fake_service.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "timestamp/timestamp.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using vdktest::Ran;

constexpr char kDomains[] = "/v1/teams/acme/active_directory";
const std::string kADAccounts = std::string(kDomains) + "/d1/accounts";
const std::string kADAccount = kADAccounts + "/a1";
constexpr char kResolve[] = "/v1/resolve";
constexpr char kCheckin[] = "/v1/teams/acme/checkin_resource";
constexpr char kCheckedOut[] = "/v1/teams/acme/checked_out_resources";

std::string ListBody(const json& items) { return json{{"list", items}}.dump(); }

// Keys of a JSON object in their written order.
std::vector<std::string> Keys(const nlohmann::ordered_json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A vaulted-password access method of server s1 for identity, with its
// rule ids and whether it grants the reveal.
json ServerMethod(const std::string& identity, const std::string& account_id,
                  const std::vector<std::string>& rules, bool reveal,
                  const std::string& credential = "encrypted-ssh-password") {
  json privileges = json::array();
  if (reveal) {
    privileges.push_back(
        {{"privilege_type", "reveal_password"},
         {"privilege_value", {{"_type", "reveal_password"}, {"reveal_password", true}}}});
  }
  return {{"identity", identity},
          {"access_credential", credential},
          {"brokered", false},
          {"server_host_name", "web-1.example"},
          {"user_access_type", "password"},
          {"resource_status", "available"},
          {"sudo_display_name", ""},
          {"rule_ids", rules},
          {"details",
           {{"_type", "encrypted_ssh_password"},
            {"server_id", "s1"},
            {"identity_id", account_id},
            {"privileges", privileges}}}};
}

class VaultAccountsCommandsTest : public vdktest::VaultCommandsTest {
 protected:
  // `vdk ARGS...` for the team acme (from the environment, so that it
  // fits every command), in UTC.
  Ran Run(const std::vector<std::string>& args) {
    return RunWorkload(args, {{"VDK_TEAM", "acme"}, {"TZ", "UTC"}});
  }
  // The requests whose path starts with prefix.
  std::vector<vdktest::Seen> Under(const std::string& prefix) {
    std::vector<vdktest::Seen> out;
    for (auto& s : service_.Requests()) {
      if (s.path.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }
  // Answers a reveal with password sealed to the key it carried.
  void RevealWith(const std::string& path, const std::string& password) {
    service_.Respond(path, [password](const httplib::Request& req) -> vdktest::Answer {
      const std::string jwe =
          vdktest::SealToRequestKey(json::parse(req.body)["public_key"], password);
      return {200, json{{"password_jwe", jwe}}.dump()};
    });
  }
};

// ---- ad ----

TEST_F(VaultAccountsCommandsTest, AdChecksItsFlagsFirst) {
  Ran r = Run({"ad", "reveal", "--domain", "CORP.EXAMPLE"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("--ad-account"));  // the subcommand's help
  EXPECT_THAT(r.err, HasSubstr("Required flag \"ad-account\" not set"));
  EXPECT_THAT(Run({"ad", "reveal"}).err,
              HasSubstr("Required flags \"ad-account, domain\" not set"));

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"ad", "reveal", "--ad-account", "", "--domain", "CORP"},
       "reveal requires an Active Directory account"},
      {{"ad", "reveal", "--ad-account", "alice", "--domain", ""}, "reveal requires a domain"},
      {{"ad", "list-accounts", "--domain", ""}, "list-accounts requires a domain"},
      {{"ad", "list-domains", "extra"}, "list-domains does not take arguments"},
  };
  for (const Case& c : cases) ExpectFailure(Run(c.args), c.message);
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(VaultAccountsCommandsTest, AdRevealLooksUpTheNormalisedNameAndPrintsTheStateAfter) {
  REQUIRE_JWCRYPTO();
  service_.OnPath(kDomains, {{200, ListBody(json::array({{{"id", "d1"},
                                                          {"domain", "CORP.EXAMPLE"},
                                                          {"vemo_app_instance_id", "v1"},
                                                          {"status", "connected"}}}))}});
  // The account as it stands: available before the reveal, checked out after.
  std::atomic<bool> revealed{false};
  std::vector<std::string> looked_up;
  std::mutex mu;
  service_.Respond(kADAccounts, [&](const httplib::Request& req) -> vdktest::Answer {
    {
      std::lock_guard lock(mu);
      looked_up.push_back(req.get_param_value("account_name"));
    }
    return {
        200,
        ListBody(json::array({{{"account",
                                {{"id", "a1"},
                                 {"username", "alice"},
                                 {"account_type", "SHARED"},
                                 {"availability_status", revealed ? "CHECKED_OUT" : "AVAILABLE"},
                                 {"account_status_detail", "ACTIVE"}}}}}))};
  });
  service_.OnPath(kADAccount + "/user_access_methods",
                  {{200, ListBody(json::array({{{"identity", "alice"},
                                                {"access_credential", "password"},
                                                {"resource_status", "available"}}}))}});
  const std::string password = "s3cr\x1b[2Jt ";
  service_.Respond(kADAccount + "/reveal_credentials",
                   [&](const httplib::Request& req) -> vdktest::Answer {
                     revealed = true;
                     const std::string jwe =
                         vdktest::SealToRequestKey(json::parse(req.body)["public_key"], password);
                     return {200, json{{"password_jwe", jwe}}.dump()};
                   });

  Ran r = Run({"ad", "reveal", "--ad-account", "corp.example\\alice", "--domain", "CORP.EXAMPLE",
               "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Keys(rows[0]), (std::vector<std::string>{"id", "account", "account_type",
                                                     "availability_status", "password"}));
  EXPECT_EQ(rows[0]["password"], password);
  EXPECT_EQ(rows[0]["availability_status"], "CHECKED_OUT");
  EXPECT_EQ(rows[0]["account_type"], "SHARED");
  auto seen = Under(kDomains);
  EXPECT_EQ(seen[0].target, std::string(kDomains) + "?domain=CORP.EXAMPLE");
  EXPECT_EQ(seen[2].target, kADAccount + "/user_access_methods?privilege_type=reveal_password");
  auto body = json::parse(seen[3].body);
  EXPECT_TRUE(body["user_access_method"].contains("rule_ids"));
  EXPECT_EQ(body["public_key"]["alg"], "RSA-OAEP-256");

  // The table escapes what the terminal would act on.
  revealed = false;
  r = Run({"ad", "reveal", "--ad-account", "CORP.EXAMPLE\\alice\\x", "--domain", "corp.example"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("s3cr\\x1b[2Jt"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));

  r = Run({"ad", "reveal", "--ad-account", "alice", "--domain", "corp.example"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::lock_guard lock(mu);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"alice@corp.example", "alice@corp.example",
                                                 "alice@CORP.EXAMPLE", "alice@CORP.EXAMPLE",
                                                 "alice@corp.example", "alice@corp.example"}));
  EXPECT_THAT(Logs(), Not(HasSubstr("s3cr")));
}

TEST_F(VaultAccountsCommandsTest, AdRefusalsBeforeAnyReveal) {
  service_.OnPath(kDomains, {{200, ListBody(json::array({{{"id", "d1"}, {"domain", "CORP"}}}))}});
  const auto account = [&](const json& fields) {
    service_.OnPath(kADAccounts, {{200, ListBody(json::array({{{"account", fields}}}))}});
  };
  const std::vector<std::string> reveal = {"ad",  "reveal",   "--ad-account",
                                           "bob", "--domain", "CORP"};
  account({{"id", "a1"}, {"username", "bob@CORP"}, {"account_status_detail", "ROTATING"}});
  ExpectFailure(Run(reveal),
                "unable to reveal password, account \"bob@CORP\" password rotation in progress");
  account({{"id", "a1"}, {"username", "bob@CORP"}});
  ExpectFailure(Run(reveal), "unable to reveal password, account status details not available");
  EXPECT_TRUE(Under(kADAccount).empty());

  account({{"id", "a1"}, {"username", "bob@CORP"}, {"account_status_detail", "ACTIVE"}});
  service_.OnPath(kADAccount + "/user_access_methods", {{200, R"({"list":null})"}});
  ExpectFailure(Run(reveal), "no user access methods found with privilege \"reveal_password\"");
  // Without a terminal a single method must have its conditions met.
  service_.OnPath(
      kADAccount + "/user_access_methods",
      {{200, ListBody(json::array(
                 {{{"identity", "bob"},
                   {"resource_status", "available"},
                   {"conditionals", {{{"type", "mfa"}, {"condition_is_met", false}}}}}}))}});
  Ran r = Run(reveal);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Under(kADAccount + "/reveal_credentials").empty());

  // An account answered without an id goes into no path.
  service_.ClearRequests();
  account({{"username", "bob@CORP"}, {"account_status_detail", "ACTIVE"}});
  ExpectFailure(Run(reveal), "the service gave no account id for \"bob@CORP\"");
  EXPECT_TRUE(Under(kADAccounts + "/").empty());

  service_.OnPath(kDomains, {{200, ListBody(json::array({{{"id", "d1"}}, {{"id", "d2"}}}))}});
  ExpectFailure(Run(reveal), "found 2 matching domains");
}

TEST_F(VaultAccountsCommandsTest, AdListings) {
  service_.OnPath(kDomains, {{200, R"({"list":[{"status":"connected","id":"d1",
      "domain":"CORP","vemo_app_instance_id":"v1","extra":1}]})"}});
  Ran r = Run({"ad", "list-domains", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Keys(nlohmann::ordered_json::parse(r.out)[0]),
            (std::vector<std::string>{"domain", "id", "status", "vemo_app_instance_id"}));
  r = Run({"ad", "list-domains"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("DOMAIN"));
  EXPECT_THAT(r.out, HasSubstr("connected"));

  service_.OnPath(kDomains, {{200, "{}"}});
  r = Run({"ad", "list-domains", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  ExpectFailure(Run({"ad", "list-domains"}), "no output to print");

  service_.OnPath(kDomains, {{200, ListBody(json::array({{{"id", "d1"}, {"domain", "CORP"}}}))}});
  service_.OnPath(kADAccounts,
                  {{200, ListBody(json::array({{{"account",
                                                 {{"id", "a1"},
                                                  {"username", "bob"},
                                                  {"account_type", "INDIVIDUAL"},
                                                  {"availability_status", "AVAILABLE"}}}}}))}});
  r = Run({"ad", "list-accounts", "--domain", "CORP", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(rows[0]["account"], "bob");
  EXPECT_EQ(rows[0]["password"], "");
  EXPECT_EQ(Under(kADAccounts).back().target, kADAccounts);  // one page, no query

  service_.OnPath(kADAccounts, {{200, R"({"list":[]})"}});
  r = Run({"ad", "list-accounts", "--domain", "CORP", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  ExpectFailure(Run({"ad", "list-accounts", "--domain", "CORP"}), "no output to print");
}

// ---- server-accounts ----

TEST_F(VaultAccountsCommandsTest, ServerAccountFlagChecksSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"reveal", "--server", "web", "--account-name", "root", "extra"},
       "reveal does not take arguments"},
      {{"reveal", "--account-name", "root"}, "reveal requires --server"},
      {{"reveal", "--server", "web"}, "reveal requires --account-name"},
      {{"list"}, "list requires --server"},
      {{"reveal", "--server", "web", "--account-name", "root", "--password-only", "-o", "json"},
       "--password-only cannot be combined with --output or --columns"},
      {{"reveal", "--server", "web", "--account-name", "root", "--password-only", "--columns",
        "id"},
       "--password-only cannot be combined with --output or --columns"},
  };
  for (Case& c : cases) {
    c.args.insert(c.args.begin(), "server-accounts");
    ExpectFailure(Run(c.args), c.message);
  }
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(VaultAccountsCommandsTest, ServerAccountRevealAndList) {
  REQUIRE_JWCRYPTO();
  const json server = {{"id", "s1"}, {"hostname", "web-1.example"}};
  const auto resolve = [&](const json& methods) {
    service_.OnPath(
        kResolve,
        {{200, json{{"results",
                     {{{"name", "web"}, {"servers", {server}}, {"user_access_methods", methods}}}}}
                   .dump()}});
  };
  // The same rules in another order count once; a method of another server,
  // another credential or another name is not the account's.
  resolve(json::array({ServerMethod("root", "acc-root", {"r1", "r2"}, true),
                       ServerMethod("root", "acc-root", {"r2", "r1"}, true),
                       ServerMethod("root", "acc-root", {"r1", "r2"}, true, "password"),
                       ServerMethod("admin", "acc-admin", {}, false)}));
  const std::string password = "pa\tss\nword\x01";
  RevealWith("/v1/teams/acme/server_accounts/acc-root/reveal_credentials", password);

  Ran r = Run({"server-accounts", "reveal", "--server", " web ", "--account-name", "root",
               "--password-only"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, password);  // into a pipe: the exact bytes, no line end
  auto resolved = Under(kResolve);
  ASSERT_EQ(resolved.size(), 1u);
  auto body = json::parse(resolved[0].body);
  EXPECT_EQ(body["names"], json::array({"web"}));
  EXPECT_EQ(body["include_user_access_methods"], true);
  EXPECT_EQ(body["include_privileged_user_access_methods"], true);
  EXPECT_EQ(body["credential_type"], "local_server_account");
  EXPECT_EQ(body["user_access_method_filters"], (json{{"web", {{"identity", "root"}}}}));
  EXPECT_FALSE(body["client_features"].empty());
  auto reveal = json::parse(Under("/v1/teams/acme/server_accounts/").at(0).body);
  EXPECT_EQ(reveal["user_access_method"]["rule_ids"], json::array({"r1", "r2"}));
  EXPECT_EQ(reveal["public_key"]["kty"], "RSA");
  // At a terminal: one line, escaped unless --raw (tab and line feed stay).
  const std::string at_terminal =
      "server-accounts reveal --server web --account-name root --password-only";
  const auto env = WorkloadEnv({{"VDK_TEAM", "acme"}});
  Ran t = vdktest::RunVdkAtTerminal(at_terminal, "", env);
  EXPECT_EQ(t.code, 0) << t.out;
  EXPECT_THAT(t.out, HasSubstr("pa\tss\nword\\x01\n"));
  t = vdktest::RunVdkAtTerminal(at_terminal + " --raw", "", env);
  EXPECT_THAT(t.out, HasSubstr(password + "\n"));

  r = Run({"server-accounts", "reveal", "--server", "web", "--account-name", "root", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto row = nlohmann::ordered_json::parse(r.out).at(0);
  EXPECT_EQ(Keys(row), (std::vector<std::string>{"id", "account", "server", "status", "password"}));
  EXPECT_EQ(row["server"], "web-1.example");
  EXPECT_EQ(row["password"], password);

  // The list leaves out the account filter and merges rows per account.
  service_.ClearRequests();
  resolve(json::array({ServerMethod("root", "acc-root", {"r1"}, false),
                       ServerMethod("root", "acc-root", {"r2"}, true),
                       ServerMethod("admin", "acc-admin", {}, false)}));
  r = Run({"server-accounts", "list", "--server", "web", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Keys(rows[0]),
            (std::vector<std::string>{"id", "account", "server", "status", "can_reveal"}));
  EXPECT_EQ(rows[0]["can_reveal"], true);
  EXPECT_EQ(rows[1]["can_reveal"], false);
  EXPECT_FALSE(json::parse(Under(kResolve)[0].body).contains("user_access_method_filters"));

  r = Run({"server-accounts", "reveal", "--server", "web", "--account-name", "ROOT"});
  ExpectFailure(r,
                "no access method found with reveal_password privilege for account \"ROOT\" on "
                "server \"web-1.example\"");

  resolve(json::array());
  r = Run({"server-accounts", "list", "--server", "web"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no vaulted server accounts found on server \"web-1.example\"\n");
  r = Run({"server-accounts", "list", "--server", "web", "-o", "json"});
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(VaultAccountsCommandsTest, ServerAccountRevealWaitingOnAnAccessRequestEndsWithStatus0) {
  json method = ServerMethod("root", "acc-root", {"r1"}, true);
  method["conditionals"] = {{{"type", "access_request"},
                             {"condition_is_met", false},
                             {"access_request_type_id", "art-1"}}};
  service_.OnPath(kResolve, {{200, json{{"results",
                                         {{{"name", "web"},
                                           {"servers", {{{"id", "s1"}, {"hostname", "web-1"}}}},
                                           {"user_access_methods", {method}}}}}}
                                       .dump()}});
  Ran r = Run({"server-accounts", "reveal", "--server", "web", "--account-name", "root"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto filed = Under("/v1/teams/acme/access_requests");
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_THAT(filed[0].body, HasSubstr("reveal_credentials"));
  EXPECT_TRUE(Under("/v1/teams/acme/server_accounts/").empty());
}

TEST_F(VaultAccountsCommandsTest, ServerAccountResolutionFailures) {
  service_.OnPath(kResolve, {{200, json{{"results",
                                         {{{"name", "web"},
                                           {"servers",
                                            {{{"id", "s1"}, {"hostname", "web"}},
                                             {{"id", "s2"}, {"hostname", "web.internal"}}}}}}}}
                                       .dump()}});
  ExpectFailure(Run({"server-accounts", "list", "--server", "web"}),
                "failed to list accounts on server \"web\": 2 servers match \"web\"; use the "
                "server ID to pick one (options: s1 (web), s2 (web.internal))");
  service_.OnPath(kResolve, {{200, json{{"results", {{{"name", "a"}}, {{"name", "b"}}}}}.dump()}});
  ExpectFailure(Run({"server-accounts", "reveal", "--server", "web", "--account-name", "root"}),
                "failed to find account \"root\" on server \"web\": resolving \"web\" returned 2 "
                "resources, expected exactly one (resources: \"a\", \"b\")");
  ExpectFailure(Run({"server-accounts", "list", "--server", "  "}),
                "failed to list accounts on server \"  \": server name must be provided");
}

// ---- checkin and the checked-out listing ----

TEST_F(VaultAccountsCommandsTest, Checkin) {
  service_.OnPath(kCheckin, {{204, ""}});
  Ran r = Run({"checkin", "--resource-id", "r-ü1", "--resource-type", "server_account"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Checkin resource \"r-\\u00fc1\" successfully\n");
  EXPECT_EQ(json::parse(Under(kCheckin).at(0).body),
            (json{{"resource_id", "r-ü1"}, {"resource_type", "server_account"}}));

  service_.ClearRequests();
  ExpectFailure(Run({"checkin", "--resource-id", "r1"}), "must specify --resource-type");
  ExpectFailure(Run({"checkin", "--resource-type", "t"}), "must specify --resource-id");
  EXPECT_TRUE(service_.Requests().empty());

  // Empty values are sent; the refusal is the one line, and the status 1.
  service_.OnPath(kCheckin, {{400, R"({"message":"resource_id is required"})"}});
  r = Run({"checkin", "--resource-id", "", "--resource-type", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error checking in resource \"\": \"resource_id is required\"\n");
  EXPECT_THAT(r.err, Not(HasSubstr("error:")));
  EXPECT_EQ(json::parse(Under(kCheckin).at(0).body),
            (json{{"resource_id", ""}, {"resource_type", ""}}));
}

TEST_F(VaultAccountsCommandsTest, CheckedOutListingOverTwoPages) {
  const auto at = [](std::chrono::seconds from_now) {
    return *timestamp::Now().Add(from_now).FormatRFC3339Seconds();
  };
  const json valid = {
      {"resource_id", "r1"},
      {"resource_type", "server_account_password_login"},
      {"checkout_at", "2024-03-05T14:07:09Z"},
      // Half a minute off the whole hours: the times are written to the
      // second, and the command reads the clock a moment later.
      {"checkout_expiry_at", at(std::chrono::hours(2) - std::chrono::seconds(30))},
      {"resource_name", "root@web-1"},
      {"resource_details",
       {{"_type", "server_account_password_login"}, {"hostname", "web-1"}, {"server_id", "s1"}}}};
  const json expired = {
      {"resource_id", "r2"},
      {"resource_type", "server_account_password_login"},
      {"checkout_at", "2024-03-05T14:07:09Z"},
      {"checkout_expiry_at", at(-std::chrono::hours(1) - std::chrono::seconds(30))}};
  const std::string next =
      "<" + service_.Base() + kCheckedOut + "?offset=o2&count=1>; rel=\"next\"";
  service_.On("GET", std::string(kCheckedOut) + "?resource_type=server_account_password_login",
              {{200, ListBody(json::array({valid})), {{"Link", next}}}});
  service_.OnPath(kCheckedOut,
                  {{200,
                    ListBody(json::array({expired})),
                    {{"Link", "<" + service_.Base() + kCheckedOut + "?>; rel=\"next\""}}}});

  Ran r = Run({"list-checked-out-resources", "--resource-type", "server_account_password_login"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("RESOURCE_NAME"));
  EXPECT_THAT(r.out, HasSubstr("RESOURCE_DETAILS"));
  EXPECT_THAT(r.out, HasSubstr("2024-03-05T14:07:09Z"));
  EXPECT_THAT(r.out, HasSubstr("Valid for 1h59m"));
  EXPECT_THAT(r.out, HasSubstr("Expired 1h0m"));
  EXPECT_THAT(r.out, HasSubstr(R"("hostname":"web-1")"));
  auto pages = Under(kCheckedOut);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_THAT(pages[1].target, HasSubstr("offset=o2"));
  EXPECT_THAT(pages[1].target, HasSubstr("resource_type=server_account_password_login"));
  EXPECT_THAT(pages[1].target, Not(HasSubstr("count=")));

  r = Run({"list-checked-out-resources", "--include-pending-checkin", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);  // the "?" link ends the listing
  EXPECT_EQ(Keys(rows[0]),
            (std::vector<std::string>{"resource_id", "resource_type", "checkout_at_local_time",
                                      "status", "resource_name", "resource_details"}));
  EXPECT_TRUE(rows[0]["resource_name"].is_null());
  EXPECT_THAT(Under(kCheckedOut).back().target, HasSubstr("include_pending_checkin=true"));

  r = Run({"list-checked-out-resources"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("RESOURCE_NAME")));

  service_.OnPath(kCheckedOut, {{200, "{}"}});
  r = Run({"list-checked-out-resources", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  r = Run({"list-checked-out-resources"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no checked out resource found\n");

  service_.OnPath(
      kCheckedOut,
      {{200,
        ListBody(json::array({expired})),
        {{"Link", "<" + service_.Base() + kCheckedOut + "?offset=a&offset=b>; rel=\"next\""}}}});
  ExpectFailure(Run({"list-checked-out-resources"}), "invalid offset");
}

}  // namespace
