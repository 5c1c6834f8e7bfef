// The in-process client of a planned connection against real sshd servers
// on loopback that trust an ssh-keygen CA: through a bastion by both
// methods, host keys pinned by the service's known hosts, the vaulted
// password override, the kinds of last hop, and the banner printer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "conc/event.h"
#include "local/resolver/resolver_test_util.h"
#include "local/sshclient/run_test_util.h"
#include "local/sshto/gateway.h"
#include "local/sshto/hop_test_util.h"
#include "local/sshto/launcher.h"
#include "testing/echo_server.h"
#include "testing/fake_gateway.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_home.h"
#include "testing/test_ca.h"

namespace local::sshto {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testsupport::CertCred;
using testsupport::CertKit;
using testsupport::Info;
using testsupport::SSHHop;
namespace fs = std::filesystem;

// Aliases are numbered from 0 in hop order. With two hops, cfg[0] is the bastion under the first
// name and cfg[1] the target under the second.
const std::string kHopAlias0 = "VARDEKO-SYNTHESIZED-HOP-0";
const std::string kHopAlias1 = "VARDEKO-SYNTHESIZED-HOP-1";

// Two sshd servers, a bastion and a target, that trust one ssh-keygen CA
// whose certificate names the test's user.
struct CAServers {
  // Declared first and therefore destroyed last: the servers' configuration names ca.pub in this
  // directory.
  vdktest::TempDir keys;
  CertKit kit;
  std::unique_ptr<vdktest::SshdServer> bastion, target;

  // The order matters. The server objects come first because the certificate needs their user
  // name, and the CA must be in place before either sshd starts, as the options already name its
  // public key.
  void Start() {
    vdktest::SshdServer::Options opts;
    opts.extra_config = {"TrustedUserCAKeys " + (keys.Path() / "ca.pub").string()};
    bastion = std::make_unique<vdktest::SshdServer>(opts);
    target = std::make_unique<vdktest::SshdServer>(opts);
    // The certificate is valid from five minutes ago until an hour from now.
    kit = CertKit::Make(keys.Path(), bastion->User(), "-5m:+1h");
    ASSERT_NO_FATAL_FAILURE(bastion->Start());
    ASSERT_NO_FATAL_FAILURE(target->Start());
  }
  // The server's pin as OpenSSH writes it, "[host]:port": found for the
  // bastion reached directly and for the target behind it.
  static std::string Pin(const vdktest::SshdServer& s, const std::string& key = "") {
    return "[127.0.0.1]:" + std::to_string(s.Port()) + " " +
           (key.empty() ? s.HostPublicKey() : key);
  }
  // [bastion, target], each with a certificate credential pinning its
  // server's host key; method is the bastion's port-forward method.
  json TwoHops(const std::string& method, const std::string& targetPin = "") const {
    // An empty method leaves the option out altogether, so the planner's default applies. That
    // differs from sending an empty string as the method.
    json opts = json::object();
    if (!method.empty()) opts["ssh.port_forward_method"] = method;
    const std::string user = bastion->User();
    return {{"hops",
             {SSHHop("127.0.0.1", "c-b", bastion->Port(), opts),
              SSHHop("127.0.0.1", "c-t", target->Port())}},
            {"credentials",
             {{"c-b", CertCred(user, kit, {Pin(*bastion)})},
              {"c-t", CertCred(user, kit, {targetPin.empty() ? Pin(*target) : targetPin})}}}};
  }
};

class InProcessTest : public testsupport::HopFixture {
 protected:
  // The skip returns from SetUp before anything is started, and the test body is then not run.
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    HopFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(servers_.Start());
  }
  json TwoHops(const std::string& method, const std::string& targetPin = "") const {
    return servers_.TwoHops(method, targetPin);
  }
  // Folds a failed connect into the returned text, so a test can compare one string: "ok\n" on
  // success, or "connect: " followed by the reason.
  std::string RunEcho(sshclient::Client& client) {
    auto conn = client.Connect(c_);
    if (!conn) return "connect: " + conn.error().Message();
    return sshclient::testutil::RunOverSession(c_, **conn, "echo ok");
  }

