// Workload connections, their API keys and workload roles against a loopback
// HTTPS server standing in for the service: what each operation sends, the
// checks made before sending, conditional headers, error answers, answers
// read in part, and that debug dumps hide key secrets.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/workload_connections_api.h"
#include "apiclient/gen/workload_roles_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

// Adds nothing to the shared fixture except a suite name of its own. Start, client_, Answer,
// ExpectLast, extra_options_, targets_, last_ and mu_, used bare in the tests below, are inherited
// from it.
class WorkloadOpsTest : public testsupport::RecordingServerTest {};

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;

// Joins n copies of s. The count is in copies, not bytes: "é" with n = 30 gives 30 characters in
// 60 bytes, which is how the length tests below tell characters from bytes. Zero or a negative n
// gives the empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs one table of calls against a server that answers 200 with {} and compares the request it
// received with the row. The closures capture the locals of this test by reference, so the table
// has to be used within this scope.
TEST_F(WorkloadOpsTest, EachOperationSendsItsMethodPathQueryAndBody) {
  // client_ is dereferenced on the lines below, so a fatal failure inside Start has to end the
  // test here; a plain call would let it run on.
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& wc = client_->WorkloadConnectionsAPI;
  auto& wr = client_->WorkloadRolesAPI;
  // Only name and type are set, yet the expected body also holds an empty description and a zero
  // token_ttl_in_seconds: required members are written even when they were left alone.
  const auto create =
      CreateWorkloadConnectionRequest{}.SetName("ci").SetType(WorkloadConnectionType("JWT"));
  const auto key =
      WorkloadConnectionAPIKey{}.SetId("k1").SetStatus(WorkloadConnectionAPIKeyStatus("ACTIVE"));
  // Setting the empty list matters: it is sent as [], whereas a role whose requirements were left
  // alone writes null.
  const auto role = WorkloadRole{}.SetName("r").SetRequirements({});
  const std::string keys = "/v1/teams/t/connections/workloads/c/api-keys";
  // One row: the call, then the request expected from it. Both content_type and body are empty for
  // operations that take no body; an operation that takes one expects the JSON type even where the
  // body was left out, as in the update of a role without a body.
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string method, target, content_type, body;
  };
  const std::vector<Case> cases = {
      {"create connection",
       [&] {
         return Of(wc.CreateWorkloadConnection(bg, "t")
                       .CreateWorkloadConnectionRequest(create)
                       .Execute());
       },
       "POST", "/v1/teams/t/connections/workloads", kJSON,
       R"({"description":"","name":"ci","token_ttl_in_seconds":0,"type":"JWT"})"},
      {"list connections, nothing set",
       [&] { return Of(wc.ListWorkloadConnections(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/connections/workloads", "", ""},
      {"list connections, two kinds",
       [&] {
         // A list parameter becomes one type key per element, in the order given, rather than a
         // single joined value.
         return Of(wc.ListWorkloadConnections(bg, "t").Type_({"JWT", "AWS_IAM"}).Execute());
       },
       "GET", "/v1/teams/t/connections/workloads?type=JWT&type=AWS_IAM", "", ""},
      {"list connections, every key set to its zero, no kind",
       [&] {
         // Being set is what counts, not the value: false, 0 and the empty string are all sent, as
         // prev=false, count=0 and contains=. The empty list has no element to repeat the key for,
         // so type is missing altogether. The setters are called out of order, and the query still
         // comes out sorted by key.
         return Of(wc.ListWorkloadConnections(bg, "t")
                       .Prev(false)
                       .Offset("")
                       .Descending(false)
                       .Count(0)
                       .Type_({})
                       .Contains("")
                       .Execute());
       },
       "GET",
       "/v1/teams/t/connections/workloads?contains=&count=0&descending=false&offset=&prev=false",
       "", ""},
      {"list connections, a kind outside the table",
       [&] { return Of(wc.ListWorkloadConnections(bg, "t").Type_({"jwt"}).Count(5).Execute()); },
       "GET", "/v1/teams/t/connections/workloads?count=5&type=jwt", "", ""},
      {"get connection", [&] { return Of(wc.GetWorkloadConnection(bg, "t", "c/1").Execute()); },
       "GET", "/v1/teams/t/connections/workloads/c%2F1", "", ""},
      {"update connection",
       [&] {
         return Of(
             wc.UpdateWorkloadConnection(bg, "t", "c")
                 .UpdateWorkloadConnectionRequest(UpdateWorkloadConnectionRequest{}.SetName("n"))
                 .Execute());
       },
       "PUT", "/v1/teams/t/connections/workloads/c", kJSON,
       R"({"description":"","name":"n","token_ttl_in_seconds":0})"},
      {"delete connection, empty team and id",
       [&] { return Of(wc.DeleteWorkloadConnection(bg, "", "").Execute()); }, "DELETE",
       "/v1/teams//connections/workloads/", "", ""},
      {"authorization details",
       [&] { return Of(wc.GetWorkloadConnectionAuthzDetails(bg, "t", "..").Execute()); }, "GET",
       "/v1/_internal/teams/t/connections/workloads/%2E%2E/authz-details", "", ""},
      {"become issuer, by name",
       [&] {
         // The name takes the place of an id in the path, and its space is escaped as %20, not as
         // a plus sign. The unset public key is a required member and goes out as an empty object.
         return Of(
             wc.WorkloadConnectionBecomeIssuer(bg, "t", "ci deploy")
                 .WorkloadConnectionBecomeIssuerRequest(WorkloadConnectionBecomeIssuerRequest{})
                 .Execute());
       },
       "POST", "/v1/_internal/teams/t/connections/workloads/ci%20deploy/become-issuer", kJSON,
       R"({"public_key":{}})"},
      {"create key",
       [&] {
         // description is optional on this request, so an unset one is left out of the body,
         // unlike the required description of the connection requests above.
         return Of(wc.CreateWorkloadConnectionAPIKey(bg, "t", "c")
                       .CreateWorkloadConnectionAPIKeyRequest(
                           CreateWorkloadConnectionAPIKeyRequest{}.SetName("deploy"))
                       .Execute());
       },
       "POST", keys, kJSON, R"({"name":"deploy"})"},
      {"list keys, status and order as their texts",
       [&] {
         // Status and sort column travel as their raw text. "active" is not one of the listed
         // status values, and no check stops it before sending.
         return Of(wc.ListWorkloadConnectionAPIKeys(bg, "t", "c")
                       .OrderBy(WorkloadConnectionAPIKeySortColumn("size"))
                       .Status(WorkloadConnectionAPIKeyStatus("active"))
                       .Descending(true)
                       .Execute());
       },
       "GET", keys + "?descending=true&order_by=size&status=active", "", ""},
      {"get key", [&] { return Of(wc.GetWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); },
       "GET", keys + "/k", "", ""},
      {"update key, the whole record",
       [&] {
         // The record writes ten required members, times included, so the expected body is made by
         // the codec from the same record. The row therefore shows that the whole record is sent;
         // what its text looks like is left to the record tests.
         return Of(wc.UpdateWorkloadConnectionAPIKey(bg, "t", "c", "k")
                       .WorkloadConnectionAPIKey(key)
                       .Execute());
       },
       "PUT", keys + "/k", kJSON, *Marshal(key)},
      {"revoke key",
       [&] { return Of(wc.RevokeWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); }, "POST",
       keys + "/k/revoke", "", ""},
      {"rotate key",
       [&] { return Of(wc.RotateWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); }, "POST",
       keys + "/k/rotate", "", ""},
      {"complete rotation",
       [&] { return Of(wc.CompleteRotationWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); },
       "POST", keys + "/k/complete-rotation", "", ""},
      {"cancel rotation",
       [&] { return Of(wc.CancelWorkloadConnectionAPIKeyRotation(bg, "t", "c", "k").Execute()); },
       "POST", keys + "/k/cancel-rotation", "", ""},
      {"validation metadata, by credential id",
       [&] {
         // The last argument is a credential id, but it fills the same path position as a key id,
         // under the internal prefix. Its slash is escaped, so cred/1 stays one segment, cred%2F1.
         return Of(
             wc.GetWorkloadConnectionAPIKeyValidationMetadata(bg, "t", "c", "cred/1").Execute());
       },
       "GET", "/v1/_internal/teams/t/connections/workloads/c/api-keys/cred%2F1", "", ""},
      {"create role",
       [&] { return Of(wr.CreateWorkloadRole(bg, "t").WorkloadRole(role).Execute()); }, "POST",
       "/v1/teams/t/workload-roles", kJSON, R"({"description":"","name":"r","requirements":[]})"},
      {"list roles, every key",
       [&] {
         return Of(wr.ListWorkloadRoles(bg, "t")
                       .Contains("x")
                       .Count(0)
                       .Prev(false)
                       .Offset("o")
                       .Execute());
       },
       "GET", "/v1/teams/t/workload-roles?contains=x&count=0&offset=o&prev=false", "", ""},
      {"get role, an id with a slash as one segment",
       [&] { return Of(wr.GetWorkloadRole(bg, "t", "a/b").Execute()); }, "GET",
       "/v1/teams/t/workload-roles/a%2Fb", "", ""},
      {"update role",
       [&] { return Of(wr.UpdateWorkloadRole(bg, "t", "r1").WorkloadRole(role).Execute()); }, "PUT",
       "/v1/teams/t/workload-roles/r1", kJSON,
       R"({"description":"","name":"r","requirements":[]})"},
      {"update role without a body",
       [&] { return Of(wr.UpdateWorkloadRole(bg, "t", "r1").Execute()); }, "PUT",
       "/v1/teams/t/workload-roles/r1", kJSON, ""},
      {"delete role", [&] { return Of(wr.DeleteWorkloadRole(bg, "t", "r1").Execute()); }, "DELETE",
       "/v1/teams/t/workload-roles/r1", "", ""},
      {"role authorization details",
       [&] { return Of(wr.GetWorkloadRoleAuthzDetails(bg, "t", "deployer").Execute()); }, "GET",
       "/v1/_internal/teams/t/workload-roles/deployer/authz-details", "", ""},
  };
  for (const Case& c : cases) {
    // The answer has to be in place before the call. {} suits all the rows because a record reads
    // without error when its required members are missing.
    Answer(200, "{}");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    // Must follow its own call directly: last_ holds one request, so a further call would replace
    // what this row is compared with.
    ExpectLast(c.name, c.method, c.target, c.content_type, kJSON, c.body);
  }
}

// Shows that arguments are checked in a fixed order before a request leaves the client. The rows
// of the first table break a rule and expect the exact message; those of the second sit right on
// the limits and have to reach the server.
TEST_F(WorkloadOpsTest, ChecksComeFirstAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& wc = client_->WorkloadConnectionsAPI;
  auto& wr = client_->WorkloadRolesAPI;
  const auto issuer = WorkloadConnectionBecomeIssuerRequest{};
  // Sets the request body only when body is true, so one helper can break the name rule, the body
  // rule or both. With an empty name and no body the expected message is the one about the name,
  // which shows that the length is checked first.
  auto become = [&](std::string name, bool body) {
    auto b = wc.WorkloadConnectionBecomeIssuer(bg, "t", std::move(name));
    return Of(body ? b.WorkloadConnectionBecomeIssuerRequest(issuer).Execute() : b.Execute());
  };
  auto role_details = [&](std::string name) {
    return Of(wr.GetWorkloadRoleAuthzDetails(bg, "t", std::move(name)).Execute());
  };
  const auto status =
      UpdateWorkloadConnectionStatusRequest{}.SetStatus(WorkloadConnectionStatus("ACTIVE"));
  // Pairs a call with the exact text of its refusal. The limits are inclusive: a connection name
  // of 255 characters passes and 256 is refused, a role name of 29 passes and 30 is refused. For
  // the status update, If-Match is checked before the body, and IfMatch("") counts as given, so
  // that row gets as far as the missing body.
  const std::vector<std::pair<std::function<Sent()>, std::string>> refused = {
      {[&] { return become("", false); }, "workloadConnectionName must have at least 1 elements"},
      {[&] { return become(std::string(256, 'n'), true); },
       "workloadConnectionName must have less than 255 elements"},
      {[&] { return become("ci", false); },
       "workloadConnectionBecomeIssuerRequest is required and must be specified"},
      {[&] { return role_details(""); }, "workloadRoleName must have at least 1 elements"},
      {[&] { return role_details(Repeat("é", 30)); },
       "workloadRoleName must have less than 29 elements"},
      {[&] { return Of(wc.UpdateWorkloadConnectionStatus(bg, "t", "c").Execute()); },
       "ifMatch is required and must be specified"},
      {[&] {
         // Having the body does not make up for the missing If-Match: the message is the same as
         // with neither.
         return Of(wc.UpdateWorkloadConnectionStatus(bg, "t", "c")
                       .UpdateWorkloadConnectionStatusRequest(status)
                       .Execute());
       },
       "ifMatch is required and must be specified"},
      {[&] { return Of(wc.UpdateWorkloadConnectionStatus(bg, "t", "c").IfMatch("").Execute()); },
       "updateWorkloadConnectionStatusRequest is required and must be specified"},
      {[&] { return Of(wc.CreateWorkloadConnection(bg, "t").Execute()); },
       "createWorkloadConnectionRequest is required and must be specified"},
      {[&] { return Of(wc.UpdateWorkloadConnection(bg, "t", "c").Execute()); },
       "updateWorkloadConnectionRequest is required and must be specified"},
      {[&] { return Of(wc.CreateWorkloadConnectionAPIKey(bg, "t", "c").Execute()); },
       "createWorkloadConnectionAPIKeyRequest is required and must be specified"},
      {[&] { return Of(wc.UpdateWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); },
       "workloadConnectionAPIKey is required and must be specified"},
      {[&] { return Of(wr.CreateWorkloadRole(bg, "t").Execute()); },
       "workloadRole is required and must be specified"},
  };
  for (const auto& [run, message] : refused) {
    Sent s = run();
    EXPECT_EQ(s.err.Message(), message);
    EXPECT_EQ(s.response, nullptr) << message;
  }
  // The server's own record confirms that nothing arrived. This has to stand before the second
  // table, whose calls do reach the server.
  EXPECT_TRUE(targets_.empty());

  // The boundaries themselves pass, counted in characters, not bytes.
  const std::vector<std::pair<std::function<Sent()>, std::string>> sent = {
      {[&] { return become(std::string(255, 'n'), true); },
       "/v1/_internal/teams/t/connections/workloads/" + std::string(255, 'n') + "/become-issuer"},
      {[&] { return become(Repeat("é", 255), true); },
       "/v1/_internal/teams/t/connections/workloads/" + Repeat("%C3%A9", 255) + "/become-issuer"},
      {[&] { return role_details(Repeat("é", 29)); },
       "/v1/_internal/teams/t/workload-roles/" + Repeat("%C3%A9", 29) + "/authz-details"},
  };
  // "é" 255 times is 510 bytes, and 1530 characters once escaped as %C3%A9. It still passes, so
  // neither the byte count nor the escaped length is held against the limit.
  for (const auto& [run, target] : sent) {
    Answer(200, "{}");
    Sent s = run();
    EXPECT_FALSE(s.err) << s.err.Message();
    // last_ is filled while the server handles a request, so it is read under mu_. The guard ends
    // with this pass of the loop, leaving the lock free for the next request.
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_.target, target);
  }
}

// If-Match is a required argument of the status update, while If-None-Match is optional on the
// four operations of the second table, where a 304 counts as success.
TEST_F(WorkloadOpsTest, ConditionalHeadersAndNotModified) {
  // Set before Start so that the client comes up with dumping switched on; the first loop reads
  // the request text from stderr.
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& wc = client_->WorkloadConnectionsAPI;
  auto& wr = client_->WorkloadRolesAPI;

  // The tag is sent exactly as given, quotes included. No answer is set here, so the calls rely on
  // the one the fixture begins with.
  for (const char* tag : {R"("v7")", ""}) {
    // GoogleTest allows one stderr capture at a time, so a pass has to end its own with
    // GetCapturedStderr before the next one begins.
    testing::internal::CaptureStderr();
    auto st = wc.UpdateWorkloadConnectionStatus(bg, "t", "c")
                  .IfMatch(tag)
                  .UpdateWorkloadConnectionStatusRequest(
                      UpdateWorkloadConnectionStatusRequest{}.SetStatus(
                          WorkloadConnectionStatus("INACTIVE")))
                  .Execute();
    const std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(st.Err) << st.Err.Message();
    // An empty tag is sent as an empty field (the test server's parser
    // drops empty fields, so the request as sent is read from the dump).
    EXPECT_NE(dump.find("If-Match: " + std::string(tag) + "\n"), std::string::npos) << dump;
    std::lock_guard lock(mu_);
    // For the empty tag this holds whether the field was dropped or not, since a missing header
    // also reads as an empty string; the search in the dump is what proves that it was sent.
    EXPECT_EQ(last_.get_header_value("If-Match"), tag);
    EXPECT_EQ(last_.body, R"({"status":"INACTIVE"})");
    EXPECT_EQ(last_.get_header_value("Content-Type"), kJSON);
  }

  // An absent tag, nullopt, means that IfNoneMatch is not called at all, which is different from
  // calling it with an empty string.
  struct Conditional {
    std::string name;
    std::function<Sent(std::optional<std::string>)> run;
  };
  // Generic because the operations have builder types of their own; all it needs from b is
  // IfNoneMatch and Execute.
  auto with = [](auto b, const std::optional<std::string>& tag) {
    return Of(tag ? b.IfNoneMatch(*tag).Execute() : b.Execute());
  };
  const std::vector<Conditional> cases = {
      {"connection details",
       [&](auto tag) { return with(wc.GetWorkloadConnectionAuthzDetails(bg, "t", "c"), tag); }},
      {"become issuer",
       [&](auto tag) {
         // The request body is set with and without a tag, because the call would otherwise be
         // refused before any header could be seen.
         return with(
             wc.WorkloadConnectionBecomeIssuer(bg, "t", "ci")
                 .WorkloadConnectionBecomeIssuerRequest(WorkloadConnectionBecomeIssuerRequest{}),
             tag);
       }},
      {"validation metadata",
       [&](auto tag) {
         return with(wc.GetWorkloadConnectionAPIKeyValidationMetadata(bg, "t", "c", "cred"), tag);
       }},
      {"role details",
       [&](auto tag) { return with(wr.GetWorkloadRoleAuthzDetails(bg, "t", "r"), tag); }},
  };
  // Two rounds per operation: without a tag the header must be missing; with one it must arrive
  // unchanged, and the 304 must come back as a response without an error.
  for (const Conditional& c : cases) {
    Answer(200, "{}");
    EXPECT_FALSE(c.run(std::nullopt).err) << c.name;
    {
      // The inner scope gives mu_ back before the second request is served; a guard living to the
      // end of the loop body would stay locked across that call.
      std::lock_guard lock(mu_);
      EXPECT_FALSE(last_.has_header("If-None-Match")) << c.name;
    }
    // A 304 carries no body, so this also shows that the empty text is not handed to the decoder,
    // which would reject it.
    Answer(304, "", "");
    Sent s = c.run(R"(W/"e1")");
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    EXPECT_EQ(s.response->StatusCode, 304) << c.name;
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_.get_header_value("If-None-Match"), R"(W/"e1")") << c.name;
  }
  Answer(304, "", "");
  // After a 304 the result is an empty record, its one required member written as an empty string.
  // With no error either, the caller has to look at the status code to tell this from a full
  // answer.
  auto details = wr.GetWorkloadRoleAuthzDetails(bg, "t", "r").IfNoneMatch("x").Execute();
  EXPECT_FALSE(details.Err);
  EXPECT_EQ(Marshal(details.Result).value_or(""), R"({"workload_role_id":""})");
}

// The error record a listed status decoded into, or null.
template <class T>
const T* Listed(const errors::Error& err, int status) {
  auto e = errors::As<ErrNonDefaultResponse>(err);  // err keeps it alive
  // Gives null both for an error of another kind and for a listed error that carries another
  // status, so callers can test the pointer alone.
  if (e == nullptr || e->StatusCode != status) return nullptr;
  // The pointer form of any_cast gives null instead of throwing when the stored type is not
  // exactly T, so a body decoded into another record also ends as null.
  return std::any_cast<T>(&e->Result);
}

// An operation has its own list of statuses that decode into a record; a status off that list ends
// as an APIError. So a 409 gives a ConflictResponse for rotating a key but an APIError for
// revoking one, and 404 is listed for reading a key but not for updating it.
TEST_F(WorkloadOpsTest, ErrorAnswersFollowEachOperationsTable) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& wc = client_->WorkloadConnectionsAPI;
  auto& wr = client_->WorkloadRolesAPI;
  // The tag and a body are given so that the checks made before sending pass and the server's
  // answer decides. A request with no status set is enough, as the client does not check its
  // value.
  auto status = [&] {
    return Of(wc.UpdateWorkloadConnectionStatus(bg, "t", "c")
                  .IfMatch("v1")
                  .UpdateWorkloadConnectionStatusRequest(UpdateWorkloadConnectionStatusRequest{})
                  .Execute());
  };
  auto key_update = [&] {
    return Of(wc.UpdateWorkloadConnectionAPIKey(bg, "t", "c", "k")
                  .WorkloadConnectionAPIKey(WorkloadConnectionAPIKey{})
                  .Execute());
  };
  auto key_get = [&] { return Of(wc.GetWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); };
  auto revoke = [&] { return Of(wc.RevokeWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); };
  auto rotate = [&] { return Of(wc.RotateWorkloadConnectionAPIKey(bg, "t", "c", "k").Execute()); };
  auto list = [&] { return Of(wc.ListWorkloadConnections(bg, "t").Execute()); };
  // Needs no body to get past the client: updating a role does not require one, whereas creating a
  // role does.
  auto role_update = [&] { return Of(wr.UpdateWorkloadRole(bg, "t", "r").Execute()); };
  auto role_get = [&] { return Of(wr.GetWorkloadRole(bg, "t", "r").Execute()); };
  // The code 7 differs from all the HTTP statuses used, so finding it in a record proves that it
  // was read from the body.
  const std::string body = R"({"code":7,"message":"m"})";
  struct Case {
    std::string name;
    std::function<Sent()> run;
    int status;
    std::function<bool(const errors::Error&)> kind;
  };
  const std::vector<Case> cases = {
      {"status 400", status, 400,
       [](auto& e) { return Listed<BadRequestResponse>(e, 400) != nullptr; }},
      {"status 404", status, 404,
       [](auto& e) { return Listed<NotFoundResponse>(e, 404) != nullptr; }},
      {"status 412", status, 412,
       [](auto& e) { return Listed<PreconditionFailedResponse>(e, 412) != nullptr; }},
      {"status 428", status, 428,
       [](auto& e) {
         // The one row that also looks inside the record. The pointer is tested first, so an error
         // of the wrong kind fails the row instead of being dereferenced.
         auto* r = Listed<PreconditionRequiredResponse>(e, 428);
         return r && r->GetCode() == 7 && r->GetMessage() == "m";
       }},
      {"status 409", status, 409, [](auto& e) { return errors::As<APIError>(e) != nullptr; }},
      {"key update 404", key_update, 404,
       [](auto& e) { return errors::As<APIError>(e) != nullptr; }},
      {"key update 409", key_update, 409,
       [](auto& e) { return Listed<ConflictResponse>(e, 409) != nullptr; }},
      {"key read 404", key_get, 404,
       [](auto& e) { return Listed<NotFoundResponse>(e, 404) != nullptr; }},
      {"key read 400", key_get, 400,
       [](auto& e) { return Listed<BadRequestResponse>(e, 400) != nullptr; }},
      {"revoke 409", revoke, 409, [](auto& e) { return errors::As<APIError>(e) != nullptr; }},
      {"rotate 409", rotate, 409,
       [](auto& e) { return Listed<ConflictResponse>(e, 409) != nullptr; }},
      {"rotate 401", rotate, 401,
       [](auto& e) { return Listed<UnauthorizedAccessResponse>(e, 401) != nullptr; }},
      {"list 404", list, 404, [](auto& e) { return errors::As<APIError>(e) != nullptr; }},
      {"role update 400", role_update, 400,
       [](auto& e) { return Listed<BadRequestResponse>(e, 400) != nullptr; }},
      {"role read 400", role_get, 400, [](auto& e) { return errors::As<APIError>(e) != nullptr; }},
  };
  for (const Case& c : cases) {
    Answer(c.status, body);
    Sent s = c.run();
    ASSERT_TRUE(s.err) << c.name;
    EXPECT_TRUE(c.kind(s.err)) << c.name << ": " << s.err.Message();
    ASSERT_NE(s.response, nullptr) << c.name;
    // The raw body stays available on the response even when it was also decoded into the error.
    EXPECT_EQ(s.response->Body, body) << c.name;
  }

  // A listed status with an empty body, or a body that is not JSON.
  Answer(428, "", "");
  // With no body there is nothing to decode, so even a listed status yields the plain message with
  // the code and no ErrNonDefaultResponse.
  Sent empty = status();
  EXPECT_EQ(empty.err.Message(), "non-successful status code: 428");
  EXPECT_EQ(errors::As<ErrNonDefaultResponse>(empty.err), nullptr);
  Answer(412, "<html>", "text/html");
  // Decoding is tried although the answer is labelled text/html. The message names the record
  // listed for 412; only its beginning is compared, because the decoder's own text follows.
  Sent html = status();
  EXPECT_TRUE(html.err.Message().starts_with(
      "non-successful status code: 412: error unmarshalling response body into "
      "PreconditionFailedResponse: "))
      << html.err.Message();
}

