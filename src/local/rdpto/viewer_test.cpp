// The platform's viewer over fake bundles under a temp root, with stub
// platform tools on PATH.
#include "local/rdpto/viewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/process.h"
#include "slog/capture.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "version/version.h"

namespace local::rdpto {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

constexpr char kFocusScriptArg[] = "tell application \"MacFreeRDP\" to activate";
constexpr char kNoViewer[] =
    "No valid RDP client found on system. Please install one before retrying:\n"
    "Download Royal TSX from https://docs.vardeko.com/rdp/royal-tsx\n"
    "Download MacFreeRDP from https://docs.vardeko.com/rdp/macfreerdp\n";

// The stand-in metadata tool prints a bundle's "fake-version" file as it is,
// or "(null)" as the real one does for a bundle without a version.
constexpr char kMdlsBody[] =
    "if [ -f \"$4/fake-version\" ]; then cat \"$4/fake-version\"; else printf '(null)'; fi\n";

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { stubs_.Add("mdls", kMdlsBody); }

  fs::path Bundle(std::string_view exe) const {
    const std::string p = platform_.appsRoot + std::string(exe);
    return p.substr(0, p.find(".app/") + 4);
  }

  void InstallRoyalTSX() { royal_.emplace(platform_.RoyalTSXExecutable(), vdktest::CannedStub()); }
  // A MacFreeRDP bundle of that version (none: no version recorded) whose
  // program runs body.
  void InstallMacFreeRDP(std::optional<std::string> version, std::string_view body = "exit 0\n") {
    freerdp_.emplace(platform_.MacFreeRDPExecutable(), body);
    if (version) vdktest::WriteFile(Bundle(kMacFreeRDPExecutable) / "fake-version", *version);
  }

  std::unique_ptr<Viewer> NewViewer() { return newRDPViewer(slog::Logger(logs_), platform_); }

  static vdk::config::Config Conf(std::optional<std::string> client) {
    vdk::config::Config c;
    if (client) c.RDP.Client.SetValue(*client);
    return c;
  }

  // "LEVEL message" of every record so far.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records())
      out.push_back(slog::LevelName(r.level) + " " + r.message);
    return out;
  }
  bool Logged(std::string_view line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  ViewerSetup BrokerSetup() const {
    ViewerSetup s;
    s.username = "alice";
    s.session.Domain = "CORP";
    s.session.Password = "p@ss word:1";
    s.proxyAddress = "127.0.0.1";
    s.proxyPort = 40001;
    s.title = "db-1";
    s.serverFingerprint = RemoteServerCertFingerprint{std::string("\x0a\xff", 2)};
    return s;
  }

  vdktest::ScopedEnv no_ignore_{std::string(kIgnoreClientVersionEnv), std::nullopt};
  vdktest::ScopedEnv no_debug_{"VDK_DEBUG", std::nullopt};
  vdktest::TempDir root_;
  vdktest::StubPath stubs_;
  std::shared_ptr<slog::CaptureHandler> logs_ = std::make_shared<slog::CaptureHandler>();
  Platform platform_{root_.Path().string()};
  std::optional<vdktest::StubExecutable> royal_, freerdp_;
};

TEST_F(ViewerTest, LocateClientChoosesByConfigurationAndWhatIsInstalled) {
  struct Case {
    const char* name;
    std::optional<std::string> client;
    bool royal;
    std::optional<std::string> freerdp_version;  // nullopt: not installed
    const char* chosen;                          // the Info record; null: none
  };
  const Case cases[] = {
      {"unset prefers Royal TSX", std::nullopt, true, "2.10.0", "INFO Using Royal TSX"},
      {"royaltsx", "royaltsx", true, "2.10.0", "INFO Using Royal TSX"},
      {"macfreerdp first", "macfreerdp", true, "2.10.0", "INFO Using MacFreeRDP"},
      {"royaltsx missing falls back", "royaltsx", false, "2.10.0", "INFO Using MacFreeRDP"},
      {"macfreerdp missing falls back", "macfreerdp", true, std::nullopt, "INFO Using Royal TSX"},
      {"another text chooses nothing", "mstsc", true, "2.10.0", nullptr},
      {"nothing installed", std::nullopt, false, std::nullopt, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logs_->Clear();
    royal_.reset();
    freerdp_.reset();
    fs::remove_all(root_.Path() / "Applications");
    if (tc.royal) InstallRoyalTSX();
    if (tc.freerdp_version) InstallMacFreeRDP(*tc.freerdp_version);
    auto st = NewViewer()->LocateClient(Conf(tc.client));
    if (tc.chosen == nullptr) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), kNoViewer);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Lines().back(), tc.chosen);
    EXPECT_EQ(Logged("WARN Royal TSX is not installed, looking for other options..."), !tc.royal);
  }
}

