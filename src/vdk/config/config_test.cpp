#include "vdk/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "slog/capture.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace vdk::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void Write(std::string_view text) { vdktest::WriteFile(path_, text); }

  vdktest::TempDir dir_;
  fs::path path_ = dir_.Path() / "vdk.conf";
};

void ExpectDefaults(const Config& c) {
  EXPECT_EQ(c.RDP.Screensize.Value(), "1024x768");
  EXPECT_TRUE(c.SSH.SavePrivatekeyPasswords.Value());
  EXPECT_EQ(c.SSH.ConnectionFailedProcessTimeoutInSeconds.Value(), 120);
  EXPECT_TRUE(c.Beta.SSHBridgeV3.Value());
  EXPECT_TRUE(c.Network.TLSUseBundledCAs.Value());
  for (const settings::SourcePos& p :
       {c.RDP.Screensize.Source(), c.SSH.SavePrivatekeyPasswords.Source(),
        c.SSH.ConnectionFailedProcessTimeoutInSeconds.Source(), c.Beta.SSHBridgeV3.Source(),
        c.Network.TLSUseBundledCAs.Source()}) {
    EXPECT_EQ(p.Line, 0);
  }
  EXPECT_TRUE(c.RDP.Screensize.IsSet() && c.SSH.SavePrivatekeyPasswords.IsSet() &&
              c.SSH.ConnectionFailedProcessTimeoutInSeconds.IsSet() && c.Beta.SSHBridgeV3.IsSet() &&
              c.Network.TLSUseBundledCAs.IsSet());
  EXPECT_FALSE(c.RDP.Fullscreen.IsSet() || c.RDP.Client.IsSet() ||
               c.SSH.PortForwardMethod.IsSet() || c.SSH.InsecureForwardAgent.IsSet() ||
               c.SSH.AllowRsaSha1Keys.IsSet() || c.SSH.PreferBundledSSH.IsSet() ||
               c.SSHAgent.Enable.IsSet() || c.SSHAgent.Keys.IsSet() ||
               c.ServiceAuth.Enable.IsSet() || c.Beta.RDPSigning.IsSet() ||
               c.Update.ReleaseChannel.IsSet() || c.Network.ForwardProxy.IsSet() ||
               c.ClientTrustForwarding.Enable.IsSet() || c.Client.TimeoutSeconds.IsSet());
  EXPECT_FALSE(c.SSHAgent.Keys.Value().has_value());
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndOneDebugRecord) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  const slog::Logger saved = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  auto c = Load(path_.string());
  slog::SetDefault(saved);
  ASSERT_TRUE(c) << c.error().Message();
  ExpectDefaults(*c);
  const auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, slog::Level::kDebug);
  EXPECT_EQ(records[0].message, "Did not load a config from file, using default values");
  EXPECT_NE(records[0].Find("path"), nullptr);
  EXPECT_NE(records[0].Find("error"), nullptr);

  capture->Clear();
  slog::SetDefault(slog::Logger(capture));
  Write("# nothing but a comment\n");
  auto commented = Load(path_.string());
  slog::SetDefault(saved);
  ASSERT_TRUE(commented);
  ExpectDefaults(*commented);
  EXPECT_TRUE(capture->Records().empty());
}

// The proxy may be written without its scheme, and its user name may be the
// whole credential.
TEST_F(ConfigTest, TheLogTextShowsEveryKeyAndHidesTheProxyUserPart) {
  for (const auto& [proxy, shown] :
       {std::pair{"http://u:secret@proxy:3128", "http://xxxxx:xxxxx@proxy:3128"},
        std::pair{"u:secret@proxy:3128", "xxxxx:xxxxx@proxy:3128"},
        std::pair{"secret@proxy:3128", "xxxxx@proxy:3128"}}) {
    Write(std::string("section \"rdp\" { fullscreen = true }\n") +
          "section \"network\" { forward_proxy = \"" + proxy + "\" }\n");
    auto c = Load(path_.string());
    ASSERT_TRUE(c) << c.error().Message();
    const std::string text = c->String();
    EXPECT_TRUE(text.starts_with("{rdp:{screensize:1024x768 fullscreen:true client:} ssh:{"))
        << text;
    EXPECT_NE(text.find(std::string(" network:{forward_proxy:") + shown + " "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_TRUE(text.ends_with(" client:{timeout_seconds:0}}")) << text;
  }
}

TEST_F(ConfigTest, FileValuesWinOverDefaults) {
  Write(
      "section \"ssh\" { save_privatekey_passwords = false }\n"
      "section \"client\" {\n  timeout_seconds = 30\n}\n");
  auto c = Load(path_.string());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->SSH.SavePrivatekeyPasswords.Value());
  EXPECT_EQ(c->Client.TimeoutSeconds.Value(), 30);
  auto g = Get(path_.string(), "ssh", "save_privatekey_passwords");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Text, "false");
  EXPECT_EQ(g->Pos.Line, 1);
  EXPECT_EQ(g->Pos.Column, 45);
  EXPECT_EQ(g->Pos.Filename, "");
}

