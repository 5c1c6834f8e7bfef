// The hop blocks built from connection information: aliases, chaining in
// both forms, the server options, the user's own configuration for hops the
// service could not resolve, the address checks and the refusals.
#include <gtest/gtest.h>

#include <any>

#include "local/sshclient/ondemand/ondemand.h"
#include "local/sshclient/proxy_command.h"
#include "local/sshto/hop_test_util.h"
#include "local/sshto/launcher.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/expand.h"
#include "sshutils/conf/writer.h"
#include "testing/scoped_env.h"
#include "xclient/conf/vdkopts.h"

namespace local::sshto {
namespace {

using nlohmann::json;
using testsupport::Info;
using testsupport::SSHHop;

// Spelled out rather than built with hopAlias, so a change of the alias format fails these tests.
const std::string A0 = "VARDEKO-SYNTHESIZED-HOP-0";
const std::string A1 = "VARDEKO-SYNTHESIZED-HOP-1";
const std::string A2 = "VARDEKO-SYNTHESIZED-HOP-2";

// SetUp gives each test a new client, but its cfg lasts across the Plan calls within one test; the
// test of refusals depends on that.
class HopConfigTest : public testsupport::HopFixture {
 protected:
  errors::Result<HopPlan> Plan(const std::vector<json>& hops,
                               const sshutils::conf::Config& user = {},
                               json extra = json::object()) {
    extra["hops"] = json(hops);
    info_ = Info(extra);
    return client_->generateHopConfig(ctx::Background(), info_, creds_, user);
  }
  // Goes through the client's own reader, so the result has the shape generateHopConfig expects,
  // global section first. Being non-void it cannot use ASSERT, hence the empty configuration after
  // a recorded failure.
  sshutils::conf::Config Parse(const std::string& text) {
    UserConfig(text);
    auto cfg = client_->readUserConfig();
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg.value_or(sshutils::conf::Config{});
  }

  client::sdk::ConnectionInfo info_;
  // One key credential and one password credential. The paths need not exist, since planning only
  // copies them into blocks.
  std::map<std::string, SSHConnOnDisk> creds_ = {
      {"c-cert", {"alice", "/data/kh/abc", false, "/data/ssh/id-cert.pub", "/data/ssh/id"}},
      {"c-pass", {"bob", "/data/kh/def", true, "", ""}},
  };
};

TEST_F(HopConfigTest, ChainOfCertificateHopsInProcess) {
  // Must be set before Plan: it selects the JSON form of ProxyCommand expected below.
  client_->useInternalClientForPortForwarding = true;
  auto plan = Plan({SSHHop("a.example", "c-cert", 2222), SSHHop("b.example", "c-cert"),
                    SSHHop("10.0.0.7", "c-pass")});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Alias, A2);
  // Exactly the three hops: with no user configuration there is no "*" block to append.
  ASSERT_EQ(plan->Config.size(), 3u);
  const auto& b0 = *plan->Config[0];
  const auto& b1 = *plan->Config[1];
  const auto& b2 = *plan->Config[2];
  EXPECT_EQ(*b0.Host, std::vector<std::string>{A0});
  EXPECT_EQ(*b0.HostName, "a.example");
  EXPECT_EQ(*b0.Port, 2222);
  // SSHHop leaves the port out when it is 0, and the block then has none.
  EXPECT_FALSE(b1.Port);
  EXPECT_FALSE(b0.ProxyCommand);
  // Each hop names its direct predecessor: 1 goes through 0, and 2 goes through 1, not through 0.
  EXPECT_EQ(*b1.ProxyCommand, R"({"host":")" + A0 + R"(","port_forward_method":"native"})");
  EXPECT_EQ(*b2.ProxyCommand, R"({"host":")" + A1 + R"(","port_forward_method":"native"})");
  for (const auto* b : {&b0, &b1, &b2}) {
    EXPECT_EQ(*b->ServerAliveInterval, 60);
    EXPECT_FALSE(*b->UseRoaming);
    EXPECT_FALSE(*b->ForwardAgent);
    EXPECT_FALSE(*b->ForwardX11);
    EXPECT_EQ(*b->StrictHostKeyChecking, sshutils::conf::YesNoAskAlwaysEtc::Yes);
    EXPECT_TRUE(*b->IdentitiesOnly);
    EXPECT_EQ(*b->Protocol, std::vector<int>{2});
  }
  EXPECT_EQ(*b0.User, "alice");
  EXPECT_EQ(*b0.UserKnownHostsFile, std::vector<std::string>{"/data/kh/abc"});
  EXPECT_EQ(*b0.PreferredAuthentications, std::vector<std::string>{"publickey"});
  EXPECT_EQ(*b0.IdentityFile, std::vector<std::string>{"/data/ssh/id"});
  // The certificate's path is not written to the block, even though the credential has one.
  EXPECT_FALSE(b0.CertificateFile);
  EXPECT_EQ(*b2.User, "bob");
  EXPECT_EQ(*b2.PreferredAuthentications, std::vector<std::string>{"password"});
  EXPECT_FALSE(b2.IdentityFile);
  EXPECT_EQ(client_->cfg, plan->Config);
}

// First with the gateway at the end, where the target stays hop 0, then with it in the middle,
// where the second block is still numbered 2.
TEST_F(HopConfigTest, GatewaysCountInTheIndexButGetNoBlock) {
  auto gw = json{{"type", "gateway"}, {"hop_details", {{"address", "gw:443"}}}};
  auto plan = Plan({SSHHop("a.example", "c-cert"), gw});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Alias, A0);
  ASSERT_EQ(plan->Config.size(), 1u);