TEST_F(ViewerTest, MacFreeRDPVersionsWhenChoosing) {
  const std::string warning =
      "WARN Your MacFreeRDP client is out of date; please get a newer version from "
      "'https://docs.vardeko.com/rdp/macfreerdp'. Recommended MacFreeRDP .dmg version is " +
      version::Version();
  struct Case {
    std::string version;
    bool out_of_date;
  };
  const Case cases[] = {
      {"2.9.1", true},  {"2.10.0", false},  {"2.10", false}, {"3.0.0-beta1", false},
      {"(null)", true}, {"2.10.0\n", true},  // taken as printed: not a version
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    logs_->Clear();
    InstallMacFreeRDP(tc.version);
    ASSERT_TRUE(NewViewer()->LocateClient(Conf("macfreerdp")));
    EXPECT_EQ(Logged(warning), tc.out_of_date);
    EXPECT_EQ(Lines().back(), "INFO Using MacFreeRDP");
  }
}

TEST_F(ViewerTest, UnreadableMacFreeRDPVersionMovesOnToTheNextViewer) {
  InstallMacFreeRDP("2.10.0");
  stubs_.Add("mdls", vdktest::CannedStub().WithExitCode(1));
  auto st = NewViewer()->LocateClient(Conf("macfreerdp"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoViewer);
  EXPECT_TRUE(Logged("ERROR could not determine app version"));
  EXPECT_TRUE(Logged("ERROR Error evaluating FreeRDP version"));

  InstallRoyalTSX();
  ASSERT_TRUE(NewViewer()->LocateClient(Conf("macfreerdp")));
  EXPECT_EQ(Lines().back(), "INFO Using Royal TSX");
}

TEST_F(ViewerTest, IsMinVersionAsksTheMetadataToolAboutTheBundle) {
  InstallMacFreeRDP("2.4.0");
  const slog::Logger l(logs_);
  const std::string exe = platform_.MacFreeRDPExecutable();
  EXPECT_EQ(isMinVersion(l, ctx::Background(), exe, "2.4.0").value(), true);
  EXPECT_EQ(isMinVersion(l, ctx::Background(), exe, "2.4.1").value(), false);
  auto& mdls = stubs_.Add("mdls", kMdlsBody);
  ASSERT_TRUE(isMinVersion(l, ctx::Background(), exe, "2.4.0"));
  EXPECT_EQ(
      mdls.Calls(),
      (Calls{{"mdls", "-raw", "-name", "kMDItemVersion", Bundle(kMacFreeRDPExecutable).string()}}));

  auto bad = isMinVersion(l, ctx::Background(), "/usr/bin/MacFreeRDP", "2.4.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not a valid MacOS .app");
  EXPECT_TRUE(Logged("ERROR not a valid MacOS .app"));

  stubs_.Add("mdls", vdktest::CannedStub().WithExitCode(2));
  auto failed = isMinVersion(l, ctx::Background(), exe, "2.4.0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "could not determine app version");
}

TEST_F(ViewerTest, IgnoringTheVersionEvenWhenEmptySkipsEveryCheck) {
  vdktest::ScopedEnv ignore(std::string(kIgnoreClientVersionEnv), "");
  auto& mdls = stubs_.Add("mdls", vdktest::CannedStub().WithExitCode(1));
  EXPECT_EQ(isMinVersion(slog::Logger(logs_), ctx::Background(), "not-an-app", "9.9.9").value(),
            true);
  EXPECT_TRUE(Logged("DEBUG VDK_IGNORE_RDP_CLIENT_VERSION is set, ignoring version"));

  // An old MacFreeRDP then pins the target instead of ignoring its certificate.
  InstallMacFreeRDP("2.3.0", "cat >/dev/null\n");
  auto v = NewViewer();
  ASSERT_TRUE(v->LocateClient(Conf("macfreerdp")));
  ViewerSetup s = BrokerSetup();
  ASSERT_TRUE(v->Setup(s));
  ASSERT_TRUE(v->Run(ctx::Background()));
  EXPECT_FALSE(s.freerdpForceCertIgnore);
  EXPECT_EQ(freerdp_->Calls().at(0).back(), "/cert:deny,fingerprint:sha1:0a:ff");
  EXPECT_TRUE(mdls.Calls().empty());
}

// Records its stdin, waits for the focus script to have run, exits 3.
constexpr char kFreeRDPBody[] =
    "cat >\"$0.stdin\"\n"
    "i=0; while [ ! -f \"$0.focused\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
    "exit 3\n";

TEST_F(ViewerTest, MacFreeRDPGetsItsArgumentsThePasswordOnStdinAndTheFocus) {
  struct Case {
    std::string version;
    std::string security;
  };
  const Case cases[] = {
      {"2.10.0", "/cert:deny,fingerprint:sha1:0a:ff"},
      {"2.4.0", "/cert:deny,fingerprint:sha1:0a:ff"},
      {"2.3.0", "/cert-ignore"},
      {"(null)", "/cert-ignore"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    InstallMacFreeRDP(tc.version, kFreeRDPBody);
    const std::string exe = platform_.MacFreeRDPExecutable();
    auto& osascript = stubs_.Add("osascript", "touch \"" + exe + ".focused\"\n");
    auto v = NewViewer();
    ASSERT_TRUE(v->LocateClient(Conf("macfreerdp")));
    ViewerSetup s = BrokerSetup();
    s.gatewayConnection = true;
    ASSERT_TRUE(v->Setup(s));
    auto r = v->Run(ctx::Background());
    ASSERT_FALSE(r);
    // The viewer's own exit error, unwrapped, so the command can exit with it.
    auto exit = errors::Cast<process::ExitError>(r.error());
    ASSERT_TRUE(exit) << r.error().Message();
    EXPECT_EQ(exit->status.code, 3);
    EXPECT_EQ(r.error().Message(), "exit status 3");

    EXPECT_EQ(freerdp_->Calls(),
              (Calls{{"MacFreeRDP", "+clipboard", "/network:auto", "/u:CORP\\alice",
                      "/from-stdin:force", "/v:127.0.0.1:40001", "/size:1024x768",
                      "/t:db-1 (Vardeko)", tc.security, "/sec:tls"}}));
    EXPECT_EQ(vdktest::ReadFile(exe + ".stdin"), "p@ss word:1\n");
    EXPECT_EQ(osascript.Calls(), (Calls{{"osascript", "-e", kFocusScriptArg}}));
    EXPECT_EQ(s.freerdpForceCertIgnore, tc.security == "/cert-ignore");
    fs::remove(exe + ".focused");
  }
}

TEST_F(ViewerTest, MacFreeRDPStartsNothingWithoutSomethingToPin) {
  InstallMacFreeRDP("2.10.0");
  auto v = NewViewer();
  ASSERT_TRUE(v->LocateClient(Conf("macfreerdp")));
  ViewerSetup s = BrokerSetup();
  s.serverFingerprint.reset();
  ASSERT_TRUE(v->Setup(s));
  auto r = v->Run(ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrNoAuthenticationDetailsProvided());
  EXPECT_TRUE(freerdp_->Calls().empty());
}

TEST_F(ViewerTest, MacFreeRDPIsKilledWhenTheContextEnds) {
  InstallMacFreeRDP("2.10.0", "exec sleep 30\n");
  auto& osascript = stubs_.Add("osascript", vdktest::CannedStub());
  auto v = NewViewer();
  ASSERT_TRUE(v->LocateClient(Conf("macfreerdp")));
  ViewerSetup s = BrokerSetup();
  ASSERT_TRUE(v->Setup(s));
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(300));
  auto r = v->Run(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::DeadlineExceeded())) << r.error().Message();
  EXPECT_TRUE(osascript.Calls().empty());  // the focus task ended with the viewer
}

TEST_F(ViewerTest, AViewerThatCannotStartSaysWhich) {
  InstallMacFreeRDP("2.10.0");
  auto v = NewViewer();
  ASSERT_TRUE(v->LocateClient(Conf("macfreerdp")));
  fs::permissions(platform_.MacFreeRDPExecutable(), fs::perms::owner_read);
  ViewerSetup s = BrokerSetup();
  ASSERT_TRUE(v->Setup(s));
  auto r = v->Run(ctx::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to start command " +
                                              platform_.MacFreeRDPExecutable() + ": "))
      << r.error().Message();
}

