#include "vdk/server_cmds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "appdir/appdir.h"
#include "keyring/keyring.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vdk/vdkui_test_support.h"

namespace vdk {
namespace {

// Standard output of the test process for the duration of a scope, read
// back from a file.
class CapturedStdout {
 public:
  CapturedStdout() : file_(dir_.Path() / "out") {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  std::string Finish() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    return vdktest::ReadFile(file_);
  }
  ~CapturedStdout() {
    if (saved_ >= 0) Finish();
  }

 private:
  vdktest::TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(SSHInfo, AsksForTheConnectionOfEveryResolvedServerByID) {
  testsupport::CleanEnv env;
  vdktest::HttpsTestServer https;
  std::mutex mu;
  std::string asked;
  https.Server().Post("/v1/resolve", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results":[{"name":"web","servers":[{"id":"s1","hostname":"web-1"},)"
                    R"({"id":"s2","hostname":"web-2"}]}]})",
                    "application/json");
  });
  https.Server().Post("/v1/teams/acme/connection_info",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        asked = req.body;
                        res.set_content(R"({"hops":[]})", "application/json");
                      });
  https.Start();
  vdktest::ScopedEnv roots("SSL_CERT_FILE", https.CACertFile().string());

  vdktest::TempDir dir;
  vdktest::WriteFile(dir.Path() / "vdk.conf",
                     "section network {\n  tls_use_bundled_cas = false\n}\n");
  auto account = testsupport::LoggedInAccount(testsupport::kA, "acme");
  account->URL = https.BaseURL() + "/v1";
  testsupport::WriteState(dir.Path(), {account});
  const ctx::Context c =
      keyring::WithKeyring(testsupport::WithDataDir(dir.Path()), keyring::InsecureNoopKeyring());

  std::ostringstream out, err;
  cli::App app;
  app.Name = "vdk";
  app.Writer = &out;
  app.ErrWriter = &err;
  cli::Command cmd = SSHInfoCommand();
  std::vector<errors::Status> got;
  std::string printed;
  cmd.Action = [&](cli::Context& cc) -> errors::Status {
    CapturedStdout capture;
    got.push_back(SSHInfoFn(c, cc));
    printed = capture.Finish();
    return {};
  };
  app.Commands = {cmd};
  ASSERT_TRUE(app.Run({"vdk", "ssh-info", "--type", "ssh", "web"})) << err.str();
  ASSERT_TRUE(got.at(0)) << got[0].error().Message();
  const auto body = nlohmann::json::parse(asked);
  EXPECT_EQ(body["connection_type"], "ssh");
  EXPECT_EQ(body["client_features"],
            (nlohmann::json{"gateways", "on-demand-users", "zdq-password-accounts", "zdq-mfa",
                            "zdq-coarse-grain-access", "zdq-fine-grained-access"}));
  ASSERT_EQ(body["targets"].size(), 2u);
  EXPECT_NE(body["targets"][1].dump().find("s2"), std::string::npos) << body.dump();
  EXPECT_TRUE(printed.starts_with("{\n  \"")) << printed;
  EXPECT_TRUE(printed.ends_with("}\n")) << printed;

  ASSERT_TRUE(app.Run({"vdk", "ssh-info", "--type", "ssh", "a", "b"})) << err.str();
  ASSERT_FALSE(got.at(1));
  EXPECT_EQ(got[1].error().Message(), "list-servers takes a single argument");
}

}  // namespace
}  // namespace vdk
