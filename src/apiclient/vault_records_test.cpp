// The vault's records: secret lookups and listings, secret and folder
// bodies, the refusals of the secret operations, Active Directory and SaaS
// accounts and their credential requests, and the credential verification
// state. What each writes (keys in byte order, HTML-safe), how absent, null
// and empty differ on reading, and which answers fail as a whole.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "apiclient/codec.h"
#include "apiclient/gen/credentials.h"
#include "apiclient/gen/errors.h"
#include "apiclient/gen/secrets.h"
#include "apiclient/gen/vault_accounts.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"
#include "apiclient/vault.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::Written;

// Fills in name and type but leaves the id unset, so the expected texts below show parents without
// an "id" key.
SecretResolveParent Parent(const char* name, const char* type) {
  return SecretResolveParent{}.SetName(name).SetType(type);
}

TEST(SecretLookup, TheFourFormsTheClientSends) {
  NullableSecretResolveParent rg, proj;
  rg.Set(Parent("ops & <dev>", "resource_group"));
  proj.Set(Parent("web", "project"));

  auto by_name = NewResolveSecretOrFolderRequest(rg, proj);
  // An empty path that was set explicitly is still written as "parent_folder_path":"", while the
  // lookup by id below, which never sets it, has no such key. Set and non-empty are different
  // questions here.
  by_name.SetParentFolderPath("").SetSecretName("db");
  EXPECT_EQ(Written(by_name),
            R"({"parent_folder_path":"","project":{"name":"web","type":"project"},)"
            R"("resource_group":{"name":"ops \u0026 \u003cdev\u003e","type":"resource_group"},)"
            R"("secret_name":"db"})");

  auto folder = NewResolveSecretOrFolderRequest(rg, proj);
  folder.SetParentFolderPath("/a/b").SetSecretFolderName("c");
  EXPECT_EQ(Written(folder),
            R"({"parent_folder_path":"/a/b","project":{"name":"web","type":"project"},)"
            R"("resource_group":{"name":"ops \u0026 \u003cdev\u003e","type":"resource_group"},)"
            R"("secret_folder_name":"c"})");

  auto by_id = NewResolveSecretOrFolderRequest(rg, proj);
  by_id.SetId("s1");
  EXPECT_EQ(Written(by_id), R"({"id":"s1","project":{"name":"web","type":"project"},)"
                            R"("resource_group":{"name":"ops \u0026 \u003cdev\u003e",)"
                            R"("type":"resource_group"}})");
  // The id has three states: a value, an explicit null and absent. SetIdNil keeps the key with
  // null, and UnsetId takes the key away again, so the two are not interchangeable.
  by_id.SetIdNil();
  EXPECT_NE(Written(by_id).find(R"("id":null)"), std::string::npos);
  by_id.UnsetId();
  EXPECT_EQ(Written(by_id).find(R"("id")"), std::string::npos);
}

TEST(SecretLookup, ParentsAreAlwaysWrittenAndTellNullFromMissing) {
  // Braces make two unset parents. Both keys still appear, as null, because this request writes
  // its parents whether or not they were given.
  EXPECT_EQ(Written(NewResolveSecretOrFolderRequest({}, {})),
            R"({"project":null,"resource_group":null})");

  // The three strings of a Golden are the input, the expected error (empty where reading succeeds)
  // and the text the record writes back afterwards. Here the input lacks "project", yet the output
  // has it as null.
  auto r = CheckGolden<ResolveSecretOrFolderRequest>(
      {R"({"resource_group":null})", "", R"({"project":null,"resource_group":null})"});
  // The Ok getters return a pointer to the value and a mark that the key was read. An explicit
  // null gives a null pointer with true, and a missing key gives false, a difference that is lost
  // once the record is written.
  EXPECT_EQ(r.GetResourceGroupOk().first, nullptr);
  EXPECT_TRUE(r.GetResourceGroupOk().second);
  EXPECT_FALSE(r.GetProjectOk().second);
  // The plain getter on a null parent yields an empty record instead of failing, so calls can be
  // chained on it.
  EXPECT_FALSE(r.GetResourceGroup().HasName());

  auto named = CheckGolden<ResolveSecretOrFolderRequest>(
      {R"({"project":{"id":"p1","type":"Project"}})", "",
       R"({"project":{"id":"p1","type":"Project"},"resource_group":null})"});
  EXPECT_EQ(named.GetProject().GetId(), "p1");
  // "Project" with a capital is kept and written back exactly, but does not count as a known type.
  // Matching is by exact case, and reading does not refuse it.
  EXPECT_FALSE(named.GetProject().GetType().IsValid());
}

