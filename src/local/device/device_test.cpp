#include "local/device/device.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "errors/syserr.h"
#include "local/device/device_test_support.h"
#include "process/process.h"
#include "sshutils/conf/strings.h"
#include "version/version.h"

namespace local::device {
namespace {

void MacInterfaces(FakeHostFacts& host) {
  host.ifaces = {
      {{1, "lo0", {}}, {ParseIP("127.0.0.1"), ParseIP("::1"), ParseIP("fe80::1")}, {}},
      {{4, "en0", {0xa4, 0x83, 0xe7, 0x0b, 0x1c, 0x2d}}, {ParseIP("192.168.1.20")}, {}},
      {{9, "utun0", {}}, {}, {}},
  };
}

// A new key pair made by ssh-keygen at path; returns "type base64\n" of its
// public half.
std::string Keygen(const std::filesystem::path& path, const char* type) {
  process::Command cmd;
  cmd.name = "ssh-keygen";
  cmd.args = {"-q", "-t", type, "-N", "", "-C", "root@fake-host", "-f", path.string()};
  cmd.stderr_sink = process::Sink::Capture();
  auto r = process::Run(ctx::Background(), std::move(cmd));
  EXPECT_TRUE(r.has_value()) << r.error().Message() << ": "
                             << (r ? "" : errors::As<process::ExitError>(r.error())->err);
  const std::string pub = vdktest::ReadFile(path.string() + ".pub");
  auto words = sshutils::conf::Fields(pub);
  if (words.size() < 2) return "";
  return std::string(words[0]) + " " + std::string(words[1]) + "\n";
}

// The key as a JSON string's content: its final line feed escaped.
std::string Escaped(std::string key) {
  if (key.ends_with('\n')) key.replace(key.size() - 1, 1, "\\n");
  return key;
}

TEST(GatherTest, ClientModeDocumentOnAMac) {
  DeviceFixture f;
  f.MacTools();
  MacInterfaces(*f.host);
  const auto keys = f.dir.Path() / "keys";
  std::filesystem::create_directory(keys);
  std::string ed25519 = Keygen(keys / "host_ed25519", "ed25519");
  std::string ecdsa = Keygen(keys / "host_ecdsa", "ecdsa");
  vdktest::WriteFile(keys / "garbage.pub", "ssh-ed25519 not-base64!\n");
  vdktest::WriteFile(f.tools.SSHDConfig,
                     "#HostKey /etc/ssh/ssh_host_rsa_key\n"
                     "HostKey " +
                         (keys / "host_ed25519").string() +
                         " # the new one\n"
                         "  hostkey\t" +
                         (keys / "host_ecdsa").string() +
                         " ignored words\n"
                         "HostKey " +
                         (keys / "missing").string() +
                         "\n"
                         "HostKey " +
                         (keys / "garbage").string() +
                         "\n"
                         "HostKey=" +
                         (keys / "host_rsa").string() + "\n");

  auto d = f.NewDevice();
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  auto json = d->JSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"hostname\":\"fake-host\",\"bastion\":\"\",\"canonical_name\":\"\","
            "\"quorvan_version\":\"" +
                version::Version() +
                "\",\"uptime\":4242,"
                "\"os\":{\"arch\":\"arm64\",\"platform\":\"darwin\",\"platform_family\":"
                "\"Standalone Workstation\",\"release\":\"14.1\",\"type\":\"darwin\"},"
                "\"machine\":{\"mem\":17179869184,\"network\":["
                "{\"name\":\"lo0\",\"mac\":\"\",\"addrs\":[\"127.0.0.1\",\"::1\",\"fe80::1\"]},"
                "{\"name\":\"en0\",\"mac\":\"a4:83:e7:0b:1c:2d\",\"addrs\":[\"192.168.1.20\"]},"
                "{\"name\":\"utun0\",\"mac\":\"\",\"addrs\":[]}]},"
                "\"configuration\":{\"darwin_build_version\":\"23B74\","
                "\"darwin_filevault_enabled\":true,\"darwin_firewall_allow_signed\":true,"
                "\"darwin_firewall_enabled\":true,\"darwin_firewall_stealth\":false,"
                "\"darwin_gatekeeper_enabled\":true,\"darwin_product_version\":\"14.1\","
                "\"sshd_host_keys\":[\"" +
                Escaped(ed25519) + "\",\"" + Escaped(ecdsa) +
                "\"]},"
                "\"services\":null}");
  EXPECT_TRUE(f.Messages(slog::Level::kError).empty());
  EXPECT_TRUE(f.Messages(slog::Level::kWarn).empty());

