#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/files.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "vdk/config/config.h"

namespace vdk::config {
namespace {

namespace fs = std::filesystem;
using settings::Int;
using std::string;
using Strings = std::vector<std::string>;

TEST(ValidateTest, RulesPerKey) {
  struct Case {
    string section, key;
    Value in;
    Value want;  // when error is empty
    string error;
  } cases[] = {
      {"ssh", "port_forward_method", string(""), string(""), ""},
      {"ssh", "port_forward_method", string("nc"), string("nc"), ""},
      {"ssh",
       "port_forward_method",
       string("Native"),
       {},
       "config: invalid value for 'ssh.port_forward_method'. Must be one of native, netcat, nc"},
      {"ssh",
       "insecure_forward_agent",
       true,
       {},
       "config: 'ssh.insecure_forward_agent' must be string"},
      {"rdp",
       "client",
       string(""),
       {},
       "config: 'rdp.client' must be either 'macfreerdp' or 'royaltsx'"},
      {"rdp", "client", string("royaltsx"), string("royaltsx"), ""},
      {"rdp", "client", Int{1}, {}, "config: 'rdp.client' must be string"},
      {"service_auth", "enable", string("YES"), true, ""},
      {"service_auth", "enable", string("No"), false, ""},
      {"service_auth", "enable", string("True"), true, ""},
      {"service_auth", "enable", string("0"), false, ""},
      {"service_auth", "enable", Int{1}, true, ""},
      {"service_auth", "enable", Int{2}, false, ""},
      {"service_auth",
       "enable",
       string("On"),
       {},
       "config: 'service_auth.enable' must be true or false, not 'on'"},
      {"service_auth",
       "enable",
       int64_t{1},
       {},
       "config: 'service_auth.enable' must be convertable to bool"},
      {"ssh",
       "allow_rsa_sha1_keys",
       string("True"),
       {},
       "config: 'ssh.allow_rsa_sha1_keys' must be true or false not 'True'"},
      {"ssh", "allow_rsa_sha1_keys", false, false, ""},
      {"beta", "rdp_signing", 1.0, {}, "config: 'beta.rdp_signing' must be convertable to bool"},
      {"beta", "password_logins", string("true"), true, ""},
      {"rdp", "fullscreen", true, {}, "config: 'rdp.fullscreen' must be string"},
      {"rdp", "fullscreen", string("false"), false, ""},
      {"rdp",
       "fullscreen",
       string("yes"),
       {},
       "config: 'rdp.fullscreen' must be true or false not 'yes'"},
      {"rdp", "screensize", string("1920x1080"), string("1920x1080"), ""},
      {"rdp", "screensize", string("0x0"), string("0x0"), ""},
      {"rdp",
       "screensize",
       string("1920X1080"),
       {},
       "config: 'rdp.screensize' must be a resolution in the form of WxH"},
      {"rdp",
       "screensize",
       string("1920x1080x2"),
       {},
       "config: 'rdp.screensize': failed to parse height 1920x1080x2: parsing \"1080x2\": invalid "
       "syntax"},
      {"rdp",
       "screensize",
       string("-1x5"),
       {},
       "config: 'rdp.screensize': failed to parse width -1x5: parsing \"-1\": invalid syntax"},
      {"rdp",
       "screensize",
       string("4294967296x1"),
       {},
       "config: 'rdp.screensize': failed to parse width 4294967296x1: parsing \"4294967296\": "
       "value "
       "out of range"},
      {"rdp", "screensize", Strings{}, {}, "config: 'rdp.screensize' must be string"},
      {"ssh", "connection_failed_process_timeout_in_seconds", string("30"), int64_t{30}, ""},
      {"ssh", "connection_failed_process_timeout_in_seconds", int32_t{7}, int64_t{7}, ""},
      {"ssh",
       "connection_failed_process_timeout_in_seconds",
       string("0"),
       {},
       "config: 'ssh.connection_failed_process_timeout_in_seconds' must be greater than 0"},
      {"ssh",
       "connection_failed_process_timeout_in_seconds",
       Int{-5},
       {},
       "config: 'ssh.connection_failed_process_timeout_in_seconds' must be greater than 0"},
      {"ssh",
       "connection_failed_process_timeout_in_seconds",
       string("1e3"),
       {},
       "parsing \"1e3\": invalid syntax"},
      {"ssh",
       "connection_failed_process_timeout_in_seconds",
       string("0x10"),
       {},
       "parsing \"0x10\": invalid syntax"},
      {"ssh",
       "connection_failed_process_timeout_in_seconds",
       2.0,
       {},
       "config: invalid value for 'ssh.connection_failed_process_timeout_in_seconds'. Must be an "
       "integer"},
      {"client", "timeout_seconds", string("0"), int64_t{0}, ""},
      {"client", "timeout_seconds", string("-1"), int64_t{-1}, ""},
      {"ssh_agent", "keys", string("[\"a\", \"b\"]"), Strings{"a", "b"}, ""},
      {"ssh_agent", "keys", string("null"), Strings{}, ""},
      {"ssh_agent",
       "keys",
       Strings{"a"},
       {},
       "config: 'ssh_agent.keys' must be convertable to list"},
      {"update", "release_channel", string(""), string(""), ""},
      {"update", "release_channel", string("preview"), string("preview"), ""},
      {"update",
       "release_channel",
       string("beta"),
       {},
       "config: invalid value for 'update.release_channel'. Must be one of stable, preview, test"},
      {"update", "release_channel", true, {}, "config: 'update.release_channel' must be string"},
      {"network", "forward_proxy", string(""), string(""), ""},
      {"network", "forward_proxy", string("proxy.example:3128"), string("proxy.example:3128"), ""},
      {"network", "forward_proxy", Int{3}, {}, "config: 'network.forward_proxy' must be string"},
      {"forward_client_trust", "enable", string("ask"), string("ask"), ""},
      {"forward_client_trust",
       "enable",
       string("sometimes"),
       {},
       "config: invalid value for 'client_trust_forwarding.enable'. Must be one of always, ask, "
       "never"},
      {"forward_client_trust",
       "nope",
       string("x"),
       {},
       "config: invalid key 'client_trust_forwarding.nope'"},
      {"rdp", "nope", string("x"), {}, "config: invalid key 'rdp.nope'"},
      {"beta", "nope", string("x"), {}, "config: invalid key 'beta.nope'"},
      {"nope", "x", string("x"), {}, "config: invalid section 'nope'"},
  };
  const Config c;
  for (const Case& k : cases) {
    auto r = c.Validate(k.section, k.key, k.in);
    const string what = k.section + "." + k.key + " " + settings::GoString(k.in);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << what << ": " << r.error().Message();
      EXPECT_EQ(*r, k.want) << what;
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().Message(), k.error) << what;
    }
  }
}