TEST(SecretLookup, AnswerDescriptionPathAndParents) {
  // The unknown key "x" is dropped on reading. Both parents are written even when the answer held
  // neither, as {"id":""}, in contrast to the request above, which writes null.
  auto a = CheckGolden<ResolveSecretOrFolderResponse>(
      {R"({"id":"s","name":"n","description":null,"path":[],"x":1})", "",
       R"({"description":null,"id":"s","name":"n","path":[],"project":{"id":""},)"
       R"("resource_group":{"id":""}})"});
  // Null counts as present: HasDescription is true and the plain getter gives "". Telling null
  // from an empty text takes the Ok getter, whose pointer is null while its mark is true.
  EXPECT_TRUE(a.HasDescription());
  EXPECT_EQ(a.GetDescription(), "");
  EXPECT_EQ(a.GetDescriptionOk().first, nullptr);
  EXPECT_TRUE(a.GetDescriptionOk().second);
  EXPECT_TRUE(a.HasPath());
  EXPECT_EQ(a.GetResourceGroup().GetId(), "");

  auto b = CheckGolden<ResolveSecretOrFolderResponse>(
      {R"({"id":"s","name":"n","resource_group":{"id":"rg"},"project":{"id":"p"},)"
       R"("type":"folder","template":{"name":"t","description":null,"version":2}})",
       "",
       R"({"id":"s","name":"n","project":{"id":"p"},"resource_group":{"id":"rg"},)"
       R"("template":{"name":"t","version":2},"type":"folder"})"});
  // The answer's own description was absent. The template's was null and vanished from the output,
  // so inside a template null reads as absent, unlike the description of the answer itself.
  EXPECT_FALSE(b.HasDescription());
  EXPECT_FALSE(b.GetTemplate().HasDescription());
  EXPECT_EQ(b.GetResourceGroup().GetId(), "rg");
}