  // The sixty seconds start when the fixture is constructed, so they cover starting the servers as
  // well as the test itself.
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  // Unsets the agent's socket, so keys in the developer's own agent cannot make a login succeed or
  // fail.
  vdktest::ScopedEnv noAgent_{"SSH_AUTH_SOCK", std::nullopt};
  CAServers servers_;
};

// One launcher plans twice, so the second round also shows that a new plan replaces the blocks of
// the first.
TEST_F(InProcessTest, CommandOnTheTargetThroughTheBastionByBothMethods) {
  for (const char* method : {"native", "nc"}) {
    SCOPED_TRACE(method);
    auto client = client_->GetInProcessClientWithResolved(c_, Info(TwoHops(method)));
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_TRUE(client_->useInternalClientForPortForwarding);
    // The proxy command is a JSON object here, not a shell command. It names the hop to go
    // through, and the service's "nc" appears in it as "netcat".
    EXPECT_EQ(*client_->cfg[1]->ProxyCommand,
              R"({"host":")" + kHopAlias0 + R"(","port_forward_method":")" +
                  (std::string(method) == "nc" ? "netcat" : "native") + R"("})");
    EXPECT_EQ(RunEcho(**client), "ok\n");
    // The last hop has a certificate credential, for which maybeSetupAuthProvider answers null: no
    // override.
    EXPECT_EQ((*client)->AuthProvider(), nullptr);
    EXPECT_TRUE((*client)->Close());
  }
}