TEST(ValidateTest, ListAndProxyErrorsQuoteTheirCause) {
  const Config c;
  for (const char* bad : {"[\"a\", 1]", "word", "{\"a\": 1}"}) {
    auto r = c.Validate("ssh_agent", "keys", string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(
        r.error().Message().starts_with("config: 'ssh_agent.keys' must be a list of strings: "))
        << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with(string(" from '") + bad + "'"))
        << r.error().Message();
  }
  auto proxy = c.Validate("network", "forward_proxy", string("ftp://proxy:21"));
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().Message(),
            "config: invalid network.forward_proxy: unsupported scheme 'ftp'");
}

TEST(ValidateTest, ApplyAndMergeFromOptions) {
  Config base;
  base.ClientTrustForwarding.Enable.SetValue("never");
  ASSERT_TRUE(base.Apply("ssh_agent", "keys", string("[\"k\"]")));
  EXPECT_EQ(base.SSHAgent.Keys.Value(), Strings{"k"});
  EXPECT_EQ(base.Apply("rdp", "fullscreen", true).error().Message(),
            "config: 'rdp.fullscreen' must be string");
  EXPECT_FALSE(base.RDP.Fullscreen.IsSet());
  EXPECT_EQ(base.Apply("beta", "password_logins", string("true")).error().Message(),
            "unknown key: password_logins in section beta");

  const nlohmann::json options = nlohmann::json::parse(
      R"({"ssh.port_forward_method": "netcat", "forward_client_trust.enable": "sometimes",
          "nodot": "x", "ssh.insecure_forward_agent": 1})");
  std::map<string, Value> values;
  for (const auto& [k, v] : options.items()) values[k] = ValueFromJSON(v);
  const Config merged = base.MergeFromOptions(values);
  EXPECT_EQ(merged.SSH.PortForwardMethod.Value(), "netcat");
  EXPECT_EQ(merged.ClientTrustForwarding.Enable.Value(), "never");
  EXPECT_FALSE(merged.SSH.InsecureForwardAgent.IsSet());
  EXPECT_FALSE(base.SSH.PortForwardMethod.IsSet());
}

