// The database-account operations (account rules, accounts, their end-user
// views, credential versions, access methods and the credential reveal)
// against a loopback HTTPS server standing in for the service: what each
// sends, the required bodies, the listed refusals in order and the delete's
// answers.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/database_accounts.h"
#include "apiclient/gen/database_accounts_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

// Every test follows the same path: Start() first, then calls through client_, with Answer()
// choosing the reply that the next call gets and targets_ holding what reached the server. The
// fixture adds nothing to its base, so the class mainly gives these tests their own suite name.
// Tests that send nothing check that targets_ stays empty; tests of answers look at the error, the
// response and the decoded result.
class DatabaseAccountOpsTest : public testsupport::RecordingServerTest {};

// Walks one table through the whole service. Each row pairs a call with the request it must
// produce, and the span names gathered on the way are compared at the end, so the rows' order is
// also the expected order of spans.
TEST_F(DatabaseAccountOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  // Created before the first call so that it is there when the spans are made. It stays in scope
  // until the comparison at the end of the test.
  testsupport::SpanCapture spans;
  // Telemetry is switched on for the sake of the span check. The options are set before Start(),
  // and client_ is first used after it.
  extra_options_ = {WithTelemetry(true)};
  // A fatal assertion inside Start() leaves Start() alone, not the test. The macro ends the test
  // as well, so client_ is not dereferenced below after a failed start.
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseAccountsAPIService& svc = client_->DatabaseAccountsAPI;
  // Two path roots are in play: rules sit under connections/databases, while the end-user account,
  // credential versions, access methods and reveal sit under databases without the connections
  // segment. Mixing them up would address a different resource with the same ids.
  const std::string rules = "/v1/teams/t/connections/databases/c/rules";
  const std::string accounts = "/v1/teams/t/databases/c/accounts";
  // Shared by the create and update rows, which must send the same body. Project and resource
  // group are left unset on purpose: the expected JSON still holds both, with an empty id.
  auto rule = DatabaseAccountRuleRequest{}.SetRuleName("r").SetConditions(
      {DatabaseAccountRuleFilter{}
           .SetField(DatabaseAccountRuleFilterField("account_name"))
           .SetOperator(DatabaseAccountRuleFilterOperator("DOES_NOT_CONTAIN"))
           .SetValue("tmp")});
  // Keys are expected in alphabetical order, not in the order of the setters: rule_name is set
  // first above and comes last here. The comparison is on text, so a change in key order fails it.
  const std::string rule_json =
      R"({"conditions":[{"field":"account_name","operator":"DOES_NOT_CONTAIN","value":"tmp"}],)"
      R"("project":{"id":""},"resource_group":{"id":""},"rule_name":"r"})";
  // A small RSA public key with three members set. The user access method is left at its default,
  // and the body is still written.
  auto reveal = DatabaseAccountRevealCredentialsRequest{}.SetPublicKey(
      RawJSONWebKey{}.SetKty(Kty("RSA")).SetN("n").SetE("AQAB"));
  // Taken from the codec instead of being spelled out, so the reveal rows prove that the client
  // sends exactly what Marshal gives. What the key looks like inside that text is checked
  // separately at the end of the test.
  const std::string reveal_json = Marshal(reveal).value();
  // A row holds a label, the call, the HTTP method, the escaped target, two header values, the
  // body and the span name. The first header value is empty in the rows that send no body. In a
  // path, r/1 becomes r%2F1 and r 1 becomes r%201, so an id cannot add a segment of its own.
  const std::vector<testsupport::SentCase> cases = {
      {"rule create",
       [&] {
         // The operations return different result types. Of() brings each down to the common Sent
         // form, with its error and response, so that they fit in one table.
         return Of(svc.CreateDatabaseAccountRule(bg, "t", "c")
                       .DatabaseAccountRuleRequest(rule)
                       .Execute());
       },
       "POST", rules, kJSON, kJSON, rule_json, "databaseaccountsapi.createDatabaseAccountRule"},
      {"rule delete",
       [&] { return Of(svc.DeleteDatabaseAccountRule(bg, "t", "c", "r/1").Execute()); }, "DELETE",
       rules + "/r%2F1", "", kJSON, "", "databaseaccountsapi.deleteDatabaseAccountRule"},
      {"rule read", [&] { return Of(svc.GetDatabaseAccountRule(bg, "t", "c", "r 1").Execute()); },
       "GET", rules + "/r%201", "", kJSON, "", "databaseaccountsapi.getDatabaseAccountRule"},
      {"rule list, nothing set",
       [&] { return Of(svc.ListDatabaseAccountRules(bg, "t", "c").Execute()); }, "GET", rules, "",
       kJSON, "", "databaseaccountsapi.listDatabaseAccountRules"},
      {"rule list, offset and contains only",
       [&] {
         // Two of the five optional keys are set, and the other three must be missing from the
         // target. Offset is set before Contains, yet contains comes first in the query, because
         // the keys are sorted.
         return Of(svc.ListDatabaseAccountRules(bg, "t", "c").Offset("o").Contains("x").Execute());
       },
       "GET", rules + "?contains=x&offset=o", "", kJSON, "",
       "databaseaccountsapi.listDatabaseAccountRules"},
      {"rule list, every key",
       [&] {
         // Presence depends on the setter having been called, not on the value: Count(0) gives
         // count=0, Prev(false) gives prev=false and Offset("") gives offset= with nothing after
         // it. A test for a non-zero value in the builder would lose all five keys.
         return Of(svc.ListDatabaseAccountRules(bg, "t", "c")
                       .Count(0)
                       .Prev(false)
                       .Offset("")
                       .Descending(false)
                       .Contains("")
                       .Execute());
       },
       "GET", rules + "?contains=&count=0&descending=false&offset=&prev=false", "", kJSON, "",
       "databaseaccountsapi.listDatabaseAccountRules"},
      {"reorder",
       [&] {
         // A default request counts as a supplied body, unlike a call where the setter is left
         // out. Its list was not set, so it is written as null and not as an empty array.
         return Of(svc.ReorderDatabaseAccountRules(bg, "t", "c")
                       .ReorderDatabaseAccountRulesRequest(ReorderDatabaseAccountRulesRequest{})
                       .Execute());
       },
       "POST", rules + "/reorder", kJSON, kJSON, R"({"requests":null})",
       "databaseaccountsapi.reorderDatabaseAccountRules"},
      {"rule update",
       [&] {
         // The update sends the full rule again, with PUT and the rule id in the path. The body is
         // the same text as for the create.
         return Of(svc.UpdateDatabaseAccountRule(bg, "t", "c", "r")
                       .DatabaseAccountRuleRequest(rule)
                       .Execute());
       },
       "PUT", rules + "/r", kJSON, kJSON, rule_json,
       "databaseaccountsapi.updateDatabaseAccountRule"},
      {"account by connection",
       [&] { return Of(svc.GetDatabaseAccountByConnection(bg, "t", "c", "a").Execute()); }, "GET",
       "/v1/teams/t/connections/databases/c/accounts/a", "", kJSON, "",
       "databaseaccountsapi.getDatabaseAccountByConnection"},
      {"account details, empty segments kept",
       [&] { return Of(svc.GetDatabaseAccountDetails(bg, "t", "", "", "a").Execute()); }, "GET",
       "/v1/teams/t/resource_groups//projects//database_accounts/a", "", kJSON, "",
       "databaseaccountsapi.getDatabaseAccountDetails"},
      {"end-user account",
       [&] { return Of(svc.GetDatabaseAccountEndUser(bg, "t", "c", "a").Execute()); }, "GET",
       accounts + "/a", "", kJSON, "", "databaseaccountsapi.getDatabaseAccountEndUser"},
      {"credential versions, every key",
       [&] {
         // Mixes true and false flags with a count and an offset, so a builder that dropped false
         // values or swapped two keys would show up in the target.
         return Of(svc.ListDatabaseAccountCredentialVersions(bg, "t", "c", "a")
                       .Count(5)
                       .Descending(true)
                       .Offset("v")
                       .Prev(false)
                       .Execute());
       },
       "GET", accounts + "/a/credentials/versions?count=5&descending=true&offset=v&prev=false", "",
       kJSON, "", "databaseaccountsapi.listDatabaseAccountCredentialVersions"},
      {"accounts, nothing set",
       [&] { return Of(svc.ListDatabaseAccounts(bg, "t", "c").Execute()); }, "GET",
       "/v1/teams/t/connections/databases/c/accounts", "", kJSON, "",
       "databaseaccountsapi.listDatabaseAccounts"},
      {"accounts, all six keys",
       [&] {
         // The offset o&p must arrive as o%26p, or the server would read p as a key of its own.
         // The space in the ordering becomes a plus sign here, in the query, whereas the rule read
         // above expects %20 for a space in the path.
         return Of(svc.ListDatabaseAccounts(bg, "t", "c")
                       .Contains("")
                       .Count(0)
                       .Prev(false)
                       .Offset("o&p")
                       .Descending(false)
                       .OrderBy("account_name desc")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/connections/databases/c/accounts?contains=&count=0&descending=false&"
       "offset=o%26p&order_by=account_name+desc&prev=false",
       "", kJSON, "", "databaseaccountsapi.listDatabaseAccounts"},
      {"end-user accounts, every key",
       [&] {
         // A negative count goes out as count=-1: the client passes the number on and leaves
         // judging its range to the service.
         return Of(svc.ListDatabaseAccountsEndUser(bg, "t", "c")
                       .Contains("a")
                       .Count(-1)
                       .Descending(true)
                       .Offset("")
                       .Prev(true)
                       .Execute());
       },
       "GET", accounts + "?contains=a&count=-1&descending=true&offset=&prev=true", "", kJSON, "",
       "databaseaccountsapi.listDatabaseAccountsEndUser"},
      {"access methods",
       [&] { return Of(svc.ListUAMForDatabaseAccount(bg, "t", "c", "a").Execute()); }, "GET",
       accounts + "/a/user_access_methods", "", kJSON, "",
       "databaseaccountsapi.listUAMForDatabaseAccount"},
      {"reveal, no version",
       [&] {
         // Neither version key is set, so the target has no question mark at all.
         return Of(svc.RevealDatabaseAccountCredentials(bg, "t", "c", "a")
                       .DatabaseAccountRevealCredentialsRequest(reveal)
                       .Execute());
       },
       "POST", accounts + "/a/reveal_credentials", kJSON, kJSON, reveal_json,
       "databaseaccountsapi.revealDatabaseAccountCredentials"},
      {"reveal, a version status outside the table sent as it is",
       [&] {
         // The status is an open string type, so a value outside its table is passed through
         // instead of being refused before sending. The empty version id is still written as
         // version_id= because its setter was called.
         return Of(svc.RevealDatabaseAccountCredentials(bg, "t", "c", "a")
                       .VersionId("")
                       .VersionStatus(CredentialRevealVersionStatus("latest"))
                       .DatabaseAccountRevealCredentialsRequest(reveal)
                       .Execute());
       },
       "POST", accounts + "/a/reveal_credentials?version_id=&version_status=latest", kJSON, kJSON,
       reveal_json, "databaseaccountsapi.revealDatabaseAccountCredentials"},
  };
  // Runs the rows and returns the span names they call for, in row order.
  const std::vector<std::string> want = ExpectEachSends(cases);
  // Comparing whole vectors catches a missing, an extra or a misplaced span, not just a wrong
  // name.
  EXPECT_EQ(spans.Names(), want);
  // Pins down the text that the reveal rows took from Marshal. The braces right around e, kty and
  // n show that the unset members of the key are left out and not written as empty strings.
  EXPECT_NE(reveal_json.find(R"("public_key":{"e":"AQAB","kty":"RSA","n":"n"})"), std::string::npos)
      << reveal_json;
}

// A missing body is caught on the client's side, before any request is made. The last row sets
// both query values to show that they do not make up for the body.
TEST_F(DatabaseAccountOpsTest, RequiredBodiesSendNothingWhateverTheQuery) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseAccountsAPIService& svc = client_->DatabaseAccountsAPI;
  // The five calls run while this array is being filled, before the loop starts, so a failure in
  // the loop does not mean that later calls were skipped.
  const std::pair<Sent, std::string> cases[] = {
      {Of(svc.CreateDatabaseAccountRule(bg, "t", "c").Execute()),
       "databaseAccountRuleRequest is required and must be specified"},
      {Of(svc.UpdateDatabaseAccountRule(bg, "t", "c", "r").Execute()),
       "databaseAccountRuleRequest is required and must be specified"},
      {Of(svc.ReorderDatabaseAccountRules(bg, "t", "c").Execute()),
       "reorderDatabaseAccountRulesRequest is required and must be specified"},
      {Of(svc.RevealDatabaseAccountCredentials(bg, "t", "c", "a").Execute()),
       "databaseAccountRevealCredentialsRequest is required and must be specified"},
      {Of(svc.RevealDatabaseAccountCredentials(bg, "t", "c", "a")
              .VersionId("v1")
              .VersionStatus(CredentialRevealVersionStatus("previous"))
              .Execute()),
       "databaseAccountRevealCredentialsRequest is required and must be specified"},
  };
  for (const auto& [sent, message] : cases) {
    // The message names the parameter in lower camel case, as in databaseAccountRuleRequest, and
    // not the C++ type.
    EXPECT_EQ(sent.err.Message(), message);
    // No exchange took place, so there is no response to hand back. Callers must test the pointer
    // before reading a status from it.
    EXPECT_EQ(sent.response, nullptr) << message;
  }
  // One check covers the five calls above, since nothing clears the recorded targets in between.
  EXPECT_TRUE(targets_.empty());
}

// Each operation has its own list of statuses with a record type. A status on the list must decode
// into that type, and one that is not on it into the general APIError.
TEST_F(DatabaseAccountOpsTest, ListedRefusalsDecodeIntoTheirRecordsInOrderOthersIntoAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseAccountsAPIService& svc = client_->DatabaseAccountsAPI;
  using Listed = std::vector<std::pair<int, std::string>>;
  // Shared by the plain reads and by the rule delete, which list the same two statuses.
  const Listed read = {{401, "UnauthorizedAccessResponse"}, {404, "NotFoundResponse"}};
  const std::vector<testsupport::ListedRecordOp> ops = {
      {"CreateDatabaseAccountRule",
       [&] {
         // The empty braces supply a default request. Without it the call would stop at the
         // required-body check and the server's refusal would not be seen.
         return Of(
             svc.CreateDatabaseAccountRule(bg, "t", "c").DatabaseAccountRuleRequest({}).Execute());
       },
       {{400, "BadRequestResponse"},
        {401, "UnauthorizedAccessResponse"},
        {409, "ConflictResponse"}}},
      {"DeleteDatabaseAccountRule",
       [&] { return Of(svc.DeleteDatabaseAccountRule(bg, "t", "c", "r").Execute()); }, read},
      {"GetDatabaseAccountRule",
       [&] { return Of(svc.GetDatabaseAccountRule(bg, "t", "c", "r").Execute()); }, read},
      {"ListDatabaseAccountRules",
       [&] { return Of(svc.ListDatabaseAccountRules(bg, "t", "c").Execute()); },
       {{401, "UnauthorizedAccessResponse"}}},
      {"ReorderDatabaseAccountRules",
       [&] {
         // A default body is enough here too, since the refusal comes from the answer and not from
         // the content sent.
         return Of(svc.ReorderDatabaseAccountRules(bg, "t", "c")
                       .ReorderDatabaseAccountRulesRequest({})
                       .Execute());
       },
       {{400, "BadRequestResponse"},
        {401, "UnauthorizedAccessResponse"},
        {404, "NotFoundResponse"},
        {409, "ConflictResponse"}}},
      {"UpdateDatabaseAccountRule",
       [&] {
         return Of(svc.UpdateDatabaseAccountRule(bg, "t", "c", "r")
                       .DatabaseAccountRuleRequest({})
                       .Execute());
       },
       {{400, "BadRequestResponse"},
        {401, "UnauthorizedAccessResponse"},
        {404, "NotFoundResponse"}}},
      {"GetDatabaseAccountByConnection",
       [&] { return Of(svc.GetDatabaseAccountByConnection(bg, "t", "c", "a").Execute()); }, read},
      {"GetDatabaseAccountDetails",
       [&] { return Of(svc.GetDatabaseAccountDetails(bg, "t", "r", "p", "a").Execute()); }, read},
      {"GetDatabaseAccountEndUser",
       [&] { return Of(svc.GetDatabaseAccountEndUser(bg, "t", "c", "a").Execute()); },
       {{404, "NotFoundResponse"}}},
      {"ListDatabaseAccountCredentialVersions",
       [&] { return Of(svc.ListDatabaseAccountCredentialVersions(bg, "t", "c", "a").Execute()); },
       {{400, "BadRequestResponse"},
        {401, "UnauthorizedAccessResponse"},
        {404, "NotFoundResponse"}}},
      {"ListDatabaseAccounts", [&] { return Of(svc.ListDatabaseAccounts(bg, "t", "c").Execute()); },
       read},
      {"ListDatabaseAccountsEndUser",
       [&] { return Of(svc.ListDatabaseAccountsEndUser(bg, "t", "c").Execute()); },
       {}},
      {"ListUAMForDatabaseAccount",
       [&] { return Of(svc.ListUAMForDatabaseAccount(bg, "t", "c", "a").Execute()); },
       {}},
      {"RevealDatabaseAccountCredentials",
       [&] {
         // This operation has the longest list, and its 403 has a record type of its own,
         // ForbiddenUAMResponse, where the other entries use the common records.
         return Of(svc.RevealDatabaseAccountCredentials(bg, "t", "c", "a")
                       .DatabaseAccountRevealCredentialsRequest({})
                       .Execute());
       },
       {{400, "BadRequestResponse"},
        {401, "UnauthorizedAccessResponse"},
        {403, "ForbiddenUAMResponse"},
        {404, "NotFoundResponse"},
        {409, "ConflictResponse"},
        {412, "PreconditionFailedResponse"}}},
  };
  // One body serves every operation and status. Its code, 7, matches none of the statuses, so the
  // record type has to come from the HTTP status and not from the body.
  const std::string body = R"({"code":7,"message":"refused","nottype":"n"})";
  // The statuses go beyond most of the lists. For the rule read, which lists 401 and 404, the
  // other five must give an APIError; 500 is on no list in this table.
  ExpectListedRecords(ops, {400, 401, 403, 404, 409, 412, 500}, body, "refused");
  // The end-user lists list nothing: an empty body gives the status error.
  Answer(401, "", "");
  auto empty = svc.ListUAMForDatabaseAccount(bg, "t", "c", "a").Execute();
  // The message ends after the status: with no body there was no decoding, so no decoding error is
  // added to it.
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 401");
  ASSERT_NE(empty.Response, nullptr);

  // The reveal's 412 holds what the body said.
  Answer(412, R"({"code":412,"message":"approval needed"})");
  auto refused = svc.RevealDatabaseAccountCredentials(bg, "t", "c", "a")
                     .DatabaseAccountRevealCredentialsRequest({})
                     .Execute();
  // Cast looks for the error that carries a decoded record and gives null when there is none,
  // hence the assertion before it is dereferenced.
  auto nd = errors::Cast<ErrNonDefaultResponse>(refused.Err);
  ASSERT_NE(nd, nullptr);
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
  // record shows as a failed assertion. The type must match exactly.
  const auto* p = std::any_cast<PreconditionFailedResponse>(&nd->Result);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetMessage(), "approval needed");
}

