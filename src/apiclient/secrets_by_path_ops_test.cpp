// The secret operations by path, the action, version, move, template and
// top-level folder operations against a loopback HTTPS server standing in
// for the service: what each sends, the bodies refused before sending, the
// listed error records (refusals whole, not their lists), the generic error
// for the rest, and debug dumps without revealed values.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/client_test_support.h"
#include "apiclient/codec.h"
#include "apiclient/gen/secrets_api.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

// Adding nothing to the base still gives these tests their own suite name. The server, the client,
// the recorded targets and the extra options all come from the base fixture.
class SecretsByPathOpsTest : public testsupport::RecordingServerTest {};

using testsupport::As;
using testsupport::Of;
using testsupport::Sent;

using testsupport::kJSON;
// This is the body expected for an address built by Where(), so the two must be changed together.
// Several operations share it because their requests hold nothing but the secret's address.
constexpr const char* kSecret =
    R"({"secret":{"name":"db","parent_folder_path":"","project_name":"web",)"
    R"("resource_group_name":"ops"}})";
// The counterpart for Folder(). It has no "parent_folder_path" because Folder() never sets one.
constexpr const char* kFolder =
    R"({"folder":{"name":"certs","project_name":"web","resource_group_name":"ops"}})";

// The parent path is set to "" here, but a secret's address writes that member whether it is set
// or not.
SecretByPath Where() {
  return SecretByPath{}
      .SetResourceGroupName("ops")
      .SetProjectName("web")
      .SetParentFolderPath("")
      .SetName("db");
}
// Leaving the parent path unset is deliberate: calling its setter, even with "", would add the
// member and break the match with kFolder.
SecretFolderPath Folder() {
  return SecretFolderPath{}.SetResourceGroupName("ops").SetProjectName("web").SetName("certs");
}

