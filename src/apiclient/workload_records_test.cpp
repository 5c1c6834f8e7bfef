// Workload identity records: connections of each kind with their
// configurations and conditions, the issuer exchange, API keys with and
// without their secret, validation metadata and roles. What is written back
// is the test of what was read: every field shows in the text.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "apiclient/codec.h"
#include "apiclient/gen/workload_api_keys.h"
#include "apiclient/gen/workload_connections.h"
#include "apiclient/gen/workload_roles.h"
#include "apiclient/golden_test_util.h"
#include "apiclient/sentinels.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::Golden;
using testutil::Written;

// Types of one shape stay types of their own.
static_assert(!std::is_same_v<WorkloadConnectionJWTConfigJwks, WorkloadConnectionAuthzDetailsJwks>);
static_assert(
    !std::is_same_v<WorkloadConnectionAPIKeyCreatedBy, WorkloadConnectionAPIKeyUpdatedBy>);
// Neither the key with its secret nor the role with its server user name derives from the plain
// record, so neither can be sliced into it through a base reference. The tests below get the plain
// form by reading the same text as the other type.
static_assert(!std::is_base_of_v<WorkloadConnectionAPIKey, WorkloadConnectionAPIKeyWithSecret>);
static_assert(!std::is_base_of_v<WorkloadRole, WorkloadRoleWithServerUsername>);
static_assert(!std::is_convertible_v<WorkloadConnectionAPIKeyLastRotatedBy, NamedObject>);

// Reads text, checks what is written, then reads that again and checks it
// is written the same: nothing read is lost or changed on the way back.
template <class T>
T RoundTrip(const std::string& text, const std::string& want) {
  // Adds the text to the failure messages below, so the failing record can be told apart when this
  // is called in a loop.
  SCOPED_TRACE(text);
  T first;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a T.
  EXPECT_TRUE(Unmarshal(text, first));
  EXPECT_EQ(Written(first), want);
  T second;
  // Reads the written text, not the original, into a new record. Key order, key case and unknown
  // members may differ from the input on the first pass, but from here on the text has to stay as
  // it is.
  EXPECT_TRUE(Unmarshal(Written(first), second));
  EXPECT_EQ(Written(second), want);
  return first;
}

// text with its one occurrence of part taken out.
std::string Without(std::string text, std::string_view part) {
  const size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  // Calling erase with npos would throw, so a missing part is reported above and the text comes
  // back unchanged. Callers put the trailing comma into part, so that what remains is still valid
  // JSON.
  return at == std::string::npos ? text : text.erase(at, part.size());
}

// The ten members a key record always writes, all zero but the status.
std::string ZeroKeyFields(const std::string& status = "") {
  // Returns the members without braces, so a caller can put optional ones in front, as in
  // {"claims":{}, followed by this and a closing brace. That works for keys sorting before
  // created_at, such as api_key and claims; a member that falls between these ten needs a text of
  // its own.
  return std::string(R"("created_at":")") + testutil::kZeroTime + R"(","created_by":{"id":""},)" +
         R"("credential_id":"","description":"","id":"","name":"","status":")" + status + R"(",)" +
         R"("updated_at":")" + testutil::kZeroTime +
         R"(","updated_by":{"id":""},"workload_connection_id":"")";
}

