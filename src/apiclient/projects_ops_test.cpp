// The project service against a loopback HTTPS server standing in for the
// service: what each of its operations sends (method, escaped path, query,
// headers, body, span), the required bodies checked before sending, the
// error record or APIError of every refusal, answers read in part, empty
// answers, and enrolment tokens kept out of debug dumps.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/projects_api.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;
// The ids in these paths, "t", "g" and "p", are the ones the cases below pass to the service, so
// an id changed in one place must change in both. kProject is built from kProjects and must stay
// after it, since namespace-scope objects in one file are initialised in order of definition.
const std::string kProjects = "/v1/teams/t/resource_groups/g/projects";
const std::string kProject = kProjects + "/p";

// One operation: how to run it, what it must send and the statuses it lists.
struct Op {
  // Printed in failure messages, so it should tell one case from the next.
  std::string name;
  // Builds and sends a fresh request on each call. The refusal test depends on that: it runs the
  // same Op seven times, once per status.
  std::function<Sent()> run;
  // Expected values, compared as exact text. target is the escaped path plus any query. An empty
  // content_type goes with an operation that takes no body, and an empty accept with one that
  // expects no JSON answer.
  std::string method, target, content_type, accept, body, span;
  // Statuses whose refusal must arrive as ErrNonDefaultResponse with a typed record. Any status
  // missing here must give an APIError instead, so an empty list means no typed records at all.
  std::vector<int> listed;
};

// The error record a listed status decodes into.
std::string RecordName(const std::any& a) {
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so the chain
  // falls through to the next type. It matches the exact stored type, and an empty any ends at
  // "another record".
  if (std::any_cast<BadRequestResponse>(&a)) return "BadRequestResponse";
  if (std::any_cast<UnauthorizedAccessResponse>(&a)) return "UnauthorizedAccessResponse";
  if (std::any_cast<NotFoundResponse>(&a)) return "NotFoundResponse";
  if (std::any_cast<ConflictResponse>(&a)) return "ConflictResponse";
  if (std::any_cast<TooManyRequestsResponse>(&a)) return "TooManyRequestsResponse";
  if (std::any_cast<InternalServerErrorResponse>(&a)) return "InternalServerErrorResponse";
  return "another record";
}
// Gives the name RecordName() must return for a listed status. The default serves 500, the one
// remaining status that any Op lists; a new listed status needs its own case here and a line in
// RecordName().
std::string RecordFor(int status) {
  switch (status) {
    case 400:
      return "BadRequestResponse";
    case 401:
      return "UnauthorizedAccessResponse";
    case 404:
      return "NotFoundResponse";
    case 409:
      return "ConflictResponse";
    case 429:
      return "TooManyRequestsResponse";
    default:
      return "InternalServerErrorResponse";
  }
}

