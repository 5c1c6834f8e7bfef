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
  EXPECT_EQ(
      MaskSecrets(R"({"credential_type":"aws_iam","jwt":"j","api_key":"k",)"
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
            R"( [1,{"code":"OMITTED","crypt_entry":"OMITTED"},[],{}] )");
}

// What the service sent stays as it sent it: only the secret values change.
TEST(MaskSecretsTest, KeepsTheBodyAsReadAndReplacesOnlySecretValues) {
  const std::string body =
      "{\n  \"id\" : \"a\\u0041\\/b\",\t\"n\": 1.0E+2,\r\n  \"pass\\u0077ord\":\n    \"p\\\"w\",\n"
      "  \"token\" : { \"v\" : [ 1, 2 ] },\n  \"list\": [ {\"api_key\" :\"k\"} , null ]\n}\n";
  const std::string want =
      "{\n  \"id\" : \"a\\u0041\\/b\",\t\"n\": 1.0E+2,\r\n  \"pass\\u0077ord\":\n    \"OMITTED\",\n"
      "  \"token\" : \"OMITTED\",\n  \"list\": [ {\"api_key\" :\"OMITTED\"} , null ]\n}\n";
  EXPECT_EQ(MaskSecrets(body), want);
  // Broken part way: as read up to the last whole token before the break.
  EXPECT_EQ(MaskSecrets("{ \"a\" : [ 1 ,\n 2 ] , \"password\" : \"p\" x"),
            "{ \"a\" : [ 1 ,\n 2 ] , \"password\" : \"OMITTED\"" + std::string(kCutShort));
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

// An error page of megabytes, or a captive portal's, must not flood the
// terminal and the log: a kilobyte of it, escaped, and a count of the rest.
TEST(ShownBodyTest, BodiesThatAreNotJSONShowTheirFirstKilobyteEscaped) {
  const std::string head = "<html>\x1b[2J\n";
  const std::string page = head + std::string(30'000'000 - head.size(), 'x');
  EXPECT_EQ(ShownBody(page), "<html>\\x1b[2J\n" + std::string(1024 - head.size(), 'x') +
                                 "... 29,998,976 more bytes");
  // Never into the middle of a character.
  const std::string accented = std::string(1023, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(ShownBody(accented), std::string(1023, 'a') + "... 6 more bytes");
  struct Case {
    std::string body, want;
  } cases[] = {
      {"oops", "oops"},
      {"", ""},
      {std::string(1024, 'z'), std::string(1024, 'z')},
      {std::string(1025, 'z'), std::string(1024, 'z') + "... 1 more bytes"},
      // Whole documents are the service's own: shown whole, secrets masked.
      {R"({"token":"t", "pad":")" + std::string(5000, 'p') + "\"}",
       R"({"token":"OMITTED", "pad":")" + std::string(5000, 'p') + "\"}"},
      {R"({"a":1,"password":"p" x)", R"({"a":1,"password":"OMITTED")" + std::string(kCutShort)},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownBody(c.body), c.want) << c.body.substr(0, 40);
  // A long document broken off: its masked beginning, never a secret cut
  // across the kilobyte's end.
  const std::string broken = "[" + std::string(1000, ' ') + R"("x", {"api_key":"k3y-secret")" +
                             std::string(5000, ' ') + "oops";
  const std::string got = ShownBody(broken);
  EXPECT_EQ(got.find("k3y"), std::string::npos) << got;
  EXPECT_TRUE(got.starts_with("[" + std::string(1000, ' ') + R"("x", {"api_key":)")) << got;
  EXPECT_TRUE(got.ends_with(" more bytes")) << got;
}

TEST(DumpTest, DumpsNeverShowCredentials) {
  curlhttp::Request req{"POST", "https://ann:pw-s3cr3t@h/x", {}, R"({"key_secret":"s3cr3t"})"};
  req.Headers.Add("Authorization", "Bearer t0ken");
  curlhttp::Response resp;
  resp.StatusCode = 302;
  resp.Body = R"({"bearer_token":"t0ken2"})";
  resp.Headers.Add("location", "https://bob:l0c-s3cr3t@h/y");
  resp.Headers.Add("Content-Location", "//carl:c0nt-s3cr3t@h/z");
  std::string all =
      DumpRequest(req) + DumpResponse(req, resp, std::chrono::milliseconds(5)) + CurlCommand(req);
  for (const char* secret : {"s3cr3t", "t0ken", "ann", "bob", "carl"})
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
  EXPECT_NE(all.find("STATUS       : 302"), std::string::npos);
  EXPECT_NE(all.find("POST  https://xxxxx:xxxxx@h/x\n"), std::string::npos) << all;
  EXPECT_NE(all.find("REQUEST      : POST https://xxxxx:xxxxx@h/x\n"), std::string::npos) << all;
  EXPECT_NE(all.find("location: https://xxxxx:xxxxx@h/y\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Content-Location: //xxxxx:xxxxx@h/z\n"), std::string::npos) << all;
  EXPECT_NE(all.find("curl -X POST 'https://xxxxx:xxxxx@h/x'"), std::string::npos) << all;
}

}  // namespace
}  // namespace apiclient::utils