// An untouched record writes its required members with zero values and leaves the optional ones
// out. Setting a member, even to zero, makes it present: SetMissing(false) adds "missing":false
// and SetDescription("") adds an empty description.
TEST(WorkloadRecords, NewRecordsWriteTheirRequiredKeysOnly) {
  const std::string key = ZeroKeyFields();
  // A required list tells unset from empty: keys left alone is written as null, and SetKeys({}) as
  // []. An optional list left alone, such as the one in the list answers, is not written at all.
  // Required nested records appear with their own required members, as in "created_by":{"id":""}.
  const std::pair<std::string, std::string> cases[] = {
      {Written(WorkloadConnection{}),
       R"({"description":"","name":"","token_ttl_in_seconds":0,"type":""})"},
      {Written(CreateWorkloadConnectionRequest{}),
       R"({"description":"","name":"","token_ttl_in_seconds":0,"type":""})"},
      {Written(UpdateWorkloadConnectionRequest{}),
       R"({"description":"","name":"","token_ttl_in_seconds":0})"},
      {Written(UpdateWorkloadConnectionStatusRequest{}), R"({"status":""})"},
      {Written(ListWorkloadConnectionsResponse{}), "{}"},
      {Written(PreconditionRequiredResponse{}), "{}"},
      {Written(WorkloadCondition{}), R"({"matcher":"","name":""})"},
      {Written(WorkloadConnectionJWTConfig{}), "{}"},
      {Written(WorkloadConnectionJWTConfigJwks{}), R"({"keys":null})"},
      {Written(WorkloadConnectionAuthzDetailsJwks{}.SetKeys({})), R"({"keys":[]})"},
      {Written(WorkloadConnectionAWSIAMConfig{}), R"({"account_id":""})"},
      {Written(WorkloadConnectionAuthzDetails{}), R"({"status":""})"},
      {Written(WorkloadConnectionBecomeIssuerRequest{}), R"({"public_key":{}})"},
      {Written(WorkloadConnectionBecomeIssuerResponse{}),
       R"({"cedar_policy":"","name":"","team_id":"","token_ttl_in_seconds":0,)"
       R"("workload_connection_id":"","workload_connection_type":"","workload_identity_claim":""})"},
      {Written(WorkloadConnectionAPIKey{}), "{" + key + "}"},
      {Written(WorkloadConnectionAPIKeyWithSecret{}), R"({"api_key":"",)" + key + "}"},
      {Written(WorkloadConnectionAPIKeyValidationMetadata{}),
       "{" + std::string(R"("created_at":")") + testutil::kZeroTime +
           R"(","created_by":{"id":""},"credential_id":"","description":"","id":"","name":"",)"
           R"("secret_hash":"","secret_hash_version":0,"status":"","updated_at":")" +
           testutil::kZeroTime + R"(","updated_by":{"id":""},"workload_connection_id":""})"},
      {Written(WorkloadConnectionAPIKeyCreatedBy{}), R"({"id":""})"},
      {Written(WorkloadConnectionAPIKeyLastRotatedBy{}.SetMissing(false)),
       R"({"id":"","missing":false})"},
      {Written(CreateWorkloadConnectionAPIKeyRequest{}), R"({"name":""})"},
      {Written(CreateWorkloadConnectionAPIKeyRequest{}.SetDescription("")),
       R"({"description":"","name":""})"},
      {Written(ListWorkloadConnectionAPIKeys{}), "{}"},
      {Written(WorkloadConnectionAPIKeyConfig{}),
       R"({"secret_hash_key":"","workload_connection_public_keys":{"keys":null}})"},
      {Written(WorkloadRole{}), R"({"description":"","name":"","requirements":null})"},
      {Written(WorkloadRole{}.SetRequirements({}).SetId("r1")),
       R"({"description":"","id":"r1","name":"","requirements":[]})"},
      {Written(WorkloadRoleRequirement{}), R"({"workload_connection":{"id":""}})"},
      {Written(WorkloadRoleConnection{}), R"({"id":""})"},
      {Written(WorkloadRoleAuthzDetails{}), R"({"workload_role_id":""})"},
      {Written(ListWorkloadRolesResponse{}.SetList({})), R"({"list":[]})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(WorkloadRecords, ConnectionOfEachKindReadAndWrittenWhole) {
  // All sixteen members are filled and stand sorted by key, as the writer puts them, so one text
  // serves as input and as expected output. The times differ in offset and in the digits of their
  // fraction, and both have to come back unchanged.
  const std::string all16 =
      R"({"aws_iam_config":{"account_id":"123456789012"},)"
      R"("conditions":[{"matcher":"STARTS_WITH","name":"sub","value":"repo:acme/"},)"
      R"({"matcher":"EXISTS","name":"aud"}],)"
      R"("created_at":"2026-01-02T03:04:05.5+02:00","created_by":{"id":"u1","name":"ann","type":"user"},)"
      R"("description":"deploys","id":"wc-1",)"
      R"("jwt_config":{"jwks":{"keys":[{"crv":"P-256","kid":"k1","kty":"EC","x":"AQ","y":"Ag"}]},)"
      R"("jwks_url":"https://issuer.example/jwks"},)"
      R"("last_activated_at":"2026-01-03T00:00:00Z","last_activated_by":{"id":"u2","missing":true},)"
      R"("name":"ci","status":"ACTIVE","token_ttl_in_seconds":9007199254740993,"type":"JWT",)"
      R"("updated_at":"2026-01-02T03:04:05.123456789-07:30","updated_by":{"id":"u1"},)"
      R"("workload_identity_claim":"sub"})";
  auto c = RoundTrip<WorkloadConnection>(all16, all16);
  // Had the number passed through a double, it would come back as 9007199254740992.
  EXPECT_EQ(c.GetTokenTtlInSeconds(), 9007199254740993);  // 2^53 + 1, exact
  EXPECT_EQ(c.GetConditions().size(), 2u);
  // The second condition has no value in the text and reads as absent, not as an empty string; a
  // value present but empty would have shown in the round trip.
  EXPECT_FALSE(c.GetConditions()[1].HasValue());
  EXPECT_EQ(c.GetJwtConfig().GetJwks().GetKeys()[0].GetKid(), "k1");
  EXPECT_TRUE(c.GetType().IsValid());
  EXPECT_TRUE(c.GetLastActivatedBy().GetMissing());

  // Each kind, with the configuration it usually carries.
  const char* kinds[] = {
      R"({"description":"","jwt_config":{"jwks_url":"u"},"name":"a","token_ttl_in_seconds":60,"type":"JWT"})",
      R"({"description":"","jwt_config":{"jwks":{"keys":[]}},"name":"b","token_ttl_in_seconds":0,"type":"JWT_STATIC"})",
      R"({"description":"","name":"c","status":"DRAFT","token_ttl_in_seconds":-1,"type":"API_KEY"})",
      R"({"aws_iam_config":{"account_id":"1"},"description":"","name":"d","token_ttl_in_seconds":3600,"type":"AWS_IAM"})",
  };
  // Zero and -1 both pass as token_ttl_in_seconds: reading puts no such limit on the number. A
  // connection need not carry a configuration either, as the API_KEY row shows.
  for (const char* k : kinds) EXPECT_TRUE(RoundTrip<WorkloadConnection>(k, k).GetType().IsValid());
}

