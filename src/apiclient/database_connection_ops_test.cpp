// The database-connection operations (connections, their end-user views,
// the account synchronisation and the connection rules) against a loopback
// HTTPS server standing in for the service: what each sends, the required
// bodies, the listed refusals in order and the answers without a result.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/database_connections_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

// Drives the connection service through a real HTTPS exchange on the loopback interface. Each test
// calls Start() and then uses client_; Answer() sets the reply, and the base class records the
// requests for later checks. Some requests here carry a union of authentication details that must
// hold a member before the body can be written, so the tests fill it even where its content does
// not matter.
class DatabaseConnectionOpsTest : public testsupport::RecordingServerTest {};

// Gives the smallest update that can be written: one member of the union is filled. It returns a
// fresh value on each call, so one test cannot change the request of another.
UpdateDatabaseConnectionRequest AnUpdate() {
  UpdateDatabaseConnectionRequest u;
  u.SetName("orders");
  // The type string is set by hand along with the member, and it is what appears as _type in the
  // JSON. Choosing the member does not replace setting it here.
  u.AuthDetails.PostgresBasicAuthUpdate =
      PostgresBasicAuthUpdate{}.SetUsername("pg").SetType("postgres_basic_auth");
  return u;
}

// Checks the outgoing request of each operation against a table, with attention to the two bodies
// that hold a union and to filters that take lists. The spans are compared in the order of the
// rows.
TEST_F(DatabaseConnectionOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  // Needed for the span comparison at the end. It has to come before Start(), which precedes the
  // first use of client_.
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseConnectionsAPIService& svc = client_->DatabaseConnectionsAPI;
  // The administrative routes share this root. The two end-user reads use /v1/teams/t/databases
  // instead and are spelled out in their rows.
  const std::string base = "/v1/teams/t/connections/databases";
  CreateDatabaseConnectionRequest create;
  // The authentication type is stated here and again inside the details. Both strings are sent, so
  // a caller has to keep them in agreement.
  create.SetName("orders").SetAuthType(DatabaseAuthType("mssql_basic_auth"));
  // Only the MSSQL member of the union is filled, and its fields appear directly under
  // auth_details with no wrapper named after the member. The encrypted password is written as a
  // plain JSON string.
  create.AuthDetails.MSSQLBasicAuthCreate = MSSQLBasicAuthCreate{}
                                                .SetUsername("sa")
                                                .SetHost("db")
                                                .SetPasswordJwe(EncryptedString{"jwe"})
                                                .SetType("mssql_basic_auth");
  // Used by the create and update rows. A connection rule's condition has a resource type, which
  // the account rule's filter lacks.
  auto rule = ConnectionRuleRequest{}.SetRuleName("r").SetConditions(
      {ConnectionRuleCondition{}
           .SetResourceType(ConnectionRuleResourceType("role"))
           .SetField(ConnectionRuleField("entitlement_name"))
           .SetOperator(ConnectionRuleOperator("EQUALS"))
           .SetValue("admin")});
  // The resource type sits between operator and value because keys are written in alphabetical
  // order. Project and resource group appear with empty ids although neither was set.
  const std::string rule_json =
      R"({"conditions":[{"field":"entitlement_name","operator":"EQUALS","resource_type":"role",)"
      R"("value":"admin"}],"project":{"id":""},"resource_group":{"id":""},"rule_name":"r"})";
  // The targets are compared in escaped form: the team a/b c becomes a%2Fb%20c and the id c?1
  // becomes c%3F1, so neither a slash nor a question mark in an id can change the route. An empty
  // id is not refused either; it leaves a trailing slash.
  const std::vector<testsupport::SentCase> cases = {
      {"create",
       [&] {
         // The orchestrator was not set on this request, but it is a required key and goes out
         // with an empty id.
         return Of(svc.CreateDatabaseConnection(bg, "t")
                       .CreateDatabaseConnectionRequest(create)
                       .Execute());
       },
       "POST", base, kJSON, kJSON,
       R"({"auth_details":{"_type":"mssql_basic_auth","host":"db","password_jwe":"jwe",)"
       R"("username":"sa"},"auth_type":"mssql_basic_auth","infrastructure_orchestrator":{"id":""},)"
       R"("name":"orders"})",
       "databaseconnectionsapi.createDatabaseConnection"},
      {"delete, team with a slash and a space",
       [&] { return Of(svc.DeleteDatabaseConnection(bg, "a/b c", "c1").Execute()); }, "DELETE",
       "/v1/teams/a%2Fb%20c/connections/databases/c1", "", kJSON, "",
       "databaseconnectionsapi.deleteDatabaseConnection"},
      {"read", [&] { return Of(svc.GetDatabaseConnection(bg, "t", "").Execute()); }, "GET",
       base + "/", "", kJSON, "", "databaseconnectionsapi.getDatabaseConnection"},
      {"sync status",
       [&] { return Of(svc.GetDatabaseAccountSyncStatus(bg, "t", "c?1").Execute()); }, "GET",
       base + "/c%3F1/sync_status", "", kJSON, "",
       "databaseconnectionsapi.getDatabaseAccountSyncStatus"},
      {"end-user read",
       [&] { return Of(svc.GetDatabaseConnectionEndUser(bg, "t", "c1").Execute()); }, "GET",
       "/v1/teams/t/databases/c1", "", kJSON, "",
       "databaseconnectionsapi.getDatabaseConnectionEndUser"},
      {"list, nothing set", [&] { return Of(svc.ListDatabaseConnections(bg, "t").Execute()); },
       "GET", base, "", kJSON, "", "databaseconnectionsapi.listDatabaseConnections"},
      {"list, every key; lists repeat in order, zero and false sent",
       [&] {
         // List filters repeat their key once per value, in the order given: warning, then x,y,
         // then active. Values are not joined with commas, and the comma inside x,y is escaped as
         // %2C, so it stays one value. The keys themselves are sorted, which puts auth_type first
         // and status last.
         return Of(
             svc.ListDatabaseConnections(bg, "t")
                 .Contains("a b")
                 .AuthType({DatabaseAuthType("postgres_basic_auth"),
                            DatabaseAuthType("mysql_basic_auth")})
                 .Status({DatabaseConnectionStatus("warning"), DatabaseConnectionStatus("x,y"),
                          DatabaseConnectionStatus("active")})
                 .Count(0)
                 .Prev(false)
                 .Offset("")
                 .Descending(false)
                 .Execute());
       },
       "GET",
       base + "?auth_type=postgres_basic_auth&auth_type=mysql_basic_auth&contains=a+b&count=0&"
              "descending=false&offset=&prev=false&status=warning&status=x%2Cy&status=active",
       "", kJSON, "", "databaseconnectionsapi.listDatabaseConnections"},
      {"list, empty lists send no key",
       [&] {
         // An empty list has no value to repeat, so its key vanishes even though the setter was
         // called. This differs from Contains(""), which still sends an empty key.
         return Of(
             svc.ListDatabaseConnections(bg, "t").AuthType({}).Status({}).Count(-3).Execute());
       },
       "GET", base + "?count=-3", "", kJSON, "", "databaseconnectionsapi.listDatabaseConnections"},
      {"end-user list, every key",
       [&] {
         // Repeats the list filter on the end-user route, where the same repetition applies. The
         // empty contains is sent, as on the administrative list.
         return Of(
             svc.ListDatabaseConnectionsEndUser(bg, "t")
                 .Contains("")
                 .AuthType({DatabaseAuthType("oracledb_basic_auth"), DatabaseAuthType("nosql")})
                 .Count(10)
                 .Descending(true)
                 .Offset("o")
                 .Prev(true)
                 .Execute());
       },
       "GET",
       "/v1/teams/t/databases?auth_type=oracledb_basic_auth&auth_type=nosql&contains=&count=10&"
       "descending=true&offset=o&prev=true",
       "", kJSON, "", "databaseconnectionsapi.listDatabaseConnectionsEndUser"},
      {"end-user list, nothing set",
       [&] { return Of(svc.ListDatabaseConnectionsEndUser(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/databases", "", kJSON, "",
       "databaseconnectionsapi.listDatabaseConnectionsEndUser"},
      {"force sync", [&] { return Of(svc.StartDatabaseAccountForceSync(bg, "t", "c1").Execute()); },
       "PUT", base + "/c1/force_sync", "", kJSON, "",
       "databaseconnectionsapi.startDatabaseAccountForceSync"},
      {"update",
       [&] {
         // The update leaves auth_type unset, and it is written as an empty string, while _type
         // inside the details carries the real choice.
         return Of(svc.UpdateDatabaseConnection(bg, "t", "c1")
                       .UpdateDatabaseConnectionRequest(AnUpdate())
                       .Execute());
       },
       "PUT", base + "/c1", kJSON, kJSON,
       R"({"auth_details":{"_type":"postgres_basic_auth","username":"pg"},"auth_type":"",)"
       R"("infrastructure_orchestrator":{"id":""},"name":"orders"})",
       "databaseconnectionsapi.updateDatabaseConnection"},
      {"rule create",
       [&] {
         // The rule path uses connection-rules below the connection, unlike the rules segment of
         // the account rules.
         return Of(svc.CreateConnectionRule(bg, "t", "c1").ConnectionRuleRequest(rule).Execute());
       },
       "POST", base + "/c1/connection-rules", kJSON, kJSON, rule_json,
       "databaseconnectionsapi.createConnectionRule"},
      {"rule create, fresh rule",
       [&] {
         // A rule with nothing set is still sent. Checking that it has a name or conditions is
         // left to the service.
         return Of(svc.CreateConnectionRule(bg, "t", "c1")
                       .ConnectionRuleRequest(ConnectionRuleRequest{})
                       .Execute());
       },
       "POST", base + "/c1/connection-rules", kJSON, kJSON,
       R"({"conditions":null,"project":{"id":""},"resource_group":{"id":""},"rule_name":""})",
       "databaseconnectionsapi.createConnectionRule"},
      {"rule delete", [&] { return Of(svc.DeleteConnectionRule(bg, "t", "c1", "r 1").Execute()); },
       "DELETE", base + "/c1/connection-rules/r%201", "", kJSON, "",
       "databaseconnectionsapi.deleteConnectionRule"},
      {"rule read", [&] { return Of(svc.GetConnectionRule(bg, "t", "c1", "r1").Execute()); }, "GET",
       base + "/c1/connection-rules/r1", "", kJSON, "", "databaseconnectionsapi.getConnectionRule"},
      {"rule list, every key",
       [&] {
         // The slash in the offset is escaped as %2F in the query, and zero, false and the empty
         // string are sent because their setters were called.
         return Of(svc.ListConnectionRules(bg, "t", "c1")
                       .Count(0)
                       .Prev(false)
                       .Offset("n/x")
                       .Descending(true)
                       .Contains("")
                       .Execute());
       },
       "GET",
       base + "/c1/connection-rules?contains=&count=0&descending=true&offset=n%2Fx&prev=false", "",
       kJSON, "", "databaseconnectionsapi.listConnectionRules"},
      {"rule list, nothing set",
       [&] { return Of(svc.ListConnectionRules(bg, "t", "c1").Execute()); }, "GET",
       base + "/c1/connection-rules", "", kJSON, "", "databaseconnectionsapi.listConnectionRules"},
      {"reorder",
       [&] {
         // The new priority is 0 and must be written. If it were dropped as a zero value, the
         // service would not learn which place the rule should take.
         return Of(svc.ReorderConnectionRules(bg, "t", "c1")
                       .ReorderConnectionRulesRequest(ReorderConnectionRulesRequest{}.SetRequests(
                           {ReorderConnectionRuleRequest{}.SetRuleId("r1").SetPriority(0)}))
                       .Execute());
       },
       "POST", base + "/c1/connection-rules/reorder", kJSON, kJSON,
       R"({"requests":[{"priority":0,"rule_id":"r1"}]})",
       "databaseconnectionsapi.reorderConnectionRules"},
      {"rule update",
       [&] {
         return Of(
             svc.UpdateConnectionRule(bg, "t", "c1", "r1").ConnectionRuleRequest(rule).Execute());
       },
       "PUT", base + "/c1/connection-rules/r1", kJSON, kJSON, rule_json,
       "databaseconnectionsapi.updateConnectionRule"},
  };
  const std::vector<std::string> want = ExpectEachSends(cases);
  // Equality of the whole vectors means one span per row, in row order, with nothing left over.
  EXPECT_EQ(spans.Names(), want);
}

// Besides the missing bodies, this covers a body that is present but cannot be written, and shows
// that builders do not share what was set on them.
TEST_F(DatabaseConnectionOpsTest, RequiredBodiesSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseConnectionsAPIService& svc = client_->DatabaseConnectionsAPI;
  // The calls are made while the array is filled. Each leaves out the body setter, so the check in
  // Execute() has to stop it.
  const std::pair<Sent, std::string> cases[] = {
      {Of(svc.CreateDatabaseConnection(bg, "t").Execute()),
       "createDatabaseConnectionRequest is required and must be specified"},
      {Of(svc.CreateConnectionRule(bg, "t", "c").Execute()),
       "connectionRuleRequest is required and must be specified"},
      {Of(svc.UpdateConnectionRule(bg, "t", "c", "r").Execute()),
       "connectionRuleRequest is required and must be specified"},
      {Of(svc.ReorderConnectionRules(bg, "t", "c").Execute()),
       "reorderConnectionRulesRequest is required and must be specified"},
      {Of(svc.UpdateDatabaseConnection(bg, "t", "c").Execute()),
       "updateDatabaseConnectionRequest is required and must be specified"},
  };
  for (const auto& [sent, message] : cases) {
    EXPECT_EQ(sent.err.Message(), message);
    // A null response tells a caller that the failure came before any exchange with the server.
    EXPECT_EQ(sent.response, nullptr) << message;
  }
  // An update whose auth details hold nothing cannot be written: the core's
  // error, and nothing sent either.
  auto empty = svc.UpdateDatabaseConnection(bg, "t", "c")
                   .UpdateDatabaseConnectionRequest(UpdateDatabaseConnectionRequest{})
                   .Execute();
  // Here the body was supplied, so the required check passes and the failure comes from encoding
  // the empty union. That is why the message starts with the execution step and not with the name
  // of a parameter.
  EXPECT_EQ(empty.Err.Message(),
            "error executing the API request: no data present in any oneOf schemas or Unknown; "
            "this should be unreachable");
  // The cause can still be found by identity behind the added text, so callers need not compare
  // messages.
  EXPECT_TRUE(errors::Is(empty.Err, ErrOneOfNoData()));
  EXPECT_EQ(empty.Response, nullptr);
  // Covers the five calls without a body and the one with the empty union.
  EXPECT_TRUE(targets_.empty());

  // A setter gives a changed copy: the builder it was called on has no body.
  auto bare = svc.UpdateDatabaseConnection(bg, "t", "c");
  // The return value has to be kept. Calling the setter and then executing the old builder would
  // run without a body.
  auto with = bare.UpdateDatabaseConnectionRequest(AnUpdate());
  // Runs after the copy was given its body, so it would succeed if the two shared their state.
  EXPECT_TRUE(bare.Execute().Err);
  EXPECT_FALSE(with.Execute().Err);
  // Counts from the start of the test: the earlier calls and the bare builder added nothing, and
  // the copy with the body added one request.
  EXPECT_EQ(targets_.size(), 1u);
}

// Which record a refusal becomes depends on the operation as well as on the status: a 409 is an
// ApiErrorResponse for the connection create but a ConflictResponse for the rule changes.
TEST_F(DatabaseConnectionOpsTest, ListedRefusalsDecodeIntoTheirRecordsInOrderOthersIntoAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseConnectionsAPIService& svc = client_->DatabaseConnectionsAPI;
  using Listed = std::vector<std::pair<int, std::string>>;
  // Used by the rule create, reorder and update, and also by the connection update, which has the
  // same four entries. Changing it for one of them changes what is expected of the others.
  const Listed rule_changes = {{400, "BadRequestResponse"},
                               {401, "UnauthorizedAccessResponse"},
                               {404, "NotFoundResponse"},
                               {409, "ConflictResponse"}};
  const Listed read = {{401, "UnauthorizedAccessResponse"}, {404, "NotFoundResponse"}};
  const std::vector<testsupport::ListedRecordOp> ops = {
      {"CreateDatabaseConnection",
       [&] {
         // A default request will not do in this row, because its empty union cannot be written
         // and the call would end before it reached the server.
         CreateDatabaseConnectionRequest r;
         // An empty map in the Unknown slot counts as data for the union, which is enough to get
         // the request out without choosing a database type.
         r.AuthDetails.Unknown = AnyMap{};
         return Of(
             svc.CreateDatabaseConnection(bg, "t").CreateDatabaseConnectionRequest(r).Execute());
       },
       {{400, "ApiErrorResponse"},
        {401, "UnauthorizedAccessResponse"},
        {403, "ApiErrorResponse"},
        {409, "ApiErrorResponse"},
        {500, "InternalServerErrorResponse"}}},
      {"DeleteDatabaseConnection",
       [&] { return Of(svc.DeleteDatabaseConnection(bg, "t", "c").Execute()); }, read},
      {"GetDatabaseConnection",
       [&] { return Of(svc.GetDatabaseConnection(bg, "t", "c").Execute()); }, read},
      {"GetDatabaseAccountSyncStatus",
       [&] { return Of(svc.GetDatabaseAccountSyncStatus(bg, "t", "c").Execute()); }, read},
      {"GetDatabaseConnectionEndUser",
       [&] { return Of(svc.GetDatabaseConnectionEndUser(bg, "t", "c").Execute()); },
       {{404, "NotFoundResponse"}}},
      {"ListDatabaseConnections",
       [&] { return Of(svc.ListDatabaseConnections(bg, "t").Execute()); },
       {{401, "UnauthorizedAccessResponse"}}},
      {"ListDatabaseConnectionsEndUser",
       [&] { return Of(svc.ListDatabaseConnectionsEndUser(bg, "t").Execute()); },
       {}},
      {"CreateConnectionRule",
       [&] {
         // Empty braces suffice for the rule requests, since they hold no union and can be written
         // with nothing set.
         return Of(svc.CreateConnectionRule(bg, "t", "c").ConnectionRuleRequest({}).Execute());
       },
       rule_changes},
      {"DeleteConnectionRule",
       [&] { return Of(svc.DeleteConnectionRule(bg, "t", "c", "r").Execute()); }, read},
      {"GetConnectionRule", [&] { return Of(svc.GetConnectionRule(bg, "t", "c", "r").Execute()); },
       read},
      {"ListConnectionRules", [&] { return Of(svc.ListConnectionRules(bg, "t", "c").Execute()); },
       read},
      {"ReorderConnectionRules",
       [&] {
         return Of(
             svc.ReorderConnectionRules(bg, "t", "c").ReorderConnectionRulesRequest({}).Execute());
       },
       rule_changes},
      {"UpdateConnectionRule",
       [&] {
         return Of(svc.UpdateConnectionRule(bg, "t", "c", "r").ConnectionRuleRequest({}).Execute());
       },
       rule_changes},
      {"UpdateDatabaseConnection",
       [&] {
         // The update has the same union as the create, so it is given a filled member instead of
         // empty braces.
         return Of(svc.UpdateDatabaseConnection(bg, "t", "c")
                       .UpdateDatabaseConnectionRequest(AnUpdate())
                       .Execute());
       },
       rule_changes},
      {"StartDatabaseAccountForceSync",
       [&] { return Of(svc.StartDatabaseAccountForceSync(bg, "t", "c").Execute()); },
       {{401, "UnauthorizedAccessResponse"}, {404, "NotFoundResponse"}, {409, "ConflictResponse"}}},
  };
  // The text is the same for every status, including the type conflict, so neither the type nor
  // the code in the body may decide which record is built.
  const std::string body = R"({"type":"conflict","code":7,"message":"refused","nottype":"n"})";
  // Of these statuses, 403 and 500 are listed by the connection create alone and 412 by none, so
  // for most of the operations these must end as an APIError.
  ExpectListedRecords(ops, {400, 401, 403, 404, 409, 412, 500}, body, "refused");
}

// Looks inside the records after the previous test has settled their types, and then takes bodies
// that do not fit: HTML, nothing at all, an array and null.
TEST_F(DatabaseConnectionOpsTest, RefusalRecordsHoldWhatTheBodySaid) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseConnectionsAPIService& svc = client_->DatabaseConnectionsAPI;
  CreateDatabaseConnectionRequest r;
  // Fills the union so that the request can be encoded; without it the prepared answers below
  // would not be reached.
  r.AuthDetails.Unknown = AnyMap{};
  // Repeats the same request for each prepared answer, so the differences come from the reply.
  auto create = [&] {
    return svc.CreateDatabaseConnection(bg, "t").CreateDatabaseConnectionRequest(r).Execute();
  };
  Answer(403, R"({"type":"forbidden","code":403,"message":"no"})");
  auto forbidden = create();
  auto nd = errors::Cast<ErrNonDefaultResponse>(forbidden.Err);
  ASSERT_NE(nd, nullptr);
  const auto* api_error = std::any_cast<ApiErrorResponse>(&nd->Result);
  // Fatal, because a record of another type gives a null pointer that the next lines would
  // dereference.
  ASSERT_NE(api_error, nullptr);
  EXPECT_EQ(api_error->GetType(), "forbidden");
  // The code is read from the body; it happens to equal the HTTP status in this answer.
  EXPECT_EQ(api_error->GetCode(), 403);
  EXPECT_EQ(api_error->GetMessage(), "no");

  Answer(500, R"({"type":"internal","message":"boom"})");
  nd = errors::Cast<ErrNonDefaultResponse>(create().Err);
  ASSERT_NE(nd, nullptr);
  // The same operation gives a different record type for 500 than for 403, so code that handles
  // its refusals must try more than one type.
  const auto* internal = std::any_cast<InternalServerErrorResponse>(&nd->Result);
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(internal->GetType(), "internal");

  // A non-JSON 403 keeps both causes, and the response.
  Answer(403, "<html>denied</html>", "text/html");
  auto html = create();
  // The record cannot be built from HTML. The message keeps the status in front and adds the name
  // of the type that was tried.
  EXPECT_TRUE(html.Err.Message().starts_with(
      "non-successful status code: 403: error unmarshalling response body into ApiErrorResponse: "))
      << html.Err.Message();
  // Fatal, since both causes are indexed below.
  ASSERT_EQ(html.Err.Causes().size(), 2u);
  // The order of the causes is fixed: the status comes first and the decoding failure second.
  EXPECT_EQ(html.Err.Causes()[0].Message(), "non-successful status code: 403");
  EXPECT_TRUE(errors::Is(html.Err.Causes()[1], ErrMalformedJSON()));
  ASSERT_NE(html.Response, nullptr);
  // The text stays available even though it was not JSON, so a caller can still show or log what a
  // proxy or server replied.
  EXPECT_EQ(html.Response->Body, "<html>denied</html>");

  // A 409 to a rule update: a ConflictResponse, the body readable byte for byte.
  const std::string conflict = "{\"code\":409,\n \"message\":\"taken\"}";
  // The body has a line break and a space inside. Decoding it and writing it again would lose
  // them, so the comparison further down shows that the raw text was kept.
  Answer(409, conflict);
  auto updated = svc.UpdateConnectionRule(bg, "t", "c", "r").ConnectionRuleRequest({}).Execute();
  nd = errors::Cast<ErrNonDefaultResponse>(updated.Err);
  ASSERT_NE(nd, nullptr);
  const auto* c = std::any_cast<ConflictResponse>(&nd->Result);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetCode(), 409);
  EXPECT_EQ(c->GetMessage(), "taken");
  ASSERT_NE(updated.Response, nullptr);
  EXPECT_EQ(updated.Response->Body, conflict);
  // On a refusal the result is left at its default; the decoded record is reached through the
  // error.
  EXPECT_EQ(updated.Result.GetId(), "");

  // An empty error body: the status error alone, with the response.
  Answer(404, "", "");
  auto empty = svc.GetDatabaseConnection(bg, "t", "c").Execute();
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 404");
  // With no body there is no record to carry, so the cast finds nothing. Callers that look for a
  // record must allow for this even with a listed status.
  EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(empty.Err), nullptr);
  ASSERT_NE(empty.Response, nullptr);
  // A JSON array for an unlisted status does not read as an APIError.
  Answer(502, "[1]");
  // This operation lists no status of its own, so the client goes straight to APIError, and the
  // array does not fit that object.
  auto array = svc.ListDatabaseConnectionsEndUser(bg, "t").Execute();
  EXPECT_TRUE(array.Err.Message().starts_with(
      "non-successful status code: 502: error unmarshalling response body into APIError: "))
      << array.Err.Message();
  // Null for a listed status: an empty record.
  Answer(404, "null");
  // JSON null is valid and gives no decoding error, so the caller gets a record whose fields are
  // simply unset. This differs from the empty body above, which gives no record.
  nd = errors::Cast<ErrNonDefaultResponse>(
      svc.GetDatabaseConnectionEndUser(bg, "t", "c").Execute().Err);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(testsupport::HeldRecordName(nd->Result), "NotFoundResponse");
}