TEST(SecretRecords, SecretKeyOrderTemplateAndMaps) {
  // The keys come in reverse byte order, so the sorted output cannot be right by accident. The two
  // times have a fraction and a zone offset, and both must come back in the form they arrived in.
  const char* full =
      R"({"updated_by":"u","updated_at":"2026-01-02T03:04:05.5Z","template":{"k":[1]},)"
      R"("searchable_field_values":{},"path":[{"id":"f","name":"F"}],"name":"n","id":"i",)"
      R"("description":"d","created_by":"c","created_at":"2026-01-02T03:04:05+01:00"})";
  auto s = CheckGolden<Secret>(
      {full, "",
       R"({"created_at":"2026-01-02T03:04:05+01:00","created_by":"c","description":"d",)"
       R"("id":"i","name":"n","path":[{"id":"f","name":"F"}],"searchable_field_values":{},)"
       R"("template":{"k":[1]},"updated_at":"2026-01-02T03:04:05.5Z","updated_by":"u"})"});
  EXPECT_TRUE(s.HasSearchableFieldValues());
  EXPECT_TRUE(s.GetTemplateOk().second);

  // An empty template is present and written as {}. The id and name appear as "" although the
  // input lacked them, while the times and the other optional fields stay out.
  auto empty_template =
      CheckGolden<Secret>({R"({"template":{}})", "", R"({"id":"","name":"","template":{}})"});
  EXPECT_TRUE(empty_template.HasTemplate());

  // Only the free-form template answers an absent map with an empty one.
  for (auto text : {R"({})", R"({"template":null})"}) {
    // An absent and a null template behave alike: the pointer leads to an empty map and the mark
    // is false. Code that checks just the pointer would take a missing template for a present one.
    Secret none;
    ASSERT_TRUE(Unmarshal(text, none));
    EXPECT_FALSE(none.HasTemplate());
    auto [tmpl, ok] = none.GetTemplateOk();
    ASSERT_NE(tmpl, nullptr);
    EXPECT_TRUE(tmpl->empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(none.GetSearchableFieldValuesOk().first, nullptr);
    // The reveal answer follows the same rule for its template, while its plain text, also a map,
    // gives a null pointer when absent.
    SecretRevealResponse reveal;
    ASSERT_TRUE(Unmarshal(text, reveal));
    EXPECT_NE(reveal.GetTemplateOk().first, nullptr);
    EXPECT_FALSE(reveal.GetTemplateOk().second);
    EXPECT_EQ(reveal.GetPlainTextOk().first, nullptr);
  }
}

TEST(SecretRecords, ListingsKeepUnknownKindsAndTellAbsentFromEmpty) {
  // One shared set of list checks runs over the page types named here, so the cases below need to
  // look just at what the items hold.
  testutil::CheckOptionalListPages<
      ListSecretFolderItemsResponse, ListTopLevelSecretFoldersForUserResponse,
      ListActiveDirectoryDomainsResponse, ListActiveDirectoryAccountsEndUserResponse,
      ListSaasApplicationsAccessibleByUserResponse, ListServiceAccountsEndUserResponse>();
  auto item = CheckGolden<ListSecretFolderItemsResponse>(
      {R"({"list":[{"id":"i","name":"n","type":"archive","description":null}]})", "",
       R"({"list":[{"description":null,"id":"i","name":"n","project":{"id":""},)"
       R"("resource_group":{"id":""},"type":"archive"}]})"});
  EXPECT_FALSE(item.GetList()[0].GetType().IsValid());
  // This item has no description and none is written, whereas the null description of the item
  // above came back as null. Both kinds of item get their parents filled in with empty ids.
  auto search = CheckGolden<ListTopLevelSecretFoldersForUserResponse>(
      {R"({"list":[{"id":"i","name":"n","type":"folder","searchable_field_values":{"a":"b"}}]})",
       "",
       R"({"list":[{"id":"i","name":"n","project":{"id":""},"resource_group":{"id":""},)"
       R"("searchable_field_values":{"a":"b"},"type":"folder"}]})"});
  EXPECT_TRUE(search.GetList()[0].GetType().IsValid());

  // The wrong type sits at three depths: the list itself, a field of an item, and the path inside
  // an item. In each case the error comes out of reading the whole page and still matches
  // ErrWrongType.
  for (auto bad : {R"({"list":{}})", R"({"list":[{"id":1}]})", R"({"list":[{"path":{}}]})"}) {
    ListSecretFolderItemsResponse p;
    EXPECT_TRUE(errors::Is(Unmarshal(bad, p).error(), ErrWrongType())) << bad;
  }
}

// Reading an enumeration stores the text as it came; whether it is a known value is a separate
// question for IsValid. A value added by the server later therefore does not break reading, but
// callers must be ready for one they do not know.
TEST(SecretRecords, EnumerationsKeepAnyText) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : {Case{"available", true}, Case{"password_not_rotated", true},
                        Case{"Available", false}, Case{"reserved", false}}) {
    ResourceAvailabilityStatus s;
    ASSERT_TRUE(s.UnmarshalJSON(std::string("\"") + c.text + "\""));
    EXPECT_EQ(s.Value(), c.text);
    EXPECT_EQ(s.IsValid(), c.valid) << c.text;
  }
  // These lines pin the number of values and the position of some of them, so adding, removing or
  // reordering values can fail here even when reading and writing still work.
  EXPECT_EQ(AllowedResourceAvailabilityStatusEnumValues.size(), 6u);
  EXPECT_EQ(AllowedSecretTypeEnumValues[1], "key_value_secret");
  SecretType t;
  // A number is refused because an enumeration must be a JSON string. Any other spelling, such as
  // "Folder", is accepted and merely reported as not valid.
  EXPECT_FALSE(t.UnmarshalJSON("3"));
  EXPECT_TRUE(t.UnmarshalJSON(R"("Folder")"));
  EXPECT_FALSE(t.IsValid());
  EXPECT_EQ(AllowedServiceAccountStatusDetailEnumValues.size(), 11u);
  EXPECT_EQ(AllowedServiceAccountStatusDetailEnumValues[10], "ROTATION_PENDING");
  EXPECT_EQ(AllowedCredentialRevealVersionStatusEnumValues[2], "next");
}