// Three ways for the target's key to be unknown: the right name with a wrong key, the right key
// under a wrong name, and no entry. Each must end in a refusal, and the known hosts file must stay
// as it was.
TEST_F(InProcessTest, HostKeysArePinnedNotLearnt) {
  // Never started; it just lends a host key that differs from the target's.
  vdktest::SshdServer other;
  struct Case {
    const char* name;
    std::string pin;  // the target's known-hosts line; "" lists none
  } cases[] = {
      {"changed key", CAServers::Pin(*servers_.target, other.HostPublicKey())},
      {"another host's key only", "10.9.9.9 " + servers_.target->HostPublicKey()},
      {"no known hosts at all", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // TwoHops reads an empty pin as "use the real one", so the case without known hosts passes a
    // filler and then erases the whole list.
    json j = TwoHops("native", tc.pin.empty() ? "unused" : tc.pin);
    if (tc.pin.empty()) j["credentials"]["c-t"].erase("ssh_known_hosts");
    auto client = client_->GetInProcessClientWithResolved(c_, Info(j));
    // Building the client succeeds even with a wrong pin, because the host key is checked when
    // RunEcho connects.
    ASSERT_TRUE(client) << client.error().Message();
    const std::string knownHosts = client_->cfg[1]->UserKnownHostsFile->front();
    // The content before the connect is kept to compare with afterwards: a client that learnt the
    // offered key would have added a line.
    const std::string before = knownHosts == "/dev/null" ? "" : vdktest::ReadFile(knownHosts);
    const std::string out = RunEcho(**client);
    EXPECT_TRUE(out.starts_with("connect: ") && out.find("host key rejected") != std::string::npos)
        << out;
    if (knownHosts != "/dev/null") {
      EXPECT_EQ(vdktest::ReadFile(knownHosts), before);
    }
    // The plan points at /dev/null exactly when the service listed no hosts, so that an empty list
    // does not fall back to the user's own file.
    EXPECT_EQ(tc.pin.empty(), knownHosts == "/dev/null");
    (*client)->Close();
  }
}

// The service may pin several keys for one hop (the servers behind one
// name, a key being replaced): the target is known by any of them.
TEST_F(InProcessTest, AnyOfSeveralPinnedKeysIsTheHosts) {
  vdktest::SshdServer other;
  json j = TwoHops("native");
  // The key that does not match stands first, so the check has to go on to the second line to
  // accept the server.
  j["credentials"]["c-t"] = CertCred(
      servers_.bastion->User(), servers_.kit,
      {CAServers::Pin(*servers_.target, other.HostPublicKey()), CAServers::Pin(*servers_.target)});
  auto client = client_->GetInProcessClientWithResolved(c_, Info(j));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(RunEcho(**client), "ok\n");
  (*client)->Close();
}

// The first half shows the override on a single hop, the second its refusal behind a bastion.
// Neither connects, so "sealed" need not be a real encrypted password.
TEST_F(InProcessTest, VaultedPasswordOverride) {
  auto key = client::sdk::getClientKey("RS256");
  ASSERT_TRUE(key) << key.error().Message();
  json pass = {{"type", "ssh-password"},
               {"ssh_known_hosts", {CAServers::Pin(*servers_.target)}},
               {"details", {{"username", "dbadmin"}, {"encrypted_password", "sealed"}}}};
  json single = {{"hops", {SSHHop("127.0.0.1", "c-p", servers_.target->Port())}},
                 {"credentials", {{"c-p", pass}}}};
  auto info = Info(single);
  // Without this key maybeSetupAuthProvider fails before a provider is made.
  info.ClientPrivateKey = key->Private;
  auto client = client_->GetInProcessClientWithResolved(c_, info);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_NE((*client)->AuthProvider(), nullptr);
  EXPECT_EQ((*client)->AuthProvider()->Username(), "dbadmin");
  // With a vaulted password the block offers password login alone, so no key of the user is tried
  // in its place.
  EXPECT_EQ(*client_->cfg[0]->PreferredAuthentications, std::vector<std::string>{"password"});
  (*client)->Close();

  // The bastion keeps its certificate and just the target gets the password. The refusal depends
  // on the number of hops, not on how the bastion logs in.
  json two = TwoHops("native");
  two["credentials"]["c-t"] = pass;
  info = Info(two);
  info.ClientPrivateKey = key->Private;
  client = client_->GetInProcessClientWithResolved(c_, info);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), kBastionPasswordRefused);
}

// Answers a fixed directory as the user's home, which keeps the port forward's files out of the
// real one.
class InProcessHome final : public UserHomeSource {
 public:
  explicit InProcessHome(std::string home) : home_(std::move(home)) {}
  errors::Result<std::string> CurrentUserHome() const override { return home_; }

 private:
  std::string home_;
};

// Echoes text through the service while it runs.
std::string EchoThrough(const ctx::Context& c, portforward::Service& service,
                        const std::string& text) {
  // The runner works on a context derived from c, so stop ends this run and leaves the test's own
  // context usable.
  auto [rc, stop] = ctx::WithCancel(c);
  std::thread runner([&service, rc = rc] { service.Run(rc); });
  std::string got;
  // The connect may come before Run has begun in its thread, so the service must already be
  // listening when it is handed to this function.
  const int fd = vdktest::ConnectTCP(service.ListenAddress());
  if (fd >= 0) {
    got = vdktest::EchoRoundTrip(fd, text);
    ::close(fd);
  }
  // Reached even when the connect failed: the runner must be told to stop and be joined, since
  // destroying a joinable thread ends the process. A failed connect then returns "".
  stop();
  runner.join();
  return got;
}