TEST(WorkloadRecords, PresenceOfListsMapsAndOptionalRecords) {
  // A row holds the input, the expected error and the text written afterwards; an empty error
  // means that the read has to succeed.
  const Golden cases[] = {
      // "conditions" absent, null and [] on a connection.
      {R"({"conditions":null})", "",
       R"({"description":"","name":"","token_ttl_in_seconds":0,"type":""})"},
      {R"({"conditions":[]})", "",
       R"({"conditions":[],"description":"","name":"","token_ttl_in_seconds":0,"type":""})"},
      {R"({"list":[{"Name":"x","TYPE":"AWS_IAM"}]})", "",
       R"({"list":[{"description":"","name":"x","token_ttl_in_seconds":0,"type":"AWS_IAM"}]})"},
  };
  // null and a missing key end up the same, absent and not written, while [] stays present and is
  // written again.
  auto c = CheckGolden<WorkloadConnection>(cases[0]);
  EXPECT_FALSE(c.HasConditions());
  EXPECT_TRUE(CheckGolden<WorkloadConnection>(cases[1]).HasConditions());
  // Name and TYPE are found although the members are name and type: keys match without regard to
  // case and are written in the record's own spelling.
  EXPECT_EQ(CheckGolden<ListWorkloadConnectionsResponse>(cases[2]).GetList()[0].GetName(), "x");
  testutil::CheckOptionalListPages<ListWorkloadConnectionsResponse, ListWorkloadConnectionAPIKeys,
                                   ListWorkloadRolesResponse>();

  // Both configurations go out together, whatever the kind.
  CreateWorkloadConnectionRequest create;
  // The kind matches neither of the two configurations set below, and both are still written. The
  // record does not tie them to its type, so setting the right one is up to the caller.
  create.SetName("n").SetType(WorkloadConnectionType("API_KEY"));
  create.SetJwtConfig(WorkloadConnectionJWTConfig{}.SetJwksUrl("u"));
  create.SetAwsIamConfig(WorkloadConnectionAWSIAMConfig{}.SetAccountId("7"));
  EXPECT_EQ(
      Written(create),
      R"({"aws_iam_config":{"account_id":"7"},"description":"","jwt_config":{"jwks_url":"u"},)"
      R"("name":"n","token_ttl_in_seconds":0,"type":"API_KEY"})");

  // "claims": {} present and empty, null or missing absent.
  const std::string key = ZeroKeyFields();
  // The expected text is a temporary string whose c_str pointer lives until the end of this full
  // expression. That is long enough for the call, but a row kept in a variable would be left with
  // a dangling pointer.
  auto empty = CheckGolden<WorkloadConnectionAPIKey>(
      {R"({"claims":{}})", "", (R"({"claims":{},)" + key + "}").c_str()});
  EXPECT_TRUE(empty.HasClaims());
  EXPECT_TRUE(empty.GetClaims().empty());
  auto null =
      CheckGolden<WorkloadConnectionAPIKey>({R"({"claims":null})", "", ("{" + key + "}").c_str()});
  EXPECT_FALSE(null.HasClaims());
  // The pointer is null for an absent map, so a caller has to test it before reading through it.
  EXPECT_EQ(null.GetClaimsOk().first, nullptr);
  EXPECT_EQ(Written(CreateWorkloadConnectionAPIKeyRequest{}.SetClaims(
                std::map<std::string, std::string>{{"z", "1"}, {"env", "<prod>"}})),
            R"({"claims":{"env":"\u003cprod\u003e","z":"1"},"name":""})");

  // An absent optional record reads as an empty one of its type.
  EXPECT_FALSE(null.HasLastRotatedBy());
  EXPECT_EQ(null.GetLastRotatedBy().GetId(), "");
  EXPECT_FALSE(null.GetLastRotatedBy().HasMissing());
  EXPECT_FALSE(null.HasRevokedAt());
  EXPECT_EQ(*null.GetRevokedAt().FormatRFC3339(), testutil::kZeroTime);
  WorkloadConnectionBecomeIssuerResponse issuer;
  EXPECT_FALSE(issuer.HasAwsIamConfig());
  EXPECT_EQ(issuer.GetAwsIamConfig().GetAccountId(), "");
  // Getters can be chained through an absent configuration without a Has test in between; the end
  // of the chain is an empty list.
  EXPECT_TRUE(issuer.GetApiKeyConfig().GetWorkloadConnectionPublicKeys().GetKeys().empty());
}