TEST_F(ViewerTest, RoyalTSXGetsTheLinkThroughOpenAndRunsDetached) {
  InstallRoyalTSX();
  auto& open = stubs_.Add("open", vdktest::CannedStub());
  auto v = NewViewer();
  ASSERT_TRUE(v->LocateClient(Conf(std::nullopt)));
  ViewerSetup s = BrokerSetup();
  s.username = "CORP\\a:b";
  ASSERT_TRUE(v->Setup(s));
  auto detached = v->Run(ctx::Background());
  ASSERT_TRUE(detached) << detached.error().Message();
  EXPECT_TRUE(*detached);
  EXPECT_EQ(
      open.Calls(),
      (Calls{{"open", "-F", "rtsx://rdp%3a%2f%2fCORP%5Ca%3Ab:p%40ss%20word%3A1@127.0.0.1:40001"}}));

  // A failing open is reported by its status alone: the link holds the password.
  logs_->Clear();
  stubs_.Add("open", vdktest::CannedStub().WithExitCode(1));
  auto failed = v->Run(ctx::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  for (const auto& r : logs_->Records()) {
    for (const auto& a : r.attrs) {
      EXPECT_EQ(a.value.String().find("p%40ss"), std::string::npos) << r.message;
    }
  }
}

TEST_F(ViewerTest, RunWithoutAChosenViewerStartsNothing) {
  auto v = NewViewer();
  ViewerSetup s = BrokerSetup();
  ASSERT_TRUE(v->Setup(s));
  auto detached = v->Run(ctx::Background());
  ASSERT_TRUE(detached);
  EXPECT_FALSE(*detached);
}

TEST_F(ViewerTest, TheDefaultPlatformFindsNoViewerOnThisMachine) {
  auto v = newRDPViewer(slog::Logger(logs_));
  auto st = v->LocateClient(Conf(std::nullopt));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kNoViewer);
}

}  // namespace
}  // namespace local::rdpto