TEST_F(InProcessTest, PortForwardForTheRDPLauncherThroughABastion) {
  vdktest::EchoServer echo;
  json j = TwoHops("native");
  // Dropping the target leaves a chain of just the bastion, and the echo server takes the place of
  // the machine behind it.
  j["hops"].erase(1);
  InProcessHome home(home_.Path().string());
  Environment env{&home, data_.Path().string()};
  auto service = EstablishSSHPortForwardingV2(c_, Info(j), echo.Address(), {}, env);
  ASSERT_TRUE(service) << service.error().Message();
  EXPECT_EQ(EchoThrough(c_, **service, "through the bastion"), "through the bastion");
  // Shows that the text really came back from the echo server and not from something nearer.
  EXPECT_GE(echo.Accepted(), 1);

  // A chain that cannot be planned leaves nothing listening.
  j["hops"][0]["hop_details"]["address"] = "a;touch x";
  // An address with shell characters is refused while planning, before a service exists.
  service = EstablishSSHPortForwardingV2(c_, Info(j), echo.Address(), {}, env);
  ASSERT_FALSE(service);
}

// Replaces the transport function to catch the dial settings, then sends text through the forward
// they carry. An echo server stands in for the gateway, since what is tested is the way to it.
TEST_F(InProcessTest, GatewayBehindABastionIsReachedThroughAForward) {
  vdktest::EchoServer gateway;
  std::unique_ptr<portforward::Service> forward;
  std::string dialled;
  detail::newGatewayTransport =
      [&](const ctx::Context&,
          GatewayDial d) -> errors::Result<std::shared_ptr<sshclient::Transport>> {
    dialled = d.Address;
    // Taken out of d because the forward would otherwise end with the failed call, and the test
    // still has to send through it.
    forward = std::move(d.Forward);
    return errors::Fail(errors::New("stop here"));
  };
  json j = TwoHops("native");
  j["hops"][1] = {{"type", "gateway"},
                  {"hop_details", {{"address", gateway.Address()}, {"credential_key", "c-gw"}}}};
  j["credentials"]["c-gw"] = {{"type", "broker"},
                              {"details", {{"certificate", "C"}, {"private_key", "K"}}}};
  // The key pair "C" and "K" is no PEM, which does not matter here: the substituted function never
  // reads it.
  auto info = Info(j);
  auto alias = client_->PrepareConfig(c_, info);
  ASSERT_TRUE(alias) << alias.error().Message();
  // The gateway hop gets no alias of its own, so the chain ends at the bastion, and that is where
  // the forward starts.
  EXPECT_EQ(*alias, kHopAlias0);
  auto dest = client_->GetDestination(c_, *alias, info);
  // Put back before the assertions below, which may leave the function: the lambda refers to local
  // variables of this test.
  detail::newGatewayTransport = detail::DefaultGatewayTransport;
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error().Message(), "stop here");
  ASSERT_NE(forward, nullptr);
  // The address to dial is the local end of the forward, in place of the gateway's.
  EXPECT_EQ(dialled, forward->ListenAddress());
  EXPECT_EQ(EchoThrough(c_, *forward, "to the gateway"), "to the gateway");
}

// The last hop through a pinned gateway that relays to the target. The
// gateway vouches for the target: its key is in no known_hosts file and the
// server is reached all the same. The login is the user's own: the plan has
// no block for the gateway's address, so the client logs in as the local
// user with the default identity files of the home directory.
class GatewayLastHopTest : public InProcessTest {
 protected:
  vdktest::TempHome user_home_;
};