TEST(WorkloadRecords, EnumerationsKeepAnyTextAndNullKeepsAFilledOne) {
  // Reading takes whatever text the status holds and keeps it; whether the value is in the table
  // is a separate question that only IsValid answers. Code that acts on a status therefore has to
  // expect unlisted texts.
  auto k = CheckGolden<WorkloadConnectionAPIKey>(
      {R"({"status":"active"})", "", ("{" + ZeroKeyFields("active") + "}").c_str()});
  EXPECT_EQ(k.GetStatus().Value(), "active");
  EXPECT_FALSE(k.GetStatus().IsValid());
  // Ties the table to IsValid: a value added to the one but not accepted by the other fails here.
  for (auto v : AllowedWorkloadConnectionAPIKeyStatusEnumValues) {
    EXPECT_TRUE(WorkloadConnectionAPIKeyStatus(std::string(v)).IsValid());
  }
  EXPECT_FALSE(WorkloadConnectionType("jwt").IsValid());
  EXPECT_FALSE(WorkloadAttributeMatcher("equals").IsValid());
  EXPECT_EQ(AllowedWorkloadConnectionTypeEnumValues.size(), 4u);
  // These checks fix positions as well as contents, so a value inserted ahead of INACTIVE or
  // EXISTS would fail them.
  EXPECT_EQ(AllowedWorkloadConnectionStatusEnumValues[2], "INACTIVE");
  EXPECT_EQ(AllowedWorkloadAttributeMatcherEnumValues[1], "EXISTS");

  // null over a filled required enumeration keeps it; over an optional one
  // makes it absent.
  WorkloadConnection c;
  // Both reads go into the same record, and the second works on what the first left there. ASSERT
  // is used because the checks below mean nothing without that starting state.
  ASSERT_TRUE(Unmarshal(R"({"type":"JWT","status":"ACTIVE"})", c));
  ASSERT_TRUE(Unmarshal(R"({"type":null,"status":null})", c));
  EXPECT_EQ(c.GetType().Value(), "JWT");
  EXPECT_FALSE(c.HasStatus());
  WorkloadCondition cond;
  cond.SetMatcher(WorkloadAttributeMatcher("EQUALS"));
  ASSERT_TRUE(Unmarshal(R"({"matcher":null})", cond));
  EXPECT_EQ(cond.GetMatcher().Value(), "EQUALS");
  // The enumeration's own reader still stores the empty text.
  WorkloadConnectionType t("JWT");
  // Called directly, the enumeration turns null into the empty text. The JWT kept above therefore
  // depends on the record's reader not letting null overwrite a required enumeration.
  ASSERT_TRUE(t.UnmarshalJSON("null"));
  EXPECT_EQ(t.Value(), "");
}

