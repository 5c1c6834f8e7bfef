#include "local/diag/sets.h"

#include <gtest/gtest.h>

#include <fstream>

#include "appdir/appdir.h"
#include "gateway/gwd/config.h"
#include "local/diag/diag_test_util.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_home.h"

namespace local::diag {
namespace {

using testutil::Find;
using testutil::Names;
using testutil::ReadZip;
using json = nlohmann::json;
namespace fs = std::filesystem;

void WriteTextMakingDirs(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A machine in a temporary tree: /etc and /var/log under it, the gateway's
// configuration directory, stub tools, and fake device facts.
class SetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = appdir::Current();
    appdir::SetCurrent(appdir::New(appdir::kAppName));
    const fs::path root = home_.Path() / "root";
    machine_.EtcDir = (root / "etc").string();
    machine_.VarLogDir = (root / "var/log").string();
    machine_.GatewayConfigDir = (root / "etc/vdk").string() + "/";
    machine_.Tools.Log = (home_.Path() / "bin/log").string();
    machine_.NewDevice = testutil::FakeDevices();
    machine_.LookPath = [](std::string_view) -> errors::Result<std::string> {
      return errors::Fail(errors::New("executable file not found in $PATH"));
    };
  }
  void TearDown() override {
    if (saved_) appdir::SetCurrent(*saved_);
  }
  fs::path Etc(std::string_view rel) const { return fs::path(machine_.EtcDir) / rel; }
  fs::path VarLog(std::string_view rel) const { return fs::path(machine_.VarLogDir) / rel; }

  std::vector<testutil::Entry> Gather(errors::Result<std::unique_ptr<D>> d) {
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return {};
    auto s = (*d)->Gather(ctx::Background());
    EXPECT_TRUE(s) << s.error().Message();
    return ReadZip((*d)->ZipPath());
  }