class SetTest : public ::testing::Test {
 protected:
  string Text() { return fs::exists(path_) ? vdktest::ReadFile(path_) : "<none>"; }

  vdktest::TempDir dir_;
  fs::path path_ = dir_.Path() / "vdk.conf";
  vdktest::StubPath stubs_;
  vdktest::StubExecutable& defaults_ = stubs_.Add("defaults", vdktest::CannedStub());
};

TEST_F(SetTest, WritesOnlyChangesOfValidValues) {
  ASSERT_TRUE(Set(path_.string(), "rdp", "screensize", "1024x768"));  // the default
  EXPECT_EQ(Text(), "<none>");
  ASSERT_TRUE(Set(path_.string(), "rdp", "client", "royaltsx"));
  EXPECT_EQ(Text(), "section \"rdp\" {\n  client = \"royaltsx\"\n}");
  const auto before = fs::last_write_time(path_);
  ASSERT_TRUE(Set(path_.string(), "rdp", "client", "royaltsx"));
  EXPECT_EQ(fs::last_write_time(path_), before);
  ASSERT_TRUE(Set(path_.string(), "ssh", "connection_failed_process_timeout_in_seconds", "30"));
  ASSERT_TRUE(Set(path_.string(), "ssh_agent", "keys", "[\"a\",\"b\"]"));
  EXPECT_EQ(Text(),
            "section \"rdp\" {\n  client = \"royaltsx\"\n}\n\n"
            "section \"ssh\" {\n  connection_failed_process_timeout_in_seconds = 30\n}\n\n"
            "section \"ssh_agent\" {\n  keys = [\"a\", \"b\"]\n}");
  EXPECT_TRUE(defaults_.Calls().empty());
}

TEST_F(SetTest, RefusalsWriteNothing) {
  vdktest::WriteFile(path_, "# mine\nsection ssh {}");
  struct Case {
    const char *section, *key, *value, *error;
  } cases[] = {
      {"beta", "password_logins", "true", "unknown key: password_logins in section beta"},
      {"nope", "x", "1", "unknown section: nope"},
      {"rdp", "client", "other", "config: 'rdp.client' must be either 'macfreerdp' or 'royaltsx'"},
      {"ssh_agent", "keys", "[1]", nullptr},
  };
  for (const Case& c : cases) {
    auto st = Set(path_.string(), c.section, c.key, c.value);
    ASSERT_FALSE(st) << c.key;
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(Text(), "# mine\nsection ssh {}");
  }
}

TEST_F(SetTest, ReleaseChannelPointsTheFeedAfterWriting) {
  ASSERT_TRUE(Set(path_.string(), "update", "release_channel", "preview"));
  EXPECT_EQ(Text(), "section \"update\" {\n  release_channel = \"preview\"\n}");
  ASSERT_TRUE(Set(path_.string(), "update", "release_channel", "preview"));
  vdktest::WriteFile(path_, "section update {\n  release_channel = \"test\"\n}");
  ASSERT_TRUE(Set(path_.string(), "update", "release_channel", ""));
  EXPECT_EQ(Text(), "section update {\n  release_channel = \"\"\n}");
  const auto calls = defaults_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Strings{"defaults", "write", calls[0][2], "SUFeedURL",
                               ReleaseFeedFileURL("preview")}));
  EXPECT_EQ(calls[1][4], ReleaseFeedFileURL("stable"));

  stubs_.Add("defaults", vdktest::CannedStub().WithExitCode(3));
  auto st = Set(path_.string(), "update", "release_channel", "test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_EQ(Text(), "section update {\n  release_channel = \"test\"\n}");  // written before
}

}  // namespace
}  // namespace vdk::config