// A wrong type fails the read but does not end it: the field at fault keeps its zero and the
// remaining ones are still filled.
TEST(WorkloadRecords, WrongTypesFailTheReadWithTheDecodersText) {
  // 9223372036854775808 is one more than the largest int64, so it is refused with its digits in
  // the message, and the name after it is still read. In the nested row the message names the
  // innermost record, WorkloadCondition, and the list still gets its element, with an empty
  // matcher.
  const Golden cases[] = {
      {R"({"token_ttl_in_seconds":"60"})",
       "json: cannot unmarshal string into field WorkloadConnection.token_ttl_in_seconds of type "
       "int64",
       R"({"description":"","name":"","token_ttl_in_seconds":0,"type":""})"},
      {R"({"token_ttl_in_seconds":9223372036854775808,"name":"kept"})",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "WorkloadConnection.token_ttl_in_seconds of type int64",
       R"({"description":"","name":"kept","token_ttl_in_seconds":0,"type":""})"},
      {R"({"type":1})",
       "json: cannot unmarshal number 1 into field WorkloadConnection.type of type "
       "WorkloadConnectionType",
       R"({"description":"","name":"","token_ttl_in_seconds":0,"type":""})"},
      {R"({"conditions":[{"matcher":[]}]})",
       "json: cannot unmarshal array into field WorkloadCondition.matcher of type "
       "WorkloadAttributeMatcher",
       R"({"conditions":[{"matcher":"","name":""}],"description":"","name":"",)"
       R"("token_ttl_in_seconds":0,"type":""})"},
  };
  for (const Golden& g : cases) {
    WorkloadConnection c;
    auto st = Unmarshal(g.input, c);
    // The lines below read st.error(), which needs a failed read, so a read that succeeds has to
    // stop the test here.
    ASSERT_FALSE(st) << g.input;
    EXPECT_TRUE(errors::Is(st.error(), ErrWrongType())) << st.error().Message();
    testutil::ExpectMessage(st.error().Message(), g.error);
    EXPECT_EQ(Written(c), g.written);
  }
  WorkloadConnection bad_time;
  // Date and time are parted by a blank where this reader wants a T. The message names the field
  // and quotes the input.
  auto st = Unmarshal(R"({"created_at":"2026-01-02 03:04:05"})", bad_time);
  ASSERT_FALSE(st);
  testutil::ExpectMessage(st.error().Message(),
                          "json: field WorkloadConnection.created_at: parsing time "
                          "\"2026-01-02 03:04:05\" as RFC 3339: *");
  WorkloadConnectionAPIKeyValidationMetadata m;
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so the version is a
  // narrower number than the 64-bit ttl.
  EXPECT_FALSE(Unmarshal(R"({"secret_hash_version":2147483648})", m));
  WorkloadRole r;
  EXPECT_FALSE(Unmarshal(R"({"requirements":{}})", r));
  // Fails for another reason than the line above: the text ends before its object is closed.
  EXPECT_FALSE(Unmarshal("{", r));
}

