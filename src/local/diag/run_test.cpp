#include "local/diag/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "appdir/appdir.h"
#include "local/diag/diag_test_util.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/temp_home.h"

namespace local::diag {
namespace {

using testutil::Names;
using testutil::ReadZip;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The temporary archives left in the test's TMPDIR.
std::vector<fs::path> Archives(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(tmp)) {
    if (f.path().filename().string().starts_with("vemo-ybx-diagnostics-")) out.push_back(f.path());
  }
  return out;
}

// A run on a machine of fake device facts and missing tools, printing into
// strings, with its own HOME, TMPDIR and working directory.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = appdir::Current();
    appdir::SetCurrent(appdir::New(appdir::kAppName));
    Platform p;
    p.EtcDir = (home_.Path() / "etc").string();
    p.VarLogDir = (home_.Path() / "var/log").string();
    p.GatewayConfigDir = (home_.Path() / "etc/vdk/").string();
    p.Tools.Log = (home_.Path() / "no-log-tool").string();
    p.NewDevice = testutil::FakeDevices();
    env_.Machine = p;
    env_.Out = &out_;
    env_.Err = &err_;
    env_.LookupUser = [] { return UserInfo{"1000", "1000", "ann", "Ann", "/home/ann"}; };
  }
  void TearDown() override {
    if (saved_) appdir::SetCurrent(*saved_);
  }
  fs::path Tmp() const { return home_.Path() / "tmp"; }

  vdktest::TempHome home_{vdktest::TempHome::Options{.set_tmpdir = true}};
  vdktest::TempDir work_;
  std::ostringstream out_, err_;
  RunEnv env_;
  std::optional<appdir::Appdir> saved_;
};

TEST_F(RunTest, CollectLeavesTwoIdenticalPrivateArchivesAndNamesTheCopyOnStdout) {
  testutil::ScopedCwd cwd(work_.Path());
  auto s = diag::Run(ctx::Background(), true, false, kModeClient, "", std::nullopt, env_);
  ASSERT_TRUE(s) << s.error().Message();
  auto tmp = Archives(Tmp());
  ASSERT_EQ(tmp.size(), 1u);
  const fs::path copy = work_.Path() / tmp[0].filename();
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(ReadAll(copy), ReadAll(tmp[0]));
  EXPECT_EQ(ModeOf(copy), 0600u);
  EXPECT_EQ(ModeOf(tmp[0]), 0600u);
  EXPECT_EQ(out_.str(),
            "Please attach " + tmp[0].filename().string() + " when contacting Vemo support.\n");
  EXPECT_EQ(err_.str(), "Gathering diagnostics: [tmp] " + tmp[0].string() + "\n" +
                            "\nSupport bundle gathered: " + copy.string() + "\n\n");
  auto names = Names(ReadZip(copy.string()));
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "meta/metadata.json");
}

TEST_F(RunTest, CollectInTheTemporaryDirectoryItselfRefusesTheCopyAndKeepsTheArchive) {
  testutil::ScopedCwd cwd(Tmp());
  auto s = diag::Run(ctx::Background(), true, false, kModeClient, "", std::nullopt, env_);
  ASSERT_FALSE(s);
  auto tmp = Archives(Tmp());
  ASSERT_EQ(tmp.size(), 1u);
  EXPECT_EQ(s.error().Message(),
            tmp[0].string() + " and " + tmp[0].string() + " are the same file");
  EXPECT_FALSE(Names(ReadZip(tmp[0].string())).empty());  // still whole
}

TEST_F(RunTest, ServerAndGatewayRunsWarnOnlyWhenNotRoot) {
  struct Case {
    int mode;
    std::function<errors::Result<UserInfo>()> user;
    std::string want;
  };
  const std::string warning =
      "WARNING: Vemo YBX/HXV diagnostic collection should be run as root/uid=0\n"
      "        current user: ann\n"
      "        current uid: 1000\n"
      "We recommend running this program again using root or sudo!\n\n";
  auto ann = [] { return errors::Result<UserInfo>(UserInfo{"1000", "1000", "ann", "", ""}); };
  auto root = [] { return errors::Result<UserInfo>(UserInfo{"0", "0", "root", "", ""}); };
  auto nobody = [] { return errors::Result<UserInfo>(errors::Fail(errors::New("no passwd"))); };
  for (const Case& c : std::vector<Case>{
           {kModeServer, ann, warning},
           {kModeGateway, ann, warning},
           {kModeServer, root, ""},
           {kModeGateway, nobody,
            "WARNING: Vemo YBX/HXV diagnostics collection should be run as root/Administrator\n"
            "Unable to determine current user: no passwd\n"},
           {kModeClient, ann, ""},
       }) {
    std::ostringstream err, out;
    RunEnv e = env_;
    e.Err = &err;
    e.Out = &out;
    e.LookupUser = c.user;
    auto s = diag::Run(ctx::Background(), false, false, c.mode, "", std::nullopt, e);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(err.str().starts_with(c.want + "Gathering diagnostics: [tmp] ")) << err.str();
    EXPECT_EQ(out.str(), "");
  }
  // Neither keep nor submit: the archive goes.
  EXPECT_TRUE(Archives(Tmp()).empty());
}