// Runs a command through a fake gateway with mutual TLS. The gateway's self-signed certificate is
// pinned by the plan, and the broker's client certificate is issued by the CA that the gateway
// accepts.
TEST_F(GatewayLastHopTest, TargetIsReachedWithoutKnownHostsAndTheUsersOwnKey) {
  vdktest::TestCA ca;
  const auto gwid = vdktest::OpensslSelfSigned(servers_.keys.Path(), "gateway.test");
  const auto broker = ca.IssueClient("vdk client");
  vdktest::FakeGateway gw({.identity = gwid, .client_ca_pem = ca.CertPEM()});
  ASSERT_NO_FATAL_FAILURE(gw.Start());
  const auto& target = *servers_.target;
  // The target's client key is put where the client looks for a default identity, readable by the
  // owner alone.
  vdktest::WriteFile(user_home_.Path() / ".ssh" / "id_ed25519",
                     vdktest::ReadFile(target.ClientKeyPath()), 0600);

  json hop = {{"type", "gateway"},
              {"hop_details",
               {{"address", gw.Addr()},
                {"credential_key", "c-gw"},
                {"mode", "ssh"},
                {"host_certificates", {gwid.cert_pem}},
                {"encrypted_hops", "127.0.0.1:" + std::to_string(target.Port())}}}};
  json j = {
      {"hops", {hop}},
      {"credentials",
       {{"c-gw",
         {{"type", "broker"},
          {"details", {{"certificate", broker.cert_pem}, {"private_key", broker.key_pem}}}}}}}};
  auto client = client_->GetInProcessClientWithResolved(c_, Info(j));
  ASSERT_TRUE(client) << client.error().Message();
  // No user is named in the plan, so this must be the local one, the same that sshd runs for.
  EXPECT_EQ((*client)->GetUser(), target.User());
  auto conn = (*client)->Connect(c_);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(sshclient::testutil::RunOverSession(c_, **conn, "echo \"on $(whoami)\""),
            "on " + target.User() + "\n");
  (void)(*client)->Close();
  const auto inits = gw.Inits();
  // One connection opens one session at the gateway; a second init would mean that the client had
  // dialled twice.
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].init().req(), "127.0.0.1:" + std::to_string(target.Port()));
  EXPECT_EQ(inits[0].init().version(), 1);
  // The server's own log confirms that the login used a key and not some other method.
  EXPECT_NE(target.Log().find("Accepted publickey"), std::string::npos) << target.Log();
  // The target's key was not learnt either: no known hosts file appeared in the home directory.
  EXPECT_FALSE(fs::exists(user_home_.Path() / ".ssh" / "known_hosts"));
}

// The whole road as the ProxyCommand bridge takes it: the fake service
// resolves the names and answers the connection information for the two
// servers; the client runs a command on the target.
class RoadTest : public resolver::testsupport::ResolveService {
 protected:
  // In this fixture client_ is the API client that talks to the fake service, and launcher_ is the
  // launcher under test, with its key store below the test's data directory.
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ResolveService::SetUp();
    ASSERT_NO_FATAL_FAILURE(servers_.Start());
    launcher_ = NewWithPaths({}, "/usr/bin/ssh", "",
                             pkistore::NewSSHDiskStore((data_.Path() / "ssh").string()));
  }

  vdktest::ScopedEnv noAgent_{"SSH_AUTH_SOCK", std::nullopt};
  CAServers servers_;
  std::unique_ptr<VDKSSHClient> launcher_;
};

TEST_F(RoadTest, GetInProcessClientResolvesPlansAndDials) {
  // The empty method leaves the port-forward option out, so this road also covers the planner's
  // default.
  Answers("/v1/teams/acme/connection_info", {{200, servers_.TwoHops("").dump()}});
  auto client = launcher_->GetInProcessClient(c_, client_, "10.20.30.40", std::nullopt, nullptr,
                                              {"10.20.30.41"});
  ASSERT_TRUE(client) << client.error().Message();
  auto conn = (*client)->Connect(c_);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(sshclient::testutil::RunOverSession(c_, **conn, "echo road"), "road\n");
  (*client)->Close();
  // The request lists the bastion before the target, in the order they are passed through,
  // although the call names the target first.
  EXPECT_NE(Last().body.find(R"({"hostname":"10.20.30.41"},{"hostname":"10.20.30.40"})"),
            std::string::npos)
      << Last().body;
}