TEST(WorkloadRecords, APIKeysAndValidationMetadata) {
  // Sorted by key, api_key comes first, so taking out that one piece with its comma leaves the
  // exact text of a plain key.
  const std::string with_secret =
      R"({"api_key":"vk_live_secret","claims":{"env":"prod"},"created_at":"2026-02-01T00:00:00Z",)"
      R"("created_by":{"id":"u1","type":"user"},"credential_id":"cred-1","description":"",)"
      R"("id":"key-1","last_rotated_at":"2026-02-02T00:00:00.5Z",)"
      R"("last_rotated_by":{"id":"u2","missing":false,"name":"bob"},"name":"deploy",)"
      R"("revoked_at":"2026-02-03T00:00:00+02:00","status":"ROTATING",)"
      R"("updated_at":"2026-02-02T00:00:00Z","updated_by":{"id":"u2"},"workload_connection_id":"wc-1"})";
  auto s = RoundTrip<WorkloadConnectionAPIKeyWithSecret>(with_secret, with_secret);
  EXPECT_EQ(s.GetApiKey(), "vk_live_secret");
  EXPECT_EQ(s.GetClaims().at("env"), "prod");
  EXPECT_EQ(s.GetLastRotatedBy().GetName(), "bob");
  // missing is false in the text but present: Has reports presence, not the value.
  EXPECT_TRUE(s.GetLastRotatedBy().HasMissing());
  EXPECT_TRUE(s.GetCreatedBy().GetType().IsValid());

  // The same text read as a key without secret drops only "api_key".
  auto plain = RoundTrip<WorkloadConnectionAPIKey>(
      with_secret, Without(with_secret, R"("api_key":"vk_live_secret",)"));
  // The plain record does not know api_key and skips it without an error, and the members after it
  // are read as usual.
  EXPECT_EQ(plain.GetCredentialId(), "cred-1");

  // Without the next hash: neither key is written and the getters give zero.
  auto m = RoundTrip<WorkloadConnectionAPIKeyValidationMetadata>(
      R"({"secret_hash":"h1","secret_hash_version":3,"next_secret_hash":null})",
      "{" + std::string(R"("created_at":")") + testutil::kZeroTime +
          R"(","created_by":{"id":""},"credential_id":"","description":"","id":"","name":"",)"
          R"("secret_hash":"h1","secret_hash_version":3,"status":"","updated_at":")" +
          testutil::kZeroTime + R"(","updated_by":{"id":""},"workload_connection_id":""})");
  EXPECT_FALSE(m.HasNextSecretHashVersion());
  EXPECT_FALSE(m.HasNextSecretHash());
  EXPECT_EQ(m.GetNextSecretHashVersion(), 0);
  EXPECT_EQ(m.GetNextSecretHash(), "");
  // A zero version and an empty hash given in the text count as present and are written, in
  // contrast to the null above. The text is spelled out because secret_hash falls between name and
  // status, where ZeroKeyFields cannot take it in.
  auto rotating = CheckGolden<WorkloadConnectionAPIKeyValidationMetadata>(
      {R"({"next_secret_hash_version":0,"next_secret_hash":""})", "",
       ("{" + std::string(R"("created_at":")") + testutil::kZeroTime +
        R"(","created_by":{"id":""},"credential_id":"","description":"","id":"","name":"",)"
        R"("next_secret_hash":"","next_secret_hash_version":0,"secret_hash":"",)"
        R"("secret_hash_version":0,"status":"","updated_at":")" +
        testutil::kZeroTime + R"(","updated_by":{"id":""},"workload_connection_id":""})")
           .c_str()});
  EXPECT_TRUE(rotating.HasNextSecretHashVersion());

  auto cfg = RoundTrip<WorkloadConnectionAPIKeyConfig>(
      R"({"secret_hash_key":"hk","workload_connection_public_keys":{"keys":[{"kty":"OKP","x":"AA"}]}})",
      R"({"secret_hash_key":"hk","workload_connection_public_keys":{"keys":[{"kty":"OKP","x":"AA"}]}})");
  EXPECT_EQ(cfg.GetWorkloadConnectionPublicKeys().GetKeys()[0].GetKty().Value(), "OKP");
}

