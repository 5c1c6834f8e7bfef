// The vault's operations (secrets and folders, SaaS application accounts,
// Active Directory accounts, server accounts) against a loopback HTTPS
// server standing in for the service: what each sends, the bodies refused
// before sending, how error answers become listed records, refusals or the
// generic error, and the recognition of a secret operation's refusal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/active_directory_accounts_api.h"
#include "apiclient/gen/saas_app_accounts_api.h"
#include "apiclient/gen/secrets_api.h"
#include "apiclient/gen/server_accounts_api.h"
#include "apiclient/sentinels.h"
#include "apiclient/vault.h"

namespace apiclient {
namespace {

// The empty body inherits everything from the shared fixture, so client_, extra_options_,
// targets_, Answer and ExpectLast used below come from there; the class only gives this suite its
// own name.
class VaultOpsTest : public testsupport::RecordingServerTest {};

using testsupport::As;
using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;
// Path prefix of the calls made with team t, group rg and project p. It is a plain char pointer,
// so expected targets wrap it in std::string before appending: kR + "/secrets" would add two
// pointers and not compile.
constexpr const char* kR = "/v1/teams/t/resource_groups/rg/projects/p";

// Builds a parent reference that is set, with both its name and its type. The lookup request below
// takes two of these.
NullableSecretResolveParent Named(const char* name, const char* type) {
  NullableSecretResolveParent p;
  p.Set(SecretResolveParent{}.SetName(name).SetType(type));
  return p;
}

// Runs a table of calls and compares what the server received with each row. The ids hold spaces
// and slashes on purpose, so that the targets also pin the escaping: in a path a space becomes %20
// and a slash %2F, while in a query a space becomes a plus sign.
TEST_F(VaultOpsTest, EachOperationSendsItsMethodPathQueryHeadersAndBody) {
  // A fatal assertion inside Start only leaves Start itself. The macro ends the test as well,
  // before client_ is dereferenced.
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  // The row lambdas capture this reference and the request objects below by reference. They may do
  // so because the loop that runs them ends before this scope does.
  APIClient& api = *client_;
  // Both arguments have the same type, so the compiler would not notice a swap. The expected body
  // does: the first must arrive under resource_group and the second under project.
  auto lookup =
      NewResolveSecretOrFolderRequest(Named("ops", "resource_group"), Named("web", "project"));
  // The setters change lookup in place; their return value is not needed.
  lookup.SetParentFolderPath("a/b").SetSecretName("db");
  // The description is set to the empty string deliberately. A member that was set is sent even
  // when empty, so the expected JSON holds "description":"" and not a body without that key.
  auto secret = NewSecretCreateOrUpdateRequestWithDefaults()
                    .SetName("db")
                    .SetParentFolderId("f")
                    .SetDescription("")
                    .SetSecretJwe("e.y.J");
  // The keys stand in alphabetical order, not in the order of the setter calls above, which began
  // with the name.
  const std::string secret_json =
      R"({"description":"","name":"db","parent_folder_id":"f","secret_jwe":"e.y.J"})";
  // What an access method with just its identity set looks like on the wire: the other members are
  // still written with their zero values, and the rule ids it does not hold become null.
  const std::string method_json =
      R"({"access_credential":"","brokered":false,"identity":"i","resource_status":"",)"
      R"("rule_ids":null,"server_host_name":"","sudo_display_name":"","user_access_type":""})";
  // Plain auto makes this an object of its own, so it stays valid even if the setter returns a
  // reference into the temporary.
  auto method = UserAccessMethodWithRuleIds{}.SetIdentity("i");
  // The ids behind this path are "app 1" and "a/1". Escaping the slash keeps the second id a
  // single path segment; left bare, it would read as two segments.
  const std::string acct = "/v1/teams/t/saas_apps/app%201/accounts/a%2F1";
  const std::string ad_acct = "/v1/teams/t/active_directory/c/accounts/a%2Fb";
  // The call is stored, not made, so that the loop can set the server's answer first. The target
  // is the path with its query, and rows whose request has no body expect an empty content type.
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string method, target, content_type, body;
  };
  // The rows also record what the client does not check: an empty secret id is not refused but
  // gives a path ending in "/secrets/".
  const std::vector<Case> cases = {
      // Secrets and folders.
      {"resolve",
       [&] {
         // Group and project travel in the body here, so the path names just the team, unlike the
         // other secret operations that work within a project.
         return Of(api.SecretsAPI.ResolveSecretOrFolder(bg, "t")
                       .ResolveSecretOrFolderRequest(lookup)
                       .Execute());
       },
       "POST", "/v1/teams/t/resolve_secret", kJSON,
       R"({"parent_folder_path":"a/b","project":{"name":"web","type":"project"},)"
       R"("resource_group":{"name":"ops","type":"resource_group"},"secret_name":"db"})"},
      {"top level, nothing set",
       [&] { return Of(api.SecretsAPI.ListTopLevelSecretFoldersForUser(bg, "t").Execute()); },
       "GET", "/v1/teams/t/secrets", "", ""},
      {"top level, every key with zero values",
       [&] {
         // A query key is sent because its setter was called, not because its value differs from
         // zero: Count(0) gives count=0 and Offset("") gives offset=, while the row above sets
         // nothing and sends no query. Keys come out sorted whatever the order of the calls, and
         // the ampersand in the search text becomes %26 so that it does not start another
         // parameter.
         return Of(api.SecretsAPI.ListTopLevelSecretFoldersForUser(bg, "t")
                       .Count(0)
                       .Descending(false)
                       .Offset("")
                       .Prev(false)
                       .Search("a&b")
                       .ParentFolderId("f")
                       .SecretType("archive")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/secrets?count=0&descending=false&offset=&parent_folder_id=f&prev=false&"
       "search=a%26b&secret_type=archive",
       "", ""},
      {"folder items, offset only",
       [&] {
         // One setter gives one key; count, descending and prev stay out of the query.
         return Of(api.SecretsAPI.ListSecretFolderItems(bg, "t", "rg", "p", "f 1")
                       .Offset("o2")
                       .Execute());
       },
       "GET", std::string(kR) + "/secret_folders/f%201/items?offset=o2", "", ""},
      {"folder items, every key",
       [&] {
         // A negative count goes out as given, so the client does no range check of its own.
         return Of(api.SecretsAPI.ListSecretFolderItems(bg, "t", "rg", "p", "f")
                       .Count(-1)
                       .Descending(true)
                       .Offset("o")
                       .Prev(true)
                       .Execute());
       },
       "GET",
       std::string(kR) + "/secret_folders/f/items?count=-1&descending=true&offset=o&prev=true", "",
       ""},
      {"get secret, empty id",
       [&] { return Of(api.SecretsAPI.GetSecret(bg, "t", "rg", "p", "").Execute()); }, "GET",
       std::string(kR) + "/secrets/", "", ""},
      {"create secret",
       [&] {
         // The same secret object serves the create and the update row, which therefore expect the
         // same body and differ in method and path.
         return Of(api.SecretsAPI.CreateSecret(bg, "t", "rg", "p")
                       .SecretCreateOrUpdateRequest(secret)
                       .Execute());
       },
       "POST", std::string(kR) + "/secrets", kJSON, secret_json},
      {"reveal secret",
       [&] {
         // Revealing is a POST to the secret's own path, the one that get, update and delete use
         // with other methods. Of the key, just the member that was set is written, giving
         // {"kty":"RSA"}.
         return Of(api.SecretsAPI.RevealSecret(bg, "t", "rg", "p", "s/1")
                       .SecretRevealRequest(
                           SecretRevealRequest{}.SetPublicKey(RawJSONWebKey{}.SetKty("RSA")))
                       .Execute());
       },
       "POST", std::string(kR) + "/secrets/s%2F1", kJSON, R"({"public_key":{"kty":"RSA"}})"},
      {"update secret",
       [&] {
         // An update is a PUT and carries the id in the path; the body has no id member.
         return Of(api.SecretsAPI.UpdateSecret(bg, "t", "rg", "p", "s")
                       .SecretCreateOrUpdateRequest(secret)
                       .Execute());
       },
       "PUT", std::string(kR) + "/secrets/s", kJSON, secret_json},
      {"delete secret",
       [&] { return Of(api.SecretsAPI.DeleteSecret(bg, "t", "rg", "p", "s").Execute()); }, "DELETE",
       std::string(kR) + "/secrets/s", "", ""},
      {"create folder",
       [&] {
         // The name comes from the constructor and is always part of the request; the parent
         // folder is optional and is added by its setter.
         return Of(api.SecretsAPI.CreateSecretFolder(bg, "t", "rg", "p")
                       .SecretFolderCreateRequest(
                           NewSecretFolderCreateRequest("f").SetParentFolderId("up"))
                       .Execute());
       },
       "POST", std::string(kR) + "/secret_folders", kJSON,
       R"({"name":"f","parent_folder_id":"up"})"},
      {"get folder",
       [&] { return Of(api.SecretsAPI.GetSecretFolder(bg, "t", "rg", "p", "f").Execute()); }, "GET",
       std::string(kR) + "/secret_folders/f", "", ""},
      {"update folder",
       [&] {
         // A description set to nil is sent as an explicit null, which differs from leaving the
         // key out. The name was never set, yet it is still written, as an empty string.
         return Of(api.SecretsAPI.UpdateSecretFolder(bg, "t", "rg", "p", "f")
                       .SecretFolderUpdateRequest(
                           NewSecretFolderUpdateRequestWithDefaults().SetDescriptionNil())
                       .Execute());
       },
       "PUT", std::string(kR) + "/secret_folders/f", kJSON, R"({"description":null,"name":""})"},
      {"delete folder",
       [&] { return Of(api.SecretsAPI.DeleteSecretFolder(bg, "t", "rg", "p", "f").Execute()); },
       "DELETE", std::string(kR) + "/secret_folders/f", "", ""},
      // SaaS application accounts.
      {"applications, every key",
       [&] {
         // The space in "Git Hub" becomes a plus sign because it is in the query; the next row has
         // a space in a path segment and expects %20.
         return Of(api.SaasAppAccountsAPI.ListSaasApplicationsAccessibleByUser(bg, "t")
                       .Count(0)
                       .Prev(false)
                       .Offset("o")
                       .Descending(false)
                       .Contains("c")
                       .AppInstanceName("Git Hub")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "saas_apps?app_instance_name=Git+Hub&contains=c&count=0&descending=false&offset=o&prev="
       "false",
       "", ""},
      {"application",
       [&] {
         return Of(
             api.SaasAppAccountsAPI.GetSaasApplicationAccessibleByUser(bg, "t", "app 1").Execute());
       },
       "GET", "/v1/teams/t/saas_apps/app%201", "", ""},
      {"accounts, every key",
       [&] {
         // The setters run in another order than the expected keys, which again come out sorted,
         // from account_name to username.
         return Of(api.SaasAppAccountsAPI.ListSaaSApplicationServiceAccountsEndUser(bg, "t", "app")
                       .Count(5)
                       .Prev(true)
                       .Offset("o")
                       .Descending(true)
                       .Contains("c")
                       .AccountName("n")
                       .Username("u")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/saas_apps/app/"
       "accounts?account_name=n&contains=c&count=5&descending=true&offset=o&prev=true&username=u",
       "", ""},
      {"account",
       [&] {
         return Of(
             api.SaasAppAccountsAPI.GetSaaSApplicationServiceAccountEndUser(bg, "t", "app 1", "a/1")
                 .Execute());
       },
       "GET", acct, "", ""},
      {"account methods",
       [&] {
         return Of(api.SaasAppAccountsAPI.ListUAMForSaaSApplicationAccount(bg, "t", "app 1", "a/1")
                       .PrivilegeType("reveal_password")
                       .Execute());
       },
       "GET", acct + "/user_access_methods?privilege_type=reveal_password", "", ""},
      {"reveal account password",
       [&] {
         // The version parameters go into the query even though the request has a body. The public
         // key was not set and is still written, as an empty object.
         return Of(api.SaasAppAccountsAPI.RevealSaasAppAccountPassword(bg, "t", "app 1", "a/1")
                       .Body(ServiceAccountsRevealCredentialsRequest{}.SetUserAccessMethod(method))
                       .VersionId("v")
                       .VersionStatus("latest")
                       .Execute());
       },
       "POST", acct + "/reveal_credentials?version_id=v&version_status=latest", kJSON,
       R"({"public_key":{},"user_access_method":)" + method_json + "}"},
      {"rotate account password",
       [&] {
         // The rotation request has no public key member, so the access method is the whole body.
         return Of(api.SaasAppAccountsAPI.SaasAppAccountRotatePassword(bg, "t", "app 1", "a/1")
                       .Body(ServiceAccountsRotateCredentialsRequest{}.SetUserAccessMethod(method))
                       .Execute());
       },
       "POST", acct + "/rotate_password", kJSON, R"({"user_access_method":)" + method_json + "}"},
      {"set account password",
       [&] {
         // This is the one password call of the three that uses PUT, and its path ends in
         // "credentials", not in a verb.
         return Of(api.SaasAppAccountsAPI.UpdateSaasAppAccountPassword(bg, "t", "app 1", "a/1")
                       .Body(ServiceAccountsUpdateCredentialsRequest{}
                                 .SetPasswordJwe("j")
                                 .SetUserAccessMethod(method))
                       .Execute());
       },
       "PUT", acct + "/credentials", kJSON,
       R"({"password_jwe":"j","user_access_method":)" + method_json + "}"},
      // Active Directory and server accounts.
      {"domains, one domain",
       [&] {
         return Of(api.ActiveDirectoryAccountsAPI.ListActiveDirectoryDomains(bg, "t")
                       .Domain("corp.example")
                       .Execute());
       },
       "GET", "/v1/teams/t/active_directory?domain=corp.example", "", ""},
      {"domains, nothing set",
       [&] {
         return Of(api.ActiveDirectoryAccountsAPI.ListActiveDirectoryDomains(bg, "t").Execute());
       },
       "GET", "/v1/teams/t/active_directory", "", ""},
      {"directory accounts, zero count",
       [&] {
         // Zero and false count as set here too, so both reach the query as count=0 and
         // descending=false.
         return Of(api.ActiveDirectoryAccountsAPI.ListActiveDirectoryAccountsEndUser(bg, "t", "c")
                       .AccountName("svc")
                       .Count(0)
                       .Descending(false)
                       .Execute());
       },
       "GET", "/v1/teams/t/active_directory/c/accounts?account_name=svc&count=0&descending=false",
       "", ""},
      {"directory account methods",
       [&] {
         return Of(
             api.ActiveDirectoryAccountsAPI.ListUAMForActiveDirectoryAccount(bg, "t", "c", "a/b")
                 .PrivilegeType("reveal_password")
                 .Execute());
       },
       "GET", ad_acct + "/user_access_methods?privilege_type=reveal_password", "", ""},
      {"reveal directory password",
       [&] {
         // This builder names its body setter after the request type, where the SaaS and server
         // account builders call theirs Body. Just the version status is set, so no version_id
         // appears.
         return Of(
             api.ActiveDirectoryAccountsAPI
                 .RevealActiveDirectoryAccountPassword(bg, "t", "c", "a/b")
                 .ActiveDirectoryAccountsRevealCredentialsRequest(
                     ActiveDirectoryAccountsRevealCredentialsRequest{}.SetUserAccessMethod(method))
                 .VersionStatus("previous")
                 .Execute());
       },
       "POST", ad_acct + "/reveal_credentials?version_status=previous", kJSON,
       R"({"public_key":{},"user_access_method":)" + method_json + "}"},
      {"reveal server account password",
       [&] {
         // A request with nothing set still writes both members in full. Its access method is of
         // the kind without rule ids, so the rule_ids key is absent here, where method_json has it
         // as null.
         return Of(api.ServerAccountsAPI.RevealServerAccountPassword(bg, "t", "sa 1")
                       .Body(ServerAccountsRevealCredentialsRequest{})
                       .Execute());
       },
       "POST", "/v1/teams/t/server_accounts/sa%201/reveal_credentials", kJSON,
       R"({"public_key":{},"user_access_method":{"access_credential":"","brokered":false,"identity":"",)"
       R"("resource_status":"","server_host_name":"","sudo_display_name":"","user_access_type":""}})"},
  };
  for (const Case& c : cases) {
    // The four operations without a result still need a JSON answer.
    Answer(200, "{}");
    // The call runs after Answer and before ExpectLast, which looks at the latest request; a
    // further call in between would be the one compared.
    Sent s = c.run();
    // The checks in this loop do not end the test, so one failing row leaves the others to run;
    // the row's name tells which it was.
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ExpectLast(c.name, c.method, c.target, c.content_type, kJSON, c.body);
  }
}

// Makes one call on each of three services and reads the span names from a recorder installed as
// part of the tracer provider.
TEST_F(VaultOpsTest, SpansAreNamedAfterTheOperation) {
  auto rec = std::make_shared<testsupport::SpanRecorder>();
  // The provider is global to the process, so the old one is kept here and put back once the calls
  // are done; otherwise later tests would go on reporting to this recorder.
  auto old = trace::GetTracerProvider();
  trace::SetTracerProvider(
      std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{{}, {rec}}));
  // Options must be in place before Start, since the client is ready for use once Start has
  // returned.
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  // The results of the three calls are dropped: the test looks at the span names and not at how
  // the calls ended.
  client_->SecretsAPI.GetSecret(bg, "t", "rg", "p", "s").Execute();
  client_->SaasAppAccountsAPI.GetSaaSApplicationServiceAccountEndUser(bg, "t", "a", "b").Execute();
  client_->ServerAccountsAPI.RevealServerAccountPassword(bg, "t", "s").Body({}).Execute();
  trace::SetTracerProvider(old);
  // The recorder's mutex guards its list of names, so it is held while the list is compared.
  std::lock_guard lock(rec->mu);
  // Comparing the whole list also pins the order and the number of spans: one for each call and
  // none besides. The service part is in lower case throughout, while the operation part lowers
  // its first letter only, as in getSecret.
  EXPECT_EQ(rec->names,
            (std::vector<std::string>{"secretsapi.getSecret",
                                      "saasappaccountsapi.getSaaSApplicationServiceAccountEndUser",
                                      "serveraccountsapi.revealServerAccountPassword"}));
}

// Covers eleven operations that need a body. Each is executed without one and must fail in the
// client, with no request reaching the server.
TEST_F(VaultOpsTest, AnUnsetBodyIsRefusedBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  // Pairs a call with the parameter name its message must give. Builders with a Body setter say
  // "body"; the others give the request type's name with a small first letter.
  const std::vector<std::pair<std::function<Sent()>, std::string>> cases = {
      {[&] { return Of(api.SecretsAPI.ResolveSecretOrFolder(bg, "t").Execute()); },
       "resolveSecretOrFolderRequest"},
      {[&] { return Of(api.SecretsAPI.CreateSecret(bg, "t", "rg", "p").Execute()); },
       "secretCreateOrUpdateRequest"},
      {[&] { return Of(api.SecretsAPI.UpdateSecret(bg, "t", "rg", "p", "s").Execute()); },
       "secretCreateOrUpdateRequest"},
      {[&] { return Of(api.SecretsAPI.RevealSecret(bg, "t", "rg", "p", "s").Execute()); },
       "secretRevealRequest"},
      {[&] { return Of(api.SecretsAPI.CreateSecretFolder(bg, "t", "rg", "p").Execute()); },
       "secretFolderCreateRequest"},
      {[&] { return Of(api.SecretsAPI.UpdateSecretFolder(bg, "t", "rg", "p", "f").Execute()); },
       "secretFolderUpdateRequest"},
      {[&] {
         // Setting a query parameter does not make up for the missing body.
         return Of(api.SaasAppAccountsAPI.RevealSaasAppAccountPassword(bg, "t", "a", "b")
                       .VersionId("v")
                       .Execute());
       },
       "body"},
      {[&] {
         return Of(
             api.SaasAppAccountsAPI.SaasAppAccountRotatePassword(bg, "t", "a", "b").Execute());
       },
       "body"},
      {[&] {
         return Of(
             api.SaasAppAccountsAPI.UpdateSaasAppAccountPassword(bg, "t", "a", "b").Execute());
       },
       "body"},
      {[&] {
         // As above, a version status alone is not enough, and the message names the body and not
         // the parameter that was set.
         return Of(
             api.ActiveDirectoryAccountsAPI.RevealActiveDirectoryAccountPassword(bg, "t", "c", "a")
                 .VersionStatus("active")
                 .Execute());
       },
       "activeDirectoryAccountsRevealCredentialsRequest"},
      {[&] {
         return Of(api.ServerAccountsAPI.RevealServerAccountPassword(bg, "t", "s").Execute());
       },
       "body"},
  };
  for (const auto& [run, field] : cases) {
    Sent s = run();
    // The message is compared whole, for example "body is required and must be specified".
    EXPECT_EQ(s.err.Message(), field + " is required and must be specified");
    // With nothing sent there is no answer, so the response pointer must stay null.
    EXPECT_EQ(s.response, nullptr) << field;
  }
  // Checked once after the loop: a single request from any of the rows would leave its target in
  // this list.
  EXPECT_TRUE(targets_.empty());
}

// Sends the same error body with different statuses to several operations. Which record comes back
// depends on the pair of operation and status, since each operation lists its own statuses.
TEST_F(VaultOpsTest, ListedStatusesGiveTheirRecordsOthersTheGenericError) {
  // With no retries allowed, the 429 rows get their answer at once and the error can be examined.
  extra_options_ = {WithRateLimitMaxRetries(0)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  // The empty braces make a body that is set but holds defaults. That passes the check for a
  // missing body, so the call reaches the server and gets the error answer.
  auto ad_reveal = [&] {
    return Of(api.ActiveDirectoryAccountsAPI.RevealActiveDirectoryAccountPassword(bg, "t", "c", "a")
                  .ActiveDirectoryAccountsRevealCredentialsRequest({})
                  .Execute());
  };
  auto srv_reveal = [&] {
    return Of(api.ServerAccountsAPI.RevealServerAccountPassword(bg, "t", "s").Body({}).Execute());
  };
  auto saas_reveal = [&] {
    return Of(
        api.SaasAppAccountsAPI.RevealSaasAppAccountPassword(bg, "t", "a", "b").Body({}).Execute());
  };
  auto rotate = [&] {
    return Of(
        api.SaasAppAccountsAPI.SaasAppAccountRotatePassword(bg, "t", "a", "b").Body({}).Execute());
  };
  auto update = [&] {
    return Of(
        api.SaasAppAccountsAPI.UpdateSaasAppAccountPassword(bg, "t", "a", "b").Body({}).Execute());
  };
  auto create = [&] {
    return Of(
        api.SecretsAPI.CreateSecret(bg, "t", "rg", "p").SecretCreateOrUpdateRequest({}).Execute());
  };
  // A listing has no body to set, so it can be executed directly. Its 403 row expects the generic
  // error.
  auto domains = [&] {
    return Of(api.ActiveDirectoryAccountsAPI.ListActiveDirectoryDomains(bg, "t").Execute());
  };
  // Holds both "type" and "nottype" so that one answer fits the different records: each keeps the
  // key it knows and drops the other, which shows which record was read.
  const std::string body = R"({"code":7,"message":"no","type":"t","nottype":"n"})";
  // The expected JSON of records that know "nottype", such as the one for 404.
  const std::string nottype = R"({"code":7,"message":"no","nottype":"n"})";
  // The expected JSON of records that know "type": here those for 429 and 500.
  const std::string type = R"({"code":7,"message":"no","type":"t"})";
  // A listed status names its record type and the JSON that record must give; an unlisted one has
  // a null cast and expects just the message "no". The same status can fall on either side: 403
  // has a record for the server reveal but not for the directory reveal, and 412 has one for the
  // SaaS reveal but not for the rotation.
  const std::vector<testsupport::ErrorAnswer> cases = {
      {"ad reveal 404", ad_reveal, 404, As<NotFoundResponse>(), nottype},
      {"ad reveal 400", ad_reveal, 400, As<BadRequestResponse>(), nottype},
      {"ad reveal 401", ad_reveal, 401, As<UnauthorizedAccessResponse>(), nottype},
      {"ad reveal 403", ad_reveal, 403, nullptr, "no"},
      {"ad reveal 412", ad_reveal, 412, nullptr, "no"},
      {"server reveal 403", srv_reveal, 403, As<ForbiddenUAMResponse>(), nottype},
      {"server reveal 412", srv_reveal, 412, As<PreconditionFailedResponse>(), nottype},
      {"server reveal 409", srv_reveal, 409, nullptr, "no"},
      {"saas reveal 409", saas_reveal, 409, As<ConflictResponse>(), nottype},
      {"saas reveal 412", saas_reveal, 412, As<PreconditionFailedResponse>(), nottype},
      {"saas reveal 429", saas_reveal, 429, nullptr, "no"},
      {"rotate 403", rotate, 403, As<ForbiddenUAMResponse>(), nottype},
      {"rotate 412", rotate, 412, nullptr, "no"},
      {"update 429", update, 429, As<TooManyRequestsResponse>(), type},
      {"update 500", update, 500, As<InternalServerErrorResponse>(), type},
      {"create secret 400", create, 400, As<BadRequestResponse>(), nottype},
      {"create secret 404", create, 404, nullptr, "no"},
      {"domains 403", domains, 403, nullptr, "no"},
  };
  // The body is the same for all rows, so a difference between them can come only from the
  // operation and the status.
  ExpectErrorAnswers(cases, body);
}

// Checks Refusal first in detail on one listing, taking away one condition at a time, then for the
// remaining secret operations through a table.
TEST_F(VaultOpsTest, RefusalsOfTheSecretOperations) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  // Two access methods, just the second with rule ids, and an unknown key "x" that must not stop
  // the record from being read.
  const std::string two =
      R"({"list":[{"identity":"m1"},{"identity":"m2","rule_ids":["r"]}],"x":1})";

  // An answer stays in force until the next one is set, so the top-level listing further down gets
  // this same 403 and body.
  Answer(403, two);
  auto items = api.SecretsAPI.ListSecretFolderItems(bg, "t", "rg", "p", "f").Execute();
  auto refusal = Refusal<ListSecretFolderItemsForbiddenResponse>(items.Response, items.Err);
  // This must be a fatal check, because the lines below dereference the optional; the size check
  // that follows guards the indexing in the same way.
  ASSERT_TRUE(refusal) << items.Err.Message();
  ASSERT_EQ(refusal->GetList().size(), 2u);
  EXPECT_EQ(refusal->GetList()[0].GetIdentity(), "m1");
  // The rule ids arrive with the record, so a caller could retry with the method found here
  // without a further lookup.
  EXPECT_EQ(refusal->GetList()[1].GetRuleIds(), std::vector<std::string>{"r"});
  // Only the refusal record of the operation called is accepted.
  EXPECT_FALSE(Refusal<GetSecretFolderForbiddenResponse>(items.Response, items.Err));
  // A wrapped refusal, or one that came with another status, is no refusal.
  EXPECT_FALSE(Refusal<ListSecretFolderItemsForbiddenResponse>(
      items.Response, errors::Errorf("listing: %w", items.Err)));
  // A copy, so that the response in items keeps its status of 403. The error passed along still
  // holds the right record, which leaves the changed status as the sole reason for finding no
  // refusal.
  auto other_status = std::make_shared<curlhttp::Response>(*items.Response);
  other_status->StatusCode = 400;
  EXPECT_FALSE(Refusal<ListSecretFolderItemsForbiddenResponse>(other_status, items.Err));
  // A call that got no answer has a null response. Refusal tests the pointer before it reads the
  // status, so this is an ordinary "no" and not a crash.
  EXPECT_FALSE(Refusal<ListSecretFolderItemsForbiddenResponse>(nullptr, items.Err));

  // The top-level listing lists no refusal record.
  auto top = api.SecretsAPI.ListTopLevelSecretFoldersForUser(bg, "t").Execute();
  // The body would fit a refusal record, but this operation has none for 403, so the error is the
  // generic one and holds no operation record.
  EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(top.Err), nullptr);
  EXPECT_NE(errors::Cast<APIError>(top.Err), nullptr) << top.Err.Message();

  // Each secret operation reads its own record.
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::function<bool(const Sent&)> refused;
  };
  // The argument is there for its type alone: decltype(tag) picks the record that Refusal looks
  // for. The returned function captures nothing, so it may outlive the tag. Requiring two list
  // entries shows that the record was filled from the body and is not just a default one.
  auto check = [](auto tag) {
    return std::function<bool(const Sent&)>([](const Sent& s) {
      auto r = Refusal<decltype(tag)>(s.response, s.err);
      return r && r->GetList().size() == 2;
    });
  };
  // Each row pairs an operation with its own record type. Refusal matches the stored type exactly,
  // so a record from another operation would fail the row even though the JSON has the same shape.
  const std::vector<Case> cases = {
      {"create",
       [&] {
         // Default request bodies are enough here: they get past the check for a missing body, and
         // the answer does not depend on their content.
         return Of(api.SecretsAPI.CreateSecret(bg, "t", "rg", "p")
                       .SecretCreateOrUpdateRequest({})
                       .Execute());
       },
       check(CreateSecretForbiddenResponse{})},
      {"get", [&] { return Of(api.SecretsAPI.GetSecret(bg, "t", "rg", "p", "s").Execute()); },
       check(GetSecretForbiddenResponse{})},
      {"update",
       [&] {
         return Of(api.SecretsAPI.UpdateSecret(bg, "t", "rg", "p", "s")
                       .SecretCreateOrUpdateRequest({})
                       .Execute());
       },
       check(UpdateSecretForbiddenResponse{})},
      {"delete", [&] { return Of(api.SecretsAPI.DeleteSecret(bg, "t", "rg", "p", "s").Execute()); },
       check(DeleteSecretForbiddenResponse{})},
      {"reveal",
       [&] {
         return Of(api.SecretsAPI.RevealSecret(bg, "t", "rg", "p", "s")
                       .SecretRevealRequest({})
                       .Execute());
       },
       check(RevealSecretForbiddenResponse{})},
      {"create folder",
       [&] {
         return Of(api.SecretsAPI.CreateSecretFolder(bg, "t", "rg", "p")
                       .SecretFolderCreateRequest({})
                       .Execute());
       },
       check(CreateSecretFolderForbiddenResponse{})},
      {"get folder",
       [&] { return Of(api.SecretsAPI.GetSecretFolder(bg, "t", "rg", "p", "f").Execute()); },
       check(GetSecretFolderForbiddenResponse{})},
      {"update folder",
       [&] {
         return Of(api.SecretsAPI.UpdateSecretFolder(bg, "t", "rg", "p", "f")
                       .SecretFolderUpdateRequest({})
                       .Execute());
       },
       check(UpdateSecretFolderForbiddenResponse{})},
      {"delete folder",
       [&] { return Of(api.SecretsAPI.DeleteSecretFolder(bg, "t", "rg", "p", "f").Execute()); },
       check(DeleteSecretFolderForbiddenResponse{})},
  };
  // Each operation is called twice with the same body, first under 403 and then under 404, so that
  // only the status changes.
  for (const Case& c : cases) {
    Answer(403, two);
    EXPECT_TRUE(c.refused(c.run())) << c.name;
    Answer(404, two);
    // Kept in a variable because two things are checked. Refusal stops at the status and never
    // looks at the error, so the line after next checks separately that a 404 gave the generic
    // error.
    Sent s = c.run();
    EXPECT_FALSE(c.refused(s)) << c.name;
    EXPECT_NE(errors::Cast<APIError>(s.err), nullptr) << c.name;
  }
}

// Looks at error answers whose body cannot be read as the expected record: empty, not JSON, and
// JSON of the wrong shape. The status must survive in the message in each case.
TEST_F(VaultOpsTest, UnreadableAndEmptyErrorBodies) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  // Returns the operation's full result, not the reduced Sent, because the checks below also look
  // at the decoded Result.
  auto get = [&] { return api.SecretsAPI.GetSecret(bg, "t", "rg", "p", "s").Execute(); };

  // The third argument is the content type, empty here. With no body there is nothing to decode,
  // so the message ends after the status and names no decoding error.
  Answer(403, "", "");
  auto empty = get();
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 403");
  ASSERT_NE(empty.Response, nullptr);
  EXPECT_EQ(empty.Response->StatusCode, 403);

  // The status picks the record and the content type does not stop the attempt: the page is still
  // tried as the 403 record, and fails as such.
  Answer(403, "<html>denied</html>", "text/html");
  auto page = get();
  ASSERT_NE(page.Response, nullptr);
  // The body stays on the response after the failed decoding, so a caller can still show what the
  // server sent.
  EXPECT_EQ(page.Response->Body, "<html>denied</html>");
  EXPECT_TRUE(page.Err.Message().starts_with(
      "non-successful status code: 403: error unmarshalling response body into "
      "GetSecretForbiddenResponse: "))
      << page.Err.Message();
  // The error joins two causes, the status first and the decoding failure second. The count is a
  // fatal check because both are indexed below.
  ASSERT_EQ(page.Err.Causes().size(), 2u);
  EXPECT_EQ(page.Err.Causes()[0].Message(), "non-successful status code: 403");
  EXPECT_TRUE(errors::Is(page.Err.Causes()[1], ErrMalformedJSON()));
  // Without a decoded record there is no ErrNonDefaultResponse, so Refusal finds nothing here in
  // spite of the 403.
  EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(page.Err), nullptr);

  // These bodies are valid JSON of the wrong shape: a text where brokered takes a boolean, an
  // array in place of the generic error's object, and an object in place of the list. The 404
  // names APIError because this operation has no record for that status.
  for (auto [status, body, record] :
       {std::tuple{403, R"({"list":[{"brokered":"yes"}]})", "GetSecretForbiddenResponse"},
        std::tuple{404, "[1]", "APIError"},
        std::tuple{403, R"({"list":{}})", "GetSecretForbiddenResponse"}}) {
    Answer(status, body);
    auto r = get();
    EXPECT_TRUE(
        r.Err.Message().starts_with("non-successful status code: " + std::to_string(status) +
                                    ": error unmarshalling response body into " + record + ": "))
        << r.Err.Message();
    ASSERT_NE(r.Response, nullptr);
    // The result must not look filled in after a failure.
    EXPECT_FALSE(r.Result.HasPath());
  }
}

// Covers decoded passwords, calls without a result, answers that fit only in part, and the copying
// of builders.
TEST_F(VaultOpsTest, SuccessAnswers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  // This value is itself JSON text, and it must come back as the same text, not as a nested
  // object.
  const std::string jwe = R"({"protected":"eyJ","ciphertext":"x"})";
  // Marshal turns the text into a quoted JSON string with its inner quotes escaped, so the answer
  // reads {"password_jwe":"{\"protected\":...}"}. Pasting the text in unquoted would make the
  // member an object.
  Answer(200, R"({"password_jwe":)" + *Marshal(jwe) + "}");
  auto srv = api.ServerAccountsAPI.RevealServerAccountPassword(bg, "t", "s").Body({}).Execute();
  ASSERT_FALSE(srv.Err) << srv.Err.Message();
  EXPECT_EQ(srv.Result.GetPasswordJwe(), jwe);
  // No new answer is set, so this call reads the same body as the one before and must give the
  // same text.
  auto ad = api.ActiveDirectoryAccountsAPI.RevealActiveDirectoryAccountPassword(bg, "t", "c", "a")
                .ActiveDirectoryAccountsRevealCredentialsRequest({})
                .Execute();
  EXPECT_EQ(ad.Result.GetPasswordJwe(), jwe);

  // Without a result, a 200 must still carry JSON; a 204 carries nothing.
  auto rotate = [&] {
    return api.SaasAppAccountsAPI.SaasAppAccountRotatePassword(bg, "t", "a", "b")
        .Body({})
        .Execute();
  };
  auto update = [&] {
    return api.SaasAppAccountsAPI.UpdateSaasAppAccountPassword(bg, "t", "a", "b")
        .Body({})
        .Execute();
  };
  // The body is empty, which is not valid JSON, so both calls must fail although the status
  // reports success.
  Answer(200, "");
  // Both calls have finished before the first pass of the loop, each under the answer set just
  // above.
  for (const CallResult& r : {rotate(), update()}) {
    EXPECT_TRUE(r.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
        << r.Err.Message();
    // A success answer that cannot be decoded gives no response at all, unlike the error answers
    // in the test before, which keep theirs.
    EXPECT_EQ(r.Response, nullptr);
  }
  // The same two calls with an equally empty body now succeed: under 204 no JSON is expected, and
  // the response is handed back.
  Answer(204, "", "");
  for (const CallResult& r : {rotate(), update()}) {
    EXPECT_FALSE(r.Err) << r.Err.Message();
    ASSERT_NE(r.Response, nullptr);
    EXPECT_EQ(r.Response->StatusCode, 204);
  }

  // An answer of the wrong type fails with the decoder's text, and what was
  // read before the value that does not fit comes back beside it.
  Answer(200, R"({"list":[{"id":"c","status":1}]})");
  // The id comes before the misfit status in the text, so it has already been stored when decoding
  // fails.
  auto domains = api.ActiveDirectoryAccountsAPI.ListActiveDirectoryDomains(bg, "t").Execute();
  EXPECT_TRUE(
      domains.Err.Message().starts_with("error unmarshalling the raw HTTP response body: json: "))
      << domains.Err.Message();
  // The JSON itself is well formed, so this is the wrong-type sentinel and not the malformed one
  // that the HTML page gave.
  EXPECT_TRUE(errors::Is(domains.Err, ErrWrongType()));
  ASSERT_EQ(domains.Result.GetList().size(), 1u);
  EXPECT_EQ(domains.Result.GetList()[0].GetId(), "c");
  // Here the misfit is in the second entry, so the first must come back complete. How many entries
  // the list then holds is left open; it just must not be empty before it is indexed.
  Answer(200, R"({"list":[{"account":{"id":"a1"}},{"account":7}]})");
  auto accounts =
      api.ActiveDirectoryAccountsAPI.ListActiveDirectoryAccountsEndUser(bg, "t", "c").Execute();
  EXPECT_TRUE(errors::Is(accounts.Err, ErrWrongType())) << accounts.Err.Message();
  ASSERT_FALSE(accounts.Result.GetList().empty());
  EXPECT_EQ(accounts.Result.GetList()[0].GetAccount().GetId(), "a1");
  // The same with a plain text member: the number 7 cannot be an identity, and the entry before it
  // is kept.
  Answer(200, R"({"list":[{"identity":"root"},{"identity":7}]})");
  auto methods =
      api.ActiveDirectoryAccountsAPI.ListUAMForActiveDirectoryAccount(bg, "t", "c", "a").Execute();
  EXPECT_TRUE(errors::Is(methods.Err, ErrWrongType())) << methods.Err.Message();
  ASSERT_FALSE(methods.Result.GetList().empty());
  EXPECT_EQ(methods.Result.GetList()[0].GetIdentity(), "root");

  // Builders are values: a copy keeps its own settings.
  auto base = api.SecretsAPI.ListSecretFolderItems(bg, "t", "rg", "p", "f");
  // Count returns a changed copy, so base still has no count. If the two shared state, the first
  // target below would end in "?count=3".
  auto counted = base.Count(3);
  Answer(200, R"({"list":[]})");
  auto plain = base.Execute();
  ASSERT_FALSE(plain.Err);
  // An empty list in the answer counts as present, which differs from an answer without the key.
  EXPECT_TRUE(plain.Result.HasList());
  // Must come before counted is executed, since it compares the latest request.
  ExpectLast("copy", "GET", std::string(kR) + "/secret_folders/f/items", "", kJSON, "");
  // The result is dropped; what matters is that the copy kept its own count.
  counted.Execute();
  ExpectLast("counted", "GET", std::string(kR) + "/secret_folders/f/items?count=3", "", kJSON, "");
}

}  // namespace
}  // namespace apiclient