  plan = Plan({SSHHop("a.example", "c-cert"), gw, SSHHop("t.example", "c-cert")});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Alias, A2);
  ASSERT_EQ(plan->Config.size(), 2u);
  EXPECT_EQ(plan->Config[1]->Host->front(), A2);
}

// The method is set on the first hop and its effect read from the second hop's ProxyCommand,
// because the hop that carries the forward decides how it is done.
TEST_F(HopConfigTest, ProxyCommandByMethodAndForm) {
  struct Case {
    std::string method;  // the first hop's method; "" sets none
    bool inProcess;
    std::string want;  // "" when the planning fails
  } cases[] = {
      {"", true, R"({"host":")" + A0 + R"(","port_forward_method":"native"})"},
      {"native", false, "/usr/bin/ssh -F %s -W %h:%p " + A0},
      {"nc", true, R"({"host":")" + A0 + R"(","port_forward_method":"netcat"})"},
      {"netcat", false, "/usr/bin/ssh -F %s " + A0 + " 'nc -w 90 %h %p'"},
      {"socat", true, ""},
      {"socat", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + (tc.inProcess ? " in-process" : " system"));
    // The service's options pass the configuration's checks; a value no
    // check accepts can only come from the user's own file.
    vdk::config::Config base;
    json opts = json::object();
    if (tc.method == "socat") {
      base.SSH.PortForwardMethod.SetValue(tc.method);
    } else if (!tc.method.empty()) {
      opts["ssh.port_forward_method"] = tc.method;
    }
    // Replaces the client, so it has to come before the flag is set. It also starts each case with
    // an empty cfg, which gives the check after a refusal its meaning.
    MakeClient(base);
    client_->useInternalClientForPortForwarding = tc.inProcess;
    auto plan = Plan({SSHHop("a.example", "c-cert", 0, opts), SSHHop("t.example", "c-cert")});
    if (tc.want.empty()) {
      ASSERT_FALSE(plan);
      // The message names hop 0, whose method is unknown, though it is raised while hop 1 is being
      // planned.
      EXPECT_EQ(plan.error().Message(),
                "Unknown value for ssh.port_forward_method: 'socat' on "
                "[]string{\"" +
                    A0 + "\"}");
      EXPECT_TRUE(client_->cfg.empty());
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().Message();
    std::string want = tc.want;
    // The configuration path belongs to the client made in this round, so it can be filled in only
    // now; "%h" and "%p" stay as they are.
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, client_->tmpCfg);
    EXPECT_EQ(*plan->Config[1]->ProxyCommand, want);
  }
}

TEST_F(HopConfigTest, LoopLimitRemovesEveryProxyCommand) {
  vdktest::ScopedEnv limit(kProxyCommandLimitEnv, "1");
  // Hop 0 has no credential and so would take this command from the user's file, while hop 1 would
  // get a chained one. The limit has to clear both.
  auto user = Parse("Host a.example\n  ProxyCommand nc %h %p\n");
  for (bool inProcess : {true, false}) {
    client_->useInternalClientForPortForwarding = inProcess;
    auto plan = Plan({SSHHop("a.example"), SSHHop("t.example", "c-cert")}, user);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_FALSE(plan->Config[0]->ProxyCommand);
    EXPECT_FALSE(plan->Config[1]->ProxyCommand);
  }
}