TEST_F(ConfigTest, GetRendersEveryKindAsText) {
  Write(
      "section ssh_agent {\n  keys = [\"a\", \"<b&>\"]\n}\nsection client {\n  timeout_seconds = "
      "-3\n}");
  struct Case {
    const char *section, *key, *want;
    int64_t line;
  } cases[] = {
      {"ssh_agent", "keys", "[\"a\",\"\\u003cb\\u0026\\u003e\"]", 2},
      {"client", "timeout_seconds", "-3", 5},
      {"rdp", "screensize", "1024x768", 0},
      {"rdp", "client", "", 0},
      {"rdp", "fullscreen", "false", 0},
      {"beta", "ssh_bridge_v3", "true", 0},
  };
  for (const Case& c : cases) {
    auto g = Get(path_.string(), c.section, c.key);
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->Text, c.want) << c.section << "." << c.key;
    EXPECT_EQ(g->Pos.Line, c.line) << c.section << "." << c.key;
  }
  Write("");
  EXPECT_EQ(Get(path_.string(), "ssh_agent", "keys")->Text, "null");
  Write("section ssh_agent {\n  keys = []\n}");
  EXPECT_EQ(Get(path_.string(), "ssh_agent", "keys")->Text, "[]");
  EXPECT_EQ(Get(path_.string(), "beta", "password_logins").error().Message(),
            "unknown key: password_logins in section beta");
  EXPECT_EQ(Get(path_.string(), "nope", "x").error().Message(), "unknown section: nope");
}

TEST_F(ConfigTest, BadFilesFail) {
  Write("section \"ssh\" {\n  bogus = 1\n}");
  EXPECT_EQ(Load(path_.string()).error().Message(),
            "At " + path_.string() + ":2:3: unknown key: ssh.bogus");
  Write("top = 1");
  EXPECT_EQ(Get(path_.string(), "ssh", "enable").error().Message(),
            "At " + path_.string() + ":1:1: unknown key: top");
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_FALSE(Load(path_.string()));
  std::ostringstream out;
  EXPECT_FALSE(Print(path_.string(), out));
  EXPECT_EQ(out.str(), "");
}

TEST_F(ConfigTest, PrintShowsTheFileAsItIs) {
  std::ostringstream missing;
  ASSERT_TRUE(Print(path_.string(), missing));
  EXPECT_EQ(missing.str(), "# File \"" + path_.string() +
                               "\" does not exist. All options using default values.\n");
  Write("section \"rdp\" {}\n");
  std::ostringstream out;
  ASSERT_TRUE(Print(path_.string(), out));
  EXPECT_EQ(out.str(), "# From \"" + path_.string() + "\"\nsection \"rdp\" {}\n\n");
  Write("not { valid");  // shown all the same
  std::ostringstream bad;
  ASSERT_TRUE(Print(path_.string(), bad));
  EXPECT_EQ(bad.str(), "# From \"" + path_.string() + "\"\nnot { valid\n");
}

TEST_F(ConfigTest, DuplicateIsIndependent) {
  Write("section ssh_agent {\n  keys = [\"a\"]\n}");
  auto c = Load(path_.string());
  ASSERT_TRUE(c);
  Config d = c->Duplicate();
  d.SSHAgent.Keys.SetValue(std::vector<std::string>{"b", "c"});
  EXPECT_EQ(c->SSHAgent.Keys.Value(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(d.SSHAgent.Keys.Source(), c->SSHAgent.Keys.Source());
  EXPECT_FALSE(Config{}.Duplicate().SSHAgent.Keys.Value().has_value());
}

TEST(ReleaseFeedTest, ChannelsPickTheirFeed) {
  const std::string stable = ReleaseFeedFileURL("stable");
  EXPECT_TRUE(stable.ends_with("/repos/macos/stable/all/macos-client/vemozdq-appcast.xml"));
  EXPECT_EQ(ReleaseFeedFileURL(""), stable);
  EXPECT_EQ(ReleaseFeedFileURL("beta"), stable);
  EXPECT_TRUE(ReleaseFeedFileURL("preview").ends_with(
      "/repos/macos/preview/all/macos-client/vemozdq-appcast.xml"));
  EXPECT_TRUE(ReleaseFeedFileURL("test").ends_with(
      "/repos/macos/testing/all/macos-client/vemozdq-appcast.xml"));
}

}  // namespace
}  // namespace vdk::config
