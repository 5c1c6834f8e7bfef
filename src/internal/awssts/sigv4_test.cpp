#include "internal/awssts/sigv4.h"

#include <gtest/gtest.h>

#include "internal/awssts/httpsyntax.h"
#include "ossl/ossl.h"
#include "text/hex.h"

namespace internal::awssts {
namespace {

constexpr std::string_view kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::chrono::sys_seconds At(std::string_view amz) { return ParseAmzDate(amz).value(); }

TEST(SigV4, DerivesThePublishedSigningKey) {
  EXPECT_EQ(text::HexEncode(detail::SigningKey(kExampleSecret, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// The published test suite's requests, signed with AKIDEXAMPLE for
// us-east-1 and service "service" at 20150830T123600Z.
TEST(SigV4, ReproducesThePublishedSuiteSignatures) {
  struct Case {
    std::string name, method, body;
    HeaderSet headers;
    std::string signed_headers, signature;
  } cases[] = {
      {"get-vanilla",
       "GET",
       "",
       {},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-x-www-form-urlencoded",
       "POST",
       "Param1=value1",
       {{"Content-Type", {"application/x-www-form-urlencoded"}}},
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SigningRequest req;
    req.Method = tc.method;
    req.Host = "example.amazonaws.com";
    req.Headers = tc.headers;
    req.PayloadHash = ossl::Sha256Hex(tc.body);
    ASSERT_TRUE(SignV4(req, {"AKIDEXAMPLE", std::string(kExampleSecret), ""}, "service",
                       "us-east-1", At("20150830T123600Z")));
    EXPECT_EQ(req.Headers["X-Amz-Date"], std::vector<std::string>{"20150830T123600Z"});
    EXPECT_EQ(req.Headers["Authorization"],
              std::vector<std::string>{
                  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                  "aws4_request, SignedHeaders=" +
                  tc.signed_headers + ", Signature=" + tc.signature});
    EXPECT_FALSE(req.Headers.contains("Host"));
    EXPECT_FALSE(req.Headers.contains("X-Amz-Security-Token"));
  }
}

TEST(SigV4, SignsSessionTokenAndContentLengthWithoutKeepingTheLength) {
  SigningRequest req;
  req.Method = "POST";
  req.Host = "sts.amazonaws.com";
  req.ContentLength = 43;
  req.PayloadHash = ossl::Sha256Hex("x");
  ASSERT_TRUE(SignV4(req, {"ASIAEXAMPLEEXAMPLE01", "secret", "tok"}, "sts", "us-east-1",
                     At("20240101T120000Z")));
  EXPECT_EQ(req.Headers["X-Amz-Security-Token"], std::vector<std::string>{"tok"});
  EXPECT_NE(req.Headers["Authorization"][0].find(
                "SignedHeaders=content-length;host;x-amz-date;x-amz-security-token,"),
            std::string::npos);
  EXPECT_FALSE(req.Headers.contains("Content-Length"));
}

TEST(SigV4, RefusesMissingKeysOrHost) {
  SigningRequest req;
  req.Method = "POST";
  req.Host = "sts.amazonaws.com";
  EXPECT_FALSE(SignV4(req, {"", "s", ""}, "sts", "us-east-1", At("20240101T120000Z")));
  EXPECT_FALSE(SignV4(req, {"AKID", "", ""}, "sts", "us-east-1", At("20240101T120000Z")));
  req.Host = "";
  EXPECT_FALSE(SignV4(req, {"AKID", "s", ""}, "sts", "us-east-1", At("20240101T120000Z")));
  EXPECT_TRUE(req.Headers.empty());
}

}  // namespace
}  // namespace internal::awssts