TEST_F(WorkloadOpsTest, AnswersWithoutRecordAndAnswersReadInPart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& wc = client_->WorkloadConnectionsAPI;
  auto del = [&] { return Of(wc.DeleteWorkloadConnection(bg, "t", "c").Execute()); };
  auto status = [&] {
    return Of(wc.UpdateWorkloadConnectionStatus(bg, "t", "c")
                  .IfMatch("v")
                  .UpdateWorkloadConnectionStatusRequest(UpdateWorkloadConnectionStatusRequest{})
                  .Execute());
  };
  auto role_del = [&] {
    return Of(client_->WorkloadRolesAPI.DeleteWorkloadRole(bg, "t", "r").Execute());
  };
  // The three lambdas have different types, so they are wrapped in std::function to share one
  // list.
  for (const auto& run : {std::function<Sent()>(del), std::function<Sent()>(status),
                          std::function<Sent()>(role_del)}) {
    Answer(204, "", "");
    Sent no_content = run();
    EXPECT_FALSE(no_content.err) << no_content.err.Message();
    ASSERT_NE(no_content.response, nullptr);
    EXPECT_EQ(no_content.response->StatusCode, 204);
    Answer(200, R"({"deleted":true})");
    EXPECT_FALSE(run().err);
    // The empty text is accepted with 204 above but not with 200, where the body has to be valid
    // JSON.
    Answer(200, "");
    Sent empty = run();
    // The core returns no answer beside its decoding error.
    EXPECT_EQ(empty.response, nullptr);
    EXPECT_TRUE(empty.err.Message().starts_with("error unmarshalling the raw HTTP response body: "))
        << empty.err.Message();
  }

  // A success answer that fails to decode returns the record as far as it
  // was read, beside the decoder's error.
  Answer(200, R"({"name":"ci","token_ttl_in_seconds":"60","type":"JWT"})");
  // The ttl is a string where a number is needed. name stands before it and type after it, and
  // both are in the result, so the reader goes on past a field of the wrong type.
  auto conn = wc.GetWorkloadConnection(bg, "t", "c").Execute();
  EXPECT_TRUE(errors::Is(conn.Err, ErrWrongType())) << conn.Err.Message();
  EXPECT_EQ(conn.Result.GetName(), "ci");
  EXPECT_EQ(conn.Result.GetType().Value(), "JWT");
  Answer(200, R"({"linux_server_username":"deploy","requirements":{}})");
  auto role = client_->WorkloadRolesAPI.GetWorkloadRole(bg, "t", "r").Execute();
  EXPECT_TRUE(role.Err);
  EXPECT_EQ(role.Result.GetLinuxServerUsername(), "deploy");
  Answer(200, "not json");
  // Text that is not JSON at all fills nothing, so the name stays empty beside the error.
  auto bad = wc.GetWorkloadConnection(bg, "t", "c").Execute();
  EXPECT_TRUE(bad.Err);
  EXPECT_EQ(bad.Result.GetName(), "");
}