// Ops() is the shared table: one test checks what each entry sends, another how each entry reports
// refusals. It reads client_, so a test has to call Start() first.
class ProjectsOpsTest : public testsupport::RecordingServerTest {
 protected:
  // Every operation of the service once, with its bodies set.
  std::vector<Op> Ops() {
    // The closures outlive this function, so they copy bg and the other locals. The service is the
    // exception: it is held by reference into *client_, so an Op may run no later than the client
    // lives.
    const auto bg = ctx::Background();
    ProjectsAPIService& s = client_->ProjectsAPI;
    // The expected wire form of one resource, with its keys in alphabetical order. Check in and
    // rotate send it as the whole body; bulk cancel sends it as the single element of "items".
    const std::string item =
        R"({"resource_id":"r","resource_type":"server_account_password_login"})";
    const auto kind = CheckoutResourceType("server_account_password_login");
    // The value is itself JSON text, but it travels as a JSON string. Its quotes are therefore
    // escaped in the body expected by "set password": "{\"ciphertext\":\"c\"}".
    const auto sealed = EncryptedString{R"({"ciphertext":"c"})"};
    // The body expected from four of the five password policy updates, whose records differ in
    // type but encode alike here. Rotation is the one value set; the two lengths and the character
    // options are written even at their zero values.
    const std::string policy =
        R"({"character_options":{},"enable_periodic_rotation":true,"max_length_in_bytes":0,)"
        R"("min_length_in_bytes":0})";
    const std::string span = "projectsapi.";
    // Each entry is an aggregate, so its values must follow the field order of Op: name, run,
    // method, target, content type, accept, body, span, listed. Several neighbouring fields are
    // strings, so two swapped values would still compile.
    std::vector<Op> ops = {
        {"bulk cancel",
         [=, &s] {
           return Of(
               s.AdminBulkCancelResourceRotation(bg, "t", "g", "p")
                   .BulkCancelResourceRequest(BulkCancelResourceRequest{}.SetItems(
                       {BulkCancelResourceRequestItem{}.SetResourceId("r").SetResourceType(kind)}))
                   .Execute());
         },
         "POST",
         kProject + "/bulk_cancel_resource_rotation",
         kJSON,
         kJSON,
         "{\"items\":[" + item + "]}",
         span + "adminBulkCancelResourceRotation",
         {400, 401, 404}},
        {"bulk rotate",
         [=, &s] {
           // An empty list that has been set is expected as "items":[] and not as null or a
           // missing key.
           return Of(s.AdminBulkRotateResource(bg, "t", "g", "p")
                         .BulkRotateResourceRequest(BulkRotateResourceRequest{}.SetItems({}))
                         .Execute());
         },
         "POST",
         kProject + "/bulk_rotate_resource",
         kJSON,
         kJSON,
         R"({"items":[]})",
         span + "adminBulkRotateResource",
         {400, 401, 404}},
        {"check in",
         [=, &s] {
           // Uses the constructor function that takes both values, where rotate below uses
           // setters. Both must encode to the same text, the shared item.
           return Of(s.AdminCheckinResource(bg, "t", "g", "p")
                         .CheckinResourceRequest(NewCheckinResourceRequest("r", kind))
                         .Execute());
         },
         "POST",
         kProject + "/checkin_resource",
         kJSON,
         "",
         item,
         span + "adminCheckinResource",
         {}},
        {"rotate",
         [=, &s] {
           return Of(s.AdminRotateResource(bg, "t", "g", "p")
                         .RotateResourceRequest(
                             RotateResourceRequest{}.SetResourceId("r").SetResourceType(kind))
                         .Execute());
         },
         "POST",
         kProject + "/rotate_resource",
         kJSON,
         "",
         item,
         span + "adminRotateResource",
         {}},
        {"set password",
         [=, &s] {
           // The resource id and type are left unset, yet the body must hold them as empty
           // strings. This is the one entry that lists 409, 429 and 500, so without it those
           // records would go untested.
           return Of(
               s.AdminSetResourcePassword(bg, "t", "g", "p")
                   .SetResourcePasswordRequest(SetResourcePasswordRequest{}.SetPasswordJwe(sealed))
                   .Execute());
         },
         "POST",
         kProject + "/set_password",
         kJSON,
         kJSON,
         R"({"password_jwe":"{\"ciphertext\":\"c\"}","resource_id":"","resource_type":""})",
         span + "adminSetResourcePassword",
         {400, 401, 404, 409, 429, 500}},
        {"create token",
         [=, &s] {
           // Only the description is set, so the body shows how the other fields look at zero:
           // empty strings, year 1 for the time, and null for a token map that was not given.
           return Of(s.CreateResourceGroupProjectServerEnrollmentToken(bg, "t", "g", "p")
                         .ServerEnrollmentToken(ServerEnrollmentToken{}.SetDescription("d"))
                         .Execute());
         },
         "POST",
         kProject + "/server_enrollment_tokens",
         kJSON,
         kJSON,
         R"({"created_by_user":"","description":"d","id":"","issued_at":"0001-01-01T00:00:00Z","token":null})",
         span + "createResourceGroupProjectServerEnrollmentToken",
         {}},
        {"get token",
         [=, &s] {
           // The slash belongs to the id, so it must be sent as %2F. Sent raw, "tok/1" would add a
           // path segment and address something else.
           return Of(s.GetResourceGroupProjectServerEnrollmentToken(bg, "t", "g", "p", "tok/1")
                         .Execute());
         },
         "GET",
         kProject + "/server_enrollment_tokens/tok%2F1",
         "",
         kJSON,
         "",
         span + "getResourceGroupProjectServerEnrollmentToken",
         {}},
        {"list tokens",
         [=, &s] {
           return Of(s.ListResourceGroupProjectServerEnrollmentTokens(bg, "t", "g", "p").Execute());
         },
         "GET",
         kProject + "/server_enrollment_tokens",
         "",
         kJSON,
         "",
         span + "listResourceGroupProjectServerEnrollmentTokens",
         {}},
        {"remove token",
         [=, &s] {
           return Of(
               s.RemoveResourceGroupProjectServerEnrollmentToken(bg, "t", "g", "p", "k").Execute());
         },
         "DELETE",
         kProject + "/server_enrollment_tokens/k",
         "",
         "",
         "",
         span + "removeResourceGroupProjectServerEnrollmentToken",
         {}},
        {"create project",
         [=, &s] {
           // id and team are written as empty strings although only the name is set. The same
           // three keys turn up wherever a project is encoded in these tests.
           return Of(s.CreateResourceGroupProject(bg, "t", "g")
                         .Project(Project{}.SetName("web"))
                         .Execute());
         },
         "POST",
         kProjects,
         kJSON,
         kJSON,
         R"({"id":"","name":"web","team":""})",
         span + "createResourceGroupProject",
         {}},
        {"fetch project, an id with a space and a slash",
         [=, &s] { return Of(s.FetchResourceGroupProject(bg, "t", "g", "p 1/2").Execute()); },
         "GET",
         kProjects + "/p%201%2F2",
         "",
         kJSON,
         "",
         span + "fetchResourceGroupProject",
         {}},
        {"list projects",
         [=, &s] { return Of(s.ListResourceGroupProjects(bg, "t", "g").Execute()); },
         "GET",
         kProjects,
         "",
         kJSON,
         "",
         span + "listResourceGroupProjects",
         {}},
        {"update project",
         [=, &s] {
           // The id in the path comes from the call's arguments and the one in the body from the
           // record. Both are "p" here, but neither is taken from the other.
           return Of(s.UpdateResourceGroupProject(bg, "t", "g", "p")
                         .Project(Project{}.SetId("p"))
                         .Execute());
         },
         "PUT",
         kProject,
         kJSON,
         kJSON,
         R"({"id":"p","name":"","team":""})",
         span + "updateResourceGroupProject",
         {}},
        {"remove project",
         [=, &s] { return Of(s.RemoveResourceGroupProject(bg, "t", "g", "p").Execute()); },
         "DELETE",
         kProject,
         "",
         "",
         "",
         span + "removeResourceGroupProject",
         {}},
        {"server account",
         [=, &s] { return Of(s.GetServerAccountDetails(bg, "t", "g", "p", "sa/1").Execute()); },
         "GET",
         kProject + "/server_accounts/sa%2F1",
         "",
         kJSON,
         "",
         span + "getServerAccountDetails",
         {}},
        {"directory accounts",
         [=, &s] {
           // OrderBy is called before Count, yet count comes first in the target: keys are
           // expected in alphabetical order, whatever the order of the setter calls.
           return Of(s.ListResourceGroupProjectActiveDirectoryAccounts(bg, "t", "g", "p")
                         .OrderBy("name")
                         .Count(5)
                         .Execute());
         },
         "GET",
         kProject + "/active_directory_accounts?count=5&order_by=name",
         "",
         kJSON,
         "",
         span + "listResourceGroupProjectActiveDirectoryAccounts",
         {}},
        {"database accounts, repeated filters in order, an empty one adds nothing",
         [=, &s] {
           // Two orders apply at once. Keys are sorted, so account_settings_enabled precedes
           // auth_type though it was set last, while the values of one repeated key keep the order
           // of the list. Status({}) leaves no "status=" behind.
           return Of(s.ListResourceGroupProjectDatabaseAccounts(bg, "t", "g", "p")
                         .AuthType({"mysql_basic_auth", "postgres_basic_auth"})
                         .Status({})
                         .AccountSettingsEnabled({AccountSetting("checkout")})
                         .Execute());
         },
         "GET",
         kProject +
             "/database_accounts?account_settings_enabled=checkout&auth_type=mysql_basic_auth&"
             "auth_type=postgres_basic_auth",
         "",
         kJSON,
         "",
         span + "listResourceGroupProjectDatabaseAccounts",
         {401}},
        {"server accounts of the project",
         [=, &s] {
           return Of(s.ListServerAccountsForProject(bg, "t", "g", "p").Contains("x").Execute());
         },
         "GET",
         kProject + "/server_accounts?contains=x",
         "",
         kJSON,
         "",
         span + "listServerAccountsForProject",
         {}},
        {"server accounts of a server",
         [=, &s] {
           // Here the escaped id stands in the middle of the path, so an unescaped slash would
           // shift the segment that follows it.
           return Of(s.ListServerAccountsForServer(bg, "t", "g", "p", "s/1").Prev(true).Execute());
         },
         "GET",
         kProject + "/servers/s%2F1/server_accounts?prev=true",
         "",
         kJSON,
         "",
         span + "listServerAccountsForServer",
         {}},
        {"checked-out resources, every key at its zero",
         [=, &s] {
           // Setting a parameter to its zero value differs from leaving it unset: Count(0) must
           // send count=0 and Contains("") must send contains= with nothing after it. The made-up
           // resource type shows that this filter is forwarded as plain text.
           return Of(s.ListAllCheckedOutResourcesByAdmin(bg, "t", "g", "p")
                         .ResourceType("any_text")
                         .IncludePendingCheckin(false)
                         .Contains("")
                         .AuthType({"mssql_basic_auth", "oracledb_basic_auth"})
                         .Count(0)
                         .Descending(false)
                         .Offset("")
                         .Prev(false)
                         .OrderBy("o")
                         .Execute());
         },
         "GET",
         kProject +
             "/checked_out_resources?auth_type=mssql_basic_auth&auth_type=oracledb_basic_auth&"
             "contains=&count=0&descending=false&include_pending_checkin=false&offset=&order_by=o&"
             "prev=false&resource_type=any_text",
         "",
         kJSON,
         "",
         span + "listAllCheckedOutResourcesByAdmin",
         {}},
    };
    // The six kinds of settings: a fetch and an update each.
    struct Setting {
      // path is the last path segment of both operations. stem is the tail their span names share,
      // put after "fetchResourceGroup" and "updateResourceGroup" in the loop below.
      std::string path, stem;
      std::function<Sent()> update;
      // The updates differ in what they accept: two expect a JSON answer and four do not, so the
      // value is kept per setting. The fetches all accept JSON and need no such field.
      std::string body, update_accept;
      // Kept apart because the two operations of one setting may list different statuses: the
      // entitlement grant update lists 400, which its fetch does not.
      std::vector<int> fetch_listed, update_listed;
    };
    // Shared by the three settings whose record holds both a duration and a flag. Both are sent at
    // their zero values.
    const std::string duration = R"({"checkout_duration_in_seconds":0,"checkout_required":false})";
    const std::vector<Setting> settings = {
        {"active_directory_checkout_settings",
         "ActiveDirectoryBasedProjectCheckoutSettings",
         [=, &s] {
           // The {} passes a record at its zero values, which counts as set, so a body is sent.
           // Leaving the setter out would be another case.
           return Of(
               s.UpdateResourceGroupActiveDirectoryBasedProjectCheckoutSettings(bg, "t", "g", "p")
                   .ActiveDirectoryCheckoutSettings({})
                   .Execute());
         },
         duration,
         "",
         {},
         {}},
        {"database_checkout_settings",
         "DatabaseBasedProjectCheckoutSettings",
         [=, &s] {
           // Sends the same body as the server settings at the end of this table, but accepts JSON
           // and lists 401, so the two entries cannot be merged.
           return Of(s.UpdateResourceGroupDatabaseBasedProjectCheckoutSettings(bg, "t", "g", "p")
                         .ResourceCheckoutSettings({})
                         .Execute());
         },
         R"({"checkout_required":false})",
         kJSON,
         {401},
         {401}},
        {"database_entitlement_grant_settings",
         "DatabaseBasedProjectEntitlementGrantSettings",
         [=, &s] {
           // The one settings update that insists on its body: without the setter call it would
           // stop with an error before sending, as the test of required bodies checks.
           return Of(
               s.UpdateResourceGroupDatabaseBasedProjectEntitlementGrantSettings(bg, "t", "g", "p")
                   .DatabaseEntitlementGrantSettings({})
                   .Execute());
         },
         R"({"duration_in_seconds":0})",
         kJSON,
         {401, 404},
         {400, 401, 404}},
        {"vemo_lumidex_checkout_settings",
         "VemoLumidexBasedProjectCheckoutSettings",
         [=, &s] {
           return Of(s.UpdateResourceGroupVemoLumidexBasedProjectCheckoutSettings(bg, "t", "g", "p")
                         .APIServiceAccountCheckoutSettings({})
                         .Execute());
         },
         duration,
         "",
         {},
         {}},
        {"saas_app_checkout_settings",
         "SaasAppBasedProjectCheckoutSettings",
         [=, &s] {
           return Of(s.UpdateResourceGroupSaasAppBasedProjectCheckoutSettings(bg, "t", "g", "p")
                         .APIServiceAccountCheckoutSettings({})
                         .Execute());
         },
         duration,
         "",
         {},
         {}},
        {"server_checkout_settings",
         "ServerBasedProjectCheckoutSettings",
         [=, &s] {
           return Of(s.UpdateResourceGroupServerBasedProjectCheckoutSettings(bg, "t", "g", "p")
                         .ResourceCheckoutSettings({})
                         .Execute());
         },
         R"({"checkout_required":false})",
         "",
         {},
         {}},
    };
    // Runs parallel to settings: entry i here must fetch the setting at index i there. A new
    // setting needs an entry at the same position in both, because the loop indexes this list by
    // the length of the other without a bounds check.
    const std::vector<std::function<Sent()>> fetches = {
        [=, &s] {
          return Of(
              s.FetchResourceGroupActiveDirectoryBasedProjectCheckoutSettings(bg, "t", "g", "p")
                  .Execute());
        },
        [=, &s] {
          return Of(s.FetchResourceGroupDatabaseBasedProjectCheckoutSettings(bg, "t", "g", "p")
                        .Execute());
        },
        [=, &s] {
          return Of(
              s.FetchResourceGroupDatabaseBasedProjectEntitlementGrantSettings(bg, "t", "g", "p")
                  .Execute());
        },
        [=, &s] {
          return Of(s.FetchResourceGroupVemoLumidexBasedProjectCheckoutSettings(bg, "t", "g", "p")
                        .Execute());
        },
        [=, &s] {
          return Of(
              s.FetchResourceGroupSaasAppBasedProjectCheckoutSettings(bg, "t", "g", "p").Execute());
        },
        [=, &s] {
          return Of(
              s.FetchResourceGroupServerBasedProjectCheckoutSettings(bg, "t", "g", "p").Execute());
        },
    };
    for (size_t i = 0; i < settings.size(); ++i) {
      const Setting& st = settings[i];
      // For the last setting this gives a GET of kProject + "/server_checkout_settings" with the
      // span "projectsapi.fetchResourceGroupServerBasedProjectCheckoutSettings". A fetch has no
      // body, hence the empty content type and body.
      ops.push_back({"fetch " + st.path, fetches[i], "GET", kProject + "/" + st.path, "", kJSON, "",
                     span + "fetchResourceGroup" + st.stem, st.fetch_listed});
      ops.push_back({"update " + st.path, st.update, "PUT", kProject + "/" + st.path, kJSON,
                     st.update_accept, st.body, span + "updateResourceGroup" + st.stem,
                     st.update_listed});
    }
    // The five password policies: a read and an update each, same record.
    const auto server_policy = PasswordPolicy{}.SetEnablePeriodicRotation(true);
    // A different record type from server_policy, but with only rotation set it must encode to the
    // same text, so both are checked against policy.
    const auto with_exclude = PasswordPolicyWithExclude{}.SetEnablePeriodicRotation(true);
    // Span names are spelled out in full because the first policy breaks the pattern of the rest:
    // getPasswordPolicyForProject against getProjectPasswordPolicyFor and so on. One listed vector
    // serves both the read and the update.
    const struct {
      std::string path, get, put;
      std::function<Sent()> run_get, run_put;
      std::string body;
      std::vector<int> listed;
    } policies[] = {
        {"server_password_settings",
         "getPasswordPolicyForProject",
         "updatePasswordPolicyForProject",
         [=, &s] { return Of(s.GetPasswordPolicyForProject(bg, "t", "g", "p").Execute()); },
         [=, &s] {
           return Of(s.UpdatePasswordPolicyForProject(bg, "t", "g", "p")
                         .PasswordPolicy(server_policy)
                         .Execute());
         },
         policy,
         {}},
        {"active_directory_password_settings",
         "getProjectPasswordPolicyForActiveDirectoryResources",
         "updateProjectPasswordPolicyForActiveDirectoryResources",
         [=, &s] {
           return Of(
               s.GetProjectPasswordPolicyForActiveDirectoryResources(bg, "t", "g", "p").Execute());
         },
         [=, &s] {
           return Of(s.UpdateProjectPasswordPolicyForActiveDirectoryResources(bg, "t", "g", "p")
                         .ActiveDirectoryPasswordPolicy(
                             ActiveDirectoryPasswordPolicy{}.SetEnablePeriodicRotation(true))
                         .Execute());
         },
         policy,
         {}},
        {"database_password_settings",
         "getProjectPasswordPolicyForDatabaseResources",
         "updateProjectPasswordPolicyForDatabaseResources",
         [=, &s] {
           return Of(s.GetProjectPasswordPolicyForDatabaseResources(bg, "t", "g", "p").Execute());
         },
         [=, &s] {
           // The database record has its own shape, without lengths or character options. The
           // selector mode is set to an empty string, and its key must still appear in the body.
           return Of(s.UpdateProjectPasswordPolicyForDatabaseResources(bg, "t", "g", "p")
                         .DatabasePasswordPolicy(
                             DatabasePasswordPolicy{}.SetPeriodicRotationAccountSelectorMode(""))
                         .Execute());
         },
         R"({"enable_periodic_rotation":false,"periodic_rotation_account_selector_mode":""})",
         {401}},
        {"vemo_lumidex_password_settings",
         "getProjectPasswordPolicyForVemoLumidexResources",
         "updateProjectPasswordPolicyForVemoLumidexResources",
         [=, &s] {
           return Of(
               s.GetProjectPasswordPolicyForVemoLumidexResources(bg, "t", "g", "p").Execute());
         },
         [=, &s] {
           return Of(s.UpdateProjectPasswordPolicyForVemoLumidexResources(bg, "t", "g", "p")
                         .PasswordPolicyWithExclude(with_exclude)
                         .Execute());
         },
         policy,
         {}},
        {"saas_app_password_settings",
         "getProjectPasswordPolicyForSaasAppResources",
         "updateProjectPasswordPolicyForSaasAppResources",
         [=, &s] {
           return Of(s.GetProjectPasswordPolicyForSaasAppResources(bg, "t", "g", "p").Execute());
         },
         [=, &s] {
           return Of(s.UpdateProjectPasswordPolicyForSaasAppResources(bg, "t", "g", "p")
                         .PasswordPolicyWithExclude(with_exclude)
                         .Execute());
         },
         policy,
         {}},
    };
    // Adds two entries per policy. Unlike the settings above, each update here accepts JSON, so
    // that value is fixed in the loop.
    for (const auto& p : policies) {
      ops.push_back({"read " + p.path, p.run_get, "GET", kProject + "/" + p.path, "", kJSON, "",
                     span + p.get, p.listed});
      ops.push_back({"update " + p.path, p.run_put, "PUT", kProject + "/" + p.path, kJSON, kJSON,
                     p.body, span + p.put, p.listed});
    }
    return ops;
  }
};

