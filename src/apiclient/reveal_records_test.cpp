// The reveal bodies and answers of internal secrets and SaaS instance
// accounts: one-ofs chosen by "reveal_type" (the variant's own name first,
// then "encrypted"/"plaintext", exact), anything else kept whole in Unknown
// with its integers exact, the encrypted form written first, and base
// records that never fill in "reveal_type" themselves.
#include <gtest/gtest.h>

#include <string>

#include "apiclient/codec.h"
#include "apiclient/gen/internal_accounts.h"
#include "apiclient/golden_test_util.h"

namespace apiclient {
namespace {

using testutil::CheckGolden;
using testutil::ErrorText;
using testutil::Golden;
using testutil::Held;
using testutil::kNoDataWritten;
using testutil::Written;

constexpr const char* kLookup = "failed to unmarshal JSON into map for the discriminator lookup";
const char* const kAnswerForms[] = {"RevealEncryptedResponseBase", "RevealPlainTextResponseBase"};
const char* const kRequestForms[] = {"RevealEncryptedRequestBase", "RevealPlainTextRequestBase"};

struct OneOfCase {
  std::string input, error, written, held;
};

template <class T, size_t N>
void CheckOneOf(const OneOfCase& c, const char* const (&forms)[N]) {
  SCOPED_TRACE(c.input);
  T v;
  testutil::ExpectMessage(ErrorText(Unmarshal(c.input, v)), c.error);
  EXPECT_EQ(Written(v), c.written);
  EXPECT_EQ(Held(v, forms), c.held);
}

// The same table for both answer records; `name` is the record's own name
// in its failure messages.
template <class T>
void CheckAnswers(const std::string& name) {
  const std::string as = "failed to unmarshal " + name + " as ";
  const OneOfCase cases[] = {
      {R"({"reveal_type":"encrypted","secret_jwe":"eyJ.a.b.c.d"})", "",
       R"({"reveal_type":"encrypted","secret_jwe":"eyJ.a.b.c.d"})", "RevealEncryptedResponseBase"},
      {R"({"reveal_type":"RevealEncryptedResponseBase"})", "",
       R"({"reveal_type":"RevealEncryptedResponseBase","secret_jwe":""})",
       "RevealEncryptedResponseBase"},
      // A name selects its variant before a word does, and stays as read.
      {R"({"reveal_type":"RevealPlainTextResponseBase","secret_plaintext":"pw"})", "",
       R"({"reveal_type":"RevealPlainTextResponseBase","secret_plaintext":"pw"})",
       "RevealPlainTextResponseBase"},
      // A key the plain-text form does not know is lost; an empty list kept.
      {R"({"reveal_type":"plaintext","secret_plaintext":"pw","sensitive_fields":[],"x":1})", "",
       R"({"reveal_type":"plaintext","secret_plaintext":"pw","sensitive_fields":[]})",
       "RevealPlainTextResponseBase"},
      // No variant: the whole object in Unknown, integers exact.
      {R"({"reveal_type":"Encrypted","secret_jwe":"j","n":9007199254740993})", "",
       R"({"n":9007199254740993,"reveal_type":"Encrypted","secret_jwe":"j"})", "Unknown"},
      {R"({"reveal_type":7,"big":-9007199254740993,"f":1.5})", "",
       R"({"big":-9007199254740993,"f":1.5,"reveal_type":7})", "Unknown"},
      {R"({"secret_plaintext":"pw","n":9007199254740993})", "",
       R"({"n":9007199254740993,"secret_plaintext":"pw"})", "Unknown"},
      {R"({"reveal_type":null})", "", R"({"reveal_type":null})", "Unknown"},
      {R"({"reveal_type":["encrypted"]})", "", R"({"reveal_type":["encrypted"]})", "Unknown"},
      {"{}", "", "{}", "Unknown"},
      // null passes the lookup and leaves a fresh record empty.
      {"null", "", kNoDataWritten, ""},
      {"[]", kLookup, kNoDataWritten, ""},
      {R"("encrypted")", kLookup, kNoDataWritten, ""},
      {"7", kLookup, kNoDataWritten, ""},
      {"{", kLookup, kNoDataWritten, ""},
      // A selected variant that fails to read is cleared.
      {R"({"reveal_type":"plaintext","secret_plaintext":5})",
       as + "RevealPlainTextResponseBase: json: cannot unmarshal number*", kNoDataWritten, ""},
      {R"({"reveal_type":"encrypted","secret_jwe":{}})",
       as + "RevealEncryptedResponseBase: json: cannot unmarshal object*", kNoDataWritten, ""},
      {R"({"reveal_type":"plaintext","sensitive_fields":"a"})",
       as + "RevealPlainTextResponseBase: json: cannot unmarshal string*", kNoDataWritten, ""},
  };
  for (const OneOfCase& c : cases) CheckOneOf<T>(c, kAnswerForms);
}

TEST(RevealRecords, AnswersPickTheirFormByRevealType) {
  CheckAnswers<InternalSecretsRevealResponse>("InternalSecretsRevealResponse");
  CheckAnswers<InternalAppServiceAccountsRevealResponse>(
      "InternalAppServiceAccountsRevealResponse");
}

TEST(RevealRecords, RequestsReadLikeAnswersWithTheirOwnForms) {
  const std::string as = "failed to unmarshal InternalAppServiceAccountsRevealRequest as ";
  const OneOfCase cases[] = {
      {R"({"reveal_type":"encrypted","public_key":{"kty":"RSA","n":"nn","e":"AQAB"}})", "",
       R"({"public_key":{"e":"AQAB","kty":"RSA","n":"nn"},"reveal_type":"encrypted"})",
       "RevealEncryptedRequestBase"},
      {R"({"reveal_type":"RevealPlainTextRequestBase"})", "",
       R"({"reveal_type":"RevealPlainTextRequestBase"})", "RevealPlainTextRequestBase"},
      {R"({"reveal_type":"plaintext","public_key":{"kty":"EC"}})", "",
       R"({"reveal_type":"plaintext"})", "RevealPlainTextRequestBase"},
      {R"({"reveal_type":"PLAINTEXT"})", "", R"({"reveal_type":"PLAINTEXT"})", "Unknown"},
      {R"({"reveal_type":"encrypted","public_key":[]})",
       as + "RevealEncryptedRequestBase: json: cannot unmarshal array*", kNoDataWritten, ""},
  };
  for (const OneOfCase& c : cases) {
    CheckOneOf<InternalAppServiceAccountsRevealRequest>(c, kRequestForms);
  }
  CheckOneOf<InternalSecretsRevealRequest>(
      {R"({"reveal_type":"encrypted","public_key":"k"})",
       "failed to unmarshal InternalSecretsRevealRequest as RevealEncryptedRequestBase: *",
       kNoDataWritten, ""},
      kRequestForms);
}

TEST(RevealRecords, ReadingWritesOnlyTheMatchedMember) {
  InternalSecretsRevealResponse r;
  r.Unknown = AnyMap{{"kept", jsonw::Value("yes")}};
  ASSERT_EQ(ErrorText(Unmarshal(R"({"reveal_type":"plaintext","secret_plaintext":"p"})", r)), "");
  EXPECT_EQ(Held(r, kAnswerForms), "RevealPlainTextResponseBase+Unknown");
  ASSERT_EQ(ErrorText(Unmarshal(R"({"reveal_type":"other"})", r)), "");
  ASSERT_TRUE(r.RevealPlainTextResponseBase);
  EXPECT_EQ(r.RevealPlainTextResponseBase->GetSecretPlaintext(), "p");
  EXPECT_EQ(Written(*r.Unknown), R"({"reveal_type":"other"})");
  // A variant the record already holds is replaced by a new instance:
  // nothing of the earlier answer stays.
  ASSERT_EQ(ErrorText(Unmarshal(R"({"reveal_type":"plaintext","sensitive_fields":["a"]})", r)), "");
  EXPECT_EQ(Written(*r.RevealPlainTextResponseBase),
            R"({"reveal_type":"plaintext","secret_plaintext":"","sensitive_fields":["a"]})");
}

TEST(RevealRecords, WritingTakesTheEncryptedFormFirstAndFillsNothingIn) {
  InternalSecretsRevealRequest both;
  both.RevealPlainTextRequestBase = RevealPlainTextRequestBase{}.SetRevealType("plaintext");
  both.RevealEncryptedRequestBase = RevealEncryptedRequestBase{};
  both.Unknown = AnyMap{};
  // Built without "reveal_type", the encrypted form writes "" and an empty key.
  EXPECT_EQ(Written(both), R"({"public_key":{},"reveal_type":""})");
  both.RevealEncryptedRequestBase.reset();
  EXPECT_EQ(Written(both), R"({"reveal_type":"plaintext"})");
  both.RevealPlainTextRequestBase.reset();
  EXPECT_EQ(Written(both), "{}");
  both.Unknown.reset();
  EXPECT_EQ(Written(both), kNoDataWritten);
  EXPECT_EQ(Written(InternalAppServiceAccountsRevealResponse{}), kNoDataWritten);

  RawJSONWebKey key;
  key.SetKty("RSA").SetN("nn").SetE("AQAB");
  InternalAppServiceAccountsRevealRequest sealed;
  sealed.RevealEncryptedRequestBase =
      RevealEncryptedRequestBase{}.SetRevealType("encrypted").SetPublicKey(key);
  EXPECT_EQ(Written(sealed),
            R"({"public_key":{"e":"AQAB","kty":"RSA","n":"nn"},"reveal_type":"encrypted"})");
  auto [held, ok] = sealed.RevealEncryptedRequestBase->GetPublicKeyOk();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(held->GetN(), "nn");
}

TEST(RevealRecords, BaseRecordsFollowThePlainForm) {
  RevealPlainTextResponseBase plain;
  EXPECT_FALSE(plain.HasSensitiveFields());
  EXPECT_EQ(Written(plain), R"({"reveal_type":"","secret_plaintext":""})");
  plain.SetSensitiveFields({});
  EXPECT_TRUE(plain.HasSensitiveFields());
  EXPECT_EQ(Written(plain), R"({"reveal_type":"","secret_plaintext":"","sensitive_fields":[]})");
  EXPECT_EQ(Written(RevealEncryptedResponseBase{}), R"({"reveal_type":"","secret_jwe":""})");
  EXPECT_EQ(Written(RevealEncryptedRequestBase{}.SetRevealType("encrypted")),
            R"({"public_key":{},"reveal_type":"encrypted"})");
  const Golden bases[] = {
      {R"({"reveal_type":"sealed","secret_jwe":"j"})", "",
       R"({"reveal_type":"sealed","secret_jwe":"j"})"},
      {R"({"reveal_type":null,"secret_jwe":null})", "", R"({"reveal_type":"","secret_jwe":""})"},
      {R"({"reveal_type":1})", "json: cannot unmarshal number*",
       R"({"reveal_type":"","secret_jwe":""})"},
  };
  for (const Golden& g : bases) CheckGolden<RevealEncryptedResponseBase>(g);
}

TEST(RevealRecords, RevealTypeKeepsAnyTextAndKnowsTwo) {
  ASSERT_EQ(AllowedRevealTypeEnumValues.size(), 2u);
  EXPECT_EQ(AllowedRevealTypeEnumValues[0], "plaintext");
  EXPECT_EQ(AllowedRevealTypeEnumValues[1], "encrypted");
  const struct {
    const char* text;
    bool valid;
  } cases[] = {{"plaintext", true}, {"encrypted", true}, {"Encrypted", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(RevealType(c.text).IsValid(), c.valid) << c.text;
  RevealType t("encrypted");
  EXPECT_NE(ErrorText(t.UnmarshalJSON("7")), "");
  EXPECT_EQ(t, RevealType("encrypted"));
  EXPECT_EQ(ErrorText(t.UnmarshalJSON("null")), "");
  EXPECT_EQ(t, RevealType(""));
  EXPECT_EQ(*RevealType("x").Ptr(), RevealType("x"));
}

}  // namespace
}  // namespace apiclient