// A transport that is already established to nowhere: enough for the client
// over it to be built.
class StubTransport final : public sshclient::Transport {
 public:
  // Does the least a transport can: Connect fails, there is no stream, and Done is an event that
  // nothing here sets. Building a client over it must therefore not connect.
  errors::Status Close() override { return {}; }
  std::shared_ptr<ssh::Stream> Conn() override { return nullptr; }
  errors::Status Connect(const ctx::Context&) override { return errors::Fail(errors::New("stub")); }
  std::shared_ptr<const conc::Event> Done() const override { return done_; }
  errors::Error Err() const override { return {}; }
  bool HostVerified() const override { return true; }

 private:
  std::shared_ptr<conc::Event> done_ = std::make_shared<conc::Event>();
};

class DestinationTest : public testsupport::HopFixture {
 protected:
  // Restores the real function even when a test ends early at an assertion, so the next one does
  // not call a lambda whose variables are gone.
  void TearDown() override { detail::newGatewayTransport = detail::DefaultGatewayTransport; }
  // A gateway hop with trust forwarding and agent forwarding both on. With empty certs the
  // host_certificates field is left out, not sent as an empty list.
  json Gateway(const std::string& certs = "") {
    json d = {{"address", "gw.example:8443"},
              {"credential_key", "c-broker"},
              {"client_trust_forward", {{"target", "db-7"}, {"user", "svc"}}},
              {"insecure_forward_agent_enabled", true},
              {"mode", "ssh"}};
    if (!certs.empty()) d["host_certificates"] = {certs};
    return {{"type", "gateway"}, {"hop_details", d}};
  }
  // "C" and "K" are enough to find the credential but are not PEM, so the real gateway client
  // refuses them.
  json Broker() {
    return {{"c-broker",
             {{"type", "broker"}, {"details", {{"certificate", "C"}, {"private_key", "K"}}}}}};
  }
  ctx::Context c_ = ctx::Background();
};

// The failures are told apart by their messages, which show how far GetDestination got: the hop's
// type, the host certificates, the broker credential, and last the transport.
TEST_F(DestinationTest, KindsOfLastHop) {
  auto rdp = json{{"type", "rdp"}, {"hop_details", {{"type", "brokered"}, {"address", "w"}}}};
  auto dest = client_->GetDestination(c_, "", Info({{"hops", {rdp}}}));
  ASSERT_FALSE(dest);
  EXPECT_TRUE(errors::Is(dest.error(), ErrUnexpectedDestinationType()));

  // An SSH hop without a credential key still gives a destination, with no provider attached.
  dest = client_->GetDestination(c_, kHopAlias0, Info({{"hops", {SSHHop("h.example")}}}));
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_EQ(dest->Type, kDestinationSSHName);
  EXPECT_EQ(dest->SSHName, kHopAlias0);
  EXPECT_EQ(dest->AuthProvider, nullptr);

  dest = client_->GetDestination(c_, "", Info({{"hops", {Gateway()}}, {"credentials", Broker()}}));
  // The broker credential's key pair is read by the gateway client.
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error().Message(), "tls: failed to find any PEM data in certificate input");

  // Host certificates are parsed before the broker credential is looked up, so this message comes
  // from the pin and not from the key pair.
  dest = client_->GetDestination(
      c_, "", Info({{"hops", {Gateway("not a pem")}}, {"credentials", Broker()}}));
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error().Message(), "no PEM block found");
  // No credentials are sent at all, so looking up the hop's key fails and the message names that
  // key.
  dest = client_->GetDestination(c_, "", Info({{"hops", {Gateway()}}}));
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error().Message(), "Invalid Credential Key: 'c-broker'");
}