// Covers how a call without a result treats 204 and 200, then how far the decoder gets with
// answers that hold zero values, bad numbers or surplus keys.
TEST_F(DatabaseAccountOpsTest, TheDeleteAndTheAnswersThatDecode) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseAccountsAPIService& svc = client_->DatabaseAccountsAPI;
  // Sends the same delete each time it is called, so the two outcomes below differ by the prepared
  // answer alone.
  auto del = [&] { return svc.DeleteDatabaseAccountRule(bg, "t", "c", "r").Execute(); };
  Answer(204, "", "");
  auto r = del();
  EXPECT_FALSE(r.Err) << r.Err.Message();
  ASSERT_NE(r.Response, nullptr);
  // An empty body is fine with 204 but not with 200: there the client tries to read JSON even
  // though a delete returns nothing, and reports the failure.
  Answer(200, "");
  r = del();
  EXPECT_TRUE(r.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
      << r.Err.Message();

  // The first rule has priority 0, which must count as present. It is the top place in an order
  // that starts at zero, not a missing value.
  Answer(200, R"({"list":[{"id":"r1","priority":0},{"id":"r2","priority":1}]})");
  auto reordered = svc.ReorderDatabaseAccountRules(bg, "t", "c")
                       .ReorderDatabaseAccountRulesRequest({})
                       .Execute();
  ASSERT_FALSE(reordered.Err);
  // Fatal because the next line reads the first element.
  ASSERT_EQ(reordered.Result.GetList().size(), 2u);
  EXPECT_TRUE(reordered.Result.GetList()[0].HasPriority());

  // Out of range: the decoder's error, what was read kept.
  Answer(200, R"({"database_connection_name":"orders","port":2147483648})");
  // The port is one more than 2147483647, the largest int32. It is refused with an error instead
  // of wrapping to a negative number.
  auto revealed = svc.RevealDatabaseAccountCredentials(bg, "t", "c", "a")
                      .DatabaseAccountRevealCredentialsRequest({})
                      .Execute();
  EXPECT_TRUE(revealed.Err.Message().starts_with(
      "error unmarshalling the raw HTTP response body: json: cannot unmarshal number 2147483648 "
      "into field DatabaseAccountRevealCredentialsResponse.port of type int32"))
      << revealed.Err.Message();
  // The name comes before the bad port in the body. A result returned with an error can thus be
  // partly filled, so callers must look at the error first.
  EXPECT_EQ(revealed.Result.GetDatabaseConnectionName(), "orders");

  // The item carries a rotation record, which the end-user list item has no field for.
  Answer(200,
         R"({"list":[{"account":{"id":"a"},"rotation":{"password_change_success_count":1}}]})");
  auto listed = svc.ListDatabaseAccountsEndUser(bg, "t", "c").Execute();
  ASSERT_FALSE(listed.Err);
  // Writing the result again shows what was kept: rotation is gone, and it caused no error on the
  // way.
  EXPECT_EQ(*Marshal(listed.Result), R"({"list":[{"account":{"id":"a"}}]})");
}

}  // namespace
}  // namespace apiclient