TEST(SecretBodies, ConstructorsAndNullableDescriptions) {
  EXPECT_EQ(Written(NewSecretFolderCreateRequest("f")), R"({"name":"f"})");
  EXPECT_EQ(Written(NewSecretFolderCreateRequest("f").SetDescription("").SetParentFolderId("p")),
            R"({"description":"","name":"f","parent_folder_id":"p"})");
  // The constructor with defaults leaves the required name empty, and it is still written. A
  // caller that forgets to set it sends "name":"" and gets no error on writing.
  auto upd = NewSecretFolderUpdateRequestWithDefaults();
  EXPECT_EQ(Written(upd), R"({"name":""})");
  EXPECT_EQ(Written(upd.SetDescriptionNil()), R"({"description":null,"name":""})");

  auto s = NewSecretCreateOrUpdateRequestWithDefaults();
  // The setters change s in place and return it, so the steps down to the end of this test depend
  // on their order. The description goes from "" to null to unset, and that last step keeps it out
  // of the later texts.
  EXPECT_EQ(Written(s), R"({"name":"","parent_folder_id":""})");
  EXPECT_EQ(Written(s.SetDescription("")), R"({"description":"","name":"","parent_folder_id":""})");
  EXPECT_EQ(Written(s.SetDescriptionNil()),
            R"({"description":null,"name":"","parent_folder_id":""})");
  EXPECT_EQ(Written(s.UnsetDescription()), R"({"name":"","parent_folder_id":""})");

  // The sealed values travel as one JSON string, even when the JWE is JSON.
  EXPECT_FALSE(s.HasSecretJwe());
  EXPECT_EQ(s.GetSecretJwe(), "");
  EXPECT_EQ(s.GetSecretJweOk().first, nullptr);
  // The JWE here has quotes and HTML characters of its own. Writing escapes both, so
  // {"protected":"x"} becomes {\"protected\":\"x\"} inside the string, and the getter must return
  // the text without that escaping.
  s.SetSecretJwe(R"({"protected":"x","ciphertext":"<&>"})");
  EXPECT_EQ(Written(s), R"({"name":"","parent_folder_id":"","secret_jwe":)"
                        R"("{\"protected\":\"x\",\"ciphertext\":\"\u003c\u0026\u003e\"}"})");
  EXPECT_EQ(s.GetSecretJwe(), R"({"protected":"x","ciphertext":"<&>"})");
  ASSERT_NE(s.GetSecretJweOk().first, nullptr);
  EXPECT_EQ(s.GetSecretJweOk().first->Payload, s.GetSecretJwe());
  // Reading the written text back must restore the same JWE. A JSON object in its place is a wrong
  // type, even though the sealed value may itself be JSON text.
  SecretCreateOrUpdateRequest back;
  ASSERT_TRUE(Unmarshal(Written(s), back));
  EXPECT_EQ(back.GetSecretJwe(), s.GetSecretJwe());
  EXPECT_TRUE(errors::Is(Unmarshal(R"({"secret_jwe":{}})", back).error(), ErrWrongType()));

  // Version 0 and an empty map are set explicitly, so both are written. Leaving out values that
  // look empty would lose them.
  EXPECT_EQ(
      Written(s.SetTemplateVersion(0).SetPlainText(std::map<std::string, std::string>{})),
      std::string(R"({"name":"","parent_folder_id":"","plain_text":{},"secret_jwe":)") +
          R"("{\"protected\":\"x\",\"ciphertext\":\"\u003c\u0026\u003e\"}","template_version":0})");
}

TEST(SecretBodies, RevealRequestAndAnswer) {
  EXPECT_EQ(Written(SecretRevealRequest{}), "{}");
  SecretRevealRequest r;
  // A public key with no content still gives "public_key":{} once set, whereas the untouched
  // request above writes {}.
  r.SetPublicKey(RawJSONWebKey{});
  EXPECT_EQ(Written(r), R"({"public_key":{}})");
  EXPECT_EQ(Written(r.SetVersionStatus("latest")),
            R"({"public_key":{},"version_status":"latest"})");

  // The null description stays null and the empty list of sensitive fields counts as present. The
  // plain text is absent, yet its plain getter still gives an empty map.
  auto a = CheckGolden<SecretRevealResponse>(
      {R"({"id":"i","name":"n","secret_jwe":"e.y.j","description":null,"sensitive_fields":[]})", "",
       R"({"description":null,"id":"i","name":"n","secret_jwe":"e.y.j","sensitive_fields":[]})"});
  EXPECT_FALSE(a.HasPlainText());
  EXPECT_TRUE(a.GetPlainText().empty());
  EXPECT_TRUE(a.HasSensitiveFields());
  EXPECT_EQ(a.GetDescriptionOk().first, nullptr);
  EXPECT_TRUE(a.GetDescriptionOk().second);
  // Month 13 does not exist, and one unreadable time makes reading the whole answer fail, although
  // the id and name are well formed.
  SecretRevealResponse bad_time;
  EXPECT_FALSE(Unmarshal(R"({"id":"i","name":"n","created_at":"2026-13-01T00:00:00Z"})", bad_time));
}

// Runs the same cases over the record types it is given; the fold over the comma operator calls
// CheckGolden once per type for each case.
template <class... T>
void CheckForbidden() {
  // Stops the build when a type is left out of the list or added to it, so a shortened list cannot
  // quietly pass.
  static_assert(sizeof...(T) == 10);
  // A null list reads as absent and is not written, while [] stays []. An item with just an
  // identity and rule ids gets its required fields filled in with "" or false. After the wrong
  // type in the last case the record holds an empty list, not an absent one, hence {"list":[]}.
  const Golden cases[] = {
      {"{}", "", "{}"},
      {R"({"list":null,"extra":true})", "", "{}"},
      {R"({"list":[]})", "", R"({"list":[]})"},
      {R"({"list":[{"identity":"m1","rule_ids":["r"]}]})", "",
       R"({"list":[{"access_credential":"","brokered":false,"identity":"m1",)"
       R"("resource_status":"","rule_ids":["r"],"server_host_name":"","sudo_display_name":"",)"
       R"("user_access_type":""}]})"},
      {R"({"list":"m1"})", "json: cannot unmarshal string*", R"({"list":[]})"},
  };
  for (const Golden& g : cases) {
    (..., CheckGolden<T>(g));
  }
}