TEST_F(HopConfigTest, KeepAliveFromTheUserOnlyWithHostBlocks) {
  // A global section alone makes one block, which is too few for its 15 to count.
  auto plan = Plan({SSHHop("t.example", "c-cert")}, Parse("ServerAliveInterval 15\n"));
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(*plan->Config[0]->ServerAliveInterval, 60);
  ASSERT_EQ(plan->Config.size(), 2u);
  EXPECT_EQ(*plan->Config[1]->Host, std::vector<std::string>{"*"});

  auto user = Parse("ServerAliveInterval 15\nHost other\n  User x\n");
  // Kept to compare later: the plan renames the global section to "*", but on its own copy.
  const auto globalWords = user[0]->Host;
  plan = Plan({SSHHop("t.example", "c-cert")}, user);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(*plan->Config[0]->ServerAliveInterval, 15);
  // One hop, the "*" block and "other".
  EXPECT_EQ(plan->Config.size(), 3u);
  // The caller's blocks keep their own Host words.
  EXPECT_EQ(user[0]->Host, globalWords);

  plan = Plan({SSHHop("t.example", "c-cert")});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(*plan->Config[0]->ServerAliveInterval, 60);
  EXPECT_EQ(plan->Config.size(), 1u);
}

TEST_F(HopConfigTest, ServerOptionsOnlyTheAllowedKeys) {
  // The local configuration turns on two settings that the server's options then try to turn off;
  // the server's two permitted keys are expected to work beside them.
  vdk::config::Config base;
  ASSERT_TRUE(base.Apply("service_auth", "enable", true));
  ASSERT_TRUE(base.Apply("ssh", "save_privatekey_passwords", true));
  MakeClient(base);
  auto plan = Plan({SSHHop("t.example", "c-cert", 0,
                           {{"ssh.insecure_forward_agent", "host"},
                            {"forward_client_trust.enable", "always"},
                            {"ssh.save_privatekey_passwords", false},
                            {"service_auth.enable", false}})});
  ASSERT_TRUE(plan) << plan.error().Message();
  const auto& b = *plan->Config[0];
  EXPECT_TRUE(*b.ForwardAgent);
  auto trust = sshutils::conf::GetCustomOpts(b, "ClientTrustForward");
  ASSERT_TRUE(trust);
  // any_cast needs the very map type that was stored and throws on another, so this also fixes the
  // type that readers of the option rely on.
  EXPECT_EQ((std::any_cast<std::map<std::string, std::string>>(*trust)).at("enable"), "always");
  auto service = sshutils::conf::GetCustomOpts(b, "ServiceAuth");
  ASSERT_TRUE(service);
  // True although the hop's options said false, because that key is dropped before the merge.
  EXPECT_TRUE((std::any_cast<std::map<std::string, bool>>(*service)).at("enable"));

  // Calls the merge directly, since a HopPlan does not carry the merged configuration.
  apiclient::AnyMap dropped{{"ssh.save_privatekey_passwords", jsonw::Value(false)},
                            {"service_auth.enable", jsonw::Value(false)}};
  sshutils::conf::Host block;
  auto merged = mergeClientConfigOptions(base, dropped, block, A0);
  EXPECT_TRUE(merged.SSH.SavePrivatekeyPasswords.Value());
  EXPECT_TRUE(merged.ServiceAuth.Enable.Value());
  // Unset rather than false: the merge writes this field only for the value "host", and the false
  // seen in plans comes from generateHopConfig.
  EXPECT_FALSE(block.ForwardAgent);
}

