// The administrators' search, assignments, enrolled clients and the MFA
// approval state against a loopback HTTPS server standing in for the
// service: what each operation sends, the checks that stop a request before
// it goes out (the search text's bounds in code points, required bodies),
// which refusals decode into their own records and the answers without a
// record.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/admin_search_api.h"
#include "apiclient/gen/assignments_api.h"
#include "apiclient/gen/clients_api.h"
#include "apiclient/gen/mfa_approvals_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class TeamAdminOpsTest : public testsupport::RecordingServerTest {};

TEST_F(TeamAdminOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& search = client_->AdminSearchAPI;
  auto& as = client_->AssignmentsAPI;
  auto& cl = client_->ClientsAPI;
  const std::vector<testsupport::SentCase> cases = {
      {"search, q alone", [&] { return Of(search.AdminSearch(bg, "t").Q("abc").Execute()); }, "GET",
       "/v1/teams/t/admin-search?q=abc", "", kJSON, "", "adminsearchapi.adminSearch"},
      {"search, 255 two-byte characters and every value",
       [&] {
         return Of(search.AdminSearch(bg, "t")
                       .Q(Repeat("\xC3\xA9", 255))
                       .Types("")
                       .Limit(20)
                       .Cursor("c/1")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/admin-search?cursor=c%2F1&limit=20&q=" + Repeat("%C3%A9", 255) + "&types=", "",
       kJSON, "", "adminsearchapi.adminSearch"},
      {"search, exactly 255",
       [&] { return Of(search.AdminSearch(bg, "t").Q(Repeat("a", 255)).Execute()); }, "GET",
       "/v1/teams/t/admin-search?q=" + Repeat("a", 255), "", kJSON, "",
       "adminsearchapi.adminSearch"},
      {"search, an invalid byte counts one",
       [&] {
         return Of(search.AdminSearch(bg, "t")
                       .Q("a\xFF"
                          "b")
                       .Execute());
       },
       "GET", "/v1/teams/t/admin-search?q=a%FFb", "", kJSON, "", "adminsearchapi.adminSearch"},
      {"create, required name left empty",
       [&] { return Of(as.CreateAssignment(bg, "t").AssignmentDetail({}).Execute()); }, "POST",
       "/v1/teams/t/assignments", kJSON, kJSON, R"({"name":""})",
       "assignmentsapi.createAssignment"},
      {"delete", [&] { return Of(as.DeleteAssignment(bg, "t", "a/1").Execute()); }, "DELETE",
       "/v1/teams/t/assignments/a%2F1", "", kJSON, "", "assignmentsapi.deleteAssignment"},
      {"get, empty id", [&] { return Of(as.GetAssignment(bg, "t", "").Execute()); }, "GET",
       "/v1/teams/t/assignments/", "", kJSON, "", "assignmentsapi.getAssignment"},
      {"list, nothing set", [&] { return Of(as.ListAssignments(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/assignments", "", kJSON, "", "assignmentsapi.listAssignments"},
      {"list, zero values and an unlisted column",
       [&] {
         return Of(as.ListAssignments(bg, "t")
                       .Contains("")
                       .Count(0)
                       .Descending(false)
                       .Offset("")
                       .Prev(false)
                       .OrderBy(AssignmentSortColumn("size"))
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "assignments?contains=&count=0&descending=false&offset=&order_by=size&prev=false",
       "", kJSON, "", "assignmentsapi.listAssignments"},
      {"update",
       [&] {
         return Of(as.UpdateAssignment(bg, "t", "a 1")
                       .AssignmentDetail(AssignmentDetail{}.SetName("n").SetId("a 1"))
                       .Execute());
       },
       "PUT", "/v1/teams/t/assignments/a%201", kJSON, kJSON, R"({"id":"a 1","name":"n"})",
       "assignmentsapi.updateAssignment"},
      {"fetch client", [&] { return Of(cl.FetchClient(bg, "t", "c/1").Execute()); }, "GET",
       "/v1/teams/t/clients/c%2F1", "", kJSON, "", "clientsapi.fetchClient"},
      {"list clients, nothing set", [&] { return Of(cl.ListClients(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/clients", "", kJSON, "", "clientsapi.listClients"},
      {"list clients, every value",
       [&] {
         return Of(cl.ListClients(bg, "t")
                       .All(false)
                       .Count(0)
                       .Descending(true)
                       .Offset("o")
                       .Prev(false)
                       .State("")
                       .Username("u")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/"
       "clients?all=false&count=0&descending=true&offset=o&prev=false&state=&username=u",
       "", kJSON, "", "clientsapi.listClients"},
      {"list clients, any state text",
       [&] { return Of(cl.ListClients(bg, "t").State("not-a-state").Execute()); }, "GET",
       "/v1/teams/t/clients?state=not-a-state", "", kJSON, "", "clientsapi.listClients"},
      {"remove client, neither header", [&] { return Of(cl.RemoveClient(bg, "t", "c").Execute()); },
       "DELETE", "/v1/teams/t/clients/c", "", "", "", "clientsapi.removeClient"},
      // No Accept: the core never copies Content-Type into it.
      {"update client, nothing set",
       [&] { return Of(cl.UpdateClient(bg, "t", "c").ClientUpdateRequest({}).Execute()); }, "PUT",
       "/v1/teams/t/clients/c", kJSON, kJSON, "{}", "clientsapi.updateClient"},
      {"update client, null user",
       [&] {
         return Of(cl.UpdateClient(bg, "t", "c")
                       .ClientUpdateRequest(ClientUpdateRequest{}.SetUserNameNil())
                       .Execute());
       },
       "PUT", "/v1/teams/t/clients/c", kJSON, kJSON, R"({"user_name":null})",
       "clientsapi.updateClient"},
      {"MFA approval state",
       [&] { return Of(client_->MfaApprovalsAPI.GetMFAApprovalState(bg, "", "m/1").Execute()); },
       "GET", "/v1/teams//mfa_approvals/m%2F1/state", "", kJSON, "",
       "mfaapprovalsapi.getMFAApprovalState"},
  };
  // The cases run before the spans are read: an argument list has no order.
  const std::vector<std::string> want = ExpectEachSends(cases);
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(TeamAdminOpsTest, ChecksStopTheRequestBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& search = client_->AdminSearchAPI;
  auto& as = client_->AssignmentsAPI;
  const struct {
    Sent sent;
    const char* error;
  } cases[] = {
      {Of(search.AdminSearch(bg, "t").Limit(5).Execute()), "q is required and must be specified"},
      {Of(search.AdminSearch(bg, "t").Q("").Execute()), "q must have at least 3 elements"},
      {Of(search.AdminSearch(bg, "t").Q("ab").Execute()), "q must have at least 3 elements"},
      {Of(search.AdminSearch(bg, "t").Q("\xC3\xA9\xC3\xA9").Execute()),
       "q must have at least 3 elements"},
      {Of(search.AdminSearch(bg, "t").Q("a\xFF").Execute()), "q must have at least 3 elements"},
      {Of(search.AdminSearch(bg, "t").Q(Repeat("a", 256)).Execute()),
       "q must have less than 255 elements"},
      {Of(search.AdminSearch(bg, "t").Q(Repeat("\xC3\xA9", 256)).Execute()),
       "q must have less than 255 elements"},
      {Of(as.CreateAssignment(bg, "t").Execute()),
       "assignmentDetail is required and must be specified"},
      {Of(as.UpdateAssignment(bg, "t", "a").Execute()),
       "assignmentDetail is required and must be specified"},
      {Of(client_->ClientsAPI.UpdateClient(bg, "t", "c").Execute()),
       "clientUpdateRequest is required and must be specified"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sent.err.Message(), c.error);
    EXPECT_EQ(c.sent.response, nullptr);
  }
  EXPECT_TRUE(targets_.empty());
  // Three two-byte characters pass the lower bound; the builder it was
  // set on keeps its own empty slot.
  auto bare = search.AdminSearch(bg, "t");
  EXPECT_FALSE(bare.Q("\xC3\xA9\xC3\xA9\xC3\xA9").Execute().Err);
  EXPECT_EQ(bare.Execute().Err.Message(), "q is required and must be specified");
  EXPECT_EQ(targets_.size(), 1u);
}

TEST_F(TeamAdminOpsTest, ListedRefusalsDecodeIntoTheirRecordsOthersIntoAPIError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& as = client_->AssignmentsAPI;
  auto& cl = client_->ClientsAPI;
  const int bad = 400, unauthorized = 401, not_found = 404, conflict = 409;
  const std::vector<testsupport::ListedOp> ops = {
      {"AdminSearch",
       [&] { return Of(client_->AdminSearchAPI.AdminSearch(bg, "t").Q("abc").Execute()); },
       {bad, unauthorized}},
      {"CreateAssignment",
       [&] { return Of(as.CreateAssignment(bg, "t").AssignmentDetail({}).Execute()); },
       {bad, conflict}},
      {"DeleteAssignment", [&] { return Of(as.DeleteAssignment(bg, "t", "a").Execute()); },
       {not_found}},
      {"GetAssignment", [&] { return Of(as.GetAssignment(bg, "t", "a").Execute()); }, {not_found}},
      {"ListAssignments", [&] { return Of(as.ListAssignments(bg, "t").Execute()); }, {}},
      {"UpdateAssignment",
       [&] { return Of(as.UpdateAssignment(bg, "t", "a").AssignmentDetail({}).Execute()); },
       {bad, not_found, conflict}},
      {"FetchClient", [&] { return Of(cl.FetchClient(bg, "t", "c").Execute()); }, {}},
      {"ListClients", [&] { return Of(cl.ListClients(bg, "t").Execute()); }, {}},
      {"RemoveClient", [&] { return Of(cl.RemoveClient(bg, "t", "c").Execute()); }, {}},
      {"UpdateClient",
       [&] { return Of(cl.UpdateClient(bg, "t", "c").ClientUpdateRequest({}).Execute()); }, {}},
      {"GetMFAApprovalState",
       [&] { return Of(client_->MfaApprovalsAPI.GetMFAApprovalState(bg, "t", "m").Execute()); },
       {}},
  };
  ExpectListedStatuses(ops);
  // The record comes whole, by value.
  Answer(409, R"({"nottype":"conflict","code":9,"message":"taken"})");
  auto taken = as.UpdateAssignment(bg, "t", "a").AssignmentDetail({}).Execute();
  auto nd = errors::Cast<ErrNonDefaultResponse>(taken.Err);
  ASSERT_NE(nd, nullptr);
  EXPECT_EQ(testsupport::As<ConflictResponse>()(nd->Result),
            R"({"code":9,"message":"taken","nottype":"conflict"})");
  EXPECT_EQ(taken.Err.Message(), "got http status code 409, providing non-default result");
  EXPECT_EQ(taken.Result.GetName(), "");
  // An empty refusal body leaves the core's own error.
  Answer(409, "", "");
  auto empty = as.UpdateAssignment(bg, "t", "a").AssignmentDetail({}).Execute();
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 409");
  ASSERT_NE(empty.Response, nullptr);
  // A body that is not the listed record names the record.
  Answer(404, "<html>", "text/html");
  auto html = as.GetAssignment(bg, "t", "a").Execute();
  EXPECT_TRUE(html.Err.Message().starts_with(
      "non-successful status code: 404: error unmarshalling response body into NotFoundResponse: "))
      << html.Err.Message();
  EXPECT_NE(html.Response, nullptr);
}

TEST_F(TeamAdminOpsTest, AnswersWithoutARecordAndAnswersThatDoNotFit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& cl = client_->ClientsAPI;
  Answer(204, "", "");
  for (const Sent& s : {Of(cl.RemoveClient(bg, "t", "c").Execute()),
                        Of(cl.UpdateClient(bg, "t", "c").ClientUpdateRequest({}).Execute()),
                        Of(client_->AssignmentsAPI.DeleteAssignment(bg, "t", "a").Execute())}) {
    EXPECT_FALSE(s.err) << s.err.Message();
    ASSERT_NE(s.response, nullptr);
    EXPECT_EQ(s.response->StatusCode, 204);
  }
  // A 200 without a body is not JSON, even where no record is expected.
  Answer(200, "", "");
  auto removed = cl.RemoveClient(bg, "t", "c").Execute();
  EXPECT_NE(removed.Err.Message().find("error unmarshalling the raw HTTP response body"),
            std::string::npos)
      << removed.Err.Message();

  Answer(200, R"({"state":"approved","extra":1})");
  auto state = client_->MfaApprovalsAPI.GetMFAApprovalState(bg, "t", "m").Execute();
  ASSERT_FALSE(state.Err) << state.Err.Message();
  EXPECT_EQ(state.Result.GetState(), "approved");
  Answer(200, "{}");
  EXPECT_FALSE(client_->MfaApprovalsAPI.GetMFAApprovalState(bg, "t", "m").Execute().Result.HasState());

  Answer(200, R"({"list":[{"id":"c1","encrypted":true,"state":null},{"id":"c2","encrypted":"no"}]})");
  auto bad = cl.ListClients(bg, "t").Execute();
  EXPECT_TRUE(errors::Is(bad.Err, ErrWrongType())) << bad.Err.Message();
  // What was read before the wrong value is kept beside the error.
  ASSERT_EQ(bad.Result.GetList().size(), 2u);
  EXPECT_EQ(bad.Result.GetList()[0].GetId(), "c1");

  Answer(200, R"({"groups":[{"resource_type":"server","results":[{"id":"s","name":"web"}]}]})");
  auto found = client_->AdminSearchAPI.AdminSearch(bg, "t").Q("web").Execute();
  ASSERT_FALSE(found.Err) << found.Err.Message();
  EXPECT_EQ(*found.Result.MarshalJSON(),
            R"({"groups":[{"resource_type":"server","results":[{"id":"s","name":"web",)"
            R"("payload":{"resource_group_id":"","resource_group_name":""}}]}]})");
}

}  // namespace
}  // namespace apiclient