TEST_F(ProjectsOpsTest, EachOperationSendsItsMethodPathQueryHeadersBodyAndSpan) {
  testsupport::SpanCapture spans;
  extra_options_ = {WithTelemetry(true)};
  // A fatal failure inside a helper returns from that helper alone. The macro ends the test as
  // well, so nothing below uses a client that was not set up. Options go into extra_options_
  // before this call.
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<Op> ops = Ops();
  // The total is 20 entries written out singly, 6 settings twice and 5 policies twice: 20 + 12 +
  // 10 = 42. An operation added to the service needs an entry in Ops() and a new total here.
  EXPECT_EQ(ops.size(), 42u);  // the whole service, once each
  std::vector<testsupport::SentCase> cases;
  for (const Op& op : ops) {
    cases.push_back(
        {op.name, op.run, op.method, op.target, op.content_type, op.accept, op.body, op.span});
  }
  // The requests are made inside this call, so the captured spans can be read only after it. The
  // comparison covers order and number too: an extra or missing span fails it.
  const std::vector<std::string> want = ExpectEachSends(cases);
  EXPECT_EQ(spans.Names(), want);
}

TEST_F(ProjectsOpsTest, QueriesOnlyWhatIsSetAndOptionalBodiesMayBeLeftOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  ProjectsAPIService& s = client_->ProjectsAPI;
  // Kept as a const starting point for three requests. Each setter returns a changed request and
  // leaves base as it was, which the plain Execute() below proves by sending no query.
  const auto base = s.ListResourceGroupProjects(bg, "t", "g");
  const auto every =
      base.Contains("").IncludeResourceCount(false).Count(0).Descending(false).Offset("").Prev(
          false);
  ASSERT_FALSE(every.Execute().Err);
  ASSERT_FALSE(base.Execute().Err);  // the setters left it unchanged
  // A single-valued parameter set twice keeps the last value: the target must be ?count=2, with no
  // count=1 beside it. List filters, by contrast, repeat their key.
  ASSERT_FALSE(base.Count(1).Count(2).Execute().Err);
  // Comparing the whole log also proves that exactly three requests were made, in this order.
  EXPECT_EQ(targets_,
            (std::vector<std::string>{
                kProjects + "?contains=&count=0&descending=false&include_resource_count=false&"
                            "offset=&prev=false",
                kProjects, kProjects + "?count=2"}));

  // An optional body left unset sends no body, still with its Content-Type;
  // a set but empty record is sent.
  const struct {
    // There is no content type field because the loop expects JSON for every case, including those
    // whose body is empty.
    std::string name;
    std::function<Sent()> run;
    std::string method, target, accept, body;
  } cases[] = {
      {"check in", [&] { return Of(s.AdminCheckinResource(bg, "t", "g", "p").Execute()); }, "POST",
       kProject + "/checkin_resource", "", ""},
      {"create project", [&] { return Of(s.CreateResourceGroupProject(bg, "t", "g").Execute()); },
       "POST", kProjects, kJSON, ""},
      {"create project, empty record",
       [&] { return Of(s.CreateResourceGroupProject(bg, "t", "g").Project({}).Execute()); }, "POST",
       kProjects, kJSON, R"({"id":"","name":"","team":""})"},
      {"server policy",
       [&] { return Of(s.UpdatePasswordPolicyForProject(bg, "t", "g", "p").Execute()); }, "PUT",
       kProject + "/server_password_settings", kJSON, ""},
  };
  for (const auto& c : cases) {
    // An empty JSON object decodes without error into any of the records used here, so an error
    // from run() would come from the missing body.
    Answer(200, "{}");
    EXPECT_FALSE(c.run().err) << c.name;
    ExpectLast(c.name, c.method, c.target, kJSON, c.accept, c.body);
  }
}