// Compares the first type with the rest and then recurses on the rest. For A, B, C that is A with
// B and C, then B with C, then C alone, which is trivially distinct. It needs at least one type.
template <class A, class... Rest>
constexpr bool AllDistinct() {
  if constexpr (sizeof...(Rest) == 0) {
    return true;
  } else {
    return (... && !std::is_same_v<A, Rest>)&&AllDistinct<Rest...>();
  }
}

// The shape checks alone would also pass if two names were aliases of one type, so distinctness is
// checked separately at compile time. Callers that tell refusals apart by type depend on it.
TEST(SecretRefusals, TenDistinctRecordsOfOneShape) {
  static_assert(AllDistinct<CreateSecretForbiddenResponse, CreateSecretFolderForbiddenResponse,
                            DeleteSecretForbiddenResponse, DeleteSecretFolderForbiddenResponse,
                            GetSecretForbiddenResponse, GetSecretFolderForbiddenResponse,
                            ListSecretFolderItemsForbiddenResponse, RevealSecretForbiddenResponse,
                            UpdateSecretForbiddenResponse, UpdateSecretFolderForbiddenResponse>());
  CheckForbidden<CreateSecretForbiddenResponse, CreateSecretFolderForbiddenResponse,
                 DeleteSecretForbiddenResponse, DeleteSecretFolderForbiddenResponse,
                 GetSecretForbiddenResponse, GetSecretFolderForbiddenResponse,
                 ListSecretFolderItemsForbiddenResponse, RevealSecretForbiddenResponse,
                 UpdateSecretForbiddenResponse, UpdateSecretFolderForbiddenResponse>();
  GetSecretForbiddenResponse r;
  ASSERT_TRUE(Unmarshal(R"({"list":[]})", r));
  // An empty list counts as present, so HasList does not say that there are entries.
  EXPECT_TRUE(r.HasList());
  EXPECT_TRUE(r.GetList().empty());
}

// The same body is read by two records. The bad request has no field for "type" and drops it
// without filling Nottype, while the internal error keeps it and writes it back.
TEST(ErrorRecordsOfTheVault, TypeIsSkippedWhereTheFirstKeyIsNottype) {
  const char* body = R"({"type":"t","code":400,"message":"m"})";
  auto bad = CheckGolden<BadRequestResponse>({body, "", R"({"code":400,"message":"m"})"});
  EXPECT_FALSE(bad.HasNottype());
  auto internal = CheckGolden<InternalServerErrorResponse>(
      {body, "", R"({"code":400,"message":"m","type":"t"})"});
  EXPECT_EQ(internal.GetType(), "t");
}

TEST(ActiveDirectoryRecords, DomainsAccountsAndRequiredLists) {
  // The status and the app instance id were missing and are written as "", so in the output an
  // empty status cannot be told from one the server never sent.
  auto d = CheckGolden<ActiveDirectoryDomain>(
      {R"({"id":"c1","domain":"corp.example"})", "",
       R"({"domain":"corp.example","id":"c1","status":"","vemo_app_instance_id":""})"});
  EXPECT_EQ(d.GetStatus(), "");
  CheckGolden<ActiveDirectoryDomain>(
      {R"({"status":"pending"})", "",
       R"({"domain":"","id":"","status":"pending","vemo_app_instance_id":""})"});

  // The account is absent and stays out of the output, while the checkout details that were
  // present gain "checkout_enabled":false. The getter for the absent account still returns an
  // empty record that can be asked about its fields.
  auto e = CheckGolden<ActiveDirectoryAccountEndUserList>(
      {R"({"checkout_details":{"current_user_checkout_expires_at":"2026-01-02T03:04:05Z"}})", "",
       R"({"checkout_details":{"checkout_enabled":false,)"
       R"("current_user_checkout_expires_at":"2026-01-02T03:04:05Z"}})"});
  EXPECT_FALSE(e.HasAccount());
  EXPECT_FALSE(e.GetAccount().HasAccountStatusDetail());
  // The bad time lies in the details of one item, yet reading the whole page fails.
  ListActiveDirectoryAccountsEndUserResponse bad;
  EXPECT_FALSE(Unmarshal(
      R"({"list":[{"checkout_details":{"current_user_checkout_expires_at":"soon"}}]})", bad));

  // Required lists are written as null while they hold none.
  CheckGolden<ListUAMForActiveDirectoryAccountResponse>({"{}", "", R"({"list":null})"});
  CheckGolden<ListUAMForServiceAccountResponse>({R"({"list":null})", "", R"({"list":null})"});
  // An empty list stays [] and is not turned into null, so a server that answers with no entries
  // is told apart from one that sent no list.
  auto uam =
      CheckGolden<ListUAMForServiceAccountResponse>({R"({"list":[]})", "", R"({"list":[]})"});
  EXPECT_TRUE(uam.GetListOk().second);
  EXPECT_EQ(Written(ActiveDirectoryAccountsRevealCredentialsResponse{}), R"({"password_jwe":""})");
}

