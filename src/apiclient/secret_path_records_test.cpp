// Secrets and folders addressed by path, moves between folders and the
// top-level listings: what the bodies write when new (addresses always
// whole, an existing folder's parent path only when set), sealed values
// beside plain ones, and how answers and refusals tell a missing or null
// list from an empty one.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/secret_paths.h"
#include "apiclient/gen/secret_versions.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::Written;

// The members stand without outer braces so that the tests can splice them between other members.
// Keys are written in alphabetical order, so where this piece goes in an expected text depends on
// its neighbours: after "new_name", but before "secret_jwe".
constexpr const char* kEmptySecret =
    R"("secret":{"name":"","parent_folder_path":"","project_name":"","resource_group_name":""})";

TEST(SecretByPathBodies, NewBodiesWriteTheWholeAddress) {
  const std::string secret_only = std::string("{") + kEmptySecret + "}";
  EXPECT_EQ(Written(SecretGetByPathRequest{}), secret_only);
  EXPECT_EQ(Written(SecretDeleteByPathRequest{}), secret_only);
  EXPECT_EQ(Written(SecretGetActionsByPathRequest{}), secret_only);
  EXPECT_EQ(Written(SecretRevealByPathRequest{}), secret_only);
  EXPECT_EQ(Written(SecretCreateByPathRequest{}), secret_only);
  EXPECT_EQ(Written(SecretCredentialVersionsListByPathRequest{}), secret_only);
  // The new name is written while still empty, just like the address, and sorts ahead of "secret".
  EXPECT_EQ(Written(SecretUpdateByPathRequest{}),
            std::string(R"({"new_name":"",)") + kEmptySecret + "}");

  // An existing folder's parent path is written only once set, even to "".
  SecretFolderGetByPathRequest get;
  EXPECT_EQ(Written(get), R"({"folder":{"name":"","project_name":"","resource_group_name":""}})");
  // Presence is tracked apart from the value, so setting "" is enough to make the member appear
  // between "name" and "project_name".
  get.Folder.SetParentFolderPath("");
  EXPECT_EQ(Written(get), R"({"folder":{"name":"","parent_folder_path":"","project_name":"",)"
                          R"("resource_group_name":""}})");
  EXPECT_EQ(Written(SecretFolderUpdateByPathRequest{}),
            R"({"folder":{"name":"","project_name":"","resource_group_name":""},"new_name":""})");
  // A count of 0 is written because it was set. The folder inside still leaves out its parent
  // path.
  EXPECT_EQ(Written(SecretFolderItemsListByPathRequest{}.SetCount(0).SetSecretType("vault")),
            R"({"count":0,"folder":{"name":"","project_name":"","resource_group_name":""},)"
            R"("secret_type":"vault"})");
  // A folder being created has its parent path written without any setter call, unlike the
  // existing folders above.
  EXPECT_EQ(Written(SecretFolderCreateByPathRequest{}),
            R"({"folder":{"name":"","parent_folder_path":"","project_name":"",)"
            R"("resource_group_name":""}})");
}

TEST(SecretByPathBodies, AddressTextsAreSentAsGivenAndEscapedForJSON) {
  SecretByPath where;
  where.SetResourceGroupName("ops & <dev>")
      .SetProjectName("web\u2028app")
      .SetParentFolderPath("/a/b")
      .SetName("db\xff");
  EXPECT_EQ(
      Written(SecretGetByPathRequest{}.SetSecret(where)),
      R"({"secret":{"name":"db\ufffd","parent_folder_path":"/a/b",)"
      R"("project_name":"web\u2028app","resource_group_name":"ops \u0026 \u003cdev\u003e"}})");
}