TEST_F(ProjectsOpsTest, RequiredBodiesAreCheckedBeforeSending) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  ProjectsAPIService& s = client_->ProjectsAPI;
  // Each operation is paired with the name its error must give. That is the parameter's name with
  // a small first letter, not the name of the setter.
  const std::vector<std::pair<std::function<Sent()>, std::string>> cases = {
      {[&] { return Of(s.AdminBulkCancelResourceRotation(bg, "t", "g", "p").Execute()); },
       "bulkCancelResourceRequest"},
      {[&] { return Of(s.AdminBulkRotateResource(bg, "t", "g", "p").Execute()); },
       "bulkRotateResourceRequest"},
      {[&] { return Of(s.AdminSetResourcePassword(bg, "t", "g", "p").Execute()); },
       "setResourcePasswordRequest"},
      {[&] {
         return Of(
             s.UpdateResourceGroupDatabaseBasedProjectEntitlementGrantSettings(bg, "t", "g", "p")
                 .Execute());
       },
       "databaseEntitlementGrantSettings"},
  };
  for (const auto& [run, field] : cases) {
    Sent sent = run();
    // The full text is compared, for example "bulkRotateResourceRequest is required and must be
    // specified".
    EXPECT_EQ(sent.err.Message(), field + " is required and must be specified");
    // With no exchange there is no response to hand back, so callers must look at the error before
    // they touch the response.
    EXPECT_EQ(sent.response, nullptr) << field;
  }
  // Checked once after the loop: none of the four calls may have reached the server.
  EXPECT_TRUE(targets_.empty());
}