TEST_F(SecretsByPathOpsTest, EachOperationSendsItsMethodPathQueryHeadersAndBody) {
  // A fatal failure inside Start() only returns from Start() itself. The wrapper ends the test as
  // well, so nothing below uses a client that was not set up.
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SecretsAPIService& api = client_->SecretsAPI;
  const std::string by = "/v1/teams/t/secrets/";
  const std::string p = "/v1/teams/t/resource_groups/g/projects/p";
  // Each call is stored as a function and run later, because the server's answer has to be set
  // before the request goes out. The functions capture the locals by reference and must not
  // outlive this test.
  struct Case {
    std::string name;
    std::function<Sent()> run;
    std::string method, target, content_type, body;
  };
  // Path parts are escaped one by one: the id "a/b" becomes a%2Fb, so its slash cannot split the
  // path, while the team "a b~@" becomes a%20b~@. Rows with an empty content type and body are the
  // GET calls, which send neither.
  const std::vector<Case> cases = {
      {"create secret",
       [&] {
         // Of() turns each operation's own result type into a common Sent, which lets calls with
         // different results share one table.
         return Of(api.CreateSecretByPath(bg, "t")
                       .SecretCreateByPathRequest(SecretCreateByPathRequest{}.SetSecret(Where()))
                       .Execute());
       },
       "POST", by + "create-secret-by-path", kJSON, kSecret},
      {"create folder",
       [&] {
         // Passing {} counts as giving a body, so the request goes out with empty address members.
         // Leaving out the setter call altogether is what gets a request refused.
         return Of(
             api.CreateSecretFolderByPath(bg, "t").SecretFolderCreateByPathRequest({}).Execute());
       },
       "POST", by + "create-secret-folder-by-path", kJSON,
       R"({"folder":{"name":"","parent_folder_path":"","project_name":"",)"
       R"("resource_group_name":""}})"},
      {"delete secret",
       [&] {
         // Deleting by path is a POST like the other by-path calls, since the address travels in
         // the body and not in the URL.
         return Of(api.DeleteSecretByPath(bg, "t")
                       .SecretDeleteByPathRequest(SecretDeleteByPathRequest{}.SetSecret(Where()))
                       .Execute());
       },
       "POST", by + "delete-secret-by-path", kJSON, kSecret},
      {"delete folder",
       [&] {
         return Of(api.DeleteSecretFolderByPath(bg, "t")
                       .SecretFolderDeleteByPathRequest(
                           SecretFolderDeleteByPathRequest{}.SetFolder(Folder()))
                       .Execute());
       },
       "POST", by + "delete-secret-folder-by-path", kJSON, kFolder},
      {"get secret",
       [&] {
         return Of(api.GetSecretByPath(bg, "t")
                       .SecretGetByPathRequest(SecretGetByPathRequest{}.SetSecret(Where()))
                       .Execute());
       },
       "POST", by + "get-secret-by-path", kJSON, kSecret},
      {"get folder",
       [&] {
         return Of(
             api.GetSecretFolderByPath(bg, "t")
                 .SecretFolderGetByPathRequest(SecretFolderGetByPathRequest{}.SetFolder(Folder()))
                 .Execute());
       },
       "POST", by + "get-secret-folder-by-path", kJSON, kFolder},
      {"reveal secret",
       [&] {
         return Of(api.RevealSecretByPath(bg, "t")
                       .SecretRevealByPathRequest(SecretRevealByPathRequest{}.SetSecret(Where()))
                       .Execute());
       },
       "POST", by + "reveal-secret-by-path", kJSON, kSecret},
      {"update secret",
       [&] {
         // Only the new name is set, yet the whole empty address is sent with it. The client does
         // not insist on non-empty names.
         return Of(api.UpdateSecretByPath(bg, "t")
                       .SecretUpdateByPathRequest(SecretUpdateByPathRequest{}.SetNewName("n"))
                       .Execute());
       },
       "POST", by + "update-secret-by-path", kJSON,
       R"({"new_name":"n","secret":{"name":"","parent_folder_path":"","project_name":"",)"
       R"("resource_group_name":""}})"},
      {"update folder",
       [&] {
         return Of(
             api.UpdateSecretFolderByPath(bg, "t").SecretFolderUpdateByPathRequest({}).Execute());
       },
       "POST", by + "update-secret-folder-by-path", kJSON,
       R"({"folder":{"name":"","project_name":"","resource_group_name":""},"new_name":""})"},
      {"folder actions by id",
       [&] { return Of(api.GetFolderActions(bg, "t", "g", "p", "a/b").Execute()); }, "GET",
       p + "/secret_folders/a%2Fb/actions", "", ""},
      {"folder actions by path",
       [&] {
         // This asks the same question as the row before it, but the by-path form needs a POST
         // with a body where the by-id form is a GET.
         return Of(api.GetFolderActionsByPath(bg, "t")
                       .SecretFolderGetActionsByPathRequest(
                           SecretFolderGetActionsByPathRequest{}.SetFolder(Folder()))
                       .Execute());
       },
       "POST", by + "get-folder-actions-by-path", kJSON, kFolder},
      {"secret actions by id",
       [&] { return Of(api.GetSecretActions(bg, "a b~@", "g", "p", "s").Execute()); }, "GET",
       "/v1/teams/a%20b~@/resource_groups/g/projects/p/secrets/s/actions", "", ""},
      {"secret actions by path",
       [&] {
         return Of(
             api.GetSecretActionsByPath(bg, "t")
                 .SecretGetActionsByPathRequest(SecretGetActionsByPathRequest{}.SetSecret(Where()))
                 .Execute());
       },
       "POST", by + "get-secret-actions-by-path", kJSON, kSecret},
      {"folder items by path",
       [&] {
         // No count or secret type is set, so the body is just the folder and equals kFolder.
         return Of(api.ListSecretFolderItemsByPath(bg, "t")
                       .SecretFolderItemsListByPathRequest(
                           SecretFolderItemsListByPathRequest{}.SetFolder(Folder()))
                       .Execute());
       },
       "POST", by + "list-secret-folder-items-by-path", kJSON, kFolder},
      {"move destinations, nothing set",
       [&] { return Of(api.ListMoveDestinations(bg, "t").Execute()); }, "GET",
       by + "move-destinations", "", ""},
      {"move destinations, every key, the second count replacing the first",
       [&] {
         // Query keys come out in alphabetical order whatever the call order. Count(0) replaces
         // the earlier 9 instead of adding a second "count", the space becomes + and the & becomes
         // %26, and the empty parent id is still sent because it was set.
         return Of(api.ListMoveDestinations(bg, "t")
                       .Count(9)
                       .Offset("a b&c")
                       .ParentFolderId("")
                       .Count(0)
                       .Execute());
       },
       "GET", by + "move-destinations?count=0&offset=a+b%26c&parent_folder_id=", "", ""},
      {"versions by id",
       [&] {
         // Descending is set first but "count" is written first, which shows the sorting again.
         // The slash in the secret id is escaped in the path.
         return Of(api.ListSecretCredentialVersions(bg, "t", "g", "p", "a/b")
                       .Descending(true)
                       .Count(10)
                       .Execute());
       },
       "GET", p + "/secrets/a%2Fb/versions?count=10&descending=true", "", ""},
      {"versions by id, zero and false",
       [&] {
         // Zero, false and "" are sent as given. Leaving out values that equal a default would
         // make an explicit false look the same as no choice at all.
         return Of(api.ListSecretCredentialVersions(bg, "t", "g", "p", "s")
                       .Prev(false)
                       .Offset("")
                       .Descending(false)
                       .Count(0)
                       .Execute());
       },
       "GET", p + "/secrets/s/versions?count=0&descending=false&offset=&prev=false", "", ""},
      {"versions by path",
       [&] {
         // In the by-path form the count goes into the body, and here too 0 is written once set.
         return Of(
             api.ListSecretCredentialVersionsByPath(bg, "t")
                 .SecretCredentialVersionsListByPathRequest(
                     SecretCredentialVersionsListByPathRequest{}.SetSecret(Where()).SetCount(0))
                 .Execute());
       },
       "POST", by + "list-secret-credential-versions-by-path", kJSON,
       R"({"count":0,"secret":{"name":"db","parent_folder_path":"","project_name":"web",)"
       R"("resource_group_name":"ops"}})"},
      {"move", [&] { return Of(api.MoveSecret(bg, "t").MoveSecretRequest({}).Execute()); }, "POST",
       by + "move", kJSON, R"({"secrets":null})"},
      {"templates", [&] { return Of(api.ListSecretTemplates(bg, "t").Execute()); }, "GET",
       "/v1/teams/t/templates", "", ""},
      {"project folders",
       [&] {
         return Of(api.ListTopLevelSecretFoldersForProject(bg, "t", "g", "p").Prev(true).Execute());
       },
       "GET", p + "/secret_folders?prev=true", "", ""},
      {"team folders",
       [&] {
         return Of(
             api.ListTopLevelSecretFoldersForTeam(bg, "t").Offset("o").Descending(false).Execute());
       },
       "GET", "/v1/teams/t/secret_folders?descending=false&offset=o", "", ""},
      {"resource group folders",
       [&] {
         // An empty team id is not refused: it leaves two slashes together in the path. A count of
         // -1 is passed on unchanged, so the client checks no range here.
         return Of(api.ListTopLevelSecretFoldersInResourceGroup(bg, "", "g/1").Count(-1).Execute());
       },
       "GET", "/v1/teams//resource_groups/g%2F1/secret_folders?count=-1", "", ""},
  };
  for (const Case& c : cases) {
    // The empty object is an answer that each of these calls accepts as a success, so one answer
    // serves the whole table.
    Answer(200, "{}");
    Sent s = c.run();
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
    // A missing response ends the whole test, not just this row, so later rows do not run.
    ASSERT_NE(s.response, nullptr) << c.name;
    // This looks at the latest request the server recorded, so it has to come straight after the
    // row's own call.
    ExpectLast(c.name, c.method, c.target, c.content_type, kJSON, c.body);
  }
}

