// `vdk ssh` with client trust forwarding on: the real vdk on the target
// acts as the account through the session's VDK_AUTH_SOCK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "build_paths.h"
#include "e2e/e2e_fixture.h"
#include "testing/files.h"

namespace e2e {
namespace {

constexpr char kTokenPath[] = "/v1/client_trust_forward_token";
constexpr char kServersPath[] = "/v1/teams/acme/servers";

TEST_F(EndToEnd, VdkSshForwardsClientTrustToTheTarget) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  vdktest::WriteFile(Data() / "vdk.conf",
                     "section network {\n  tls_use_bundled_cas = false\n}\n"
                     "section forward_client_trust {\n  enable = \"always\"\n}\n");
  vdktest::SshdServer& web = AddHost("web", false, "", true);
  ASSERT_NE(web.Port(), 0);
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  service_.On("POST", kTokenPath,
              {{200, R"({"bearer_token":"fwd-token","expires_at":"2099-01-01T00:00:00Z"})"}});
  service_.OnPath(kServersPath, {{200, R"({"list":[]})"}});

  const fs::path remote_home = work_.Path() / "remote-home";
  fs::create_directories(remote_home / "Library" / "Application Support" / "Vardeko");
  vdktest::WriteFile(remote_home / "Library" / "Application Support" / "Vardeko" / "vdk.conf",
                     "section network {\n  tls_use_bundled_cas = false\n}\n");
  const std::string remote = "echo SOCK=$VDK_AUTH_SOCK; HOME=" + remote_home.string() +
                             " SSL_CERT_FILE=" + service_.CACertFile().string() + " " + VDK_BINARY +
                             " list-servers";
  Ran r = Vdk({"ssh", "--command", remote, "web"});
  ASSERT_EQ(r.code, 0) << r.out << r.err << web.Log();
  EXPECT_TRUE(std::regex_search(r.out, std::regex("SOCK=/var/run/vdkd/client_trust_forwarding/" +
                                                  web.User() + "/[A-Za-z]{36}\\.sock\n")))
      << r.out;
  EXPECT_EQ(service_.Count(std::string("POST ") + kTokenPath), 1u);
  bool listed = false;
  for (const vdktest::Seen& s : service_.Requests()) {
    if (s.path == kTokenPath) {
      // The target is the hop's HostName, as the planner wrote it.
      EXPECT_EQ(s.body, R"({"target":"127.0.0.1","via":[]})");
    } else if (s.path == kServersPath) {
      listed = true;
      EXPECT_EQ(s.Authorization(), "Bearer fwd-token");
    }
  }
  EXPECT_TRUE(listed);
  ExpectNoSecretsInTheClear();
}

}  // namespace
}  // namespace e2e
