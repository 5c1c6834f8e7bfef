// The launcher against a scripted service on loopback, a broker of our own
// and the fake gateway: the viewer is a recording stand-in that connects to
// the reserved port the way a real viewer would and checks the relay. The
// real viewer programs are driven by the end-to-end tests.
#include "local/rdpto/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "appdir/appdir.h"
#include "client/sdk/fake_service_test_util.h"
#include "jose/jose.h"
#include "local/rdpto/run_viewer.h"
#include "local/uamutil/scripted_activities_test_util.h"
#include "process/process.h"
#include "slog/capture.h"
#include "testing/echo_server.h"
#include "testing/fake_broker.h"
#include "testing/fake_gateway.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "vdk/interaction/activities.h"

namespace local::rdpto {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace ts = local::uamutil::testsupport;

// The name as typed. Resolve gives the server another host name, so the tests can tell the
// viewer's dest from its title.
constexpr char kTarget[] = "web01";
constexpr char kServerID[] = "srv-web01";

// What the stand-in viewer saw, copied when it ran.
struct ViewerSeen {
  // Set even when LocateClient then fails, so false proves that the launch stopped before it
  // looked for a viewer.
  bool located = false;
  bool ran = false;
  // A copy, since the tests read it after Launch has returned, when the launcher's own set-up may
  // be gone.
  ViewerSetup setup;
  std::string echoed;  // what came back through the proxy
};

// What it sees goes to the shared ViewerSeen, which outlives it. The two errors are copied at
// construction, so a test sets them before the launcher makes its viewer.
class RecordingViewer final : public Viewer {
 public:
  RecordingViewer(std::shared_ptr<ViewerSeen> seen, errors::Error locate_error,
                  errors::Error run_error)
      : seen_(std::move(seen)),
        locate_error_(std::move(locate_error)),
        run_error_(std::move(run_error)) {}
  errors::Status LocateClient(const vdk::config::Config&) override {
    seen_->located = true;
    if (locate_error_) return errors::Fail(locate_error_);
    return {};
  }
  errors::Status Setup(ViewerSetup& s) override {
    // Keeps only the address, so Run sees later changes as well. Setup must come before Run, which
    // reads through this pointer, and the set-up must live until Run ends.
    setup_ = &s;
    return {};
  }
  errors::Result<bool> Run(const ctx::Context&) override {
    seen_->ran = true;
    seen_->setup = *setup_;
    const int fd =
        vdktest::ConnectTCP(setup_->proxyAddress + ":" + std::to_string(setup_->proxyPort));
    // A failed connect is not an error here: echoed stays empty, and the test's comparison with
    // "viewer bytes" reports it.
    if (fd >= 0) {
      // A viewer does not half-close: the relay ends the connection when
      // the viewer's side ends, so the answer is read first.
      const std::string text = "viewer bytes";
      if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        // Asks for as many bytes as were written, 12 for this text, since the echo returns the
        // same number.
        seen_->echoed = vdktest::ReadUpTo(fd, text.size());
      }
      ::close(fd);
    }
    if (run_error_) return errors::Fail(run_error_);
    // False means the viewer has not detached: setupAndRunViewer then cancels the context it
    // shares with the proxy as soon as Run returns.
    return false;
  }

 private:
  std::shared_ptr<ViewerSeen> seen_;
  errors::Error locate_error_, run_error_;
  ViewerSetup* setup_ = nullptr;
};