TEST(AccessMethodWithRuleIds, RuleIdsAreAlwaysWritten) {
  const std::string bare =
      R"({"access_credential":"","brokered":false,"identity":"","resource_status":"",)"
      R"("rule_ids":null,"server_host_name":"","sudo_display_name":"","user_access_type":""})";
  EXPECT_EQ(Written(UserAccessMethodWithRuleIds{}), bare);
  UserAccessMethodWithRuleIds m;
  // The mark is true although nothing was set, because for this required field it does not tell
  // whether a list is there. Check the pointer instead, which is null until there is a list.
  EXPECT_TRUE(m.GetRuleIdsOk().second);
  EXPECT_EQ(m.GetRuleIdsOk().first, nullptr);

  struct Case {
    const char* method;  // a UserAccessMethod as the server lists it
    const char* as_with_rule_ids;
  };
  // The cases take rule ids from absent, through empty, to filled: the results are null, [] and
  // ["r1"]. The last one also has a time with a fraction and an offset, typed details and
  // conditionals, which must survive the conversion unchanged.
  const Case cases[] = {
      {R"({"identity":"alice"})",
       R"({"access_credential":"","brokered":false,"identity":"alice","resource_status":"",)"
       R"("rule_ids":null,"server_host_name":"","sudo_display_name":"","user_access_type":""})"},
      {R"({"identity":"a","rule_ids":[],"short_text":"s"})",
       R"({"access_credential":"","brokered":false,"identity":"a","resource_status":"",)"
       R"("rule_ids":[],"server_host_name":"","short_text":"s","sudo_display_name":"",)"
       R"("user_access_type":""})"},
      {R"({"identity":"a","rule_ids":["r1"],"current_user_checkout_expires_at":"2026-01-02T03:04:05.25+02:00",)"
       R"("details":{"_type":"secret","secret_id":"s1"},"conditionals":[{"type":"mfa"}]})",
       R"({"access_credential":"","brokered":false,"conditionals":[{"type":"mfa"}],)"
       R"("current_user_checkout_expires_at":"2026-01-02T03:04:05.25+02:00",)"
       R"("details":{"_type":"secret","secret_id":"s1"},"identity":"a","resource_status":"",)"
       R"("rule_ids":["r1"],"server_host_name":"","sudo_display_name":"","user_access_type":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    UserAccessMethod um;
    ASSERT_TRUE(Unmarshal(c.method, um));
    // The conversion goes by way of the method's JSON, as the error text checked below shows. It
    // can therefore fail, and the result must be tested before it is used.
    auto with = UserAccessMethodWithRuleIdsFrom(um);
    ASSERT_TRUE(with) << with.error().Message();
    EXPECT_EQ(Written(*with), c.as_with_rule_ids);
    EXPECT_EQ(with->GetCurrentUserCheckoutExpiresAt(), um.GetCurrentUserCheckoutExpiresAt());
  }
  // The server-account reveal carries the method itself: no rule ids key.
  ServerAccountsRevealCredentialsRequest srv;
  // The identity is the one field set here. The public key was never set and is still written as
  // {}, as are the method's required fields with their empty values.
  srv.SetUserAccessMethod(UserAccessMethod{}.SetIdentity("a"));
  EXPECT_EQ(Written(srv),
            R"({"public_key":{},"user_access_method":{"access_credential":"","brokered":false,)"
            R"("identity":"a","resource_status":"","server_host_name":"","sudo_display_name":"",)"
            R"("user_access_type":""}})");

  // 253402300800 is the first second of year 10000 in UTC, and the added 86400 moves it one day
  // further, so it lies in that year at any zone offset. RFC 3339 has just four digits for the
  // year, so the time cannot be written and the conversion must report that.
  UserAccessMethod unwritable;
  unwritable.SetCurrentUserCheckoutExpiresAt(
      timestamp::Unix(253402300800 + 86400, 0));  // year 10000
  auto failed = UserAccessMethodWithRuleIdsFrom(unwritable);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("failed to marshal UserAccessMethod: "))
      << failed.error().Message();
}