// Follows the hop's settings into the dial, then into the destination, and last into the client
// built over a stub transport.
TEST_F(DestinationTest, GatewayTransportCarriesTheTrustForwarding) {
  GatewayDial seen;
  detail::newGatewayTransport =
      [&](const ctx::Context&,
          GatewayDial d) -> errors::Result<std::shared_ptr<sshclient::Transport>> {
    seen = std::move(d);
    return std::make_shared<StubTransport>();
  };
  auto info = Info({{"hops", {Gateway()}}, {"credentials", Broker()}});
  auto plan = client_->PrepareConfig(c_, info);
  ASSERT_TRUE(plan) << plan.error().Message();
  auto dest = client_->GetDestination(c_, *plan, info);
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_EQ(dest->Type, kDestinationTransport);
  EXPECT_EQ(dest->SSHName, "gw.example:8443");
  EXPECT_EQ(seen.Address, "gw.example:8443");
  EXPECT_EQ(seen.Broker.Details.Certificate, "C");
  EXPECT_EQ(seen.Mode, "ssh");
  auto opts = dest->GetClientConfigOptions();
  // Two options: one for agent forwarding and one for trust forwarding, as the hop turns both on.
  EXPECT_EQ(opts.size(), 2u);

  auto client = client_->getLastHopInProcessClient(c_, *dest);
  ASSERT_TRUE(client) << client.error().Message();
  // Target and user come from the hop's trust forwarding, not from the address "gw.example:8443"
  // under which the block was looked up.
  EXPECT_EQ((*client)->GetTarget(), "db-7");
  EXPECT_EQ((*client)->GetUser(), "svc");
  EXPECT_TRUE((*client)->IsForwardClientTrustEnabled());
  EXPECT_TRUE((*client)->IsForwardAgentEnabled());

  // The same destination that worked above is refused once it holds a provider. What the provider
  // contains is irrelevant, because its presence alone is checked.
  dest->AuthProvider =
      std::make_shared<sshutils::EncryptedPasswordAuthOverrider>("u", "p", keyutil::Key());
  client = client_->getLastHopInProcessClient(c_, *dest);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), kAuthOverrideOnTransport);
}

// What the banner callback writes to standard error.
std::string BannerShown(VDKSSHClient& client, const std::string& message) {
  // The message is caught at the level of file descriptor 2, so it is seen however the terminal
  // writer reaches standard error.
  vdktest::TempDir dir;
  const std::string path = (dir.Path() / "err").string();
  // Text buffered earlier must leave before the descriptor is switched, or it would land in the
  // captured file.
  fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  CreateBannerCallback(client)(message, "");
  // Flushed while descriptor 2 still points at the file; after the switch back, buffered text
  // would go to the real standard error.
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return vdktest::ReadFile(path);
}

// Level names are compared with their case: "ERROR" hides the banner and "error" does not. An
// unset level shows it.
TEST_F(DestinationTest, BannerFollowsTheFirstBlocksLogLevel) {
  struct Case {
    std::optional<std::string> level;
    bool shown;
  } cases[] = {{std::nullopt, true}, {"QUIET", false}, {"ERROR", false},
               {"FATAL", false},     {"error", true},  {"INFO", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.level.value_or("unset"));
    auto block = std::make_shared<sshutils::conf::Host>();
    block->LogLevel = tc.level;
    client_->cfg = {block};
    EXPECT_EQ(BannerShown(*client_, "hello\n"), tc.shown ? "hello\n" : "");
  }
  // With no blocks there is no first one to ask, and the banner is printed.
  client_->cfg.clear();
  EXPECT_EQ(BannerShown(*client_, "empty plan\n"), "empty plan\n");
}

// A hostile server's banner cannot drive the terminal: control characters
// are shown escaped, CR LF line ends become LF.
TEST_F(DestinationTest, BannerReachesTheTerminalEscaped) {
  client_->cfg.clear();
  // The escape byte comes out as the four characters \x1b and the bell as \a, while the tab passes
  // through unchanged.
  EXPECT_EQ(BannerShown(*client_, "Welcome\r\n\x1b]0;pwned\x07\x1b[2J\ttab\r\n"),
            "Welcome\n\\x1b]0;pwned\\a\\x1b[2J\ttab\n");
}

}  // namespace
}  // namespace local::sshto