// Plays the service for both requests of a launch: Resolve answers the lookup of the target,
// ConnectionInfo the hops and credentials. A test sets the JSON members, launches, then reads
// seen_, the fake broker's calls and the recorded requests.
class LauncherTest : public client::sdk::testsupport::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    appdir::Appdir dirs;
    dirs.Data = data_.Path();
    // One context serves every launch of a test, so the 60 seconds cover them together, for
    // example all nine rows of the unusable-information table. A relay that hangs ends with them.
    c_ = appdir::WithContext(ctx::WithTimeout(ctx::Background(), 60s).first, dirs);
    // The factory is a variable shared by the whole program. The lambda reads the two error
    // members when it is called, not here, so a test may still set them.
    detail::newViewer = [this](slog::Logger) {
      return std::make_unique<RecordingViewer>(seen_, locate_error_, run_error_);
    };
    Respond("/v1/resolve", [this](const httplib::Request& req) { return Resolve(req); });
    Respond("/v1/teams/acme/connection_info",
            [this](const httplib::Request& req) { return ConnectionInfo(req); });
  }
  void TearDown() override {
    // The test's factory captured this fixture; left in place it would point at a destroyed object
    // once the test is over.
    detail::newViewer = [](slog::Logger l) { return newRDPViewer(std::move(l)); };
  }

  vdktest::Answer Resolve(const httplib::Request& req) {
    json body = json::parse(req.body);
    json results = json::array();
    std::lock_guard lock(mu_);
    // One result per name, in the order asked. An unknown name gets an entry with an empty server
    // list and status 200, not an error status.
    for (const auto& name : body["names"]) {
      json r = {{"name", name}, {"servers", json::array()}};
      if (name == kTarget && known_target_) {
        // The blanks round the host name are deliberate: the brokered test expects the title
        // "web01.internal" without them.
        r["servers"].push_back({{"id", kServerID},
                                {"hostname", "  web01.internal "},
                                {"services", json::array({"rdp"})},
                                {"broker_host_certs", broker_pins_},
                                {"registered_at", "2024-03-05T09:07:00Z"}});
        r["user_access_methods"] = json::array({{{"identity", "alice"},
                                                 {"access_credential", credential_},
                                                 {"server_id", kServerID},
                                                 {"user_access_type", "INDIVIDUAL"}}});
      }
      results.push_back(r);
    }
    return vdktest::Answer(200, json{{"results", results}}.dump());
  }

  vdktest::Answer ConnectionInfo(const httplib::Request& req) {
    json body = json::parse(req.body);
    std::lock_guard lock(mu_);
    // Works on a copy, so each request gets the password sealed to its own key and creds_ stays as
    // the test set it.
    json creds = creds_;
    if (!vaulted_password_.empty()) {
      // The request labels its key for signatures; the service seals to it.
      json jwk = body["key"];
      if (jwk.is_object()) jwk["alg"] = "RSA-OAEP-256";
      auto key = jose::ParseJWK(jwk.dump());
      EXPECT_TRUE(key) << body.dump();
      if (!key) return vdktest::Answer(400, "{}");
      auto sealed = jose::Encrypt(*key, vaulted_password_, "A256GCM");
      EXPECT_TRUE(sealed);
      // Overwrites the empty string that PasswordCred put there. The path must match its layout,
      // because operator[] would quietly create a missing level.
      creds["k1"]["details"]["encrypted_password"] = *sealed;
    }
    return vdktest::Answer(
        200, json{{"hops", hops_}, {"credentials", creds}, {"metadata", {{"warnings", warnings_}}}}
                 .dump());
  }

  errors::Status Launch(ClientLauncher& l) { return l.Launch(c_); }
  // Makes a new launcher on each call, since one accepts a single Launch. The launchers of a test
  // share the client, the log capture and the scripted answers.
  std::unique_ptr<ClientLauncher> Launcher(std::vector<std::string> bastions = {}) {
    return NewClientLauncher(slog::Logger(logs_), client_, kTarget, std::move(bastions),
                             std::make_shared<const vdk::config::Config>(), "/tmp/share",
                             std::nullopt, std::nullopt);
  }

  // Every hop names credential "k1", so creds_ must hold that key unless the test wants the lookup
  // to fail. Port 0 leaves broker_port out of the JSON.
  static json RDPHop(const std::string& type, const std::string& address, int64_t port) {
    json d = {{"type", type}, {"address", address}, {"credential_key", "k1"}};
    if (port != 0) d["broker_port"] = port;
    return {{"type", "rdp"}, {"hop_details", d}};
  }
  json BrokerCred(const vdktest::CertAndKey& client) {
    return {{"type", "rdp"},
            {"details",
             {{"server_username", "alice"},
              {"certificate", client.cert_pem},
              {"private_key", client.key_pem}}}};
  }
  // The outer details hold the logon to the server, the nested ones the client certificate for the
  // broker. The user is "bob" where Resolve says "alice", so a test can see which source supplied
  // the name.
  json PasswordCred(const vdktest::CertAndKey& client) {
    return {{"type", "rdp-password"},
            {"details",
             {{"username", "bob"},
              {"encrypted_password", ""},
              {"broker_credential_details",
               {{"type", "broker"},
                {"certificate", client.cert_pem},
                {"private_key", client.key_pem}}}}}};
  }
  // The port of "127.0.0.1:PORT".
  static int64_t PortOf(const std::string& addr) {
    return std::stoll(addr.substr(addr.rfind(':') + 1));
  }
  int ConnectionInfoRequests() {
    int n = 0;
    // The comparison adds 1 for a matching path and 0 for another.
    for (const auto& r : Requests()) n += r.path == "/v1/teams/acme/connection_info";
    return n;
  }

  vdktest::TempDir data_;
  vdktest::ScopedEnv no_cache_{"VDK_SKIP_RESOLVE_CACHE", "1"};
  // Cleared so that a value in the caller's environment cannot turn the warning question into a
  // notice. The one test that wants the switch sets it itself.
  vdktest::ScopedEnv no_sha1_{"VDK_ALLOW_INSECURE_SHA1_SSH", std::nullopt};
  // Unset rather than given a value: setupAndRunViewer runs no viewer when the variable exists at
  // all, even if it is empty.
  vdktest::ScopedEnv viewer_on_{std::string(kNoViewerEnv), std::nullopt};
  ctx::Context c_;
  std::shared_ptr<slog::CaptureHandler> logs_ = std::make_shared<slog::CaptureHandler>();
  std::shared_ptr<ts::ScriptedActivities> activities_ = std::make_shared<ts::ScriptedActivities>();
  // Must stay below activities_, from which it is built: members are initialized in the order they
  // are declared.
  ts::ScopedActivities scoped_{activities_};
  std::shared_ptr<ViewerSeen> seen_ = std::make_shared<ViewerSeen>();
  errors::Error locate_error_, run_error_;

  // Declared before the two identities, because their initializers call it to issue the
  // certificates.
  vdktest::TestCA ca_;
  vdktest::TempDir certs_;
  vdktest::CertAndKey broker_id_ = ca_.IssueServer({"broker.test", "127.0.0.1"});
  vdktest::CertAndKey client_id_ = ca_.IssueClient("rdp client", /*rsa=*/true);

  // Guards the members below, which the request handlers read while a launch runs. The table test
  // changes them between launches and takes it too.
  std::mutex mu_;
  bool known_target_ = true;
  std::string credential_ = "rdp-broker-certificate";
  json broker_pins_ = json::array();
  json hops_ = json::array();
  json creds_ = json::object();
  json warnings_ = json::array();
  std::string vaulted_password_;
};