TEST(WorkloadRecords, IssuerExchangeAndErrorAnswer) {
  WorkloadConnectionBecomeIssuerRequest req;
  // The key writes just the three members set here, sorted as crv, kty and x.
  req.SetPublicKey(RawJSONWebKey{}.SetKty(Kty("OKP")).SetCrv(Curve("Ed25519")).SetX("AA"));
  EXPECT_EQ(Written(req), R"({"public_key":{"crv":"Ed25519","kty":"OKP","x":"AA"}})");
  // A key that was set is written even when it is empty, as {}, whereas the text above has no
  // encryption_public_key at all. Leaving the setter alone is how a caller omits it.
  req.SetEncryptionPublicKey(RawJSONWebKey{});
  EXPECT_EQ(Written(req),
            R"({"encryption_public_key":{},"public_key":{"crv":"Ed25519","kty":"OKP","x":"AA"}})");

  const std::string answer =
      R"({"api_key_config":{"secret_hash_key":"hk","workload_connection_public_keys":{"keys":[]}},)"
      R"("cedar_policy":"permit(principal, action, resource);","name":"ci","signature":"c2ln",)"
      R"("team_id":"t1","token_ttl_in_seconds":900,"workload_connection_id":"wc-1",)"
      R"("workload_connection_type":"API_KEY","workload_identity_claim":"sub"})";
  auto issuer = RoundTrip<WorkloadConnectionBecomeIssuerResponse>(answer, answer);
  // The Has tests tell which configuration came with the answer. A getter cannot, because it gives
  // an empty record for an absent one.
  EXPECT_TRUE(issuer.HasApiKeyConfig());
  EXPECT_FALSE(issuer.HasJwtConfig());
  EXPECT_EQ(issuer.GetApiKeyConfig().GetSecretHashKey(), "hk");

  // status stands before jwks in the input and after it in the output, and extra, unknown to the
  // record, is skipped without an error and not written back.
  auto details = RoundTrip<WorkloadConnectionAuthzDetails>(
      R"({"status":"INACTIVE","jwks":{"keys":[{"kid":"a"}]},"extra":1})",
      R"({"jwks":{"keys":[{"kid":"a"}]},"status":"INACTIVE"})");
  EXPECT_TRUE(details.GetStatus().IsValid());

  // details is not a member of this record, so it is read over and missing from the written text,
  // while code and message are kept.
  auto e = CheckGolden<PreconditionRequiredResponse>(
      {R"({"code":428,"message":"If-Match required","details":["x"]})", "",
       R"({"code":428,"message":"If-Match required"})"});
  EXPECT_EQ(e.GetCode(), 428);
  EXPECT_FALSE(e.HasNottype());
}

TEST(WorkloadRecords, RolesWithRequirements) {
  // The two requirements differ in what they leave out: the first has conditions and a connection
  // name, the second has neither. The round trip shows that nothing is filled in for the gaps.
  const std::string role =
      R"({"created_at":"2026-03-01T10:00:00Z","created_by":{"id":"u1"},"description":"ci deploys",)"
      R"("id":"r1","linux_server_username":"deploy","name":"deployer","requirements":[)"
      R"({"conditions":[{"matcher":"EQUALS","name":"ref","value":"main"}],)"
      R"("workload_connection":{"connection_type":"JWT","id":"wc-1","name":"ci"}},)"
      R"({"workload_connection":{"connection_type":"SSH","id":"wc-2"}}],)"
      R"("updated_at":"2026-03-02T10:00:00Z","updated_by":{"id":"u2","name":"bo"}})";
  auto r = RoundTrip<WorkloadRoleWithServerUsername>(role, role);
  EXPECT_EQ(r.GetLinuxServerUsername(), "deploy");
  // Indexing past the end of a vector is undefined, so a wrong size has to stop the test before
  // the elements are read.
  ASSERT_EQ(r.GetRequirements().size(), 2u);
  EXPECT_EQ(r.GetRequirements()[0].GetConditions()[0].GetValue(), "main");
  EXPECT_FALSE(r.GetRequirements()[1].HasConditions());
  // SSH is outside the table of connection types, so IsValid is false, yet the round trip above
  // wrote it back unchanged.
  EXPECT_FALSE(r.GetRequirements()[1].GetWorkloadConnection().GetConnectionType().IsValid());
  EXPECT_EQ(r.GetUpdatedBy().GetName(), "bo");

  // The same answer read as a plain role has no server user name.
  RoundTrip<WorkloadRole>(role, Without(role, R"("linux_server_username":"deploy",)"));

  // null makes the optional conditions absent, but the required workload_connection stays an empty
  // record and is written with its empty id.
  const Golden cases[] = {
      {R"({"conditions":null})", "", R"({"workload_connection":{"id":""}})"},
      {R"({"conditions":[],"workload_connection":null})", "",
       R"({"conditions":[],"workload_connection":{"id":""}})"},
  };
  for (const Golden& g : cases) CheckGolden<WorkloadRoleRequirement>(g);
  // The policy is written because the input gave it, and workload_role_id because it is required,
  // although the input has none.
  CheckGolden<WorkloadRoleAuthzDetails>(
      {R"({"cedar_policy":"forbid(principal, action, resource);"})", "",
       R"({"cedar_policy":"forbid(principal, action, resource);","workload_role_id":""})"});
}

}  // namespace
}  // namespace apiclient
