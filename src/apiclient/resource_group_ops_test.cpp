// Resource groups, relationships, access reports and random passwords
// against a loopback HTTPS server standing in for the service: what each
// operation sends, the required bodies, the listed refusals, the report
// download handed back byte for byte, and empty or unencodable bodies.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/random_password_generation_api.h"
#include "apiclient/gen/relationships_api.h"
#include "apiclient/gen/reports_api.h"
#include "apiclient/gen/resource_groups_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

// Each test calls Start, then goes through client_ and checks what the call returned and what the
// server recorded. Answer sets the status, body and content type for the calls that follow it, so
// it has to come before the Execute that is to receive them. The first test walks a table of
// requests, the second covers failures raised before anything is sent, and the others set answers
// and read back the result, error and response. Of reduces results of different types to one Sent,
// so that a single table or loop can hold them.
class ResourceGroupOpsTest : public testsupport::RecordingServerTest {};

// The capture is in place before any call is made, and telemetry is switched on through
// extra_options_ before Start. client_ is dereferenced only after Start, and a fatal failure there
// ends the test first.
TEST_F(ResourceGroupOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  auto& groups = api.ResourceGroupsAPI;
  auto& rel = api.RelationshipsAPI;
  auto& reports = api.ReportsAPI;
  // Built once outside the table and captured by reference, so it has to outlive the run of the
  // cases below.
  const auto target = AccessReportCreateTarget{AccessReportTargetResource{}.SetResource(
      AccessReportTargetResourceResource{}.SetId("s1").SetResourceType(
          AccessReportTargetResourceType("server")))};
  // A row holds a label, the call, the method, the path with its query, the content type, the
  // accepted type, the body and the span name. An empty string means nothing is expected there.
  // Create calls without a body still carry the JSON content type, and deleting a group asks for
  // no media type while deleting a relationship asks for JSON. Ids are escaped as single path
  // segments: "g/1" goes out as g%2F1 and "a team" as a%20team.
  const std::vector<testsupport::SentCase> cases = {
      {"create group",
       [&] { return Of(groups.CreateResourceGroup(bg, "t").ResourceGroup({}).Execute()); }, "POST",
       "/v1/teams/t/resource_groups", kJSON, kJSON, "{}", "resourcegroupsapi.createResourceGroup"},
      {"create group without a body",
       [&] { return Of(groups.CreateResourceGroup(bg, "t").Execute()); }, "POST",
       "/v1/teams/t/resource_groups", kJSON, kJSON, "", "resourcegroupsapi.createResourceGroup"},
      {"list groups, nothing set", [&] { return Of(groups.ListResourceGroups(bg, "t").Execute()); },
       "GET", "/v1/teams/t/resource_groups", "", kJSON, "", "resourcegroupsapi.listResourceGroups"},
      {"list groups, every key",
       [&] {
         // A key is sent because it was set, whatever its value: the empty Contains, the zero
         // Count and the false flags all reach the query. Keys go out in alphabetical order, not
         // call order, so OrderBy comes first here but order_by is next to last in the target.
         return Of(groups.ListResourceGroups(bg, "t")
                       .OrderBy("name")
                       .ForPolicyOnly(false)
                       .Contains("")
                       .Count(0)
                       .Descending(true)
                       .Offset("o")
                       .Prev(false)
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "resource_groups?contains=&count=0&descending=true&for_policy_only=false&offset=o&"
       "order_by=name&prev=false",
       "", kJSON, "", "resourcegroupsapi.listResourceGroups"},
      {"get group, an id with a slash and a blank",
       [&] { return Of(groups.GetResourceGroup(bg, "a team", "g/1").Execute()); }, "GET",
       "/v1/teams/a%20team/resource_groups/g%2F1", "", kJSON, "",
       "resourcegroupsapi.getResourceGroup"},
      {"update group",
       [&] {
         return Of(groups.UpdateResourceGroup(bg, "t", "g")
                       .ResourceGroup(ResourceGroup{}.SetName("prod"))
                       .Execute());
       },
       "PUT", "/v1/teams/t/resource_groups/g", kJSON, kJSON, R"({"name":"prod"})",
       "resourcegroupsapi.updateResourceGroup"},
      {"delete group", [&] { return Of(groups.DeleteResourceGroup(bg, "t", "g").Execute()); },
       "DELETE", "/v1/teams/t/resource_groups/g", "", "", "",
       "resourcegroupsapi.deleteResourceGroup"},
      {"create relationship, a fresh record",
       [&] { return Of(rel.CreateRelationship(bg, "t").Relationship({}).Execute()); }, "POST",
       "/v1/teams/t/relationships", kJSON, kJSON, R"({"name":""})",
       "relationshipsapi.createRelationship"},
      {"list relationships",
       [&] { return Of(rel.ListRelationships(bg, "t").Count(0).Descending(false).Execute()); },
       "GET", "/v1/teams/t/relationships?count=0&descending=false", "", kJSON, "",
       "relationshipsapi.listRelationships"},
      {"get relationship", [&] { return Of(rel.GetRelationship(bg, "t", "r/1").Execute()); }, "GET",
       "/v1/teams/t/relationships/r%2F1", "", kJSON, "", "relationshipsapi.getRelationship"},
      {"update relationship",
       [&] {
         return Of(rel.UpdateRelationship(bg, "t", "r")
                       .Relationship(Relationship{}.SetName("owns"))
                       .Execute());
       },
       "PUT", "/v1/teams/t/relationships/r", kJSON, kJSON, R"({"name":"owns"})",
       "relationshipsapi.updateRelationship"},
      {"delete relationship", [&] { return Of(rel.DeleteRelationship(bg, "t", "r").Execute()); },
       "DELETE", "/v1/teams/t/relationships/r", "", kJSON, "",
       "relationshipsapi.deleteRelationship"},
      {"create report for a resource",
       [&] {
         return Of(reports.CreateAccessReport(bg, "t").AccessReportCreateTarget(target).Execute());
       },
       "POST", "/v1/teams/t/access_reports", kJSON, kJSON,
       R"({"resource":{"id":"s1","resource_type":"server"}})", "reportsapi.createAccessReport"},
      {"create report without a body",
       [&] { return Of(reports.CreateAccessReport(bg, "t").Execute()); }, "POST",
       "/v1/teams/t/access_reports", kJSON, kJSON, "", "reportsapi.createAccessReport"},
      {"list reports, prev only",
       [&] { return Of(reports.ListAccessReports(bg, "t").Prev(true).Execute()); }, "GET",
       "/v1/teams/t/access_reports?prev=true", "", kJSON, "", "reportsapi.listAccessReports"},
      {"get report", [&] { return Of(reports.GetAccessReport(bg, "t", "a/b").Execute()); }, "GET",
       "/v1/teams/t/access_reports/a%2Fb", "", kJSON, "", "reportsapi.getAccessReport"},
      {"download report", [&] { return Of(reports.DownloadAccessReport(bg, "t", "a").Execute()); },
       "GET", "/v1/teams/t/access_reports/a/report", "", "text/csv", "",
       "reportsapi.downloadAccessReport"},
      {"random password, a fresh request",
       [&] {
         // An empty request still writes its three keys with zero values, unlike the empty
         // resource group above, which becomes {}.
         return Of(api.RandomPasswordGenerationAPI.CreateRandomPassword(bg, "t/x")
                       .RandomPasswordCreateRequest({})
                       .Execute());
       },
       "POST", "/v1/teams/t%2Fx/random_password", kJSON, kJSON,
       R"({"character_options":{},"num_chars":0,"public_key":{}})",
       "randompasswordgenerationapi.createRandomPassword"},
  };
  // Runs the rows and returns the span names they expect, which are then compared with the
  // captured ones, order and number included.
  const std::vector<std::string> want = ExpectEachSends(cases);
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(ResourceGroupOpsTest, RequiredBodiesAndUnencodableTargetsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  // Neither call sets a relationship. The body is required here, whereas a resource group or an
  // access report can be created without one.
  auto create = client_->RelationshipsAPI.CreateRelationship(bg, "t").Execute();
  auto update = client_->RelationshipsAPI.UpdateRelationship(bg, "t", "r").Execute();
  // The check comes before any request, so there is an error but a null response. Callers must
  // look at the error before they touch the response.
  for (const Sent& s : {Of(create), Of(update)}) {
    EXPECT_EQ(s.err.Message(), "relationship is required and must be specified");
    EXPECT_EQ(s.response, nullptr);
  }
  // Setting an empty target differs from setting none: with none the request goes out with an
  // empty body, but a target holding neither resource nor user cannot be encoded, and the call
  // stops there.
  auto empty =
      client_->ReportsAPI.CreateAccessReport(bg, "t").AccessReportCreateTarget({}).Execute();
  ASSERT_TRUE(empty.Err);
  EXPECT_NE(empty.Err.Message().find(
                "no data present in any oneOf schemas or Unknown; this should be unreachable"),
            std::string::npos)
      << empty.Err.Message();
  EXPECT_EQ(empty.Response, nullptr);
  // Covers all three calls above: had one of them reached the server, its target would be listed
  // here.
  EXPECT_TRUE(targets_.empty());
}

TEST_F(ResourceGroupOpsTest, RefusalsGiveTheirListedRecordOrAnAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  // The calls are wrapped in lambdas so that they run inside the loop, after the answer for their
  // case has been set.
  auto create = [&] {
    return Of(api.RelationshipsAPI.CreateRelationship(bg, "t").Relationship({}).Execute());
  };
  auto update = [&] {
    return Of(api.RelationshipsAPI.UpdateRelationship(bg, "t", "r").Relationship({}).Execute());
  };
  auto del = [&] { return Of(api.RelationshipsAPI.DeleteRelationship(bg, "t", "r").Execute()); };
  auto get = [&] { return Of(api.RelationshipsAPI.GetRelationship(bg, "t", "r").Execute()); };
  auto list = [&] { return Of(api.RelationshipsAPI.ListRelationships(bg, "t").Execute()); };
  auto password = [&] {
    return Of(api.RandomPasswordGenerationAPI.CreateRandomPassword(bg, "t")
                  .RandomPasswordCreateRequest({})
                  .Execute());
  };
  auto group = [&] { return Of(api.ResourceGroupsAPI.GetResourceGroup(bg, "t", "g").Execute()); };
  auto report = [&] { return Of(api.ReportsAPI.GetAccessReport(bg, "t", "a").Execute()); };
  // One body serves every case, so the record that comes back depends only on the operation and
  // the status. The message is what an APIError reports, and the conflicts list matters to the
  // in-use record checked at the end.
  const std::string body =
      R"({"code":409,"message":"in use","conflicts":[{"id":"p1","type":"project"}]})";
  // The same status leads to different records: 409 gives ConflictResponse on create,
  // RelationshipInUseConflict on delete and a plain APIError for a group. A status that an
  // operation does not list falls back to APIError, as 404 does on create although update and
  // delete list it.
  const struct {
    std::string name;
    std::function<Sent()> run;
    int status;
    std::string record;  // empty: an APIError
  } cases[] = {
      {"create 400", create, 400, "BadRequestResponse"},
      {"create 409", create, 409, "ConflictResponse"},
      {"create 404", create, 404, ""},
      {"update 404", update, 404, "NotFoundResponse"},
      {"update 409", update, 409, "ConflictResponse"},
      {"update 401", update, 401, ""},
      {"delete 404", del, 404, "NotFoundResponse"},
      {"delete 409", del, 409, "RelationshipInUseConflict"},
      {"delete 400", del, 400, ""},
      {"get 404", get, 404, "NotFoundResponse"},
      {"get 400", get, 400, ""},
      {"list 404", list, 404, ""},
      {"password 400", password, 400, "BadRequestResponse"},
      {"password 401", password, 401, "UnauthorizedAccessResponse"},
      {"password 404", password, 404, ""},
      {"group 404", group, 404, ""},
      {"group 409", group, 409, ""},
      {"report 401", report, 401, ""},
  };
  // The pointer form of any_cast gives null unless the held type matches exactly, so the order of
  // these checks does not matter. The last return makes an unexpected type show up as a readable
  // mismatch.
  auto name_of = [](const std::any& a) -> std::string {
    if (std::any_cast<BadRequestResponse>(&a)) return "BadRequestResponse";
    if (std::any_cast<ConflictResponse>(&a)) return "ConflictResponse";
    if (std::any_cast<NotFoundResponse>(&a)) return "NotFoundResponse";
    if (std::any_cast<UnauthorizedAccessResponse>(&a)) return "UnauthorizedAccessResponse";
    if (std::any_cast<RelationshipInUseConflict>(&a)) return "RelationshipInUseConflict";
    return "another record";
  };
  for (const auto& c : cases) {
    Answer(c.status, body);
    Sent s = c.run();
    // These two are fatal because the next line dereferences the response. A failure here ends the
    // whole test, not just this case.
    ASSERT_TRUE(s.err) << c.name;
    ASSERT_NE(s.response, nullptr) << c.name;
    // The raw body stays on the response even after it has been decoded into a record or an
    // APIError.
    EXPECT_EQ(s.response->Body, body) << c.name;
    auto nd = errors::Cast<ErrNonDefaultResponse>(s.err);
    // The two error kinds exclude each other here: an unlisted status must not give
    // ErrNonDefaultResponse, and its message is the one from the body.
    if (c.record.empty()) {
      EXPECT_EQ(nd, nullptr) << c.name;
      EXPECT_NE(errors::Cast<APIError>(s.err), nullptr) << c.name;
      EXPECT_EQ(s.err.Message(), "in use") << c.name;
      continue;
    }
    ASSERT_NE(nd, nullptr) << c.name << ": " << s.err.Message();
    EXPECT_EQ(nd->StatusCode, c.status);
    EXPECT_EQ(name_of(nd->Result), c.record) << c.name;
  }

  // The in-use refusal names what still uses the relationship.
  Answer(409, body);
  auto in_use = api.RelationshipsAPI.DeleteRelationship(bg, "t", "r").Execute();
  auto nd = errors::Cast<ErrNonDefaultResponse>(in_use.Err);
  ASSERT_NE(nd, nullptr);
  // The reference form of any_cast throws std::bad_any_cast on another type, where the pointer
  // form used above gives null.
  const auto& conflict = std::any_cast<const RelationshipInUseConflict&>(nd->Result);
  EXPECT_EQ(conflict.GetCode(), 409);
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(conflict.GetConflicts().size(), 1u);
  EXPECT_EQ(conflict.GetConflicts()[0].GetType(), "project");
  // 2147483648 is one more than the largest signed 32-bit value, 2147483647, so the code does not
  // fit and the record cannot be read. The error still opens with the status, followed by the
  // decoding failure. Only the start is compared, as the text after the colon is the decoder's
  // own.
  Answer(409, R"({"code":2147483648})");
  auto too_big = api.RelationshipsAPI.DeleteRelationship(bg, "t", "r").Execute();
  EXPECT_TRUE(
      too_big.Err.Message().starts_with("non-successful status code: 409: error unmarshalling "
                                        "response body into RelationshipInUseConflict: "))
      << too_big.Err.Message();
  // A listed status with an empty body: the core's error alone.
  Answer(404, "", "");
  EXPECT_EQ(api.RelationshipsAPI.GetRelationship(bg, "t", "r").Execute().Err.Message(),
            "non-successful status code: 404");
}

TEST_F(ResourceGroupOpsTest, TheReportDownloadIsHandedBackByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto download = [&] { return client_->ReportsAPI.DownloadAccessReport(bg, "t", "a").Execute(); };
  // Holds what a conversion would disturb: doubled quotes, CRLF line ends, a bare newline inside a
  // quoted field and multi-byte UTF-8 text.
  const std::string csv =
      "user,resource,\"note, quoted \"\"twice\"\"\"\r\n\"J\xC3\xBCrgen "
      "\xE5\xB1\xB1\xE7\x94\xB0\",s1,\"two\nlines\"\r\n";
  Answer(200, csv, "text/csv; charset=utf-8");
  auto ok = download();
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(ok.Result, csv);
  // The download asks for CSV alone, though refusals to the same call arrive as JSON.
  EXPECT_EQ(last_.get_header_value("Accept"), "text/csv");
  // A body that happens to be a JSON string is not unquoted.
  Answer(200, R"("a,b")", "text/csv");
  // All five characters are expected back, both quotes included. Decoding by the look of the body
  // would give the three characters a,b.
  EXPECT_EQ(download().Result, R"("a,b")");
  // No content is a success with an empty text, so an empty Result alone does not tell success
  // from failure: the 404 below leaves the same empty Result, and only Err separates them.
  Answer(204, "", "");
  auto none = download();
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Result, "");
  // A refusal is still read as JSON, beside the empty text.
  Answer(404, R"({"message":"no such report"})");
  auto missing = download();
  EXPECT_EQ(missing.Result, "");
  EXPECT_NE(errors::Cast<APIError>(missing.Err), nullptr);
  EXPECT_EQ(missing.Err.Message(), "no such report");
  // A refusal that came from the server keeps its response, unlike the calls stopped before
  // sending, whose response is null.
  ASSERT_NE(missing.Response, nullptr);
  EXPECT_EQ(missing.Response->StatusCode, 404);
}

TEST_F(ResourceGroupOpsTest, AnswersReadInPartAndEmptySuccesses) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  APIClient& api = *client_;
  // Details may match one form only, and here both resource and user are present, so reading them
  // fails.
  Answer(200, R"({"id":"r1","details":{"resource":{"id":"s"},"user":{"id":"u"}}})");
  auto both = api.ReportsAPI.GetAccessReport(bg, "t", "r1").Execute();
  ASSERT_TRUE(both.Err);
  EXPECT_NE(
      both.Err.Message().find("data matches more than one schema in oneOf(AccessReportDetails)"),
      std::string::npos)
      << both.Err.Message();
  // What could be read stays in the result beside the error, so a filled field is no proof that
  // the call succeeded.
  EXPECT_EQ(both.Result.GetId(), "r1");
  // The list must hold lists of reports. A flat list of report objects is an error.
  Answer(200, R"({"list":[{"id":"a"}]})");
  EXPECT_TRUE(api.ReportsAPI.ListAccessReports(bg, "t").Execute().Err);
  // No request body is set, and the call still goes through, as this operation does not require
  // one. The password token is handed back as the text received.
  Answer(200, R"({"password_jwe":"eyJhbGciOiJSU0EtT0FFUC0yNTYifQ.x.y.z.w"})");
  auto pw = api.RandomPasswordGenerationAPI.CreateRandomPassword(bg, "t").Execute();
  ASSERT_FALSE(pw.Err) << pw.Err.Message();
  EXPECT_EQ(pw.Result.GetPasswordJwe(), "eyJhbGciOiJSU0EtT0FFUC0yNTYifQ.x.y.z.w");

  auto del = [&] { return api.ResourceGroupsAPI.DeleteResourceGroup(bg, "t", "g").Execute(); };
  Answer(204, "", "");
  EXPECT_FALSE(del().Err);
  // The same empty body is accepted with 204 but not with 200, where the call tries to decode a
  // result and finds nothing to read.
  Answer(200, "", "");
  auto empty = del();
  EXPECT_TRUE(empty.Err);
  EXPECT_NE(empty.Err.Message().find("error unmarshalling the raw HTTP response body"),
            std::string::npos)
      << empty.Err.Message();
}

}  // namespace
}  // namespace apiclient
