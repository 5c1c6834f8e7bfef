#include "apiclient/utils/utils.h"

#include <gtest/gtest.h>

namespace apiclient::utils {
namespace {

TEST(CurlCommandTest, PrintsMethodURLHeadersAndQuotedBodyWithCredentialsHidden) {
  curlhttp::Request req{
      "POST", "https://h/v1/x?a=1", {}, "{\"key_id\":\"k\",\"key_secret\":\"s\",\"n\":\"a\\\"b\"}"};
  req.Headers.Add("Content-Type", "application/json");
  req.Headers.Add("authorization", "Bearer secret-token");
  req.Headers.Add("X-HXV-Token", "hxv-secret");
  req.Headers.Add("X-F", "a");
  req.Headers.Add("X-F", "b");
  const std::string want =
      "curl -X POST 'https://h/v1/x?a=1' -H 'Content-Type: application/json' -H 'authorization: "
      "OMITTED' "
      "-H 'X-HXV-Token: OMITTED' -H 'X-F: a, b' "
      "-d "
      "\"{\\\"key_id\\\":\\\"k\\\",\\\"key_secret\\\":\\\"OMITTED\\\",\\\"n\\\":\\\"a\\\\\\\"b\\\"}"
      "\"";
  EXPECT_EQ(CurlCommand(req), want);
  curlhttp::Request get{"GET", "https://h/", {}, ""};
  EXPECT_EQ(CurlCommand(get), "curl -X GET 'https://h/'");
}

TEST(MaskSecretsTest, MasksSecretMembersAtAnyDepthAndLeavesOtherBodiesAlone) {
  EXPECT_EQ(MaskSecrets(R"({"a":[{"bearer_token":"x","id":1}],"password":5})"),
            R"({"a":[{"bearer_token":"OMITTED","id":1}],"password":5})");
  EXPECT_EQ(MaskSecrets("key_secret=abc"), "key_secret=abc");
  // A secret's values in the clear are hidden whole, not only string members.
  EXPECT_EQ(MaskSecrets(R"({"id":"s","plain_text":{"user":"u","pass":"p"},"secret_jwe":"e.y"})"),
            R"({"id":"s","plain_text":"OMITTED","secret_jwe":"e.y"})");
  // A workload's proofs of identity.
  EXPECT_EQ(MaskSecrets(R"({"credential_type":"aws_iam","jwt":"j","api_key":"k",)"
                        R"("aws_signed_request":{"method":"POST","headers":"e30=","body":"QQ=="}})"),
            R"({"credential_type":"aws_iam","jwt":"OMITTED","api_key":"OMITTED",)"
            R"("aws_signed_request":"OMITTED"})");
  // And the token issued for them.
  EXPECT_EQ(MaskSecrets(R"({"token":"hxv.t0ken","expires_in":900})"),
            R"({"token":"OMITTED","expires_in":900})");
  // A server's enrolment token is an object of texts.
  EXPECT_EQ(MaskSecrets(R"({"id":"t1","token":{"secret":"s","team":"acme"}})"),
            R"({"id":"t1","token":"OMITTED"})");
}

TEST(MaskSecretsTest, NamesEndingInASecretWordAreMaskedToo) {
  EXPECT_EQ(MaskSecrets(R"({"vault_token":"a","userPassword":"b","ClientSecret":"c","n":1.50})"),
            R"({"vault_token":"OMITTED","userPassword":"OMITTED","ClientSecret":"OMITTED",)"
            R"("n":1.50})");
  EXPECT_EQ(MaskSecrets(R"( [1,{"code":"oauth-code","crypt_entry":"$6$x"},[],{}] )"),
            R"([1,{"code":"OMITTED","crypt_entry":"OMITTED"},[],{}])");
}

// An answer cut short, or broken part way, is masked up to the break and
// nothing after it is shown: a secret's value may be the part cut off.
TEST(MaskSecretsTest, ABrokenDocumentShowsOnlyItsMaskedBeginning) {
  const std::string whole =
      R"({"id":"a","secret_plaintext":"p4ss","token":{"v":"t0k"},"more":[{"api_key":"k3y"}]})";
  for (size_t n = 1; n < whole.size(); ++n) {
    const std::string masked = MaskSecrets(whole.substr(0, n));
    for (const char* secret : {"p4ss", "t0k", "k3y"}) {
      // A value cut inside is not shown either.
      EXPECT_EQ(masked.find(std::string(secret).substr(0, 2)), std::string::npos)
          << n << ": " << masked;
    }
    EXPECT_TRUE(masked.ends_with(kCutShort)) << masked;
  }
  EXPECT_EQ(MaskSecrets(R"({"a":1,"token":"t0k" oops "api_key":"k3y"})"),
            R"({"a":1,"token":"OMITTED")" + std::string(kCutShort));
  EXPECT_EQ(MaskSecrets("<html>502 Bad Gateway</html>"), "<html>502 Bad Gateway</html>");
  EXPECT_EQ(MaskSecrets(""), "");
  // Deep nesting takes no stack of its own.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(MaskSecrets(deep), deep);
}

TEST(DumpTest, DumpsNeverShowCredentials) {
  curlhttp::Request req{"POST", "https://h/x", {}, R"({"key_secret":"s3cr3t"})"};
  req.Headers.Add("Authorization", "Bearer t0ken");
  curlhttp::Response resp;
  resp.StatusCode = 200;
  resp.Body = R"({"bearer_token":"t0ken2"})";
  std::string all = DumpRequest(req) + DumpResponse(req, resp, std::chrono::milliseconds(5));
  for (const char* secret : {"s3cr3t", "t0ken"})
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
  EXPECT_NE(all.find("STATUS       : 200"), std::string::npos);
}

}  // namespace
}  // namespace apiclient::utils