  vdktest::TempHome home_{vdktest::TempHome::Options{.set_tmpdir = true}};
  Platform machine_;
  std::optional<appdir::Appdir> saved_;
};

TEST_F(SetsTest, TheServerSetNamesEntriesAfterTheSystemPathsAndAddsTheJournalWhenFound) {
  WriteTextMakingDirs(VarLog("vdkd-1.log"), "agent log");
  WriteTextMakingDirs(VarLog("auth.log.1"), "auth");
  WriteTextMakingDirs(Etc("ssh/sshd_config"), "Port 22");
  WriteTextMakingDirs(Etc("ssh/ssh_config.d/10.conf"), "Host *");
  WriteTextMakingDirs(Etc("os-release"), "ID=debian");
  WriteTextMakingDirs(Etc("sudoers"), "root ALL");
  WriteTextMakingDirs(Etc("vdk/vdkd.conf"), "agent");

  auto without = Gather(NewServerDiags({}, machine_));
  EXPECT_EQ(Names(without),
            (std::vector<std::string>{"var/log/vdkd-1.log", "var/log/auth.log.1", "etc/os-release",
                                      "etc/ssh/sshd_config", "etc/ssh/ssh_config.d/10.conf",
                                      "etc/sudoers", "device/info.json", "etc/vdk/vdkd.conf",
                                      "meta/metadata.json"}));

  vdktest::StubExecutable journal(home_.Path() / "bin/journalctl", "echo \"journal $*\"");
  machine_.LookPath = [&journal](std::string_view name) -> errors::Result<std::string> {
    EXPECT_EQ(name, "journalctl");
    return journal.Path().string();
  };
  auto with = Gather(NewServerDiags({}, machine_));
  ASSERT_NE(Find(with, "journalctl/vdkd.log"), nullptr);
  EXPECT_EQ(Find(with, "journalctl/vdkd.log")->content,
            "journal -u vdkd -o json-pretty -a --no-pager -q -m -n 10000\n");
  EXPECT_EQ(Find(with, "journalctl/sshd.log")->content,
            "journal -t sshd -o json-pretty -a --no-pager -q -m -n 10000\n");
  const auto names = Names(with);
  EXPECT_LT(std::find(names.begin(), names.end(), "etc/sudoers"),
            std::find(names.begin(), names.end(), "journalctl/vdkd.log"));
  EXPECT_LT(std::find(names.begin(), names.end(), "journalctl/sshd.log"),
            std::find(names.begin(), names.end(), "device/info.json"));
}

TEST_F(SetsTest, TheClientSetHoldsLogsStateDeviceFactsAndTheConfigurationWhenPresent) {
  const appdir::Appdir dirs = *appdir::Current();
  WriteTextMakingDirs(fs::path(dirs.Logs) / "vdk/vdk.log", "cli");
  WriteTextMakingDirs(fs::path(dirs.Logs) / "helper/helper.log", "helper");
  auto no_conf = Gather(NewClientDiags({}, machine_));
  EXPECT_EQ(Names(no_conf), (std::vector<std::string>{"macos/vardeko.app/console.log",
                                                      "logs/vdk/vdk.log", "logs/helper/helper.log",
                                                      "client/state.json", "device/info.json",
                                                      "meta/errors.json", "meta/metadata.json"}));
  // The unified log is missing here: the only record.
  const json errs = json::parse(Find(no_conf, "meta/errors.json")->content);
  ASSERT_EQ(errs.size(), 1u) << errs.dump();
  EXPECT_EQ(errs[0]["name"], "exec:macos/vardeko.app/console.log");

  vdktest::StubExecutable log(machine_.Tools.Log, vdktest::CannedStub().WithStdout("[]"));
  WriteTextMakingDirs(fs::path(dirs.Config) / "vdk.conf", "client {}\n");
  auto with_conf = Gather(NewClientDiags({}, machine_));
  const std::string conf_entry = (fs::path(dirs.Config) / "vdk.conf").string().substr(1);
  ASSERT_NE(Find(with_conf, conf_entry), nullptr) << conf_entry;
  EXPECT_EQ(Names(with_conf).back(), "meta/metadata.json");
  EXPECT_EQ(Find(with_conf, "meta/errors.json"), nullptr);
  ASSERT_EQ(log.Calls().size(), 1u);
  EXPECT_EQ(log.Calls()[0],
            (std::vector<std::string>{
                "log", "show", "--predicate",
                "senderImagePath == \"/Applications/Vardeko.app/Contents/MacOS/Vardeko\"", "--last",
                "30m", "--info", "--debug", "--style", "json"}));
}

// The bundle goes to whoever support is: the configuration file's proxy
// credential (written with or without a scheme) and any other URL's user
// part are masked, and every other byte of the file is as the user wrote it.
TEST_F(SetsTest, TheClientSetMasksURLUserPartsInTheConfigurationAndKeepsTheRest) {
  const appdir::Appdir dirs = *appdir::Current();
  const fs::path conf = fs::path(dirs.Config) / "vdk.conf";
  const std::string conf_entry = conf.string().substr(1);
  struct Case {
    std::string proxy, shown;
  } const cases[] = {
      {"http://proxyuser:pr0xy-s3cret@proxy.corp:3128", "http://xxxxx:xxxxx@proxy.corp:3128"},
      {"proxyuser:pr0xy-s3cret@proxy.corp:3128", "xxxxx:xxxxx@proxy.corp:3128"},
      {"pr0xy-s3cret@proxy.corp", "xxxxx@proxy.corp"},
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
  };
  const std::string before =
      "# support: ask ann@corp.example\n"
      "ssh {\n  extra_args = [\"-o\", \"User=ann@web01\"]\n}\n\n"
      "network {\n"
      "  // the old one was https://olduser:0ld-s3cret@old.corp:8443\n"
      "  forward_proxy = \"";
  const std::string after =
      "\"\n"
      "  tls_use_bundled_cas = true\n"
      "}\n";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.proxy);
    WriteTextMakingDirs(conf, before + tc.proxy + after);
    auto entries = Gather(NewClientDiags({}, machine_));
    const testutil::Entry* e = Find(entries, conf_entry);
    ASSERT_NE(e, nullptr) << conf_entry;
    std::string want = before + tc.shown + after;
    want.replace(want.find("olduser:0ld-s3cret"), 18, "xxxxx:xxxxx");
    EXPECT_EQ(e->content, want);
  }
  // The JSON form of the file, too.
  WriteTextMakingDirs(
      conf, R"({"network": {"forward_proxy": "proxyuser:pr0xy-s3cret@proxy.corp:3128"}})");
  auto entries = Gather(NewClientDiags({}, machine_));
  ASSERT_NE(Find(entries, conf_entry), nullptr);
  EXPECT_EQ(Find(entries, conf_entry)->content,
            R"({"network": {"forward_proxy": "xxxxx:xxxxx@proxy.corp:3128"}})");
}