TEST_F(HopConfigTest, HopWithoutCredentialUsesTheUsersConfiguration) {
  vdk::config::Config base;
  ASSERT_TRUE(base.Apply("ssh_agent", "enable", true));
  base.SSHAgent.Keys.SetValue(std::vector<std::string>{"~/.ssh/k1"});
  ASSERT_TRUE(base.Apply("ssh", "save_privatekey_passwords", false));
  MakeClient(base);
  client_->useInternalClientForPortForwarding = true;
  // The same path the planner derives from its data directory. A user file that names it must end
  // up with the usual known-hosts files instead.
  const std::string bridgeFile = (data_.Path() / "proxycommand_known_hosts").string();
  auto user = Parse(
      "Host jump\n"
      "  HostName jump.internal\n"
      "  Port 2200\n"
      "  IdentityFile ~/.ssh/id_%r\n"
      "  ProxyCommand corkscrew proxy 8080 %h %p\n"
      "  ServerAliveInterval 5\n"
      "  ForwardAgent yes\n"
      "  UserKnownHostsFile " +
      bridgeFile +
      "\n"
      "Host plain\n"
      "  UserKnownHostsFile ~/.ssh/mine\n");
  // Three cases in one chain: a host block with its own user, name and proxy, one with hardly any
  // settings, and a hop with a credential.
  auto plan = Plan({SSHHop("ops@jump"), SSHHop("plain"), SSHHop("t.example", "c-cert")}, user);
  ASSERT_TRUE(plan) << plan.error().Message();
  const auto& b0 = *plan->Config[0];
  EXPECT_EQ(*b0.User, "ops");
  EXPECT_EQ(*b0.HostName, "jump.internal");
  EXPECT_EQ(*b0.Port, 2200);
  // Asked of the expander itself, so the expected paths fit whatever account runs the test; the
  // fixture's temporary home is not used for "~".
  const std::string home = sshutils::conf::ExpandCtx().GetHomedir("");
  // Both the "~" and the "%r" are resolved, the latter with the user from the address.
  EXPECT_EQ(*b0.IdentityFile, std::vector<std::string>{home + "/.ssh/id_ops"});
  // The first hop keeps the user's command, with "%h" and "%p" still to be filled in at connection
  // time.
  EXPECT_EQ(*b0.ProxyCommand, "corkscrew proxy 8080 %h %p");
  // The 5 comes from a host block, and the planner reads the keep-alive from the global section
  // alone.
  EXPECT_EQ(*b0.ServerAliveInterval, 60);
  EXPECT_FALSE(*b0.ForwardAgent);
  EXPECT_EQ(*b0.UserKnownHostsFile,
            (std::vector<std::string>{home + "/.ssh/known_hosts", home + "/.ssh/known_hosts2"}));
  // Strict checking is set by the planner for hops with a credential, so here it stays as the
  // user's file has it: absent.
  EXPECT_FALSE(b0.StrictHostKeyChecking);
  auto opts = xclient::conf::GetVDKOpts(*plan->Config[0]);
  EXPECT_TRUE(opts->AgentEnable.value_or(false));
  EXPECT_FALSE(opts->SavePrivatekeyPasswords.value_or(true));
  // The agent's keys keep their "~", unlike the block's identity files.
  EXPECT_EQ(opts->AgentKeys, std::vector<std::string>{"~/.ssh/k1"});

  const auto& b1 = *plan->Config[1];
  EXPECT_EQ(*b1.HostName, "plain");
  sshutils::conf::Host defaults;
  sshutils::conf::PopulateDefaults(defaults);
  EXPECT_EQ(b1.User, defaults.User);
  // Not the proxy command's file, so the user's choice is kept.
  EXPECT_EQ(*b1.UserKnownHostsFile, std::vector<std::string>{home + "/.ssh/mine"});
  // Later blocks are always chained, whatever the user's file says.
  EXPECT_EQ(*b1.ProxyCommand, R"({"host":")" + A0 + R"(","port_forward_method":"native"})");
}

TEST_F(HopConfigTest, BadAddressesFailBeforeAnyBlock) {
  // The faults lie in different places: the user part ("bob;id@host"), a missing user ("@host"),
  // the host ("host name", "x@`id`"), or an address with nothing in it.
  const char* bad[] = {"a;touch x", "bob;id@host", "@host", "", "host name", "x@`id`", "$(reboot)"};
  for (const char* address : bad) {
    SCOPED_TRACE(address);
    // The bad hop comes second, so the message has to count to 1, and the good first hop must not
    // leave a plan behind.
    auto plan = Plan({SSHHop("ok.example", "c-cert"), SSHHop(address, "c-cert")});
    ASSERT_FALSE(plan);
    EXPECT_NE(plan.error().Message().find("hop 1 (" + A1 + ")"), std::string::npos)
        << plan.error().Message();
    EXPECT_TRUE(client_->cfg.empty());
  }
  for (const char* address : {"10.0.0.1", "::1", "alice.smith@db-1.example.com", "a_b@h"}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(Plan({SSHHop(address, "c-cert")}));
  }
}