// The diagnostics service on loopback, trusted through SSL_CERT_FILE.
class SubmitTest : public RunTest {
 protected:
  void Serve(int status, std::string body) {
    server_.Post(std::string(kSubmitClientPath),
                 [this, status, body](const httplib::Request& r, httplib::Response& w) {
                   got_body_ = r.body;
                   got_length_ = r.get_header_value("Content-Length");
                   got_type_ = r.get_header_value("Content-Type");
                   got_accept_ = r.get_header_value("Accept");
                   got_agent_ = r.get_header_value("User-Agent");
                   w.status = status;
                   w.set_content(body, "application/json");
                 });
    server_.Start();
    host_.emplace(std::string(kDiagHostEnv), "127.0.0.1:" + std::to_string(server_.Port()));
    roots_.emplace("SSL_CERT_FILE", server_.CACertFile().string());
  }

  vdktest::HttpsTestServer server_;
  std::optional<vdktest::ScopedEnv> host_, roots_;
  std::string got_body_, got_length_, got_type_, got_accept_, got_agent_;
};

TEST_F(SubmitTest, SendsTheArchiveWithItsLengthPrintsTheCodeAndRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(Serve(200, R"({"support_code":"SC-42","other":1})"));
  testutil::ScopedCwd cwd(work_.Path());
  auto s = diag::Run(ctx::Background(), false, true, kModeClient, "", std::nullopt, env_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(got_length_, std::to_string(got_body_.size()));
  EXPECT_TRUE(got_body_.starts_with("PK\x03\x04"));
  EXPECT_EQ(got_type_, "application/octet-stream");
  EXPECT_EQ(got_accept_, "application/json");
  EXPECT_NE(got_agent_.find("vdk"), std::string::npos) << got_agent_;
  EXPECT_TRUE(err_.str().ends_with(
      "Submitting diagnostics to Vemo Support...\n\nYour Support Code: \n    SC-42\n\n"
      "Please include the support code above when contacting Vemo support.\n"))
      << err_.str();
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(Archives(Tmp()).empty());
  EXPECT_TRUE(fs::is_empty(work_.Path()));
}

TEST_F(SubmitTest, AHostWrittenWithTrailingSlashesGetsThePathOnce) {
  ASSERT_NO_FATAL_FAILURE(Serve(200, R"({"support_code":"SC-42"})"));
  for (const char* tail : {"/", "//"}) {
    SCOPED_TRACE(tail);
    vdktest::ScopedEnv host(std::string(kDiagHostEnv),
                            "127.0.0.1:" + std::to_string(server_.Port()) + tail);
    got_body_.clear();
    auto s = diag::Run(ctx::Background(), false, true, kModeClient, "", std::nullopt, env_);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(got_body_.starts_with("PK\x03\x04"));
  }
}

TEST_F(SubmitTest, TheServicesCodeIsShownWithItsControlsEscaped) {
  ASSERT_NO_FATAL_FAILURE(Serve(200, R"({"support_code":"SC-42\u001b[2K\u001b]0;t\u0007"})"));
  auto s = diag::Run(ctx::Background(), false, true, kModeClient, "", std::nullopt, env_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_NE(err_.str().find("Your Support Code: \n    SC-42\\x1b[2K\\x1b]0;t\\a\n\n"),
            std::string::npos)
      << err_.str();
}

TEST_F(SubmitTest, AnAnswerWithoutACodePrintsAnEmptyCodeLine) {
  ASSERT_NO_FATAL_FAILURE(Serve(200, "{}"));
  auto s = diag::Run(ctx::Background(), false, true, kModeClient, "", std::nullopt, env_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_NE(err_.str().find("Your Support Code: \n    \n\n"), std::string::npos) << err_.str();
}

TEST_F(SubmitTest, AnyStatusButOKFailsWithItsBodyAndKeepsTheArchive) {
  ASSERT_NO_FATAL_FAILURE(Serve(500, "try later"));
  auto s = diag::Run(ctx::Background(), false, true, kModeClient, "", std::nullopt, env_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "submission error: (url=https://127.0.0.1:" + std::to_string(server_.Port()) +
                "/v1/submit-client-diag status=500) try later");
  EXPECT_EQ(Archives(Tmp()).size(), 1u);
}

TEST(DiagHost, AnEmptyVariableSelectsTheBuiltInHost) {
  vdktest::ScopedEnv host(std::string(kDiagHostEnv), "");
  vdktest::TempHome home{vdktest::TempHome::Options{.set_tmpdir = true}};
  auto d = D::New();
  ASSERT_TRUE(d);
  // Nothing may leave this machine: a proxy that refuses every connection
  // makes the request fail, naming the built-in host.
  vdktest::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  vdktest::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  auto r = SubmitClient(**d, ctx::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("https://" + std::string(DefaultDiagHost()) +
                                     "/v1/submit-client-diag"),
            std::string::npos)
      << r.error().Message();
}

TEST(CopyFile, RefusesTheSameFileAndCopiesFollowingLinks) {
  vdktest::TempDir dir;
  const fs::path src = dir.Path() / "a.zip";
  std::ofstream(src) << "archive";
  fs::create_symlink(src, dir.Path() / "link.zip");
  auto same = CopyFile(src.string(), (dir.Path() / "link.zip").string());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Message(),
            src.string() + " and " + (dir.Path() / "link.zip").string() + " are the same file");
  EXPECT_EQ(ReadAll(src), "archive");
  ASSERT_TRUE(CopyFile((dir.Path() / "link.zip").string(), (dir.Path() / "b.zip").string()));
  EXPECT_EQ(ReadAll(dir.Path() / "b.zip"), "archive");
  EXPECT_FALSE(fs::is_symlink(dir.Path() / "b.zip"));
  auto missing = CopyFile((dir.Path() / "none").string(), (dir.Path() / "c.zip").string());
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.Path() / "c.zip"));
}

}  // namespace
}  // namespace local::diag