TEST(SaasRecords, InstanceTimesVrnAndStrategy) {
  // Null has two outcomes here: the required rotation strategy becomes "" and is written, while
  // the optional logo URL is treated as absent. Missing times are written as the zero time. The
  // text behind c_str() is a temporary that lives until the end of the full expression, so it
  // outlasts the call but must not be kept.
  auto inst = CheckGolden<SaasApplicationInstance>(
      {R"({"app_instance_id":"a1","app_instance_vrn":"vrn:x","password_rotation_strategy":null,)"
       R"("app_logo_url":null})",
       "",
       (std::string(
            R"({"app_instance_id":"a1","app_instance_name":"","app_instance_vrn":"vrn:x",)") +
        R"("created_at":")" + testutil::kZeroTime +
        R"(","global_app_name":"","password_rotation_strategy":"",)" +
        R"("team_id":"","updated_at":")" + testutil::kZeroTime + "\"}")
           .c_str()});
  EXPECT_FALSE(inst.HasAppLogoUrl());
  EXPECT_EQ(inst.GetAppInstanceVrn(), "vrn:x");
  // An unknown strategy is kept and written back, just as with the other enumerations, and one
  // time may be given while the other falls back to the zero time.
  auto odd = CheckGolden<SaasApplicationInstance>(
      {R"({"password_rotation_strategy":"USING_MAGIC","created_at":"2026-01-02T03:04:05Z"})", "",
       (std::string(R"({"app_instance_id":"","app_instance_name":"","app_instance_vrn":"",)") +
        R"("created_at":"2026-01-02T03:04:05Z","global_app_name":"",)" +
        R"("password_rotation_strategy":"USING_MAGIC","team_id":"","updated_at":")" +
        testutil::kZeroTime + "\"}")
           .c_str()});
  EXPECT_FALSE(odd.GetPasswordRotationStrategy().IsValid());
  // A time that cannot be parsed and a number in place of text both fail the whole instance.
  for (auto bad : {R"({"created_at":"yesterday"})", R"({"app_instance_vrn":7})"}) {
    SaasApplicationInstance s;
    EXPECT_FALSE(Unmarshal(bad, s)) << bad;
  }
}

TEST(SaasRecords, AccountsAndCredentialBodies) {
  const char* account = R"({"id":"i","name":"n","username":"u","lcm_sync_possible":true,)"
                        R"("availability_status":"available","account_status":"INFO",)"
                        R"("account_status_detail":"VAULTED","description":"d"})";
  // The same text is read into two account types. The plain one has no description and drops it
  // without an error, while the SaaS one keeps it.
  SaasServiceAccountEndUserAccount saas;
  ServiceAccountEndUserAccount plain;
  ASSERT_TRUE(Unmarshal(account, saas));
  ASSERT_TRUE(Unmarshal(account, plain));
  EXPECT_EQ(Written(plain),
            R"({"account_status":"INFO","account_status_detail":"VAULTED",)"
            R"("availability_status":"available","id":"i","lcm_sync_possible":true,"name":"n",)"
            R"("username":"u"})");
  EXPECT_EQ(saas.GetDescription(), "d");

  // The missing account is written as {} because its fields are optional, while the verification,
  // once present, writes its nullable fields as null. The absent checkout flag becomes false.
  auto user = CheckGolden<SaasServiceAccountEndUser>(
      {R"({"rotation":{"password_change_error_count":3},)"
       R"("verification":{"state":"IN_PROGRESS"},"checkout_details":{"last_checked_out_by":"bob"}})",
       "",
       R"({"account":{},"checkout_details":{"checkout_enabled":false,"last_checked_out_by":"bob"},)"
       R"("rotation":{"password_change_error_count":3},"verification":{"request_id":null,)"
       R"("result":null,"started_at":null,"state":"IN_PROGRESS","updated_at":null}})"});
  EXPECT_EQ(user.GetRotation().GetPasswordChangeErrorCount(), 3);
  // The getter gives 0 for a counter that was not sent, so Has must be asked before 0 is taken for
  // a real count.
  EXPECT_EQ(user.GetRotation().GetPasswordChangeSuccessCount(), 0);
  EXPECT_FALSE(user.GetRotation().HasPasswordChangeSuccessCount());

  // This request holds the method variant with rule ids, so "rule_ids":null appears even when
  // nothing is set, unlike in the server account request.
  ServiceAccountsRevealCredentialsRequest reveal;
  EXPECT_EQ(Written(reveal), std::string(R"({"public_key":{},"user_access_method":)") +
                                 R"({"access_credential":"","brokered":false,"identity":"",)"
                                 R"("resource_status":"","rule_ids":null,"server_host_name":"",)"
                                 R"("sudo_display_name":"","user_access_type":""}})");
  // A search backwards from position 0 can match just at the start, so this tests the prefix. As
  // keys are sorted, it also shows that no public key or password is written, since those would
  // come before user_access_method.
  EXPECT_EQ(
      Written(ServiceAccountsRotateCredentialsRequest{}).rfind(R"({"user_access_method":{)", 0),
      0u);
  ServiceAccountsUpdateCredentialsRequest update;
  EXPECT_EQ(Written(update).find("sync_downstream"), std::string::npos);
  // An explicit false is written, while the untouched field leaves no key, so the server can tell
  // "do not sync" from "not stated".
  update.SetSyncDownstream(false);
  EXPECT_NE(Written(update).find(R"("sync_downstream":false)"), std::string::npos);
  EXPECT_EQ(Written(update).rfind(R"({"password_jwe":"",)", 0), 0u);
}