TEST_F(SecretsByPathOpsTest, EachBodyIsCheckedBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SecretsAPIService& api = client_->SecretsAPI;
  // Each call leaves out its body setter. The second value is the name expected in the error,
  // which is the setter's name with a small first letter.
  const std::vector<std::pair<std::function<Sent()>, std::string>> cases = {
      {[&] { return Of(api.CreateSecretByPath(bg, "t").Execute()); }, "secretCreateByPathRequest"},
      {[&] { return Of(api.CreateSecretFolderByPath(bg, "t").Execute()); },
       "secretFolderCreateByPathRequest"},
      {[&] { return Of(api.DeleteSecretByPath(bg, "t").Execute()); }, "secretDeleteByPathRequest"},
      {[&] { return Of(api.DeleteSecretFolderByPath(bg, "t").Execute()); },
       "secretFolderDeleteByPathRequest"},
      {[&] { return Of(api.GetSecretByPath(bg, "t").Execute()); }, "secretGetByPathRequest"},
      {[&] { return Of(api.GetSecretFolderByPath(bg, "t").Execute()); },
       "secretFolderGetByPathRequest"},
      {[&] { return Of(api.RevealSecretByPath(bg, "t").Execute()); }, "secretRevealByPathRequest"},
      {[&] { return Of(api.UpdateSecretByPath(bg, "t").Execute()); }, "secretUpdateByPathRequest"},
      {[&] { return Of(api.UpdateSecretFolderByPath(bg, "t").Execute()); },
       "secretFolderUpdateByPathRequest"},
      {[&] { return Of(api.GetFolderActionsByPath(bg, "t").Execute()); },
       "secretFolderGetActionsByPathRequest"},
      {[&] { return Of(api.GetSecretActionsByPath(bg, "t").Execute()); },
       "secretGetActionsByPathRequest"},
      {[&] { return Of(api.ListSecretFolderItemsByPath(bg, "t").Execute()); },
       "secretFolderItemsListByPathRequest"},
      {[&] { return Of(api.ListSecretCredentialVersionsByPath(bg, "t").Execute()); },
       "secretCredentialVersionsListByPathRequest"},
      {[&] { return Of(api.MoveSecret(bg, "t").Execute()); }, "moveSecretRequest"},
  };
  // No answer is prepared, because no request should get as far as the server. The null response
  // tells a caller that the refusal came from the client and not from the service.
  for (const auto& [run, field] : cases) {
    Sent s = run();
    EXPECT_EQ(s.err.Message(), field + " is required and must be specified");
    EXPECT_EQ(s.response, nullptr) << field;
  }
  // The server records each request's target, so an empty list shows that none of the calls above
  // was sent.
  EXPECT_TRUE(targets_.empty());
}

