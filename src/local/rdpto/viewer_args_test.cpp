#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keyutil/keyutil.h"
#include "local/rdpto/viewer.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/test_ca.h"
#include "text/fold.h"

namespace local::rdpto {
namespace {

using Args = std::vector<std::string>;

ViewerSetup BaseSetup() {
  ViewerSetup s;
  s.username = "alice";
  s.proxyAddress = "127.0.0.1";
  s.proxyPort = 50123;
  s.title = "db-1";
  s.session.Password = "pw";
  return s;
}

std::shared_ptr<const vdk::config::Config> Conf(bool fullscreen, std::string screensize) {
  auto c = std::make_shared<vdk::config::Config>();
  c->RDP.Fullscreen.SetValue(fullscreen);
  c->RDP.Screensize.SetValue(std::move(screensize));
  return c;
}

TEST(FreeRDPArgsTest, CommonArgumentsInTableOrder) {
  vdktest::ScopedEnv debug("VDK_DEBUG", std::nullopt);
  struct Case {
    const char* name;
    std::string username, domain, share;
    std::shared_ptr<const vdk::config::Config> conf;
    Args want;
  };
  const Case cases[] = {
      {"bare user, no conf",
       "alice",
       "",
       "",
       nullptr,
       {"+clipboard", "/network:auto", "/u:alice", "/from-stdin:force", "/v:127.0.0.1:50123",
        "/size:1024x768", "/t:db-1 (Vardeko)"}},
      {"domain prefixed",
       "alice",
       "CORP",
       "",
       nullptr,
       {"+clipboard", "/network:auto", "/u:CORP\\alice", "/from-stdin:force", "/v:127.0.0.1:50123",
        "/size:1024x768", "/t:db-1 (Vardeko)"}},
      {"backslash keeps its domain",
       "OTHER\\alice",
       "CORP",
       "",
       nullptr,
       {"+clipboard", "/network:auto", "/u:OTHER\\alice", "/from-stdin:force", "/v:127.0.0.1:50123",
        "/size:1024x768", "/t:db-1 (Vardeko)"}},
      {"at sign keeps its domain",
       "alice@corp.example",
       "CORP",
       "",
       nullptr,
       {"+clipboard", "/network:auto", "/u:alice@corp.example", "/from-stdin:force",
        "/v:127.0.0.1:50123", "/size:1024x768", "/t:db-1 (Vardeko)"}},
      {"fullscreen and size",
       "alice",
       "",
       "",
       Conf(true, "1920x1080"),
       {"+clipboard", "/network:auto", "/u:alice", "/from-stdin:force", "/v:127.0.0.1:50123", "/f",
        "/size:1920x1080", "/t:db-1 (Vardeko)"}},
      {"empty size is the default",
       "alice",
       "",
       "",
       Conf(false, ""),
       {"+clipboard", "/network:auto", "/u:alice", "/from-stdin:force", "/v:127.0.0.1:50123",
        "/size:1024x768", "/t:db-1 (Vardeko)"}},
      {"root share adds no drive",
       "alice",
       "",
       "/",
       nullptr,
       {"+clipboard", "/network:auto", "/u:alice", "/from-stdin:force", "/v:127.0.0.1:50123",
        "/size:1024x768", "/t:db-1 (Vardeko)"}},
      {"a share",
       "alice",
       "",
       "/Users/alice/x",
       nullptr,
       {"+clipboard", "/network:auto", "/u:alice", "/from-stdin:force", "/v:127.0.0.1:50123",
        "/size:1024x768", "/t:db-1 (Vardeko)", "/drive:vdkshare,/Users/alice/x"}},
  };
  for (const auto& tc : cases) {
    ViewerSetup s = BaseSetup();
    s.username = tc.username;
    s.session.Domain = tc.domain;
    s.share = tc.share;
    s.conf = tc.conf;
    EXPECT_EQ(commonFreeRDPArgs(s), tc.want) << tc.name;
  }
}

TEST(FreeRDPArgsTest, DebugTurnsOnTraceLoggingFirst) {
  vdktest::ScopedEnv debug("VDK_DEBUG", "1");
  EXPECT_EQ(commonFreeRDPArgs(BaseSetup()).front(), "/log-level:TRACE");
  vdktest::ScopedEnv empty("VDK_DEBUG", "");
  EXPECT_EQ(commonFreeRDPArgs(BaseSetup()).front(), "+clipboard");
}

TEST(FreeRDPArgsTest, DomainQualifiedUserNames) {
  for (const char* u : {"CORP\\alice", "alice@corp", "\\", "@"}) {
    EXPECT_TRUE(logonUsernameDomainQualified(u)) << u;
  }
  for (const char* u : {"alice", "", "CORP/alice"}) {
    EXPECT_FALSE(logonUsernameDomainQualified(u)) << u;
  }
}

TEST(FreeRDPArgsTest, ColonSeparatedBytes) {
  EXPECT_EQ(colonSeparatedBytes(std::string("\x0a\xff", 2)), "0a:ff");
  EXPECT_EQ(colonSeparatedBytes(std::string("\x00", 1)), "00");
  EXPECT_EQ(colonSeparatedBytes(""), "");
}

TEST(FreeRDPArgsTest, SecurityArgumentsPinWhatTheTargetGave) {
  ViewerSetup s = BaseSetup();
  auto none = freerdpSecurityArgs(s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoAuthenticationDetailsProvided());
  EXPECT_EQ(none.error().Message(),
            "YBX did not provide authentication material for the RDP connection (no certificate "
            "or fingerprint)");

  s.serverFingerprint = RemoteServerCertFingerprint{std::string("\x0a\xff\x10", 3)};
  EXPECT_EQ(freerdpSecurityArgs(s).value(), (Args{"/cert:deny,fingerprint:sha1:0a:ff:10"}));

  s.gatewayConnection = true;
  EXPECT_EQ(freerdpSecurityArgs(s).value(),
            (Args{"/cert:deny,fingerprint:sha1:0a:ff:10", "/sec:tls"}));

  s.freerdpForceCertIgnore = true;
  EXPECT_EQ(freerdpSecurityArgs(s).value(), (Args{"/cert-ignore", "/sec:tls"}));
}

TEST(FreeRDPArgsTest, CertificateFingerprintMatchesOpenSSL) {
  vdktest::TestCA ca;
  auto pair = ca.IssueServer();
  auto cert = keyutil::UnmarshalX509Certificate(pair.cert_pem);
  ASSERT_TRUE(cert) << cert.error().Message();
  // "sha256 Fingerprint=AB:CD:...\n"
  const std::string fp =
      vdktest::RunTool({"openssl", "x509", "-noout", "-fingerprint", "-sha256"}, pair.cert_pem);
  ASSERT_NE(fp.find('='), std::string::npos) << fp;
  std::string want = fp.substr(fp.find('=') + 1);
  want.erase(want.find_last_not_of('\n') + 1);

  ViewerSetup s = BaseSetup();
  s.serverPublicCert = *cert;
  s.serverFingerprint = RemoteServerCertFingerprint{"ignored when a certificate is there"};
  s.gatewayConnection = true;
  EXPECT_EQ(freerdpSecurityArgs(s).value(),
            (Args{"/cert:deny,fingerprint:sha256:" + text::ToLower(want), "/sec:tls"}));
}

TEST(RoyalTSXLinkTest, UserInformationIsEncodedSoTheLinkSplitsRight) {
  struct Case {
    const char* user;
    const char* password;
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"alice", "pw", "127.0.0.1", "rtsx://rdp%3a%2f%2falice:pw@127.0.0.1:3389"},
      {"CORP\\a:b", "p@ss:w/rd?#%", "127.0.0.1",
       "rtsx://rdp%3a%2f%2fCORP%5Ca%3Ab:p%40ss%3Aw%2Frd%3F%23%25@127.0.0.1:3389"},
      {"a@corp", "$&+,;=-_.~", "127.0.0.1",
       "rtsx://rdp%3a%2f%2fa%40corp:$&+,;=-_.~@127.0.0.1:3389"},
      {"", "pw", "127.0.0.1", "rtsx://rdp%3a%2f%2f:pw@127.0.0.1:3389"},
      {"bob", "sp ace\xc3\xa9", "::1", "rtsx://rdp%3a%2f%2fbob:sp%20ace%C3%A9@[::1]:3389"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(royalTSXLink(tc.user, tc.password, tc.address, 3389), tc.want) << tc.want;
  }
}

}  // namespace
}  // namespace local::rdpto