TEST_F(ProjectsOpsTest, EveryRefusalGivesItsListedRecordOrAnAPIError) {
  // Turns off the retries for rate limiting, so a 429 goes straight back to the caller like any
  // other refusal in the loop.
  extra_options_ = {WithRateLimitMaxRetries(0)};
  ASSERT_NO_FATAL_FAILURE(Start());
  // One body fits both outcomes: it decodes into each listed record, and its message is what an
  // APIError must report.
  const std::string body = R"({"code":7,"message":"no"})";
  for (const Op& op : Ops()) {
    // 403 is listed by no operation, so even "set password", which lists the other six, is checked
    // for an APIError. Bulk cancel gives records for 400, 401 and 404 and an APIError for 403,
    // 409, 429 and 500.
    for (int status : {400, 401, 403, 404, 409, 429, 500}) {
      const std::string name = op.name + " " + std::to_string(status);
      Answer(status, body);
      Sent s = op.run();
      ASSERT_TRUE(s.err) << name;
      ASSERT_NE(s.response, nullptr) << name;
      // Decoding the error must not use up the body: the caller can still read the raw text from
      // the response.
      EXPECT_EQ(s.response->Body, body) << name;  // still readable
      // Null when the error holds no ErrNonDefaultResponse. Both branches need the answer, since
      // an unlisted status must not produce one.
      auto nd = errors::Cast<ErrNonDefaultResponse>(s.err);
      if (std::find(op.listed.begin(), op.listed.end(), status) != op.listed.end()) {
        ASSERT_NE(nd, nullptr) << name << ": " << s.err.Message();
        EXPECT_EQ(nd->StatusCode, status) << name;
        // Result is a std::any, so the static type says nothing about the record; its stored type
        // is compared by name.
        EXPECT_EQ(RecordName(nd->Result), RecordFor(status)) << name;
      } else {
        EXPECT_EQ(nd, nullptr) << name;
        EXPECT_NE(errors::Cast<APIError>(s.err), nullptr) << name;
        EXPECT_EQ(s.err.Message(), "no") << name;
      }
    }
  }
}