TEST_F(LauncherTest, BrokeredSessionRelaysTheViewerThroughTheTargetsPinnedBroker) {
  vdktest::FakeBroker broker({.cert_chain_pem = broker_id_.cert_pem,
                              .key_pem = broker_id_.key_pem,
                              .fingerprint = std::string("\x01\xab\xff", 3)});
  // The pin is the very certificate the fake broker presents, so the launcher's check of the
  // broker can succeed.
  broker_pins_ = json::array({broker_id_.cert_pem});
  // A host name without a port is joined with the broker port.
  hops_ = json::array({RDPHop("brokered", "127.0.0.1", PortOf(broker.Addr()))});
  creds_ = json::object({{"k1", BrokerCred(client_id_)}});

  auto launcher = Launcher();
  auto st = Launch(*launcher);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(seen_->ran);
  const ViewerSetup& s = seen_->setup;
  EXPECT_EQ(s.dest, kTarget);
  EXPECT_EQ(s.title, "web01.internal");
  EXPECT_EQ(s.username, "alice");
  // Nothing in this test sets the password or the domain: both must equal what the fake broker
  // answers by default.
  EXPECT_EQ(s.session.Password, "s3cret pass");
  EXPECT_EQ(s.session.Domain, "CORP");
  ASSERT_TRUE(s.serverFingerprint);
  EXPECT_EQ(s.serverFingerprint->Fingerprint, std::string("\x01\xab\xff", 3));
  // A brokered set-up carries the fingerprint and no certificate; the gateway test expects the
  // reverse.
  EXPECT_FALSE(s.serverPublicCert);
  EXPECT_EQ(s.proxyAddress, "127.0.0.1");
  EXPECT_GT(s.proxyPort, 0);
  EXPECT_EQ(s.share, "/tmp/share");
  EXPECT_EQ(s.authenticationLevel, 3);
  EXPECT_FALSE(s.gatewayConnection);
  EXPECT_EQ(seen_->echoed, "viewer bytes");
  auto calls = broker.Calls();
  // An assertion that stops the test, since calls[0] on an empty list would be undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "CreateSession");
  EXPECT_FALSE(calls[0].password_login);

  // The request asked for RDP connection information.
  bool asked_rdp = false;
  for (const auto& r : Requests()) {
    if (r.path == "/v1/teams/acme/connection_info") {
      // Assigned, not or-ed, so the last request would decide if there were several. value()
      // yields "" for a missing field instead of throwing.
      asked_rdp = json::parse(r.body).value("connection_type", "") == "rdp";
    }
  }
  EXPECT_TRUE(asked_rdp);

  // Once only; the port is no longer served.
  st = Launch(*launcher);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "RDP client launcher is not ready to be launched (state is \"done\")");
  // s still holds the first launch's port, because the refused second launch never runs the viewer
  // that would overwrite it. A negative descriptor means that nobody accepted.
  EXPECT_LT(vdktest::ConnectTCP("127.0.0.1:" + std::to_string(s.proxyPort)), 0);
}