TEST(CredentialVerification, RequiredNullableFieldsAndTheirSetMark) {
  const std::string all_null =
      R"({"request_id":null,"result":null,"started_at":null,"state":"IN_PROGRESS","updated_at":null})";
  auto missing = CheckGolden<CredentialVerificationAccountDetails>(
      {R"({"state":"IN_PROGRESS"})", "", all_null.c_str()});
  // The missing result gives "" from the plain getter, and a null pointer with false from the Ok
  // getter. The null result below differs just in the mark, and both are written as null.
  EXPECT_EQ(missing.GetResult(), "");
  EXPECT_EQ(missing.GetResultOk().first, nullptr);
  EXPECT_FALSE(missing.GetResultOk().second);

  auto null_result = CheckGolden<CredentialVerificationAccountDetails>(
      {R"({"state":"COMPLETED","result":null})", "",
       R"({"request_id":null,"result":null,"started_at":null,"state":"COMPLETED","updated_at":null})"});
  EXPECT_EQ(null_result.GetResultOk().first, nullptr);
  EXPECT_TRUE(null_result.GetResultOk().second);

  auto verified = CheckGolden<CredentialVerificationAccountDetails>(
      {R"({"state":"COMPLETED","result":"VERIFIED","started_at":"2026-01-02T03:04:05Z"})", "",
       R"({"request_id":null,"result":"VERIFIED","started_at":"2026-01-02T03:04:05Z",)"
       R"("state":"COMPLETED","updated_at":null})"});
  EXPECT_EQ(verified.GetResult(), "VERIFIED");
  EXPECT_TRUE(verified.GetStartedAtOk().second);
  // The given start time is compared as a parsed time, while the update time, which is null,
  // yields the zero time from its getter. A caller must not take that for a real moment.
  EXPECT_EQ(verified.GetStartedAt(), *timestamp::Parse("2026-01-02T03:04:05Z"));
  EXPECT_EQ(verified.GetUpdatedAt(), timestamp::Time{});

  CheckGolden<CredentialVerificationAccountDetails>(
      {R"({"state":null,"result":"STALE"})", "",
       R"({"request_id":null,"result":"STALE","started_at":null,"state":"","updated_at":null})"});
  // After the wrong type the result is written as "" and not null, so the failed read leaves the
  // field set to an empty value. A record whose reading failed should not be taken for one that
  // had no result.
  CheckGolden<CredentialVerificationAccountDetails>(
      {R"({"result":7})", "json: cannot unmarshal number*",
       R"({"request_id":null,"result":"","started_at":null,"state":"","updated_at":null})"});

  CredentialVerificationAccountDetails fresh;
  fresh.SetResult("OUT_OF_SYNC");
  EXPECT_NE(Written(fresh).find(R"("result":"OUT_OF_SYNC")"), std::string::npos);
  // Unset clears both the value and its mark, but the key stays in the output as null because it
  // is required.
  fresh.Result.Unset();
  EXPECT_FALSE(fresh.Result.IsSet());
  EXPECT_NE(Written(fresh).find(R"("result":null)"), std::string::npos);
}

// 2147483647 is the largest 32-bit signed value and is accepted; one more is refused instead of
// wrapping round to a negative count. A fraction and a quoted number are refused too. A refused
// counter stays present with the value 0, so the error has to be checked before the count is read.
TEST(CredentialVerification, CountersOutsideInt32FailTheHoldingAnswer) {
  const Golden cases[] = {
      {R"({"password_change_success_count":2147483647})", "",
       R"({"password_change_success_count":2147483647})"},
      {R"({"password_change_success_count":2147483648})", "json: cannot unmarshal number*",
       R"({"password_change_success_count":0})"},
      {R"({"password_change_error_count":1.5})", "json: cannot unmarshal number*",
       R"({"password_change_error_count":0})"},
      {R"({"password_change_error_count":"3"})", "json: cannot unmarshal string*",
       R"({"password_change_error_count":0})"},
  };
  for (const Golden& g : cases) CheckGolden<AccountPasswordChangeDetails>(g);
  // The counter lies inside the rotation record, yet its error is what reading the outer record
  // returns, and it still matches ErrWrongType there.
  SaasServiceAccountEndUser holder;
  auto st = Unmarshal(
      R"({"account":{"id":"a"},"rotation":{"password_change_success_count":2147483648}})", holder);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrWrongType()));
  EXPECT_EQ(holder.GetAccount().GetId(), "a");  // the rest was read beside the error
}

}  // namespace
}  // namespace apiclient