TEST_F(SecretsByPathOpsTest, ListedStatusesGiveTheirRecordsOthersTheGenericError) {
  // Options must be in place before Start(), so that the client is set up with them.
  extra_options_ = {WithRateLimitMaxRetries(0)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SecretsAPIService& api = client_->SecretsAPI;
  // The calls are named here so that the table can run one operation under several statuses.
  auto create = [&] {
    return Of(api.CreateSecretByPath(bg, "t").SecretCreateByPathRequest({}).Execute());
  };
  auto del_folder = [&] {
    return Of(api.DeleteSecretFolderByPath(bg, "t").SecretFolderDeleteByPathRequest({}).Execute());
  };
  auto update_folder = [&] {
    return Of(api.UpdateSecretFolderByPath(bg, "t").SecretFolderUpdateByPathRequest({}).Execute());
  };
  auto folder_actions = [&] { return Of(api.GetFolderActions(bg, "t", "g", "p", "f").Execute()); };
  auto items = [&] {
    return Of(
        api.ListSecretFolderItemsByPath(bg, "t").SecretFolderItemsListByPathRequest({}).Execute());
  };
  auto destinations = [&] { return Of(api.ListMoveDestinations(bg, "t").Execute()); };
  auto versions = [&] {
    return Of(api.ListSecretCredentialVersions(bg, "t", "g", "p", "s").Execute());
  };
  auto versions_by_path = [&] {
    return Of(api.ListSecretCredentialVersionsByPath(bg, "t")
                  .SecretCredentialVersionsListByPathRequest({})
                  .Execute());
  };
  auto move = [&] { return Of(api.MoveSecret(bg, "t").MoveSecretRequest({}).Execute()); };
  auto templates = [&] { return Of(api.ListSecretTemplates(bg, "t").Execute()); };
  auto project = [&] {
    return Of(api.ListTopLevelSecretFoldersForProject(bg, "t", "g", "p").Execute());
  };
  auto team = [&] { return Of(api.ListTopLevelSecretFoldersForTeam(bg, "t").Execute()); };
  auto group = [&] {
    return Of(api.ListTopLevelSecretFoldersInResourceGroup(bg, "t", "g").Execute());
  };

  // One body serves each row because it has the members of both kinds of record. An ordinary error
  // keeps "code" and "message" and drops the list, and a refusal keeps the list and drops the
  // other two.
  const std::string body = R"({"code":7,"message":"no","list":[{"identity":"m1"}]})";
  const std::string err = R"({"code":7,"message":"no"})";
  // The body names only "identity". The other members appear here because a record writes them
  // with their empty values.
  const std::string refusal =
      R"({"list":[{"access_credential":"","brokered":false,"identity":"m1",)"
      R"("resource_status":"","server_host_name":"","sudo_display_name":"",)"
      R"("user_access_type":""}]})";
  // As<T> names the record expected inside the error, followed by that record's written text. With
  // nullptr the status is not listed for the operation, and the text is just the body's message.
  // The lists differ between operations: a 404 gives a record for creating a secret but not for a
  // project's folders, and a 403 gives none for templates.
  const std::vector<testsupport::ErrorAnswer> cases = {
      {"create 400", create, 400, As<BadRequestResponse>(), err},
      {"create 403", create, 403, As<CreateSecretByPathForbiddenResponse>(), refusal},
      {"create 404", create, 404, As<NotFoundResponse>(), err},
      {"create 401", create, 401, nullptr, "no"},
      {"delete folder 403", del_folder, 403, As<DeleteSecretFolderByPathForbiddenResponse>(),
       refusal},
      {"update folder 403", update_folder, 403, As<UpdateSecretFolderByPathForbiddenResponse>(),
       refusal},
      {"update folder 409", update_folder, 409, nullptr, "no"},
      {"folder actions 404", folder_actions, 404, As<NotFoundResponse>(), err},
      {"folder actions 400", folder_actions, 400, nullptr, "no"},
      {"folder actions 403", folder_actions, 403, nullptr, "no"},
      {"items 403", items, 403, As<ListSecretFolderItemsByPathForbiddenResponse>(), refusal},
      {"items 400", items, 400, As<BadRequestResponse>(), err},
      {"destinations 403", destinations, 403, As<ListMoveDestinationsForbiddenResponse>(), refusal},
      {"destinations 404", destinations, 404, As<NotFoundResponse>(), err},
      {"destinations 400", destinations, 400, nullptr, "no"},
      {"versions 401", versions, 401, As<UnauthorizedAccessResponse>(), err},
      {"versions 403", versions, 403, As<ListSecretCredentialVersionsForbiddenResponse>(), refusal},
      {"versions 400", versions, 400, nullptr, "no"},
      {"versions by path 400", versions_by_path, 400, As<BadRequestResponse>(), err},
      {"versions by path 401", versions_by_path, 401, As<UnauthorizedAccessResponse>(), err},
      {"versions by path 403", versions_by_path, 403,
       As<ListSecretCredentialVersionsByPathForbiddenResponse>(), refusal},
      {"move 409", move, 409, As<ConflictResponse>(), err},
      {"move 500", move, 500, nullptr, "no"},
      {"templates 401", templates, 401, As<UnauthorizedAccessResponse>(), err},
      {"templates 404", templates, 404, As<NotFoundResponse>(), err},
      {"templates 403", templates, 403, nullptr, "no"},
      {"project folders 403", project, 403,
       As<ListTopLevelSecretFoldersForProjectForbiddenResponse>(), refusal},
      {"project folders 404", project, 404, nullptr, "no"},
      {"team folders 403", team, 403, nullptr, "no"},
      {"group folders 403", group, 403, nullptr, "no"},
  };
  // Each row gets the same body, so a difference in the outcome can come only from the operation
  // and its status.
  ExpectErrorAnswers(cases, body);
}

TEST_F(SecretsByPathOpsTest, RefusalsCarryTheirAccessMethodsInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SecretsAPIService& api = client_->SecretsAPI;
  // This returns the operation's own result instead of passing it through Of(), because the checks
  // below need its typed Result as well as the error.
  auto reveal = [&] {
    return api.RevealSecretByPath(bg, "t").SecretRevealByPathRequest({}).Execute();
  };

  Answer(403, R"({"list":[{"identity":"m1"},{"identity":"m2","rule_ids":["r"]}]})");
  auto two = reveal();
  // The cast gives null when the error is of another kind, so it has to be checked before Result
  // is read.
  auto nd = errors::Cast<ErrNonDefaultResponse>(two.Err);
  ASSERT_NE(nd, nullptr) << two.Err.Message();
  // Given a pointer, any_cast returns null on a type mismatch instead of throwing. The type must
  // match exactly, so naming another operation's refusal record would fail even though its members
  // look the same. The pointer leads into nd's Result and is good only as long as that error is.
  const auto* r = std::any_cast<RevealSecretByPathForbiddenResponse>(&nd->Result);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->GetList().size(), 2u);
  EXPECT_EQ(r->GetList()[0].GetIdentity(), "m1");
  EXPECT_EQ(r->GetList()[1].GetIdentity(), "m2");
  // The optional rule ids of the second entry are kept, although the first entry had none.
  EXPECT_EQ(r->GetList()[1].GetRuleIds(), std::vector<std::string>{"r"});
  // On a refusal the result is left at its default, so the id is empty and callers must look at
  // the error first.
  EXPECT_EQ(two.Result.GetId(), "");

  Answer(403, "{}");
  auto none = reveal();
  // Since nd now refers to the new error, r has to be fetched again before it is used.
  nd = errors::Cast<ErrNonDefaultResponse>(none.Err);
  ASSERT_NE(nd, nullptr);
  r = std::any_cast<RevealSecretByPathForbiddenResponse>(&nd->Result);
  ASSERT_NE(r, nullptr);
  // A refusal that names no list still gives its record, with the list reported as missing.
  EXPECT_FALSE(r->HasList());

  Answer(403, R"({"list":[]})");
  auto items =
      api.ListSecretFolderItemsByPath(bg, "t").SecretFolderItemsListByPathRequest({}).Execute();
  nd = errors::Cast<ErrNonDefaultResponse>(items.Err);
  ASSERT_NE(nd, nullptr);
  const auto* empty = std::any_cast<ListSecretFolderItemsByPathForbiddenResponse>(&nd->Result);
  ASSERT_NE(empty, nullptr);
  // Here the list was sent but empty, which HasList reports differently from the "{}" answer
  // above.
  EXPECT_TRUE(empty->HasList());
  EXPECT_TRUE(empty->GetList().empty());

  // A refused move sorts its access methods under "reveal", "delete" and "create" instead of one
  // "list", so it has its own record and its own presence checks.
  Answer(403, R"({"reveal":[{"identity":"m1"}]})");
  auto move = api.MoveSecret(bg, "t").MoveSecretRequest({}).Execute();
  nd = errors::Cast<ErrNonDefaultResponse>(move.Err);
  ASSERT_NE(nd, nullptr);
  const auto* uam = std::any_cast<MoveSecretUAMResponse>(&nd->Result);
  ASSERT_NE(uam, nullptr);
  ASSERT_EQ(uam->GetReveal().size(), 1u);
  EXPECT_FALSE(uam->HasDelete());
  EXPECT_FALSE(uam->HasCreate());
}