  // Stable form: uptime 0, and it stays 0 for later encodings.
  auto stable = d->JSONStable();
  ASSERT_TRUE(stable.has_value());
  EXPECT_NE(stable->find("\"uptime\":0,"), std::string::npos);
  EXPECT_EQ(*stable, *d->JSON());
}

TEST(GatherTest, ServerPlistMakesAServerFamily) {
  DeviceFixture f;
  vdktest::WriteFile(f.tools.ServerVersionPlist, "<plist/>");
  auto os = f.NewDevice()->OSInfo(ctx::Background());
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(*jsonw::Encode((*os)["platform_family"], jsonw::KeyOrder::kDeclared), "\"Server\"");
  // sw_vers is missing here: the release is empty.
  EXPECT_EQ(*jsonw::Encode((*os)["release"], jsonw::KeyOrder::kDeclared), "\"\"");
}

TEST(GatherTest, RefusesUnsetModeAndServerModeWithoutConfiguration) {
  DeviceFixture f;
  auto d = f.NewDevice();
  auto unset = d->Gather(ctx::Background(), GatherModeUnset);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "device-info gather mode is Unset");
  auto server = d->Gather(ctx::Background(), GatherModeServer);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().Message(),
            "device-info gather mode Server needs the agent configuration");
  EXPECT_TRUE(d->Hostname.empty());
}

TEST(GatherTest, OtherModeNumbersGatherAsClient) {
  DeviceFixture f;
  auto d = f.NewDevice({std::make_shared<MapAgentConfig>(), nullptr});
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherMode{9}));
  EXPECT_TRUE(d->Services.empty());
}

TEST(GatherTest, BaseFactFailuresEndTheGathering) {
  struct Case {
    const char* name;
    std::function<void(FakeHostFacts&, const errors::Error&)> inject;
    const char* logged;
  };
  const Case cases[] = {
      {"hostname", [](FakeHostFacts& h, const errors::Error& e) { h.hostname_err = e; },
       "Error in bd.OSInfo"},
      {"memory", [](FakeHostFacts& h, const errors::Error& e) { h.memory_err = e; },
       "Error in mem.Virtual"},
      {"interfaces", [](FakeHostFacts& h, const errors::Error& e) { h.interfaces_err = e; },
       "Error in net.Interfaces"},
      {"addresses",
       [](FakeHostFacts& h, const errors::Error& e) {
         MacInterfaces(h);
         h.ifaces[1].addrs_err = e;
       },
       "Error in x.Addrs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFixture f;
    f.MacTools();
    errors::Error boom = errors::New("no such device");
    c.inject(*f.host, boom);
    auto d = f.NewDevice();
    auto st = d->Gather(ctx::Background(), GatherModeClient);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), boom);
    EXPECT_EQ(f.Messages(slog::Level::kError),
              (std::vector<std::string>{c.logged, "Darwin base detection failed"}));
    auto rec = f.Record(c.logged);
    ASSERT_TRUE(rec.has_value());
    ASSERT_NE(rec->Find("error"), nullptr);
    EXPECT_EQ(rec->Find("error")->value.AsString(), "no such device");
    if (std::string_view(c.logged) == "Error in x.Addrs") {
      ASSERT_NE(rec->Find("name"), nullptr);
      EXPECT_EQ(rec->Find("name")->value.AsString(), "en0");
    }
    EXPECT_TRUE(f.spans->Failed("device.Gather", "no such device"));
    // No probe ran.
    EXPECT_FALSE(d->Configuration.contains("darwin_filevault_enabled"));
  }
}

TEST(GatherTest, EndedContextFailsTheBaseFacts) {
  DeviceFixture f;
  f.MacTools();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto d = f.NewDevice();
  auto st = d->Gather(c, GatherModeClient);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ctx::Canceled()));
  EXPECT_EQ(f.Messages(slog::Level::kError),
            (std::vector<std::string>{"Error in bd.OSInfo", "Darwin base detection failed"}));
}