TEST(SecretByPathBodies, SealedAndPlainValuesAndNullableDescriptions) {
  SecretCreateByPathRequest c;
  EXPECT_FALSE(c.HasPlainText());
  // The Ok getter returns a pointer and a flag, and both must report absence. A caller that looks
  // only at the pointer has to check it for null before reading the map.
  EXPECT_EQ(c.GetPlainTextOk().first, nullptr);  // absent: nothing, not an empty map
  EXPECT_FALSE(c.GetPlainTextOk().second);
  // The sealed value is a string that happens to hold JSON, so it is written quoted and escaped,
  // not as a nested object. The template version of 0 and the null description both appear because
  // they were set.
  c.SetSecretJwe(R"({"protected":"p","ciphertext":"c"})")
      .SetPlainText(std::map<std::string, std::string>{{"user", "u"}, {"pass", "<p>"}})
      .SetTemplateVersion(0)
      .SetDescriptionNil();
  // Map entries are sorted too: "pass" comes before "user" although it was given second.
  EXPECT_EQ(
      Written(c),
      std::string(R"({"description":null,"plain_text":{"pass":"\u003cp\u003e","user":"u"},)") +
          kEmptySecret +
          R"(,"secret_jwe":"{\"protected\":\"p\",\"ciphertext\":\"c\"}",)"
          R"("template_version":0})");
  // Setting no value is not the same as unsetting. The member counts as present and is written as
  // null.
  c.SetPlainText(std::nullopt);
  EXPECT_TRUE(c.HasPlainText());
  EXPECT_NE(Written(c).find(R"("plain_text":null)"), std::string::npos);

  SecretUpdateByPathRequest u;
  u.SetNewName("n").SetDescription("d");
  EXPECT_EQ(Written(u), std::string(R"({"description":"d","new_name":"n",)") + kEmptySecret + "}");
  // Unsetting takes the member out of the body altogether, where SetDescriptionNil would leave
  // "description":null in it.
  u.UnsetDescription();
  EXPECT_EQ(Written(u), std::string(R"({"new_name":"n",)") + kEmptySecret + "}");
  // Position 1 is right after the opening brace, since "description" sorts before "folder".
  EXPECT_EQ(
      Written(SecretFolderCreateByPathRequest{}.SetDescriptionNil()).find(R"("description":null)"),
      1u);
}

TEST(SecretByPathAnswers, ActionsAndPages) {
  // Each row holds the input, the expected error (empty for none) and the text written back
  // afterwards. A null flag stays false, and the row with the wrong type still checks what the
  // record holds after the failed read.
  const Golden actions[] = {
      {"{}", "", R"({"delete":false,"edit":false,"move":false,"reveal":false})"},
      {R"({"reveal":true,"move":null})", "",
       R"({"delete":false,"edit":false,"move":false,"reveal":true})"},
      {R"({"edit":"yes"})", "json: cannot unmarshal string*",
       R"({"delete":false,"edit":false,"move":false,"reveal":false})"},
  };
  for (const Golden& g : actions) CheckGolden<SecretActions>(g);

  // Required lists: missing or null is written null, [] stays [].
  const Golden pages[] = {
      {"{}", "", R"({"list":null})"},
      {R"({"list":null})", "", R"({"list":null})"},
      {R"({"list":[]})", "", R"({"list":[]})"},
      {R"({"list":5})", "json: cannot unmarshal number*", R"({"list":[]})"},
  };
  // All three page types must give the same results. In the last row the read of 5 fails but
  // leaves the list as [], not null, so a failed read can still change the record.
  for (const Golden& g : pages) {
    CheckGolden<SecretOrFolderListByPathResponse>(g);
    CheckGolden<SecretCredentialVersionsListByPathResponse>(g);
    CheckGolden<MoveDestinationsResponse>(g);
  }
  // The empty "prev_offset" has to survive the round trip, because an offset that was present is
  // written back even when it is "".
  const Golden offsets = {R"({"list":[],"next_offset":"n","prev_offset":""})", "",
                          R"({"list":[],"next_offset":"n","prev_offset":""})"};
  CheckGolden<SecretOrFolderListByPathResponse>(offsets);
  CheckGolden<SecretCredentialVersionsListByPathResponse>(offsets);
  // One unreadable time inside an item makes the read of the whole page fail.
  SecretCredentialVersionsListByPathResponse bad_time;
  EXPECT_FALSE(Unmarshal(R"({"list":[{"created_at":"yesterday"}]})", bad_time));
}

