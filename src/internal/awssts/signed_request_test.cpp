#include "internal/awssts/signed_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/awssts/httpsyntax.h"
#include "internal/awssts/sigv4.h"
#include "ossl/ossl.h"

namespace internal::awssts {
namespace {

const std::string kMalformed = "aws sts bad request: malformed signed request: ";
const std::string kSig(64, 'a');

struct Raw {
  std::string method = "POST";
  HeaderSet headers;
  std::string body = std::string(kGetCallerIdentityBody);
};

// A request as the configuration signer makes it, hand-assembled so that
// each case can change one part.
Raw Valid(std::string region = "us-east-1", std::string host = "sts.amazonaws.com") {
  Raw r;
  r.headers = {
      {"Content-Type", {"application/x-www-form-urlencoded; charset=utf-8"}},
      {"Host", {host}},
      {"X-Amz-Date", {"20240101T120000Z"}},
      {"Authorization",
       {"AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240101/" + region +
        "/sts/aws4_request, SignedHeaders=content-length;content-type;host;x-amz-date, "
        "Signature=" +
        kSig}},
  };
  return r;
}

void SetAuth(Raw& r, std::string params) {
  r.headers["Authorization"] = {"AWS4-HMAC-SHA256 " + std::move(params)};
}

std::string Check(const Raw& r) {
  auto got = NewSignedRequest(r.method, r.headers, r.body);
  if (got) return "ok";
  EXPECT_TRUE(errors::Is(got.error(), ErrBadRequest())) << got.error().Message();
  return got.error().Message();
}

TEST(SignedRequest, AcceptsWhatTheSignerMakes) {
  SigningRequest s;
  s.Method = "POST";
  s.Host = "sts.us-west-2.amazonaws.com";
  s.Headers = {{"Content-Type", {"application/x-www-form-urlencoded; charset=utf-8"}}};
  s.ContentLength = kGetCallerIdentityBody.size();
  s.PayloadHash = ossl::Sha256Hex(kGetCallerIdentityBody);
  ASSERT_TRUE(SignV4(s, {"ASIAIOSFODNN7EXAMPLE", "secret", "session"}, "sts", "us-west-2",
                     ParseAmzDate("20240101T120000Z").value()));
  s.Headers["host"] = {s.Host};  // any spelling of a name is made canonical
  auto got = NewSignedRequest("POST", s.Headers, kGetCallerIdentityBody);
  ASSERT_TRUE(got) << got.error().Message();
  const auto& req = **got;
  EXPECT_EQ(req.GetAuthRegion(), "us-west-2");
  EXPECT_EQ(req.Host(), "sts.us-west-2.amazonaws.com");
  EXPECT_EQ(req.Body(), kGetCallerIdentityBody);
  EXPECT_EQ(FormatAmzDate(req.SignedAt()), "20240101T120000Z");
  EXPECT_EQ(req.Headers().at("Host"), std::vector<std::string>{"sts.us-west-2.amazonaws.com"});

  auto http = req.HTTPRequest(ctx::Background());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Method, "POST");
  EXPECT_EQ(http->URL, "https://sts.us-west-2.amazonaws.com/");
  EXPECT_EQ(http->Body, std::string(kGetCallerIdentityBody));
  std::vector<std::string> names;
  for (const auto& [k, v] : http->Headers.Entries()) names.push_back(k + ": " + v);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "X-Amz-Date: 20240101T120000Z",
                       "X-Amz-Security-Token: session",
                       "Authorization: " + s.Headers["Authorization"][0],
                       "Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                       "Accept: application/json",
                   }));
}