TEST_F(LauncherTest, VaultedPasswordIsOpenedWithTheRequestsKeyAndTheBrokerToldOfAPasswordLogon) {
  vdktest::FakeBroker broker(
      {.cert_chain_pem = broker_id_.cert_pem, .key_pem = broker_id_.key_pem, .type = 1});
  broker_pins_ = json::array({broker_id_.cert_pem});
  credential_ = "encrypted-rdp-password";
  // An address that names its port is used as it is.
  hops_ = json::array({RDPHop("rdp-password", broker.Addr(), 1)});
  creds_ = json::object({{"k1", PasswordCred(client_id_)}});
  // Ends in a two-byte UTF-8 character, so the comparison below also covers bytes outside ASCII.
  vaulted_password_ = "vaulted pass \xc3\xa9";

  auto st = Launch(*Launcher());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(seen_->ran);
  EXPECT_EQ(seen_->setup.username, "bob");
  EXPECT_EQ(seen_->setup.session.Password, vaulted_password_);
  EXPECT_EQ(seen_->setup.authenticationLevel, 3);
  EXPECT_EQ(seen_->echoed, "viewer bytes");
  auto calls = broker.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls[0].password_login);
}

TEST_F(LauncherTest, GatewaySessionGetsPlaceholderCredentialsAndTheRelayedCertificate) {
  vdktest::TempDir dir;
  const vdktest::CertAndKey gw_id = vdktest::OpensslSelfSigned(dir.Path(), "gateway.test");
  vdktest::FakeGateway gw({.identity = gw_id});
  // Start may fail through assertions of its own, which end only Start; the macro ends this test
  // as well.
  ASSERT_NO_FATAL_FAILURE(gw.Start());
  const vdktest::CertAndKey gw_client = ca_.IssueClient("gateway client");
  hops_ = json::array({{{"type", "gateway"},
                        {"hop_details",
                         {{"address", gw.Addr()},
                          {"credential_key", "k1"},
                          {"host_certificates", json::array({gw_id.cert_pem})},
                          {"encrypted_hops", "sealed route"},
                          {"mode", "rdp"}}}}});
  creds_ = json::object({{"k1",
                          {{"type", "broker"},
                           {"details",
                            {{"type", "broker"},
                             {"certificate", gw_client.cert_pem},
                             {"private_key", gw_client.key_pem}}}}}});

  auto st = Launch(*Launcher());
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(seen_->ran);
  const ViewerSetup& s = seen_->setup;
  EXPECT_EQ(s.username, "Ignored");
  // The viewer gets no real secret: the user name and password are placeholders, the session ID is
  // empty, and the authentication level is 1 where the broker flows use 3.
  EXPECT_EQ(s.session.Password, detail::placeholderPassword());
  EXPECT_EQ(s.session.SessionID, "");
  EXPECT_EQ(s.authenticationLevel, 1);
  EXPECT_TRUE(s.gatewayConnection);
  EXPECT_FALSE(s.serverFingerprint);
  auto relayed = keyutil::UnmarshalX509Certificate(gw_id.cert_pem);
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(s.serverPublicCert);
  // Compares the encoded bytes, so the certificate must be the gateway's own and not just one with
  // the same name.
  EXPECT_EQ(s.serverPublicCert.Raw(), relayed->Raw());
  EXPECT_EQ(seen_->echoed, "viewer bytes");
  gw.Stop();
}