TEST(SecretByPathAnswers, RefusalsAndListsTellMissingFromEmpty) {
  // One set of checks runs over each type named here, so a new response with an optional "list"
  // only needs adding to this list.
  testutil::CheckOptionalListPages<
      RevealSecretByPathForbiddenResponse, UpdateSecretByPathForbiddenResponse,
      UpdateSecretFolderByPathForbiddenResponse,
      ListTopLevelSecretFoldersForProjectForbiddenResponse,
      ListTopLevelSecretFoldersForProjectResponse, ListTopLevelSecretFoldersInResourceGroupResponse,
      ListTopLevelSecretFoldersForTeamResponse, ListSecretTemplatesResponse>();
  // The plain getter gives an empty list when none was sent. Only HasList can tell that case from
  // a list that was sent empty.
  ListSecretTemplatesResponse none;
  EXPECT_TRUE(none.GetList().empty());
}

TEST(SecretMoves, DestinationsRequestAndRefusal) {
  // CheckGolden hands back the record it read, so the presence flags, which the written text shows
  // only indirectly, can be checked as well. The required "permissions" list is written as null
  // when missing, while the optional description is left out.
  auto d = CheckGolden<MoveDestination>(
      {"{}", "",
       R"({"has_children":false,"id":"","name":"","permissions":null,"project":{"id":""},)"
       R"("resource_group":{"id":""}})"});
  EXPECT_FALSE(d.HasDescription());
  d = CheckGolden<MoveDestination>(
      {R"({"id":"f","description":null,"permissions":["list","rename"]})", "",
       R"({"description":null,"has_children":false,"id":"f","name":"",)"
       R"("permissions":["list","rename"],"project":{"id":""},"resource_group":{"id":""}})"});
  // A null description counts as present and is written back as null, yet its getter gives "".
  EXPECT_TRUE(d.HasDescription());
  EXPECT_EQ(d.GetDescription(), "");
  // An unknown permission such as "rename" does not fail the read and is written back unchanged.
  // It is up to the caller to ask IsValid.
  EXPECT_TRUE(d.GetPermissions()[0].IsValid());
  EXPECT_FALSE(d.GetPermissions()[1].IsValid());

  // With no list set the required "secrets" member is null. An item without ids is still written
  // with both of its members empty.
  EXPECT_EQ(Written(MoveSecretRequest{}), R"({"secrets":null})");
  EXPECT_EQ(Written(MoveSecretRequest{}.SetSecrets({MoveSecretRequestItem{}})),
            R"({"secrets":[{"destination_folder_id":"","id":""}]})");
  EXPECT_EQ(Written(MoveSecretResponse{}), R"({"id":""})");

  // The three lists are optional, so [] makes "reveal" present while the other two stay absent.
  auto r = CheckGolden<MoveSecretUAMResponse>({R"({"reveal":[]})", "", R"({"reveal":[]})"});
  EXPECT_TRUE(r.HasReveal());
  EXPECT_FALSE(r.HasDelete());
  EXPECT_FALSE(r.HasCreate());
  // A null optional list reads as absent and is dropped on writing, unlike the null description
  // above, which is kept.
  CheckGolden<MoveSecretUAMResponse>(
      {R"({"reveal":null,"delete":null,"create":[]})", "", R"({"create":[]})"});
  // The wrong type is reported, but "delete" is left present and empty, so it shows up in the
  // written text.
  CheckGolden<MoveSecretUAMResponse>(
      {R"({"delete":{}})", "json: cannot unmarshal object*", R"({"delete":[]})"});
}

// Reads text that is already in the written form, checks it is written back
// unchanged and reads back to the same text.
template <class T>
T RoundTrip(const std::string& text) {
  // The checks are EXPECT ones because gtest's ASSERT macros return without a value, which a
  // function returning T cannot do. The text passed in must already have sorted keys and no extra
  // spaces, or the comparison fails.
  T v;
  auto st = Unmarshal(text, v);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Written(v), text);
  T again;
  EXPECT_TRUE(Unmarshal(Written(v), again));
  EXPECT_EQ(Written(again), text);
  return v;
}