TEST(SignedRequest, RebuiltRequestKeepsASignedAcceptAndDropsUnsignedHeaders) {
  Raw r = Valid();
  SetAuth(r,
          "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
          "SignedHeaders=accept;content-type;host;x-amz-date, Signature=" +
              kSig);
  r.headers["Accept"] = {"text/xml"};
  r.headers["X-Extra"] = {"dropped"};
  auto got = NewSignedRequest(r.method, r.headers, r.body);
  ASSERT_TRUE(got) << got.error().Message();
  auto http = (*got)->HTTPRequest(ctx::Background()).value();
  EXPECT_EQ(http.Headers.Values("Accept"), std::vector<std::string>{"text/xml"});
  EXPECT_FALSE(http.Headers.Has("X-Extra"));
  EXPECT_FALSE(http.Headers.Has("Host"));
}

TEST(SignedRequest, ChecksFailWithTheirExactTexts) {
  struct Case {
    std::string name;
    std::function<void(Raw&)> change;
    std::string want;  // "ok" or the whole message
  } cases[] = {
      {"valid", [](Raw&) {}, "ok"},
      {"body params swapped",
       [](Raw& r) { r.body = "Version=2011-06-15&Action=GetCallerIdentity"; }, "ok"},
      {"lower-case method", [](Raw& r) { r.method = "post"; },
       kMalformed + "method must be POST, got \"post\""},
      {"two dates before a bad body",
       [](Raw& r) {
         r.headers["X-Amz-Date"].push_back("20240101T120000Z");
         r.body = "junk";
       },
       kMalformed + "header X-Amz-Date must have a single value"},
      {"no content type", [](Raw& r) { r.headers.erase("Content-Type"); },
       kMalformed + "content type must be application/x-www-form-urlencoded"},
      {"json content type", [](Raw& r) { r.headers["Content-Type"] = {"application/json"}; },
       kMalformed + "content type must be application/x-www-form-urlencoded"},
      {"upper-case content type",
       [](Raw& r) { r.headers["Content-Type"] = {"Application/X-WWW-Form-URLEncoded"}; }, "ok"},
      {"bad escape", [](Raw& r) { r.body = "Action=%zz"; },
       kMalformed + "body is not form encoded: "},
      {"third parameter", [](Raw& r) { r.body += "&Extra=1"; },
       kMalformed + "body must be \"Action=GetCallerIdentity&Version=2011-06-15\""},
      {"second action", [](Raw& r) { r.body += "&Action=GetCallerIdentity"; },
       kMalformed + "body must be \"Action=GetCallerIdentity&Version=2011-06-15\""},
      {"other version", [](Raw& r) { r.body = "Action=GetCallerIdentity&Version=2011-06-16"; },
       kMalformed + "body must be \"Action=GetCallerIdentity&Version=2011-06-15\""},
      {"wrong content length", [](Raw& r) { r.headers["Content-Length"] = {"44"}; },
       kMalformed + "content length 44 does not match body"},
      {"right content length", [](Raw& r) { r.headers["Content-Length"] = {"43"}; }, "ok"},
      {"no authorization", [](Raw& r) { r.headers.erase("Authorization"); },
       "aws sts bad request: bad signed request structure: authorization header missing"},
      {"other scheme",
       [](Raw& r) { r.headers["Authorization"] = {"AWS4-HMAC-SHA512 Credential=x"}; },
       kMalformed + "authorization must use AWS4-HMAC-SHA256"},
      {"no space", [](Raw& r) { r.headers["Authorization"] = {"AWS4-HMAC-SHA256"}; },
       kMalformed + "authorization must use AWS4-HMAC-SHA256"},
      {"spaces around parameters",
       [](Raw& r) {
         SetAuth(r,
                 "  Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request ,\t"
                 "SignedHeaders=content-length;content-type;host;x-amz-date ,  Signature=" +
                     kSig + " , Other=ignored");
       },
       "ok"},
      {"parameter without =", [](Raw& r) { SetAuth(r, "Credential=a, Bogus"); },
       kMalformed + "invalid authorization parameter \" Bogus\""},
      {"duplicate parameter",
       [](Raw& r) { SetAuth(r, "Signature=" + kSig + ", Signature=" + kSig); },
       kMalformed + "duplicate authorization parameter \"Signature\""},
      {"six scope elements",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/x/aws4_request, "
                 "SignedHeaders=host;x-amz-date, Signature=" +
                     kSig);
       },
       kMalformed + "invalid credential scope"},
      {"scope end",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws5_request, "
                 "SignedHeaders=host;x-amz-date, Signature=" +
                     kSig);
       },
       kMalformed + "invalid credential scope"},
      {"no credential", [](Raw& r) { SetAuth(r, "SignedHeaders=host, Signature=" + kSig); },
       kMalformed + "invalid credential scope"},
      {"short key id",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIA/20240101/us-east-1/sts/aws4_request, SignedHeaders=host, "
                 "Signature=" +
                     kSig);
       },
       kMalformed + "invalid access key id"},
      {"non-ascii key id",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIA\xc3\xa9XXXXXXXXXXXXXXX/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=host, Signature=" +
                     kSig);
       },
       kMalformed + "invalid access key id"},
      {"s3 scope",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/s3/aws4_request, "
                 "SignedHeaders=host, Signature=" +
                     kSig);
       },
       kMalformed + "signed for service \"s3\", want sts"},
      {"aws-global region",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/aws-global/sts/aws4_request, "
                 "SignedHeaders=host, Signature=" +
                     kSig);
       },
       kMalformed + "invalid region \"aws-global\""},
      {"no signed headers",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "Signature=" +
                     kSig);
       },
       kMalformed + "missing SignedHeaders or Signature"},
      {"empty signature",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=host, Signature=");
       },
       kMalformed + "missing SignedHeaders or Signature"},
      {"upper-case signature",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=host, Signature=" +
                     std::string(64, 'A'));
       },
       kMalformed + "Signature must be 64 lowercase hex characters"},
      {"upper-case signed headers",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=Host;x-amz-date, Signature=" +
                     kSig);
       },
       kMalformed + "SignedHeaders must be lowercase"},
      {"host unsigned",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=content-type;x-amz-date, Signature=" +
                     kSig);
       },
       kMalformed + "header Host must be signed"},
      {"token unsigned", [](Raw& r) { r.headers["X-Amz-Security-Token"] = {"t"}; },
       kMalformed + "header X-Amz-Security-Token must be signed"},
      {"temporary key without token",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=ASIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=content-type;host;x-amz-date, Signature=" +
                     kSig);
       },
       kMalformed + "temporary access key requires X-Amz-Security-Token"},
      {"signed html accept",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=accept;host;x-amz-date, Signature=" +
                     kSig);
         r.headers["Accept"] = {"text/html"};
       },
       kMalformed + "signed Accept must be one of [application/json text/xml application/xml]"},
      {"signed missing header",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=host;x-amz-date;x-custom, Signature=" +
                     kSig);
       },
       kMalformed + "signed header x-custom is missing"},
      {"signed bad name",
       [](Raw& r) {
         SetAuth(r,
                 "Credential=AKIAIOSFODNN7EXAMPLE/20240101/us-east-1/sts/aws4_request, "
                 "SignedHeaders=host;x-amz-date;content-length;;, Signature=" +
                     kSig);
       },
       kMalformed + "signed header  is missing"},
      {"bad value",
       [](Raw& r) {
         r.headers["Content-Type"] = {"application/x-www-form-urlencoded; a=\"\x01\""};
       },
       kMalformed + "invalid value for header content-type"},
      {"bad date", [](Raw& r) { r.headers["X-Amz-Date"] = {"2024-01-01T12:00:00Z"}; },
       kMalformed +
           "invalid X-Amz-Date: parsing time \"2024-01-01T12:00:00Z\": want YYYYMMDDTHHMMSSZ"},
      {"impossible date", [](Raw& r) { r.headers["X-Amz-Date"] = {"20240230T120000Z"}; },
       kMalformed + "invalid X-Amz-Date: parsing time \"20240230T120000Z\": want YYYYMMDDTHHMMSSZ"},
      {"scope a day early", [](Raw& r) { r.headers["X-Amz-Date"] = {"20240102T000000Z"}; },
       kMalformed + "credential date \"20240101\" does not match X-Amz-Date"},
      {"no host", [](Raw& r) { r.headers["Host"] = {""}; }, kMalformed + "missing Host header"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Raw r = Valid();
    tc.change(r);
    const std::string got = Check(r);
    if (tc.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(tc.want)) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
}