// Takes successful statuses: calls that return no result, an update answered with 204, and reads
// whose union or enum has to be decoded.
TEST_F(DatabaseConnectionOpsTest, AnswersWithoutAResultAndAnswersThatDecode) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  DatabaseConnectionsAPIService& svc = client_->DatabaseConnectionsAPI;
  auto sync = [&] { return svc.StartDatabaseAccountForceSync(bg, "t", "c").Execute(); };
  auto del = [&] { return svc.DeleteDatabaseConnection(bg, "t", "c").Execute(); };
  // Each lambda has a type of its own, so both are wrapped in the same std::function type to stand
  // in one list. The delete must remain last, because the check after the loop looks at the last
  // request sent.
  for (const auto& run : {std::function<CallResult()>(sync), std::function<CallResult()>(del)}) {
    Answer(204, "", "");
    auto r = run();
    EXPECT_FALSE(r.Err) << r.Err.Message();
    ASSERT_NE(r.Response, nullptr);
    EXPECT_EQ(r.Response->StatusCode, 204);
    // A 200 with a body is accepted, although these calls have nowhere to put its content.
    Answer(200, R"({"started":true})");
    EXPECT_FALSE(run().Err);
    Answer(200, "");
    r = run();
    // An empty 200 is an error, unlike the empty 204 at the top of the loop, because the client
    // tries to read JSON from it.
    EXPECT_TRUE(r.Err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
        << r.Err.Message();
  }
  // The last request came from the second pass of the loop, the delete, and it carries no body and
  // an empty first header value.
  ExpectLast("delete", "DELETE", "/v1/teams/t/connections/databases/c", "", kJSON, "");

  // A 204 to an update: no answer, no error.
  Answer(204, "", "");
  auto updated = svc.UpdateDatabaseConnection(bg, "t", "c")
                     .UpdateDatabaseConnectionRequest(AnUpdate())
                     .Execute();
  EXPECT_FALSE(updated.Err);
  // No error does not mean that a connection was returned: after a 204 the result holds default
  // values, so the name is empty.
  EXPECT_EQ(updated.Result.GetName(), "");

  // An answer is read with its union; one that fails keeps what was read.
  Answer(200, R"({"id":"c","auth_details":{"_type":"mongodb_basic_auth","database":"d"},)"
              R"("last_discovery_run_at":null})");
  // The _type string in the details decides which member is filled: mongodb_basic_auth leads to
  // the MongoDB one.
  auto got = svc.GetDatabaseConnection(bg, "t", "c").Execute();
  ASSERT_FALSE(got.Err) << got.Err.Message();
  // The members not chosen stay empty, so this has to be tested before the member is dereferenced.
  ASSERT_TRUE(got.Result.GetAuthDetails().MongoDBAuthResponse);
  EXPECT_EQ(got.Result.GetAuthDetails().MongoDBAuthResponse->GetDatabase(), "d");
  // This field was sent as null and still counts as present, unlike the optional keys that null
  // removes. Callers cannot take its presence as proof that there is a time to read.
  EXPECT_TRUE(got.Result.HasLastDiscoveryRunAt());
  Answer(200, R"({"id":"c","auth_details":{"_type":"mysql_basic_auth","port":"x"}})");
  got = svc.GetDatabaseConnection(bg, "t", "c").Execute();
  // The port is a string where a number belongs. The message names the union and the member that
  // _type picked, which shows that no other member was tried in its place.
  EXPECT_TRUE(got.Err.Message().starts_with(
      "error unmarshalling the raw HTTP response body: failed to unmarshal "
      "DatabaseConnectionResponseBaseAuthDetails as MySQLBasicAuthResponse: "))
      << got.Err.Message();
  // The id comes before the failing details in the body and is kept, so the result is partly
  // filled although the call reports an error.
  EXPECT_EQ(got.Result.GetId(), "c");

  Answer(200, R"({"description":"SYNC_IN_PROGRESS"})");
  auto status = svc.GetDatabaseAccountSyncStatus(bg, "t", "c").Execute();
  ASSERT_FALSE(status.Err);
  // The status text must be one of the known values. Decoding alone would not show this, since the
  // enums seen here accept other strings as well.
  EXPECT_TRUE(status.Result.GetDescription().IsValid());
}

}  // namespace
}  // namespace apiclient