TEST_F(ProjectsOpsTest, UndecodableRefusalsKeepBothCausesAndTheBody) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  ProjectsAPIService& s = client_->ProjectsAPI;
  // record is the type the body was to be decoded into, as named in the message. The second case
  // does not list 401, so there it is APIError.
  const struct {
    std::function<Sent()> run;
    int status;
    std::string record;
  } cases[] = {
      {[&] {
         return Of(s.GetProjectPasswordPolicyForDatabaseResources(bg, "t", "g", "p").Execute());
       },
       401, "UnauthorizedAccessResponse"},
      {[&] { return Of(s.GetPasswordPolicyForProject(bg, "t", "g", "p").Execute()); }, 401,
       "APIError"},
      {[&] {
         return Of(
             s.UpdateResourceGroupDatabaseBasedProjectEntitlementGrantSettings(bg, "t", "g", "p")
                 .DatabaseEntitlementGrantSettings({})
                 .Execute());
       },
       400, "BadRequestResponse"},
  };
  for (const auto& c : cases) {
    Answer(c.status, "<html>denied</html>", "text/html");
    Sent sent = c.run();
    const std::string code = "non-successful status code: " + std::to_string(c.status);
    // Only the start is fixed, because the decoder's own text follows. The first case begins
    // "non-successful status code: 401: error unmarshalling response body into
    // UnauthorizedAccessResponse: ".
    EXPECT_TRUE(sent.err.Message().starts_with(code + ": error unmarshalling response body into " +
                                               c.record + ": "))
        << sent.err.Message();
    // An ASSERT, because the next lines index both causes. The status comes first and the
    // decoder's error second; errors::Is can find the latter without any parsing of the message.
    ASSERT_EQ(sent.err.Causes().size(), 2u) << c.record;
    EXPECT_EQ(sent.err.Causes()[0].Message(), code);
    EXPECT_TRUE(errors::Is(sent.err.Causes()[1], ErrMalformedJSON())) << c.record;
    ASSERT_NE(sent.response, nullptr);
    EXPECT_EQ(sent.response->Body, "<html>denied</html>");
  }

  // An empty refused body: the core's error alone, also for a listed status.
  Answer(404, "", "");
  auto empty =
      s.FetchResourceGroupDatabaseBasedProjectEntitlementGrantSettings(bg, "t", "g", "p").Execute();
  // This fetch lists 404, so it is the empty body, not the status, that leaves the typed record
  // out. The message has no decoding part, since nothing was decoded.
  EXPECT_EQ(empty.Err.Message(), "non-successful status code: 404");
  EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(empty.Err), nullptr);
}