TEST_F(SecretsByPathOpsTest, EmptyAndUnreadableErrorBodies) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SecretsAPIService& api = client_->SecretsAPI;
  // Unlike the table of listed records above, each row brings its own body, because the outcome
  // here depends on what the body holds.
  struct Case {
    std::string name;
    std::function<Sent()> run;
    int status;
    std::string body;
    std::string text;  // the error's text, or its start when it ends in '*'
  };
  // A body that cannot be read gives an error naming the record it was meant for: the listed
  // record for that status, or APIError when the status is not listed. An empty body gives only
  // the status text. The last row is readable JSON with no message, so its error text is empty.
  const std::vector<Case> cases = {
      {"create 400 not JSON",
       [&] { return Of(api.CreateSecretByPath(bg, "t").SecretCreateByPathRequest({}).Execute()); },
       400, "<html>",
       "non-successful status code: 400: error unmarshalling response body into "
       "BadRequestResponse: *"},
      {"versions by path 401 not JSON",
       [&] {
         return Of(api.ListSecretCredentialVersionsByPath(bg, "t")
                       .SecretCredentialVersionsListByPathRequest({})
                       .Execute());
       },
       401, "x",
       "non-successful status code: 401: error unmarshalling response body into "
       "UnauthorizedAccessResponse: *"},
      {"move 403 wrong type",
       [&] { return Of(api.MoveSecret(bg, "t").MoveSecretRequest({}).Execute()); }, 403,
       R"({"reveal":{}})",
       "non-successful status code: 403: error unmarshalling response body into "
       "MoveSecretUAMResponse: *"},
      {"folder actions 404 empty",
       [&] {
         return Of(
             api.GetFolderActionsByPath(bg, "t").SecretFolderGetActionsByPathRequest({}).Execute());
       },
       404, "", "non-successful status code: 404"},
      {"team folders 500 not JSON",
       [&] { return Of(api.ListTopLevelSecretFoldersForTeam(bg, "t").Execute()); }, 500, "oops",
       "non-successful status code: 500: error unmarshalling response body into APIError: *"},
      {"get secret 409 empty object",
       [&] { return Of(api.GetSecretByPath(bg, "t").SecretGetByPathRequest({}).Execute()); }, 409,
       "{}", ""},
  };
  for (const Case& c : cases) {
    // A body is sent as plain text and still read as JSON, so the content type does not decide
    // whether reading is tried. An empty body goes out without a content type.
    Answer(c.status, c.body, c.body.empty() ? "" : "text/plain");
    Sent s = c.run();
    // The error must exist even when its text is empty, as in the 409 row, so callers should test
    // the error itself and not its message.
    ASSERT_TRUE(s.err) << c.name;
    SCOPED_TRACE(c.name);
    testutil::ExpectMessage(s.err.Message(), c.text);
    ASSERT_NE(s.response, nullptr) << c.name;
    // The raw body stays available on the response when it could not be read into a record.
    EXPECT_EQ(s.response->Body, c.body) << c.name;
    // Even a listed status gives no record here when its body is empty or unreadable, so a caller
    // must be ready for this cast to give null on a 400 or 403.
    EXPECT_EQ(errors::Cast<ErrNonDefaultResponse>(s.err), nullptr) << c.name;
  }
}

