// The internal service's service accounts, vaulted secrets and SaaS
// instance accounts against a loopback HTTPS server standing in for it:
// what each operation sends, the required reveal bodies, which refusals
// decode into their own records, the reveal answers' forms and plain-text
// secrets kept out of debug dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/internal_accounts.h"
#include "apiclient/gen/secrets_api.h"
#include "apiclient/gen/vemo_internal_api.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

InternalSecretsRevealRequest SealedSecretRequest() {
  InternalSecretsRevealRequest r;
  r.RevealEncryptedRequestBase = RevealEncryptedRequestBase{}.SetRevealType("encrypted");
  return r;
}

InternalAppServiceAccountsRevealRequest PlainAccountRequest() {
  InternalAppServiceAccountsRevealRequest r;
  r.RevealPlainTextRequestBase = RevealPlainTextRequestBase{}.SetRevealType("plaintext");
  return r;
}

class InternalVaultOpsTest : public testsupport::RecordingServerTest {};

TEST_F(InternalVaultOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  const std::vector<testsupport::SentCase> cases = {
      {"create service account",
       [&] {
         return Of(in.CreateServiceAccount(bg).Body(ServiceAccount{}.SetName("s")).Execute());
       },
       "POST", "/v1/service_accounts", kJSON, kJSON, R"({"accountType":"","name":"s"})",
       "vemointernalapi.createServiceAccount"},
      {"delete service account, no Accept",
       [&] { return Of(in.DeleteServiceAccount(bg, "a/b c").Execute()); }, "DELETE",
       "/v1/service_accounts/a%2Fb%20c", "", "", "", "vemointernalapi.deleteServiceAccount"},
      {"get service account, empty id", [&] { return Of(in.GetServiceAccount(bg, "").Execute()); },
       "GET", "/v1/service_accounts/", "", kJSON, "", "vemointernalapi.getServiceAccount"},
      {"update service account, no body",
       [&] { return Of(in.UpdateServiceAccount(bg, "a").Execute()); }, "PATCH",
       "/v1/service_accounts/a", kJSON, kJSON, "", "vemointernalapi.updateServiceAccount"},
      {"update service account, nothing set",
       [&] { return Of(in.UpdateServiceAccount(bg, "a").Body({}).Execute()); }, "PATCH",
       "/v1/service_accounts/a", kJSON, kJSON, "{}", "vemointernalapi.updateServiceAccount"},
      {"secret metadata",
       [&] { return Of(in.InternalRetrieveSecretMetadata(bg, "s;1").Execute()); }, "GET",
       "/v1/internal/secrets/s%3B1", "", kJSON, "",
       "vemointernalapi.internalRetrieveSecretMetadata"},
      {"secret reveal, sealed",
       [&] {
         return Of(in.InternalRevealSecret(bg, "s")
                       .InternalSecretsRevealRequest(SealedSecretRequest())
                       .Execute());
       },
       "POST", "/v1/internal/secrets/s/reveal", kJSON, kJSON,
       R"({"public_key":{},"reveal_type":"encrypted"})", "vemointernalapi.internalRevealSecret"},
      {"account metadata, two segments",
       [&] { return Of(in.RetrieveInternalSaasAppAccountMetadata(bg, "i/1", "a/2").Execute()); },
       "GET", "/v1/internal/saas-app-instances/i%2F1/accounts/a%2F2", "", kJSON, "",
       "vemointernalapi.retrieveInternalSaasAppAccountMetadata"},
      {"account reveal, plain text",
       [&] {
         return Of(in.RevealInternalAccountCredentials(bg, "i", "")
                       .InternalAppServiceAccountsRevealRequest(PlainAccountRequest())
                       .Execute());
       },
       "POST", "/v1/internal/saas-app-instances/i/accounts//reveal", kJSON, kJSON,
       R"({"reveal_type":"plaintext"})", "vemointernalapi.revealInternalAccountCredentials"},
  };
  // The listings read a bare array; query keys only when set, each once,
  // zero and empty values sent, enumerations unchecked.
  const std::vector<testsupport::SentCase> lists = {
      {"service accounts, nothing set", [&] { return Of(in.ListServiceAccounts(bg).Execute()); },
       "GET", "/v1/service_accounts", "", kJSON, "", "vemointernalapi.listServiceAccounts"},
      {"service accounts, zero and empty",
       [&] { return Of(in.ListServiceAccounts(bg).Limit(0).After("").Q("").Execute()); }, "GET",
       "/v1/service_accounts?after=&limit=0&q=", "", kJSON, "",
       "vemointernalapi.listServiceAccounts"},
      {"secrets, nothing set", [&] { return Of(in.ListSecrets(bg).Execute()); }, "GET",
       "/v1/internal/secrets", "", kJSON, "", "vemointernalapi.listSecrets"},
      {"secrets, every key",
       [&] {
         return Of(in.ListSecrets(bg)
                       .Limit(-1)
                       .Search("a b")
                       .SearchBy("NAME")
                       .SecretType("not a kind")
                       .After("x")
                       .Search("c&d")
                       .Execute());
       },
       "GET",
       "/v1/internal/secrets?after=x&limit=-1&search=c%26d&search_by=NAME&secret_type=not+a+kind",
       "", kJSON, "", "vemointernalapi.listSecrets"},
      {"instances, nothing set", [&] { return Of(in.ListInternalSaasAppInstances(bg).Execute()); },
       "GET", "/v1/internal/saas-app-instances", "", kJSON, "",
       "vemointernalapi.listInternalSaasAppInstances"},
      {"instances, zero and empty",
       [&] {
         return Of(in.ListInternalSaasAppInstances(bg).Match("").Limit(0).After("").Execute());
       },
       "GET", "/v1/internal/saas-app-instances?after=&limit=0&match=", "", kJSON, "",
       "vemointernalapi.listInternalSaasAppInstances"},
      {"accounts, empty instance",
       [&] { return Of(in.ListInternalSaasAppAccounts(bg, "").Limit(5).Limit(2).Execute()); },
       "GET", "/v1/internal/saas-app-instances//accounts?limit=2", "", kJSON, "",
       "vemointernalapi.listInternalSaasAppAccounts"},
  };
  std::vector<std::string> want = ExpectEachSends(cases);
  for (std::string& span : ExpectEachSends(lists, "[]")) want.push_back(std::move(span));
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(InternalVaultOpsTest, RequiredBodiesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  const struct {
    Sent sent;
    const char* error;
  } cases[] = {
      {Of(in.CreateServiceAccount(bg).Execute()), "body is required and must be specified"},
      {Of(in.InternalRevealSecret(bg, "s").Execute()),
       "internalSecretsRevealRequest is required and must be specified"},
      {Of(in.RevealInternalAccountCredentials(bg, "i", "a").Execute()),
       "internalAppServiceAccountsRevealRequest is required and must be specified"},
      // A body that holds no form cannot be written: the core refuses it
      // before sending.
      {Of(in.InternalRevealSecret(bg, "s").InternalSecretsRevealRequest({}).Execute()),
       "error executing the API request: no data present in any oneOf schemas or Unknown; this "
       "should be unreachable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sent.err.Message(), c.error);
    EXPECT_EQ(c.sent.response, nullptr);
  }
  EXPECT_TRUE(targets_.empty());
  auto none = in.InternalRevealSecret(bg, "s").Execute();
  EXPECT_FALSE(none.Result.GetActualInstance().index());
  EXPECT_FALSE(none.Result.Unknown);
}

TEST_F(InternalVaultOpsTest, ListedRefusalsDecodeIntoTheirRecordsOthersIntoAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  const std::vector<testsupport::ListedOp> ops = {
      {"CreateServiceAccount",
       [&] { return Of(in.CreateServiceAccount(bg).Body({}).Execute()); },
       {}},
      {"DeleteServiceAccount", [&] { return Of(in.DeleteServiceAccount(bg, "a").Execute()); }, {}},
      {"GetServiceAccount", [&] { return Of(in.GetServiceAccount(bg, "a").Execute()); }, {}},
      {"ListServiceAccounts", [&] { return Of(in.ListServiceAccounts(bg).Execute()); }, {}},
      {"UpdateServiceAccount", [&] { return Of(in.UpdateServiceAccount(bg, "a").Execute()); }, {}},
      {"ListSecrets", [&] { return Of(in.ListSecrets(bg).Execute()); }, {401}},
      {"InternalRetrieveSecretMetadata",
       [&] { return Of(in.InternalRetrieveSecretMetadata(bg, "s").Execute()); },
       {401, 404}},
      {"InternalRevealSecret",
       [&] {
         return Of(in.InternalRevealSecret(bg, "s")
                       .InternalSecretsRevealRequest(SealedSecretRequest())
                       .Execute());
       },
       {401, 404}},
      {"ListInternalSaasAppInstances",
       [&] { return Of(in.ListInternalSaasAppInstances(bg).Execute()); },
       {401}},
      {"ListInternalSaasAppAccounts",
       [&] { return Of(in.ListInternalSaasAppAccounts(bg, "i").Execute()); },
       {401, 404}},
      {"RetrieveInternalSaasAppAccountMetadata",
       [&] { return Of(in.RetrieveInternalSaasAppAccountMetadata(bg, "i", "a").Execute()); },
       {401, 404}},
      {"RevealInternalAccountCredentials",
       [&] {
         return Of(in.RevealInternalAccountCredentials(bg, "i", "a")
                       .InternalAppServiceAccountsRevealRequest(PlainAccountRequest())
                       .Execute());
       },
       {401, 404}},
  };
  ExpectListedStatuses(ops, {400, 401, 403, 404, 500});
  // A listed status with an empty body: the core's error alone.
  Answer(404, "", "");
  auto empty = in.InternalRetrieveSecretMetadata(bg, "s").Execute();
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 404");
  EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(empty.Err), nullptr);
}

TEST_F(InternalVaultOpsTest, RevealAnswersAndListsDecodeWhole) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  auto reveal_secret = [&] {
    return in.InternalRevealSecret(bg, "s")
        .InternalSecretsRevealRequest(SealedSecretRequest())
        .Execute();
  };
  auto reveal_account = [&] {
    return in.RevealInternalAccountCredentials(bg, "i", "a")
        .InternalAppServiceAccountsRevealRequest(PlainAccountRequest())
        .Execute();
  };
  Answer(200, R"({"reveal_type":"encrypted","secret_jwe":"J.W.E"})");
  auto sealed = reveal_secret();
  ASSERT_FALSE(sealed.Err) << sealed.Err.Message();
  ASSERT_TRUE(sealed.Result.RevealEncryptedResponseBase);
  EXPECT_EQ(sealed.Result.RevealEncryptedResponseBase->GetSecretJwe(), "J.W.E");
  EXPECT_FALSE(sealed.Result.RevealPlainTextResponseBase);
  EXPECT_FALSE(sealed.Result.Unknown);
  // A form the client does not know is no error: the answer is kept whole.
  const std::string odd = R"({"n":9007199254740993,"reveal_type":"sealed"})";
  Answer(200, odd);
  auto kept = reveal_account();
  ASSERT_FALSE(kept.Err) << kept.Err.Message();
  EXPECT_EQ(kept.Result.GetActualInstance().index(), 0u);
  EXPECT_EQ(Marshal(kept.Result).value_or(""), odd);
  // An answer that is no object fails in the core, which returns no answer.
  Answer(200, "[1]");
  auto bad = reveal_secret();
  EXPECT_EQ(bad.Err.Message(),
            "error unmarshalling the raw HTTP response body: failed to unmarshal JSON into map "
            "for the discriminator lookup");
  EXPECT_EQ(bad.Response, nullptr);
  Answer(200, R"({"reveal_type":"plaintext","secret_plaintext":false})");
  auto wrong = reveal_account();
  EXPECT_TRUE(wrong.Err.Message().starts_with(
      "error unmarshalling the raw HTTP response body: failed to unmarshal "
      "InternalAppServiceAccountsRevealResponse as RevealPlainTextResponseBase: "))
      << wrong.Err.Message();
  EXPECT_FALSE(wrong.Result.RevealPlainTextResponseBase);

  Answer(200, R"([{"id":"s1","name":"db","type":"key_value_secret","resource_group":{"id":"rg"},)"
              R"("project":{"id":"p"},"path":null},{"id":"f","type":"folder"}])");
  auto secrets = in.ListSecrets(bg).Execute();
  ASSERT_FALSE(secrets.Err) << secrets.Err.Message();
  ASSERT_EQ(secrets.Result.size(), 2u);
  EXPECT_EQ(secrets.Result[0].GetResourceGroup().GetId(), "rg");
  EXPECT_EQ(secrets.Result[1].GetType(), "folder");
  Answer(200, R"([{"id":"a","owner_user_ids":"u"}])");
  auto accounts = in.ListInternalSaasAppAccounts(bg, "i").Execute();
  // The list comes back as far as it was read.
  EXPECT_TRUE(accounts.Err);
  ASSERT_EQ(accounts.Result.size(), 1u);
  EXPECT_EQ(accounts.Result[0].GetId(), "a");
  Answer(200, "null");
  auto nothing = in.GetServiceAccount(bg, "a").Execute();
  EXPECT_FALSE(nothing.Err);
  EXPECT_FALSE(nothing.Result.HasId());
  Answer(204, "", "");
  auto deleted = in.DeleteServiceAccount(bg, "a").Execute();
  EXPECT_FALSE(deleted.Err);
  ASSERT_NE(deleted.Response, nullptr);
  EXPECT_EQ(deleted.Response->StatusCode, 204);
}

TEST_F(InternalVaultOpsTest, PlainTextSecretsStayOutOfDebugDumps) {
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& in = client_->VemoInternalAPI;
  testing::internal::CaptureStderr();
  Answer(200, R"({"reveal_type":"plaintext","secret_plaintext":"PLAIN-answer",)"
              R"("sensitive_fields":["password"]})");
  auto r = in.RevealInternalAccountCredentials(bg, "i", "a")
               .InternalAppServiceAccountsRevealRequest(PlainAccountRequest())
               .Execute();
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_TRUE(r.Result.RevealPlainTextResponseBase);
  EXPECT_EQ(r.Result.RevealPlainTextResponseBase->GetSecretPlaintext(), "PLAIN-answer");
  EXPECT_EQ(dump.find("PLAIN-answer"), std::string::npos) << dump;
  EXPECT_NE(dump.find("sensitive_fields"), std::string::npos) << dump;
}

}  // namespace
}  // namespace apiclient