TEST_F(WorkloadOpsTest, ResultsAndSpansOfEachService) {
  auto rec = std::make_shared<testsupport::SpanRecorder>();
  // The tracer provider is global, so the old one is kept to be put back once the calls are done.
  auto old = trace::GetTracerProvider();
  trace::SetTracerProvider(
      std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{{}, {rec}}));
  extra_options_ = {WithTelemetry(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  Answer(200,
         R"({"id":"r1","name":"deployer","linux_server_username":"deploy","requirements":[]})");
  auto role = client_->WorkloadRolesAPI.GetWorkloadRole(bg, "t", "r1").Execute();
  Answer(200, R"({"list":[{"id":"k","status":"REVOKED"}]})");
  auto keys = client_->WorkloadConnectionsAPI.ListWorkloadConnectionAPIKeys(bg, "t", "c").Execute();
  // Put back before the ASSERT lines below, since one of them may leave the test early and later
  // tests would then record into rec.
  trace::SetTracerProvider(old);
  ASSERT_FALSE(role.Err) << role.Err.Message();
  EXPECT_EQ(role.Result.GetLinuxServerUsername(), "deploy");
  ASSERT_FALSE(keys.Err) << keys.Err.Message();
  EXPECT_EQ(keys.Result.GetList().at(0).GetStatus().Value(), "REVOKED");
  std::lock_guard lock(rec->mu);
  // The spans stand in the order of the calls, one per call. A name is the service in lower case,
  // a dot, and the operation with a small first letter.
  EXPECT_EQ(rec->names,
            (std::vector<std::string>{"workloadrolesapi.getWorkloadRole",
                                      "workloadconnectionsapi.listWorkloadConnectionAPIKeys"}));
}

// The values that must not reach the dump all contain SECRET, so one search at the end covers the
// created key, the rotated key and the hash key.
TEST_F(WorkloadOpsTest, DebugDumpsHideKeySecretsAndTheHashKey) {
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  auto& wc = client_->WorkloadConnectionsAPI;
  // One capture spans all four calls; it has to begin before the first of them, or that dump would
  // escape the final search.
  testing::internal::CaptureStderr();
  Answer(200, R"({"id":"k1","api_key":"SECRET-created","name":"deploy"})");
  auto created = wc.CreateWorkloadConnectionAPIKey(bg, "t", "c")
                     .CreateWorkloadConnectionAPIKeyRequest(
                         CreateWorkloadConnectionAPIKeyRequest{}.SetName("deploy"))
                     .Execute();
  Answer(200, R"({"id":"k1","api_key":"SECRET-rotated"})");
  auto rotated = wc.RotateWorkloadConnectionAPIKey(bg, "t", "c", "k1").Execute();
  Answer(200, R"({"id":"k1","credential_id":"cred","secret_hash":"h1","secret_hash_version":2})");
  auto meta = wc.GetWorkloadConnectionAPIKeyValidationMetadata(bg, "t", "c", "cred").Execute();
  Answer(
      200,
      R"({"api_key_config":{"secret_hash_key":"SECRET-hashkey","workload_connection_public_keys":)"
      R"({"keys":[]}},"name":"ci"})");
  auto issuer = wc.WorkloadConnectionBecomeIssuer(bg, "t", "ci")
                    .WorkloadConnectionBecomeIssuerRequest(WorkloadConnectionBecomeIssuerRequest{})
                    .Execute();
  const std::string dump = testing::internal::GetCapturedStderr();
  for (auto* err : {&created.Err, &rotated.Err, &meta.Err, &issuer.Err}) {
    EXPECT_FALSE(*err) << err->Message();
  }
  // Hiding applies to the dump alone: the caller still gets the real values.
  EXPECT_EQ(created.Result.GetApiKey(), "SECRET-created");
  EXPECT_EQ(rotated.Result.GetApiKey(), "SECRET-rotated");
  EXPECT_EQ(meta.Result.GetSecretHashVersion(), 2);
  EXPECT_EQ(issuer.Result.GetApiKeyConfig().GetSecretHashKey(), "SECRET-hashkey");
  // Without these two searches an empty dump would pass the one for SECRET. secret_hash_version
  // stands in an answer and in none of the requests here, so finding it shows that answers are
  // dumped too.
  EXPECT_NE(dump.find("\"deploy\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("secret_hash_version"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("SECRET"), std::string::npos) << dump;
}

}  // namespace
}  // namespace apiclient
