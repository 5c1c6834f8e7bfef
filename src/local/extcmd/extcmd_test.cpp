// The external clients' proxy command against the loopback fake service:
// the command line, the encoded access method, and the launchers, which
// find no client on this platform before they resolve anything.
#include "local/extcmd/extcmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "appdir/appdir.h"
#include "base64/base64.h"
#include "local/resolver/resolver_test_util.h"
#include "local/uamutil/scripted_activities_test_util.h"
#include "sshutils/bridge_key.h"
#include "testing/files.h"
#include "testing/scoped_env.h"

namespace local::extcmd {
namespace {

using uamutil::testsupport::ScopedActivities;
using uamutil::testsupport::ScriptedActivities;

const std::string kMethod =
    R"({"identity":"root","access_credential":"ssh-certificate","server_id":"s1",)"
    R"("resource_status":"available"})";

class ExtCmdTest : public resolver::testsupport::ResolveService {
 protected:
  void SetUp() override {
    ResolveService::SetUp();
    OnName("web-1", {200,
                     Result("web-1", "[" + ServerJSON("s1", "web-1") + "]", "[" + kMethod + "]"),
                     {{"Cache-Control", "no-store"}}});
    saved_exe_ = detail::executablePathFn;
    detail::executablePathFn = []() -> errors::Result<std::string> {
      return std::string("/opt/vdk/bin/vdk");
    };
    saved_dirs_ = appdir::Current();
    appdir::Appdir dirs;
    dirs.Data = dirs.Config = data_.Path().string();
    appdir::SetCurrent(dirs);
  }
  void TearDown() override {
    detail::executablePathFn = saved_exe_;
    if (saved_dirs_) appdir::SetCurrent(*saved_dirs_);
    ResolveService::TearDown();
  }

  std::shared_ptr<ScriptedActivities> user_ = std::make_shared<ScriptedActivities>();
  ScopedActivities installed_{user_};
  vdktest::ScopedEnv keySize_{sshutils::kProxyCommandHostKeySizeEnv, "2048"};
  vdktest::ScopedEnv noBrowser_{"VDK_NO_BROWSER", "true"};
  std::function<errors::Result<std::string>()> saved_exe_;
  std::optional<appdir::Appdir> saved_dirs_;
};

TEST_F(ExtCmdTest, CommandLineWithBastionsAndTheChosenMethod) {
  auto line = ResolveAndBuildProxyCommand(c_, "web-1", {"b1", "b2"}, nullptr, {}, client_);
  ASSERT_TRUE(line) << line.error().Message();
  const std::string prefix = "/opt/vdk/bin/vdk  proxycommand --via b1 --via b2 web-1 --uam ";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  auto json = base64::DecodeStd(line->substr(prefix.size()));
  ASSERT_TRUE(json) << *line;
  client::sdk::UserAccessMethod back;
  ASSERT_TRUE(back.UnmarshalJSON(*json)) << *json;
  EXPECT_EQ(back.Identity, "root");
  EXPECT_EQ(back.ServerID, "s1");
  EXPECT_EQ(user_->Offers().size(), 1u);  // the choice was made before the line was built
}

TEST_F(ExtCmdTest, UnknownTargetEndsWithTheTargetAndEmptyArgumentsVanish) {
  auto line =
      ResolveAndBuildProxyCommand(c_, "10.1.2.3", {}, nullptr, {"--debug", "", "-v"}, client_);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line, "/opt/vdk/bin/vdk  proxycommand --debug -v 10.1.2.3");
}

TEST_F(ExtCmdTest, FailuresBeforeTheLine) {
  OnName("down", {503, R"({"type":"unavailable","code":503,"message":"try later"})"});
  auto line = ResolveAndBuildProxyCommand(c_, "down", {}, nullptr, {}, client_);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(),
            "failed to resolve targets: bulk target resolution: resolving name: try later");

  detail::executablePathFn = []() -> errors::Result<std::string> {
    return errors::Fail(errors::New("readlink /proc/self/exe: gone"));
  };
  line = ResolveAndBuildProxyCommand(c_, "web-1", {}, nullptr, {}, client_);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(), "readlink /proc/self/exe: gone");
  EXPECT_EQ(Lookups("web-1"), 0);
}

TEST_F(ExtCmdTest, LaunchersFindNoClientHereBeforeResolvingOrPinning) {
  struct Case {
    const char* name;
    decltype(&PuTTYCommandWrapper) launch;
    const char* program;
  } cases[] = {{"putty", PuTTYCommandWrapper, "putty.exe"},
               {"winscp", WinSCPCommandWrapper, "WinSCP.exe"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.launch(c_, "web-1", {}, nullptr, {}, client_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              std::string("Unsupported: ") + tc.program + " is not available on linux");
  }
  // Nothing was asked of the service or the user, and no key was pinned.
  EXPECT_EQ(Lookups("web-1"), 0);
  EXPECT_TRUE(user_->Offers().empty());
  EXPECT_FALSE(std::filesystem::exists(data_.Path() / sshutils::kProxyCommandKnownHosts));
}

TEST(RunExternalCommand, ReturnsTheProgramsFailure) {
  EXPECT_TRUE(RunExternalCommand(ctx::Background(), "/bin/sh", {"-c", "exit 0"}));
  auto st = RunExternalCommand(ctx::Background(), "/bin/sh", {"-c", "exit 3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
}

}  // namespace
}  // namespace local::extcmd