TEST(SecretPathFixtures, FolderItemsPage) {
  // The first item fills in its optional members. The second is a folder with a null description,
  // no path, and references that hold only an id, so both shapes must survive in one list.
  const auto page = RoundTrip<SecretOrFolderListByPathResponse>(
      R"({"list":[{"description":"db creds","id":"s1","name":"db",)"
      R"("path":[{"id":"f0","name":"ops"}],"project":{"id":"p1","name":"web","type":"project"},)"
      R"("resource_group":{"id":"g1","name":"ops","type":"resource_group"},)"
      R"("type":"key_value_secret"},)"
      R"({"description":null,"id":"f1","name":"certs","project":{"id":"p1"},)"
      R"("resource_group":{"id":"g1"},"type":"folder"}],)"
      R"("next_offset":"MjA=","prev_offset":""})");
  // This must stop the test on failure, since the lines below index into the list.
  ASSERT_EQ(page.GetList().size(), 2u);
  const auto& s = page.GetList()[0];
  EXPECT_EQ(s.GetId(), "s1");
  EXPECT_EQ(s.GetName(), "db");
  EXPECT_EQ(s.GetDescription(), "db creds");
  ASSERT_EQ(s.GetPath().size(), 1u);
  EXPECT_EQ(s.GetPath()[0].GetName(), "ops");
  EXPECT_EQ(s.GetType(), "key_value_secret");
  EXPECT_EQ(s.GetProject().GetName(), "web");
  EXPECT_EQ(s.GetResourceGroup().GetType(), "resource_group");
  const auto& f = page.GetList()[1];
  EXPECT_EQ(f.GetType(), "folder");
  // The null description is present, whereas the path that was never sent is not.
  EXPECT_TRUE(f.HasDescription());
  EXPECT_FALSE(f.HasPath());
  EXPECT_EQ(f.GetProject().GetId(), "p1");
  EXPECT_EQ(page.GetNextOffset(), "MjA=");
  // An empty previous offset is still reported as present, so HasPrevOffset alone does not say
  // that its text is non-empty.
  EXPECT_TRUE(page.HasPrevOffset());
  EXPECT_EQ(page.GetPrevOffset(), "");
}

TEST(SecretPathFixtures, MoveRefusalWithTwoAccessMethods) {
  // The two entries differ in nearly every member, so a mix-up between entries or between members
  // would show. Empty strings and false are written in full.
  const auto r = RoundTrip<MoveSecretUAMResponse>(
      R"({"delete":[],"reveal":[)"
      R"({"access_credential":"vaulted_password","brokered":true,"identity":"m1",)"
      R"("resource_status":"available","server_host_name":"","sudo_display_name":"",)"
      R"("user_access_type":"secret"},)"
      R"({"access_credential":"","brokered":false,"identity":"m2","resource_status":"",)"
      R"("server_host_name":"db.example","sudo_display_name":"ops","user_access_type":""}]})");
  ASSERT_EQ(r.GetReveal().size(), 2u);
  EXPECT_EQ(r.GetReveal()[0].GetIdentity(), "m1");
  EXPECT_TRUE(r.GetReveal()[0].GetBrokered());
  EXPECT_EQ(r.GetReveal()[0].GetAccessCredential(), "vaulted_password");
  EXPECT_EQ(r.GetReveal()[0].GetResourceStatus(), "available");
  EXPECT_EQ(r.GetReveal()[0].GetUserAccessType(), "secret");
  EXPECT_EQ(r.GetReveal()[1].GetIdentity(), "m2");
  EXPECT_EQ(r.GetReveal()[1].GetServerHostName(), "db.example");
  EXPECT_EQ(r.GetReveal()[1].GetSudoDisplayName(), "ops");
  // The text has "delete" as [] and no "create" at all, and the two must stay distinguishable
  // after reading.
  EXPECT_TRUE(r.HasDelete());
  EXPECT_TRUE(r.GetDelete().empty());
  EXPECT_FALSE(r.HasCreate());
}

}  // namespace
}  // namespace apiclient