TEST_F(HopConfigTest, RefusalsKeepThePreviousPlan) {
  ASSERT_TRUE(Plan({SSHHop("first.example", "c-cert")}));
  // Every refusal below happens on this same client, so a cfg written too early by one of them
  // would show in the last comparison.
  const auto previous = client_->cfg;

  auto rdp = json{{"type", "rdp"}, {"hop_details", {{"type", "brokered"}, {"address", "w"}}}};
  // The first hop is valid and its block already built when the second is refused.
  auto plan = Plan({SSHHop("a.example", "c-cert"), rdp});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Message(), "Unknown connection hop type");

  auto gw = json{{"type", "gateway"}, {"hop_details", {{"address", "gw:443"}}}};
  // A gateway alone is no error inside the loop; the plan fails afterwards because no alias was
  // made.
  EXPECT_FALSE(Plan({gw}));

  json broker = SSHHop("t.example", "c-cert");
  broker["hop_details"]["requires_broker_session"] = true;
  broker["hop_details"]["broker_credential_key"] = "c-broker";
  // The broker's credential is looked up in the connection information, which holds none here, and
  // not in creds_.
  plan = Plan({broker});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Message(), "Invalid Credential Key: 'c-broker'");
  EXPECT_EQ(client_->cfg, previous);
}

TEST_F(HopConfigTest, BrokerSessionOptions) {
  json hop = SSHHop("t.example", "c-cert");
  hop["hop_details"]["requires_broker_session"] = true;
  hop["hop_details"]["broker_credential_key"] = "c-broker";
  hop["hop_details"]["broker_port"] = 8443;
  hop["hop_details"]["broker_host_certs"] = {"PEM1"};
  // The credential's key must equal the hop's broker_credential_key.
  json extra = {
      {"credentials",
       {{"c-broker",
         {{"type", "broker"}, {"details", {{"certificate", "CERT"}, {"private_key", "KEY"}}}}}}},
      {"hops", json::array({hop})}};
  // The payload as the service's answer carries it, member order, long
  // numbers and escapes included: the broker gets these bytes, blanks
  // between tokens dropped, nothing else changed.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", "null"},
      {R"({"b":1,"a":[true,null]})", R"({"b":1,"a":[true,null]})"},
      {" {\n  \"z\" : 123456789012345678901234,\t\"f\": 1.50e3 ,\"s\": \"a b<&>\\u00e9\\\"\" } ",
       R"({"z":123456789012345678901234,"f":1.50e3,"s":"a b<&>\u00e9\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string answer = extra.dump();
    if (!c.raw.empty()) {
      // Spliced in as text before the closing brace, because putting the payload through the JSON
      // library could change the very spelling under test. For the empty case no metadata is
      // added, and "null" is expected.
      answer.insert(answer.size() - 1, R"(,"metadata":{"payload":)" + c.raw + "}");
    }
    client::sdk::ConnectionInfo info;
    ASSERT_TRUE(info.UnmarshalJSON(answer)) << answer;
    // Called directly, since Plan would build the information again from a JSON value and lose the
    // raw text.
    auto plan = client_->generateHopConfig(ctx::Background(), info, creds_, {});
    ASSERT_TRUE(plan) << plan.error().Message();
    auto opts = sshclient::ondemand::GetOptions(*plan->Config[0]);
    ASSERT_TRUE(opts);
    EXPECT_EQ(opts->BrokerAddress, "t.example");
    EXPECT_EQ(opts->BrokerPort, 8443);
    EXPECT_EQ(opts->HostCerts, std::vector<std::string>{"PEM1"});
    EXPECT_EQ(opts->Credentials->Details.Certificate, "CERT");
    EXPECT_EQ(opts->Payload, c.want);
  }
}

TEST(ProxyCommandQuote, QuotesOnlyWhatTheShellWouldSplit) {
  // Words without blanks or quotes stay bare, "%h:%p" among them. The apostrophe in "it's" closes
  // the quoting, stands in double quotes, and opens it again.
  EXPECT_EQ(proxyCommandQuote({"/usr/bin/ssh", "-F", "/d/x y.config", "-W", "%h:%p", "", "it's",
                               "nc -w 90 %h %p"}),
            "/usr/bin/ssh -F '/d/x y.config' -W %h:%p '' 'it'\"'\"'s' 'nc -w 90 %h %p'");
}

}  // namespace
}  // namespace local::sshto