TEST_F(LauncherTest, UnusableConnectionInformationFailsBeforeAnyBrokerOrViewer) {
  vdktest::FakeBroker broker(
      {.cert_chain_pem = broker_id_.cert_pem, .key_pem = broker_id_.key_pem});
  // The hops lead to a broker that is really listening, so a launch that went too far would show
  // up in its calls, which must be empty at the end.
  const int64_t port = PortOf(broker.Addr());
  json no_broker_details = PasswordCred(client_id_);
  no_broker_details["details"].erase("broker_credential_details");
  // Type and details agree with each other, so this is a well-formed brokered credential, and only
  // the password flow's check of the type can refuse it.
  json wrong_type = PasswordCred(client_id_);
  wrong_type["type"] = "rdp";
  wrong_type["details"] = BrokerCred(client_id_)["details"];
  // A JWE sealed with RSA-OAEP (SHA-1) is not opened at all.
  json sha1_jwe = PasswordCred(client_id_);
  sha1_jwe["details"]["encrypted_password"] =
      "eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ.AAAA.AAAAAAAAAAAAAAAA.AAAA."
      "AAAAAAAAAAAAAAAAAAAAAA";
  const json gateway_not_pem = {{"type", "gateway"},
                                {"hop_details",
                                 {{"address", "127.0.0.1:1"},
                                  {"credential_key", "k1"},
                                  {"host_certificates", json::array({"junk"})}}}};

  struct Case {
    const char* name;
    json hops;
    json creds;
    std::string want;  // the whole message, or a part of it when partial
    bool partial = false;
    // False makes Resolve return no server for the target, while the hops and credentials stay
    // usable.
    bool known = true;
  };
  // Some rows have two faults, and the wanted message fixes which check comes first: the gateway
  // row has no credentials either, yet must report the certificate. In the ssh row the RDP hop is
  // not the last one, which counts as having no hops.
  const std::vector<Case> cases = {
      {"no hops", json::array(), json::object(), ErrInvalidInfoNoHops().Message()},
      {"last hop ssh",
       json::array({RDPHop("brokered", "127.0.0.1", port),
                    {{"type", "ssh"}, {"hop_details", {{"address", "h"}}}}}),
       json::object(), ErrInvalidInfoNoHops().Message()},
      {"unknown rdp type", json::array({RDPHop("kerberos", "127.0.0.1", port)}), json::object(),
       "unsupported RDP type received from VEMO platform: target RDP type 'kerberos'. Please "
       "upgrade your vdk client to access this server"},
      {"brokered key names no credential", json::array({RDPHop("brokered", "127.0.0.1", port)}),
       json::object(), "invalid credential key: k1"},
      {"password credential of type rdp",
       json::array({RDPHop("rdp-password", "127.0.0.1", port)}),
       {{"k1", wrong_type}},
       "invalid rdp type for password rdp: rdp"},
      {"password credential without broker details",
       json::array({RDPHop("rdp-password", "127.0.0.1", port)}),
       {{"k1", no_broker_details}},
       "invalid broker credential details for password rdp"},
      {"password sealed with RSA-OAEP",
       json::array({RDPHop("rdp-password", "127.0.0.1", port)}),
       {{"k1", sha1_jwe}},
       "RSA-OAEP",
       true},
      {"gateway certificate not PEM", json::array({gateway_not_pem}), json::object(),
       "no PEM block found"},
      {"target unknown to the service",
       json::array({RDPHop("brokered", "127.0.0.1", port)}),
       {{"k1", BrokerCred(client_id_)}},
       "cannot verify the RDP broker of \"web01\": the service has no server record for it",
       false,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard lock(mu_);
      hops_ = tc.hops;
      creds_ = tc.creds;
      known_target_ = tc.known;
    }
    // The record is shared by all rows, so it is reset before each launch.
    seen_->ran = false;
    auto st = Launch(*Launcher());
    ASSERT_FALSE(st);
    if (tc.partial) {
      EXPECT_THAT(st.error().Message(), HasSubstr(tc.want));
    } else {
      EXPECT_EQ(st.error().Message(), tc.want);
    }
    EXPECT_FALSE(seen_->ran);
  }
  EXPECT_TRUE(broker.Calls().empty());
}