TEST(SignedRequest, HostMustBeAnStsEndpointOfTheScopeRegion) {
  const std::string invalid = "aws sts bad request: not an sts endpoint: ";
  struct Case {
    std::string host, region, want;
  } cases[] = {
      {"sts.amazonaws.com", "eu-west-1", "ok"},
      {"sts.amazonaws.com", "cn-north-1", "ok"},
      {"sts.us-west-2.amazonaws.com", "us-west-2", "ok"},
      {"sts.us-west-2.amazonaws.com", "us-east-1",
       kMalformed + "signed for region \"us-east-1\", host is in \"us-west-2\""},
      {"sts-fips.us-east-1.amazonaws.com", "us-east-1", "ok"},
      {"sts-fips.us-east-1.amazonaws.com.evil.example", "us-east-1",
       invalid + "\"sts-fips.us-east-1.amazonaws.com.evil.example\""},
      {"sts-fips.us-east-1.amazonaws.com.cn", "us-east-1",
       invalid + "\"sts-fips.us-east-1.amazonaws.com.cn\""},
      {"sts.us-east-1.api.aws", "us-east-1", "ok"},
      {"sts.dualstack.us-east-1.amazonaws.com", "us-east-1", "ok"},
      {"sts.us-gov-west-1.amazonaws.com", "us-gov-west-1", "ok"},
      {"sts.cn-north-1.amazonaws.com.cn", "cn-north-1", "ok"},
      {"sts.cn-north-1.api.amazonwebservices.com.cn", "cn-north-1", "ok"},
      {"sts.eusc-de-east-1.amazonaws.eu", "eusc-de-east-1", "ok"},
      {"sts.us-iso-east-1.c2s.ic.gov", "us-iso-east-1", "ok"},
      {"sts.us-isob-east-1.sc2s.sgov.gov", "us-isob-east-1", "ok"},
      {"sts.eu-isoe-west-1.cloud.adc-e.uk", "eu-isoe-west-1", "ok"},
      {"sts.us-isof-south-1.csp.hci.ic.gov", "us-isof-south-1", "ok"},
      {"sts.us-iso-east-1.amazonaws.com", "us-iso-east-1",
       invalid + "\"sts.us-iso-east-1.amazonaws.com\""},
      {"STS.amazonaws.com", "us-east-1", invalid + "\"STS.amazonaws.com\""},
      {"sts.amazonaws.com:443", "us-east-1", invalid + "\"sts.amazonaws.com:443\""},
      {"", "us-east-1", kMalformed + "missing Host header"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto st = ValidateHost(tc.host, tc.region);
    EXPECT_EQ(st ? "ok" : st.error().Message(), tc.want);
    if (tc.want != "ok") {
      Raw r = Valid(tc.region, tc.host);
      if (!tc.host.empty()) {
        EXPECT_EQ(Check(r), tc.want);
      }
    }
  }
}

TEST(SignedRequest, EveryTruncationOfTheAuthorizationFailsCleanly) {
  const Raw base = Valid();
  const std::string auth = base.headers.at("Authorization")[0];
  for (size_t n = 0; n < auth.size(); ++n) {
    Raw r = base;
    r.headers["Authorization"] = {auth.substr(0, n)};
    EXPECT_NE(Check(r), "ok") << n;
  }
}

TEST(SignedRequest, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("x-amz-DATE"), "X-Amz-Date");
  EXPECT_EQ(CanonicalHeaderKey("content-length"), "Content-Length");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");
}

}  // namespace
}  // namespace internal::awssts