// Every way the configuration language writes that value: a heredoc (also
// indented, with CR LF line ends), the value on the next line after a
// comment. A heredoc left open masks every line to the end.
TEST_F(SetsTest, TheClientSetMasksTheForwardProxyInEveryFormOfTheValue) {
  const appdir::Appdir dirs = *appdir::Current();
  const fs::path conf = fs::path(dirs.Config) / "vdk.conf";
  const std::string conf_entry = conf.string().substr(1);
  struct Case {
    std::string text, want;
  } const cases[] = {
      {"network {\n  forward_proxy = <<EOT\nT0KEN@proxy.example\nEOT\n}\n",
       "network {\n  forward_proxy = <<EOT\nxxxxx@proxy.example\nEOT\n}\n"},
      {"network {\r\n  forward_proxy = <<-EOT\r\n    T0KEN@proxy.example\r\n  EOT\r\n}\r\n",
       "network {\r\n  forward_proxy = <<-EOT\r\n    xxxxx@proxy.example\r\n  EOT\r\n}\r\n"},
      {"network {\n  forward_proxy =\n    # the office one\n    \"T0KEN@proxy.example\"\n}\n",
       "network {\n  forward_proxy =\n    # the office one\n    \"xxxxx@proxy.example\"\n}\n"},
      {"network {\n  forward_proxy /* old */ = /* new */ <<EOT\nu:pw@p\n",
       "network {\n  forward_proxy /* old */ = /* new */ <<EOT\nxxxxx:xxxxx@p\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    WriteTextMakingDirs(conf, tc.text);
    auto entries = Gather(NewClientDiags({}, machine_));
    const testutil::Entry* e = Find(entries, conf_entry);
    ASSERT_NE(e, nullptr) << conf_entry;
    EXPECT_EQ(e->content, tc.want);
  }
}

// The gateway's configuration in each format: the setup token and a
// password are replaced, the environment override applies to both dumps,
// and only the second dump carries the defaults.
TEST_F(SetsTest, TheGatewaySetDumpsItsConfigurationTwiceWithSecretsOmitted) {
  struct Case {
    std::string ext;
    std::string text;
  };
  vdktest::ScopedEnv env("VDK_VIDAZIDI_LISTENPORT", "4444");
  for (const Case& c : std::vector<Case>{
           {"json",
            R"({"SetupToken": "tok-123", "ListenPort": 1, "LDAP": {"BindPassword": "pw-456"}})"},
           {"yaml", "SetupToken: tok-123\nListenPort: 1\nLDAP:\n  BindPassword: pw-456\n"},
           {"toml",
            "SetupToken = \"tok-123\"\nListenPort = 1\n[LDAP]\nBindPassword = \"pw-456\"\n"},
           {"ini", "SetupToken = tok-123\nListenPort = 1\n[LDAP]\nBindPassword = pw-456\n"},
       }) {
    SCOPED_TRACE(c.ext);
    fs::remove_all(machine_.GatewayConfigDir);
    const fs::path conf = fs::path(machine_.GatewayConfigDir) / ("vdk-vidazidi." + c.ext);
    WriteTextMakingDirs(conf, c.text);
    auto entries = Gather(NewVidazidIiags({}, machine_));
    const testutil::Entry* plain = Find(entries, conf.string());
    const testutil::Entry* full = Find(entries, conf.string() + "-with-all-defaults");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(full, nullptr);
    for (const testutil::Entry* e : {plain, full}) {
      EXPECT_EQ(e->content.find("tok-123"), std::string::npos) << e->content;
      EXPECT_EQ(e->content.find("pw-456"), std::string::npos) << e->content;
      EXPECT_NE(e->content.find("omitted"), std::string::npos) << e->content;
      EXPECT_NE(e->content.find("4444"), std::string::npos) << e->content;
    }
    EXPECT_EQ(plain->content.find("setuptokenfile"), std::string::npos) << plain->content;
    EXPECT_NE(full->content.find("/var/lib/vdk-vidazidi/setup.token"), std::string::npos);
    EXPECT_NE(full->content.find("7234"), std::string::npos);  // AccessPort's default
    // The dumps read back as the format they claim.
    auto back = gateway::gwd::DecodeConfig(c.ext, full->content);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ((*back)["setuptoken"], "omitted");
    EXPECT_EQ((*back)["ldap"]["bindpassword"], "omitted");
    EXPECT_EQ(Find(entries, "meta/errors.json"), nullptr);
    // The temporary dump files are gone.
    for (const auto& f : fs::directory_iterator(home_.Path() / "tmp")) {
      EXPECT_FALSE(f.path().filename().string().starts_with("tmp-")) << f.path();
    }
  }
}

TEST_F(SetsTest, AGatewayWithoutAConfigurationRecordsItTwiceAndFinishes) {
  auto entries = Gather(NewVidazidIiags({}, machine_));
  ASSERT_NE(Find(entries, "meta/errors.json"), nullptr);
  const json errs = json::parse(Find(entries, "meta/errors.json")->content);
  ASSERT_EQ(errs.size(), 2u) << errs.dump();
  EXPECT_EQ(errs[0]["name"], "gateway-config:");
  EXPECT_TRUE(errs[0]["error"].get<std::string>().starts_with(
      "could not read gateway config file: could not read config file \"\": Config File "
      "\"vdk-vidazidi\" Not Found"))
      << errs[0]["error"];
  EXPECT_EQ(Names(entries).back(), "meta/metadata.json");
}

}  // namespace
}  // namespace local::diag
