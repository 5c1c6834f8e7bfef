// The SaaS account calls against the fake service: lookups on the first
// page only, duplicates, paging texts, the carried access method, the
// reveal opened with the client's own key, and sealing before an update.
#include "client/sdk/saas_accounts.h"

#include <gtest/gtest.h>

#include "client/sdk/fake_service_test_util.h"
#include "client/sdk/request.h"
#include "crypto/crypto.h"
#include "jose/jose.h"

namespace client::sdk {
namespace {

using nlohmann::json;

// The paths contain the team acme, the instance i1 and the account a1, so the calls below must use
// these same ids to reach the prepared answers.
constexpr char kApps[] = "/v1/teams/acme/saas_apps";
constexpr char kAccounts[] = "/v1/teams/acme/saas_apps/i1/accounts";
constexpr char kAccount[] = "/v1/teams/acme/saas_apps/i1/accounts/a1";

// Success gives the empty text, so a call that wrongly succeeds shows up as a mismatch with the
// expected error and its value is not touched.
template <class R>
std::string ErrorOf(const R& r) {
  return r ? "" : r.error().Message();
}

class SaaSAccountsTest : public testsupport::FakeServiceTest {
 protected:
  // Leaves the rule ids unset on purpose of the check below, where "rule_ids" must still be
  // written, as null.
  apiclient::UserAccessMethod Method() {
    apiclient::UserAccessMethod m;
    m.Identity = "admin";
    m.AccessCredential = "password";
    return m;
  }
  std::string URL(const std::string& path) const { return server_.BaseURL() + path; }
  // The header that announces a further page: a query of "?offset=2" gives the path's full URL
  // with it in angle brackets, followed by rel="next".
  std::vector<std::pair<std::string, std::string>> Next(const std::string& path,
                                                        const std::string& query) {
    return {{"Link", "<" + URL(path) + query + ">; rel=\"next\""}};
  }
};

// The first answer announces a second page, and the lookup must not ask for it. The table then
// walks through the failures of the four lookups.
TEST_F(SaaSAccountsTest, LookupsReadOnePageAndNameEveryDuplicate) {
  const auto bg = ctx::Background();
  Answers(kApps, {{200, R"({"list":[{"app_instance_id":"i1","app_instance_name":"crm"}]})",
                   Next(kApps, "?offset=2")}});
  auto app = client_->GetSaaSApplication(bg, "crm");
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ(app->GetAppInstanceId(), "i1");
  EXPECT_EQ(Last().target, std::string(kApps) + "?app_instance_name=crm");
  EXPECT_EQ(Requests().size(), 1u);  // the next link is not followed

  // Each call is kept as a function, because it may run only after the loop has set the answer for
  // its path. The cases without a usable selector fail before their body matters. In the case of
  // three accounts, a2 has no user name, so the list of user names shows a gap between its commas.
  struct Case {
    const char* name;
    std::string path, body;
    std::function<std::string()> run;  // the error text
    std::string error;
  } cases[] = {
      {"no name", kApps, "{}", [&] { return ErrorOf(client_->GetSaaSApplication(bg, "")); },
       "app name must be provided"},
      {"no app", kApps, R"({"list":[]})",
       [&] { return ErrorOf(client_->GetSaaSApplication(bg, "crm")); },
       "no SaaS application found with exact name \"crm\""},
      {"two apps", kApps, R"({"list":[{"app_instance_id":"i1"},{"app_instance_id":"i2"}]})",
       [&] { return ErrorOf(client_->GetSaaSApplication(bg, "crm")); },
       "2 app instances share the name \"crm\"; specify one via --app-instance-id (options: i1, "
       "i2)"},
      {"app by id, null", "/v1/teams/acme/saas_apps/i9", "null",
       [&] { return ErrorOf(client_->GetSaaSApplicationByID(bg, "i9")); },
       "no SaaS application found with ID \"i9\""},
      {"account by id, null", "/v1/teams/acme/saas_apps/i1/accounts/a9", "null",
       [&] { return ErrorOf(client_->GetSaaSAccountByID(bg, "i1", "a9")); },
       "no SaaS account found with ID \"a9\""},
      {"no selector", kAccounts, "{}",
       [&] { return ErrorOf(client_->GetSaaSAccount(bg, "i1", "", "")); },
       "--account-name or --user-name must be provided"},
      {"both selectors", kAccounts, "{}",
       [&] { return ErrorOf(client_->GetSaaSAccount(bg, "i1", "n", "u")); },
       "--account-name and --user-name are mutually exclusive"},
      {"no account", kAccounts, R"({"list":[]})",
       [&] { return ErrorOf(client_->GetSaaSAccount(bg, "i1", "", "bob")); },
       "no SaaS account found with exact username \"bob\""},
      {"three accounts by name", kAccounts,
       R"({"list":[{"account":{"id":"a1","username":"u1"}},{"account":{"id":"a2"}},)"
       R"({"account":{"id":"a3","username":"u3"}}]})",
       [&] { return ErrorOf(client_->GetSaaSAccount(bg, "i1", "ops", "")); },
       "3 accounts share the name \"ops\"; use --account-id (options: a1, a2, a3) or --user-name "
       "(options: u1, , u3)"},
      {"two accounts by user name", kAccounts,
       R"({"list":[{"account":{"id":"a1"}},{"account":{"id":"a2"}}]})",
       [&] { return ErrorOf(client_->GetSaaSAccount(bg, "i1", "", "bob")); },
       "unexpected: multiple accounts returned for username \"bob\""},
  };
  for (const auto& c : cases) {
    Answers(c.path, {{200, c.body}});
    EXPECT_EQ(c.run(), c.error) << c.name;
  }
  Answers(kAccounts, {{200, R"({"list":[{"account":{"id":"a1"}},{"account":{"id":"a2"}}]})"}});
  auto dup = client_->GetSaaSAccount(bg, "i1", "ops", "");
  ASSERT_FALSE(dup);
  // Beyond the text, the ids can be read from the typed error, which shows that the type survives
  // the trip through the result.
  auto found = errors::As<ErrDuplicateAccounts>(dup.error());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->IDs, (std::vector<std::string>{"a1", "a2"}));
}

// The answer holds more than the record returned: a description, a verification flag, the last
// user of the checkout and a rotation section. The checks look at the JSON written from the result
// to see that the extra members are gone.
TEST_F(SaaSAccountsTest, AnAccountReadByIDIsNarrowed) {
  Answers(kAccount,
          {{200, R"({"account":{"id":"a1","name":"ops","username":"u","availability_status":)"
                 R"("available","description":"d","credential_verification_supported":true},)"
                 R"("checkout_details":{"checkout_enabled":true,"last_checked_out_by":"x"},)"
                 R"("rotation":{}})"}});
  auto got = client_->GetSaaSAccountByID(ctx::Background(), "i1", "a1");
  ASSERT_TRUE(got) << got.error().Message();
  auto written = json::parse(apiclient::Marshal(*got).value());
  EXPECT_EQ(written["account"].value("username", ""), "u");
  EXPECT_FALSE(written["account"].contains("description"));
  EXPECT_FALSE(written["account"].contains("credential_verification_supported"));
  EXPECT_TRUE(written["checkout_details"]["checkout_enabled"]);
  EXPECT_FALSE(written["checkout_details"].contains("last_checked_out_by"));
  // Compared as JSON: no answer gives the same record as a default one.
  EXPECT_EQ(json::parse(apiclient::Marshal(saasServiceAccountEndUserFromResponse(nullptr)).value()),
            json::parse(apiclient::Marshal(apiclient::ServiceAccountEndUser{}).value()));
}

// Covers two pages joined in order, then three ways a listing fails. A failure yields only the
// error, even when the first page had entries.
TEST_F(SaaSAccountsTest, ListsFollowPagesAndDropWhatTheyHadOnFailure) {
  const auto bg = ctx::Background();
  // The first link carries offset=o2 and x=1, and only the offset is taken over into the next
  // request. The second link has no offset, which ends the paging after two pages.
  Answers(kApps, {{200, R"({"list":[{"app_instance_id":"i1"}]})", Next(kApps, "?offset=o2&x=1")},
                  {200, R"({"list":[{"app_instance_id":"i2"}]})", Next(kApps, "?")}});
  auto apps = client_->ListSaaSApplications(bg);
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ(Requests()[0].target, kApps);
  EXPECT_EQ(Requests()[1].target, std::string(kApps) + "?offset=o2");

  // Two offsets in one link are refused instead of picking one. A later page's failure carries
  // both texts, the outer for the paging and the inner for the page. A first page refused with an
  // empty body has only the status code to report.
  struct Case {
    const char* name;
    std::deque<Answer> pages;
    std::string error;
  } cases[] = {
      {"offset twice",
       {{200, R"({"list":[{"account":{"id":"a"}}]})", Next(kAccounts, "?offset=1&offset=2")}},
       "failed to paginate SaaS accounts: invalid offset"},
      {"a later page refused",
       {{200, R"({"list":[{"account":{"id":"a"}}]})", Next(kAccounts, "?offset=1")},
        {500, R"({"message":"down"})"}},
       "failed to paginate SaaS accounts: failed to list SaaS accounts: down"},
      {"the first page refused",
       {{500, ""}},
       "failed to list SaaS accounts: non-successful status code: 500"},
  };
  for (auto& c : cases) {
    Answers(kAccounts, c.pages);
    auto r = client_->ListSaaSAccounts(bg, "i1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

// Goes through the access method listing, the reveal with its two kinds of failure, and the
// rotation.
TEST_F(SaaSAccountsTest, PasswordCallsCarryTheMethodAndOpenWithTheClientsKey) {
  const auto bg = ctx::Background();
  // The access methods, filtered only when a privilege is named.
  Answers(kAccount + std::string("/user_access_methods"),
          {{200, R"({"list":[{"identity":"a"}]})"}});
  // The empty privilege must leave the query off the target entirely, so the whole target is
  // compared.
  ASSERT_EQ(client_->ListSaaSAccountUserAccessMethods(bg, "i1", "a1", "").value().size(), 1u);
  EXPECT_EQ(Last().target, kAccount + std::string("/user_access_methods"));
  ASSERT_TRUE(client_->ListSaaSAccountUserAccessMethods(bg, "i1", "a1", kPrivilegeRotatePassword));
  EXPECT_EQ(Last().target,
            kAccount + std::string("/user_access_methods?privilege_type=rotate_password"));

  const std::string reveal = kAccount + std::string("/reveal_credentials");
  std::string password = "p\xff\n w";  // not UTF-8, with white space: returned as it is
  // Plays the service's part: it seals the password to the public key found in the request. The
  // reveal can succeed only if the client opens the answer with the private half of that same key.
  // The password's byte 0xff is not valid UTF-8, but it travels inside the sealed text, so the
  // JSON stays valid.
  Respond(reveal, [&](const httplib::Request& req) -> Answer {
    auto body = json::parse(req.body);
    auto jwk = jose::ParseJWK(body["public_key"].dump()).value();
    return {200,
            json{{"password_jwe", jose::Encrypt(jwk, password, jose::kA256GCM).value()}}.dump()};
  });
  auto got = client_->RevealSaaSAccountSecret(bg, "i1", "a1", Method());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, password);
  auto body = json::parse(Last().body);
  // Checked for presence first, since reading a missing member and reading a null one could be
  // confused.
  ASSERT_TRUE(body["user_access_method"].contains("rule_ids"));
  EXPECT_TRUE(body["user_access_method"]["rule_ids"].is_null());
  EXPECT_EQ(body["user_access_method"]["identity"], "admin");

  // The request succeeds, but "x.y" has two parts where five are needed. The failure is thus one
  // of parsing, and its text comes from OpenPassword.
  Respond(reveal, [](const httplib::Request&) -> Answer {
    return {200, R"({"password_jwe":"x.y"})"};
  });
  got = client_->RevealSaaSAccountSecret(bg, "i1", "a1", Method());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("failed to parse password JWE: "))
      << got.error().Message();
  // Here the request itself is refused, so the text is that of the reveal and no opening is tried.
  Respond(reveal, [](const httplib::Request&) -> Answer { return {403, R"({"message":"no"})"}; });
  got = client_->RevealSaaSAccountSecret(bg, "i1", "a1", Method());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to reveal SaaS account password: got http status code 403, providing "
            "non-default result");

  const std::string rotate = kAccount + std::string("/rotate_password");
  // An empty 204 answer counts as success.
  Answers(rotate, {{204, ""}});
  ASSERT_TRUE(client_->RotateSaaSAccountPassword(bg, "i1", "a1", Method()));
  auto rotated = json::parse(Last().body);
  // One member in total: the access method is sent and nothing else.
  EXPECT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(rotated.contains("user_access_method"));
}

// First without a key in the vault's key set, then with one. The order shows that sealing comes
// before the update request.
TEST_F(SaaSAccountsTest, UpdateSealsTheBarePasswordFirst) {
  const auto bg = ctx::Background();
  const std::string jwks = "/v1/teams/acme/vault/jwks.json";
  const std::string credentials = kAccount + std::string("/credentials");
  Answers(credentials, {{204, ""}});
  // No vault key: nothing is sent.
  Answers(jwks, {{200, R"({"keys":[]})"}});
  auto s = client_->UpdateSaaSAccountPassword(bg, "i1", "a1", "n3w", Method());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "failed to encrypt password: can't find the public key from the JWKS");
  // Fetching the key set is a request too, so the list need not be empty; only the path for the
  // update must be absent.
  for (const auto& r : Requests()) EXPECT_NE(r.path, credentials);

  // The test keeps the private half, so that it can open what the client sealed for the vault.
  auto vault = crypto::GenerateRSAKeyPair(2048).value();
  Answers(jwks, {{200, R"({"keys":[)" + jose::MarshalRSAPublicJWK(vault, "RSA-OAEP-256").value() +
                           "]}"}});
  // The quotes in the password show that its bare bytes are sealed: had it been written as a JSON
  // text first, the opened value would have extra quotes and backslashes.
  ASSERT_TRUE(client_->UpdateSaaSAccountPassword(bg, "i1", "a1", "n3w \"pw\"", Method()));
  auto seen = Last();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, credentials);
  auto body = json::parse(seen.body);
  // A member that the client does not set is left out of the body.
  EXPECT_FALSE(body.contains("sync_downstream"));
  EXPECT_EQ(jose::Decrypt(body["password_jwe"].get<std::string>(), vault).value_or("?"),
            "n3w \"pw\"");
}

}  // namespace
}  // namespace client::sdk