TEST_F(ProjectsOpsTest, SuccessAnswersPartlyReadEmptyOrWithoutContent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  ProjectsAPIService& s = client_->ProjectsAPI;
  // A value that does not fit: the values read before and after it come back
  // beside the decoder's error.
  Answer(200, R"({"active_resource_count":4294967296,"id":"p1","name":"web"})");
  auto partial = s.FetchResourceGroupProject(bg, "t", "g", "p").Execute();
  ASSERT_TRUE(partial.Err);
  // The number in the body is 2 to the power 32, one more than the largest unsigned 32-bit value.
  // Cut to 32 bits it would also read as 0, so this check, not the zero below, tells a refused
  // value from a truncated one.
  EXPECT_TRUE(errors::Is(partial.Err, ErrWrongType())) << partial.Err.Message();
  EXPECT_EQ(partial.Result.GetId(), "p1");
  EXPECT_EQ(partial.Result.GetName(), "web");
  EXPECT_EQ(partial.Result.GetActiveResourceCount(), 0);
  Answer(200, "not json", "text/plain");
  auto garbled = s.FetchResourceGroupProject(bg, "t", "g", "p").Execute();
  EXPECT_TRUE(errors::Is(garbled.Err, ErrMalformedJSON())) << garbled.Err.Message();
  // The result must equal an untouched Project. value_or turns a failed Marshal into an empty
  // string, which then fails the comparison.
  EXPECT_EQ(Marshal(garbled.Result).value_or(""), R"({"id":"","name":"","team":""})");
  // This is well-formed JSON in a shape the operation's answer does not take, so the error must be
  // ErrWrongType and not ErrMalformedJSON.
  Answer(200, R"({"items":[{"id":"sa"}]})");
  auto listed = s.GetServerAccountDetails(bg, "t", "g", "p", "sa").Execute();
  EXPECT_TRUE(errors::Is(listed.Err, ErrWrongType())) << listed.Err.Message();
  // Token values are strings, so the number 1 does not fit. The id comes after it in the body and
  // must still be read.
  Answer(200, R"({"token":{"n":1},"id":"t1"})");
  auto token = s.GetResourceGroupProjectServerEnrollmentToken(bg, "t", "g", "p", "t1").Execute();
  EXPECT_TRUE(token.Err);
  EXPECT_EQ(token.Result.GetId(), "t1");

  // A settings update has no answer record: an empty 200 fails, 204 succeeds.
  auto update = [&] {
    return s.UpdateResourceGroupServerBasedProjectCheckoutSettings(bg, "t", "g", "p")
        .ResourceCheckoutSettings({})
        .Execute();
  };
  Answer(200, "");
  EXPECT_TRUE(update().Err);
  Answer(204, "", "");
  auto no_content = update();
  EXPECT_FALSE(no_content.Err) << no_content.Err.Message();
  // Success without content still carries a response, so a caller can read the status from it.
  ASSERT_NE(no_content.Response, nullptr);
  // A fetch does have an answer record. With no Answer() of its own it must succeed here and leave
  // that record at its zero value, so the id is empty.
  auto project = s.FetchResourceGroupProject(bg, "t", "g", "p").Execute();
  EXPECT_FALSE(project.Err);
  EXPECT_EQ(project.Result.GetId(), "");

  // A bulk answer's per-resource refusal is data, not an error.
  Answer(200, R"({"items":[{"resource_id":"r","status":"rejected","reason":"active_checkout"}]})");
  // The empty record counts as set and so passes the check for a required body. Callers have to
  // look at each item's status and reason, because Err stays clear when a single resource is
  // turned down.
  auto bulk = s.AdminBulkRotateResource(bg, "t", "g", "p").BulkRotateResourceRequest({}).Execute();
  ASSERT_FALSE(bulk.Err) << bulk.Err.Message();
  EXPECT_EQ(bulk.Result.GetItems()[0].GetReason(), "active_checkout");
}

TEST_F(ProjectsOpsTest, EnrollmentTokensStayOutOfDebugDumps) {
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  Answer(200,
         R"({"id":"t1","description":"agents","token":{"secret":"ENROLL-abc","team":"acme"}})");
  // Capturing starts just before the call and ends right after it, so the dump holds this exchange
  // and the assertions print to the real stderr again.
  testing::internal::CaptureStderr();
  auto created =
      client_->ProjectsAPI.CreateResourceGroupProjectServerEnrollmentToken(bg, "t", "g", "p")
          .ServerEnrollmentToken(ServerEnrollmentToken{}.SetToken(
              std::map<std::string, std::string>{{"secret", "SENT-xyz"}}))
          .Execute();
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(created.Err) << created.Err.Message();
  // Redaction applies to the dump alone: the caller must still receive the real token.
  EXPECT_EQ(created.Result.GetToken().at("secret"), "ENROLL-abc");
  // Proves that a dump was written and includes the answer's ordinary fields. Without it, an empty
  // dump would pass the loop below.
  EXPECT_NE(dump.find("agents"), std::string::npos) << dump;
  for (const char* secret : {"ENROLL-abc", "SENT-xyz"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret << "\n" << dump;
  }
}

}  // namespace
}  // namespace apiclient