TEST_F(SecretsByPathOpsTest, SuccessAnswersAndBuildersAsValues) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  SecretsAPIService& api = client_->SecretsAPI;

  // Only one flag is sent. The others, such as "edit", must read as false.
  Answer(200, R"({"create_folder":true})");
  auto actions = api.GetFolderActions(bg, "t", "g", "p", "f").Execute();
  ASSERT_FALSE(actions.Err) << actions.Err.Message();
  EXPECT_TRUE(actions.Result.GetCreateFolder());
  EXPECT_FALSE(actions.Result.GetEdit());

  // The answer gives one version with its time, creator and rotation reason, so typed members are
  // read through the real call and not only from a text.
  Answer(200, R"({"list":[{"version":2,"version_id":"v2","created_at":"2026-01-02T03:04:05Z",)"
              R"("created_by":"ann","created_by_type":"human","rotation_reason":"USER_INITIATED",)"
              R"("status":"active"}],"next_offset":"n"})");
  auto versions = api.ListSecretCredentialVersionsByPath(bg, "t")
                      .SecretCredentialVersionsListByPathRequest({})
                      .Execute();
  ASSERT_FALSE(versions.Err) << versions.Err.Message();
  ASSERT_EQ(versions.Result.GetList().size(), 1u);
  EXPECT_EQ(versions.Result.GetList()[0].GetVersion(), 2);
  // Values like the rotation reason are read without being checked, so IsValid is what shows that
  // this one is known.
  EXPECT_TRUE(versions.Result.GetList()[0].GetRotationReason().IsValid());
  EXPECT_EQ(versions.Result.GetNextOffset(), "n");

  // This answer stays in force until the next one is set, so it also serves the get call below.
  Answer(204, "", "");
  auto deleted = api.DeleteSecretByPath(bg, "t").SecretDeleteByPathRequest({}).Execute();
  EXPECT_FALSE(deleted.Err) << deleted.Err.Message();
  // A success without a body is not an error even for a call that normally returns a record. The
  // caller then gets a default result with an empty id.
  auto nothing = api.GetSecretByPath(bg, "t").SecretGetByPathRequest({}).Execute();
  EXPECT_FALSE(nothing.Err);
  EXPECT_EQ(nothing.Result.GetId(), "");

  // The builder keeps its own copy of the body; running it twice sends twice.
  MoveSecretRequest body;
  // The item is filled in before the body goes to the builder, and the list is emptied straight
  // after. If the builder held a reference to the body, the request would go out with no items.
  body.SetSecrets({MoveSecretRequestItem{}.SetId("s").SetDestinationFolderId("f")});
  auto b = api.MoveSecret(bg, "t").MoveSecretRequest(body);
  body.SetSecrets({});
  Answer(200, R"({"id":"job"})");
  // The builder is a named value here, so that it can be run a second time below.
  auto first = b.Execute();
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Result.GetId(), "job");
  // The sent body still has the item from "s" to "f", so the later change to the original did not
  // reach the builder.
  ExpectLast("move copy", "POST", "/v1/teams/t/secrets/move", kJSON, kJSON,
             R"({"secrets":[{"destination_folder_id":"f","id":"s"}]})");
  ASSERT_FALSE(b.Execute().Err);
  // Six requests in all: folder actions, versions, delete, get, and the move twice. A builder that
  // could run only once, or a hidden retry, would change the count.
  EXPECT_EQ(targets_.size(), 6u);
}

