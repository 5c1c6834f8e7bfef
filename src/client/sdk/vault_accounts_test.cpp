// The Active Directory, server-account and checkout calls against the fake
// service, and the functions over access methods they rely on.
#include <gtest/gtest.h>

#include "apiclient/codec.h"
#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/request.h"
#include "client/sdk/server_accounts.h"
#include "jose/jose.h"

namespace client::sdk {
namespace {

using nlohmann::json;

template <class R>
std::string ErrorOf(const R& r) {
  return r ? "" : r.error().Message();
}

apiclient::UserAccessMethod MethodFrom(const json& j) {
  apiclient::UserAccessMethod m;
  EXPECT_TRUE(apiclient::Unmarshal(j.dump(), m));
  return m;
}

TEST(ServerAccountMethods, VaultedServerIdAndDeduplication) {
  const json server = {{"_type", "encrypted_ssh_password"}, {"server_id", "s-det"}};
  struct Case {
    json method;
    bool vaulted;
    std::string server_id;
  } cases[] = {
      {{{"access_credential", "encrypted-ssh-password"}, {"details", server}}, true, "s-det"},
      {{{"access_credential", "encrypted-rdp-password"},
        {"server_id", "s-own"},
        {"details", server}},
       true,
       "s-own"},
      {{{"access_credential", "encrypted-ssh-password"}, {"server_id", ""}, {"details", server}},
       true,
       "s-det"},
      // The details' own credential does not count; the method's must match exactly.
      {{{"access_credential", "Encrypted-SSH-Password"},
        {"details",
         {{"_type", "encrypted_ssh_password"}, {"access_credential", "encrypted-ssh-password"}}}},
       false,
       ""},
      {{{"access_credential", "encrypted-ssh-password"}}, false, ""},
      {{{"access_credential", "encrypted-ssh-password"},
        {"server_id", "s-own"},
        {"details",
         {{"_type", "service_account"}, {"account_id", "a"}, {"privileges", json::array()}}}},
       false,
       "s-own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.dump());
    auto m = MethodFrom(c.method);
    EXPECT_EQ(IsVaultedServerAccountUAM(m), c.vaulted);
    EXPECT_EQ(uamServerID(m), c.server_id);
  }

  const auto method = [](const std::string& identity,
                         std::optional<std::vector<std::string>> rules) {
    json j = {{"identity", identity}};
    if (rules) j["rule_ids"] = *rules;
    return MethodFrom(j);
  };
  auto kept = dedupeUAMsByRules({method("root", {{"b", "a"}}), method("root", {{"a", "b"}}),
                                 method("root", {{"a"}}), method("admin", {{"b", "a"}}),
                                 method("admin", std::nullopt), method("admin", {{}}),
                                 // NUL-joined keys keep "a"+"b" apart from "a\0b" split otherwise.
                                 method("root", {{"ab"}})});
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(*kept[0].RuleIds, (std::vector<std::string>{"b", "a"}));  // its own order kept
  EXPECT_EQ(kept[1].Identity, "root");
  EXPECT_EQ(*kept[1].RuleIds, std::vector<std::string>{"a"});
  EXPECT_EQ(kept[2].Identity, "admin");
  EXPECT_FALSE(kept[3].RuleIds.has_value());
  EXPECT_EQ(*kept[4].RuleIds, std::vector<std::string>{"ab"});
}

class VaultAccountCallsTest : public testsupport::FakeServiceTest {};

TEST_F(VaultAccountCallsTest, ServerAccountRevealChecksItsArgumentsAndWrapsFailures) {
  const auto bg = ctx::Background();
  auto m = MethodFrom({{"identity", "root"}});
  EXPECT_EQ(ErrorOf(client_->RevealServerAccountSecret(bg, "acc", nullptr)),
            "user access method must be provided");
  EXPECT_EQ(ErrorOf(client_->RevealServerAccountSecret(bg, " \t", &m)),
            "server account ID must be provided");
  EXPECT_TRUE(Requests().empty());

  const std::string path = "/v1/teams/acme/server_accounts/acc/reveal_credentials";
  Answers(path, {{403, R"({"code":403,"message":"denied"})"}});
  EXPECT_EQ(ErrorOf(client_->RevealServerAccountSecret(bg, "acc", &m)),
            "failed to reveal server account password: got http status code 403, providing "
            "non-default result");
  // The method goes as it is: no rule ids written when it has none.
  EXPECT_FALSE(json::parse(Last().body)["user_access_method"].contains("rule_ids"));

  Answers(path, {{200, R"({"password_jwe":"not-a-jwe"})"}});
  EXPECT_EQ(ErrorOf(client_->RevealServerAccountSecret(bg, "acc", &m))
                .rfind("failed to parse password JWE: ", 0),
            0u);

  auto saved = client_->teamKey;
  client_->teamKey.reset();
  EXPECT_EQ(ErrorOf(client_->RevealServerAccountSecret(bg, "acc", &m)),
            "client key pair is not available to decrypt the revealed password");
  client_->teamKey = saved;
}

TEST_F(VaultAccountCallsTest, AdLookupsAndTheRevealReturnFailuresUnchanged) {
  const auto bg = ctx::Background();
  const std::string domains = "/v1/teams/acme/active_directory";
  EXPECT_EQ(ErrorOf(client_->GetADDomain(bg, "")), "domain name must be provided");
  EXPECT_EQ(ErrorOf(client_->GetADAccount(bg, "d1", "")), "account name must be provided");
  EXPECT_TRUE(Requests().empty());

  Answers(domains, {{200, "{}"}});
  EXPECT_EQ(ErrorOf(client_->GetADDomain(bg, "corp")),
            "unable to find active directory domain: corp");
  Answers(domains + "/d1/accounts", {{200, R"({"list":[{},{},{}]})"}});
  EXPECT_EQ(ErrorOf(client_->GetADAccount(bg, "d1", "bob@corp")),
            "found 3 matching active directory accounts");
  EXPECT_EQ(Last().target, domains + "/d1/accounts?account_name=bob%40corp");

  auto none = client_->ListADDomains(bg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A privilege is sent only when given.
  ASSERT_TRUE(client_->ListADAccountUserAccessMethods(bg, "d1", "a1", nullptr));
  EXPECT_EQ(Last().target, domains + "/d1/accounts/a1/user_access_methods");

  const std::string reveal = domains + "/d1/accounts/a1/reveal_credentials";
  auto m = MethodFrom({{"identity", "bob"}});
  Answers(reveal, {{200, R"({"password_jwe":"a.b.c.d.e"})"}});
  auto opened = client_->RevealADAccountSecret(bg, "d1", "a1", m);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message().find("failed to"), std::string::npos);
  auto body = json::parse(Last().body);
  EXPECT_TRUE(body["user_access_method"]["rule_ids"].is_null());
  EXPECT_EQ(body["public_key"]["alg"], "RSA-OAEP-256");
}

TEST_F(VaultAccountCallsTest, CheckedOutPagesKeepTheirFiltersAndAFailedPageDropsAll) {
  const auto bg = ctx::Background();
  const std::string path = "/v1/teams/acme/checked_out_resources";
  const auto entry = [](const std::string& id) {
    return json{{"resource_id", id},
                {"resource_type", "server_account_password_login"},
                {"checkout_at", "2024-03-05T14:07:09Z"},
                {"checkout_expiry_at", "2024-03-05T15:07:09Z"}};
  };
  const auto next = [&](const std::string& query) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link", "<" + server_.BaseURL() + path + query + ">; rel=\"next\""}};
  };
  Answers(path, {{200, json{{"list", {entry("r1")}}}.dump(), next("?offset=p2")},
                 {200, json{{"list", {entry("r2")}}}.dump(), next("?offset=p3")},
                 {200, json{{"list", {entry("r3")}}}.dump()}});
  auto all = client_->ListCheckedOutResourcesByUser(bg, "t1", true);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->GetList().size(), 3u);
  EXPECT_EQ(all->GetList()[2].ResourceId, "r3");
  auto seen = Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, path + "?include_pending_checkin=true&resource_type=t1");
  EXPECT_EQ(seen[2].target, path + "?include_pending_checkin=true&offset=p3&resource_type=t1");

  Answers(path, {{200, json{{"list", {entry("r1")}}}.dump(), next("?offset=p2")},
                 {500, R"({"message":"down"})"}});
  EXPECT_EQ(ErrorOf(client_->ListCheckedOutResourcesByUser(bg, "", false)), "down");
  Answers(path, {{200, json{{"list", {entry("r1")}}}.dump(), next("?count=2")}});
  EXPECT_EQ(ErrorOf(client_->ListCheckedOutResourcesByUser(bg, "", false)), "invalid offset");
}

}  // namespace
}  // namespace client::sdk