TEST(HostKeyFilesTest, LineRules) {
  using namespace std::string_literals;
  struct Case {
    std::string config;
    std::vector<std::string> want;
  };
  const std::vector<std::string> defaults = {
      "/etc/ssh/ssh_host_key", "/etc/ssh/ssh_host_rsa_key", "/etc/ssh/ssh_host_dsa_key",
      "/etc/ssh/ssh_host_ed25519_key", "/etc/ssh/ssh_host_ecdsa_key"};
  const Case cases[] = {
      {"", defaults},
      {"Port 22\n#HostKey /a\n", defaults},
      {"HostKey=/a\nHostKey\n", defaults},  // "=" form and a lone keyword name nothing
      {"HostKey /a # comment\n", {"/a"}},
      {"  hOsTkEy\t /b  third words\r\nHostKey /c#x\n", {"/b", "/c"}},
      {"HostKey /a\nHostKey /a\n", {"/a", "/a"}},
      {"\x01\xff garbage\0 HostKey\nHostKey ~/k\n"s, {"~/k"}},
  };
  vdktest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto path = (dir.Path() / "sshd_config").string();
    vdktest::WriteFile(path, c.config);
    auto got = HostKeyFiles(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  auto missing = HostKeyFiles((dir.Path() / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));
}

TEST(ReadHostKeysTest, KeepsParsableKeysInOrderWithoutComments) {
  vdktest::TempDir dir;
  std::string rsa = Keygen(dir.Path() / "rsa", "rsa");
  // A ".pub" with options, a comment and a blank line before the key.
  vdktest::WriteFile(dir.Path() / "opt.pub", "\n# note\nno-pty,command=\"x y\" " +
                                                 rsa.substr(0, rsa.size() - 1) + " a comment\n");
  vdktest::WriteFile(dir.Path() / "bad.pub", std::string("\0\1\2 not a key", 13));
  std::filesystem::create_directory(dir.Path() / "dir.pub");
  auto config = (dir.Path() / "sshd_config").string();
  vdktest::WriteFile(config, "HostKey " + (dir.Path() / "bad").string() + "\nHostKey " +
                                 (dir.Path() / "opt").string() + "\nHostKey " +
                                 (dir.Path() / "dir").string() + "\nHostKey " +
                                 (dir.Path() / "rsa").string() + "\n");
  auto keys = readHostKeys(config);
  ASSERT_TRUE(keys.has_value()) << keys.error().Message();
  EXPECT_EQ(*keys, (std::vector<std::string>{rsa, rsa}));

  // Nothing readable: an empty list, which is still written.
  DeviceFixture f;
  vdktest::WriteFile(f.tools.SSHDConfig, "HostKey " + (dir.Path() / "none").string() + "\n");
  auto d = f.NewDevice();
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(ConfigJSON(*d, "sshd_host_keys"), "[]");
}

TEST(ReadHostKeysTest, MissingConfigurationLeavesTheMemberOut) {
  DeviceFixture f;
  auto d = f.NewDevice();
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_FALSE(d->Configuration.contains("sshd_host_keys"));
  auto rec = f.Record("Failed to read sshd_config");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->level, slog::Level::kDebug);
  EXPECT_EQ(rec->Find("error")->value.AsString(),
            "open " + f.tools.SSHDConfig + ": no such file or directory");
}

TEST(ReadHostKeysTest, AgentConfigurationNamesTheFile) {
  DeviceFixture f;
  std::string ed = Keygen(f.dir.Path() / "agent_key", "ed25519");
  auto other = f.dir.Path() / "agent_sshd_config";
  vdktest::WriteFile(other, "HostKey " + (f.dir.Path() / "agent_key").string() + "\n");
  auto cfg = std::make_shared<MapAgentConfig>();
  cfg->Set("SSHDConfigFile", other.string());
  auto d = f.NewDevice({cfg, nullptr});
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(ConfigJSON(*d, "sshd_host_keys"), "[\"" + Escaped(ed) + "\"]");
}

// The real machine: the tools of the table are missing, so each probe fails
// and is logged, and the gathering still succeeds with this machine's own
// host keys.
TEST(CurrentTest, GathersThisLinuxMachine) {
  const std::string sshd_config = ToolPaths{}.SSHDConfig;
  if (!std::filesystem::exists(sshd_config)) GTEST_SKIP() << "no " << sshd_config;
  DeviceFixture f;  // for the log; the device itself is the real one
  auto d = Current(Options{});
  ASSERT_TRUE(d->Gather(ctx::Background(), GatherModeClient));
  EXPECT_EQ(f.Messages(slog::Level::kError),
            (std::vector<std::string>{
                "Darwin FileVault detection failed", "Darwin Firewall detection failed",
                "Darwin Gatekeeper detection failed", "Darwin sw_vers detection failed"}));
  auto json = d->JSON();
  ASSERT_TRUE(json.has_value());
  auto doc = nlohmann::json::parse(*json);
  EXPECT_EQ(doc["os"]["type"], "darwin");
  EXPECT_EQ(doc["os"]["platform"], "linux");
  EXPECT_EQ(doc["os"]["release"], "");
  EXPECT_EQ(doc["services"], nullptr);
  for (const char* k :
       {"darwin_filevault_enabled", "darwin_firewall_enabled", "darwin_firewall_allow_signed",
        "darwin_firewall_stealth", "darwin_gatekeeper_enabled"}) {
    EXPECT_EQ(doc["configuration"][k], false) << k;
  }
  EXPECT_EQ(doc["configuration"]["darwin_product_version"], nullptr);
  EXPECT_EQ(doc["configuration"]["darwin_build_version"], nullptr);
  bool lo = false;
  for (const auto& ifc : doc["machine"]["network"]) {
    if (ifc["name"] != "lo") continue;
    lo = true;
    EXPECT_EQ(ifc["mac"], "");
    EXPECT_NE(std::find(ifc["addrs"].begin(), ifc["addrs"].end(), "127.0.0.1"), ifc["addrs"].end());
  }
  EXPECT_TRUE(lo);

  // The machine's own host keys, each the first two words of its ".pub".
  std::vector<std::string> want;
  auto files = HostKeyFiles(sshd_config);
  ASSERT_TRUE(files.has_value());
  for (const auto& p : *files) {
    std::ifstream in(p + ".pub");
    std::string type, blob;
    if (in >> type >> blob) want.push_back(type + " " + blob + "\n");
  }
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(doc["configuration"]["sshd_host_keys"], nlohmann::json(want));
}

}  // namespace
}  // namespace local::device