TEST_F(LauncherTest, WarningsAreConfirmedOnceAndADeclineCancels) {
  warnings_ = {"first warning", "second warning"};
  hops_ = json::array({RDPHop("brokered", "127.0.0.1", 1)});
  // The pair is an error and the answer: no error and false is a plain no.
  activities_->warning_answer = {{}, false};
  auto st = Launch(*Launcher());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), vdk::interaction::ErrUserCancelled());
  EXPECT_EQ(activities_->WarningQuestions(),
            std::vector<std::string>{"first warning\nsecond warning\n\nDo you want to continue"});
  // The question comes before the search for a viewer, so a decline leaves that step undone.
  EXPECT_FALSE(seen_->located);

  // A failed question cancels with its reason; a cancelled one plainly.
  activities_->warning_answer = {errors::New("no terminal"), false};
  st = Launch(*Launcher());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "RDP cancelled: no terminal");
  // The cancellation is wrapped, so the launcher has to look through the error chain: the outer
  // text "asking: ..." must not appear in the message.
  activities_->warning_answer = {errors::Errorf("asking: %w", ctx::Canceled()), false};
  st = Launch(*Launcher());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "RDP cancelled");
}

TEST_F(LauncherTest, TheSHA1SwitchTurnsTheRSAWarningIntoANoticeWithoutAQuestion) {
  // Lasts for this test only and overrides the clearing done by the fixture.
  vdktest::ScopedEnv sha1("VDK_ALLOW_INSECURE_SHA1_SSH", "1");
  const std::string w = "Careful: This connection uses the deprecated ssh-rsa algorithm";
  warnings_ = {w};
  hops_ = json::array({RDPHop("brokered", "127.0.0.1", 1)});
  // Ends the launch just after the warnings, so no broker is needed. Getting this very error back
  // also proves that the launch went on without an answer.
  locate_error_ = errors::New("no viewer here");
  auto st = Launch(*Launcher());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), locate_error_);
  EXPECT_TRUE(activities_->WarningQuestions().empty());
  EXPECT_EQ(activities_->ShownWarnings(),
            std::vector<std::string>{
                w + "\nWarning ignored as VDK_ALLOW_INSECURE_SHA1_SSH is set. Continuing...\n\n"});
}