TEST_F(SecretsByPathOpsTest, RevealedValuesStayOutOfDebugDumps) {
  // Debug output is off in the other tests, which do not set this option. It too must be set
  // before Start().
  extra_options_ = {WithEnableHTTPDebug(true)};
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto bg = ctx::Background();
  // The same answer serves both calls below, so the create call also receives a plain value that
  // must not be dumped.
  Answer(200, R"({"id":"s1","name":"db","plain_text":{"password":"PLAIN-VALUE"}})");
  // Capture starts after the setup and covers both calls. No ASSERT may stand between this line
  // and the end of the capture, since an early return would leave stderr captured.
  testing::internal::CaptureStderr();
  auto r = client_->SecretsAPI.RevealSecretByPath(bg, "t")
               .SecretRevealByPathRequest(SecretRevealByPathRequest{}.SetSecret(Where()))
               .Execute();
  // This covers the other direction: the plain value is in the request body here, not in the
  // answer.
  auto c = client_->SecretsAPI.CreateSecretByPath(bg, "t")
               .SecretCreateByPathRequest(SecretCreateByPathRequest{}.SetPlainText(
                   std::map<std::string, std::string>{{"k", "SENT-VALUE"}}))
               .Execute();
  // Reading the captured text also ends the capture, so the checks that may stop the test come
  // only after it.
  const std::string dump = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Only the dump hides the value. The caller still receives it whole.
  EXPECT_EQ(r.Result.GetPlainText().at("password"), "PLAIN-VALUE");
  // Finding the path shows that the dump was really written. Without this, the two checks below
  // would also pass on empty output.
  EXPECT_NE(dump.find("reveal-secret-by-path"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("PLAIN-VALUE"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("SENT-VALUE"), std::string::npos) << dump;
}

}  // namespace
}  // namespace apiclient