TEST_F(LauncherTest, AFailedResolutionLeavesTheLauncherActiveAndSpent) {
  known_target_ = true;
  // The lookup fails through its status, not through an unknown name, which would be answered with
  // 200.
  service_.OnPath("/v1/resolve", {vdktest::Answer(500, R"({"message":"down"})")});
  auto launcher = Launcher();
  ASSERT_FALSE(Launch(*launcher));
  // No second request: the launch stopped at the lookup, before any hops were asked for.
  EXPECT_EQ(ConnectionInfoRequests(), 0);
  auto st = Launch(*launcher);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "RDP client launcher is not ready to be launched (state is \"active\")");
}

TEST_F(LauncherTest, TheViewerIsLocatedBeforeTheHopsUnlessTheContextSaysNoLaunch) {
  // With no hops and no viewer both checks would fail, so the error returned shows which runs
  // first: here the viewer's.
  hops_ = json::array();
  locate_error_ = errors::New("no viewer here");
  auto st = Launch(*Launcher());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), locate_error_);

  // The same two faults, but the marked context skips the search for a viewer, so the missing hops
  // are reported instead.
  st = Launcher()->Launch(WithNoClientLaunch(c_));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrInvalidInfoNoHops());
  EXPECT_TRUE(NoClientLaunchFromContext(WithNoClientLaunch(c_)));
  // Marking returns a new context and leaves c_ itself unmarked.
  EXPECT_FALSE(NoClientLaunchFromContext(c_));
}

TEST(ParseScreensize, ReadsWxHAndNamesTheFaultyPart) {
  struct Case {
    const char* in;
    uint32_t w, h;
    bool has;
    const char* err;
  };
  // A null err means the input is accepted. 4294967295 is the largest uint32_t, and one more is
  // out of range. The split is at the first small x, so "5x6x7" has the height "6x7", and the
  // width is checked first: "+5x 6" reports only "+5".
  const Case cases[] = {
      {"", 0, 0, false, nullptr},
      {"1920x1080", 1920, 1080, true, nullptr},
      {"0x0", 0, 0, true, nullptr},
      {"4294967295x1", 4294967295u, 1, true, nullptr},
      {"1920X1080", 0, 0, false,
       "rdp.screensize: \"1920X1080\" must be a resolution in the form of WxH"},
      {"1920x", 0, 0, false,
       "rdp.screensize: failed to parse height 1920x: strconv.ParseUint: parsing \"\": invalid "
       "syntax"},
      {"-1x10", 0, 0, false,
       "rdp.screensize: failed to parse width -1x10: strconv.ParseUint: parsing \"-1\": invalid "
       "syntax"},
      {"4294967296x10", 0, 0, false,
       "rdp.screensize: failed to parse width 4294967296x10: strconv.ParseUint: parsing "
       "\"4294967296\": value out of range"},
      {"+5x 6", 0, 0, false,
       "rdp.screensize: failed to parse width +5x 6: strconv.ParseUint: parsing \"+5\": invalid "
       "syntax"},
      {"5x6x7", 0, 0, false,
       "rdp.screensize: failed to parse height 5x6x7: strconv.ParseUint: parsing \"6x7\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseScreensize(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->width, c.w);
    EXPECT_EQ(got->height, c.h);
    EXPECT_EQ(got->hasResolution, c.has);
  }
}

TEST(ServerDisplayName, TrimsTheHostNameAndFallsBackToTheTargetAsTyped) {
  client::sdk::Server s;
  s.Hostname = " \tweb01.internal \n";
  EXPECT_EQ(serverDisplayName(&s, "web01"), "web01.internal");
  // Blanks alone trim to nothing, which counts as having no host name.
  s.Hostname = "  ";
  EXPECT_EQ(serverDisplayName(&s, "web01"), "web01");
  EXPECT_EQ(serverDisplayName(nullptr, "10.0.0.5"), "10.0.0.5");
}

TEST(PlaceholderPassword, IsSevenPrintableCharacters) {
  const std::string p = detail::placeholderPassword();
  ASSERT_EQ(p.size(), 7u);
  // The bounds leave out the space, 0x20, and the delete character, 0x7f.
  for (char ch : p) EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << p;
}

}  // namespace
}  // namespace local::rdpto
