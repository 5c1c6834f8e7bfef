// The fake service through a real HTTPS client: scripted answers and faults
// over its built-in routes, the approvals that wait for their page, and
// connection information whose certificate and host pin the real ssh uses
// to log in to a real sshd trusting the service's SSH CA.
#include "testing/fake_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace vdktest {
namespace {

using json = nlohmann::json;

// Each test gets its own service, since service_ is a member of the fixture: hosts, faults, the
// request log and issued secrets do not carry over. Call returns the raw result for tests that
// look at status or headers; CallJSON builds on it for answers that must be 200.
class FakeServiceTest : public ::testing::Test {
 protected:
  // A fatal failure inside Start() would only leave that function; the macro also ends SetUp, and
  // the test body then does not run.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(service_.Start()); }

  // Makes a new client for every call, so no connection is shared between requests. Any method
  // other than GET is sent as a POST with a JSON body.
  httplib::Result Call(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    httplib::SSLClient cli("127.0.0.1", service_.Port());
    // The service's own CA is the trust root and verification is on, so a wrong server certificate
    // fails the call and gives an empty Result.
    cli.set_ca_cert_path(service_.CACertFile().c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_read_timeout(std::chrono::seconds(20));
    httplib::Headers h = {{"Authorization", "Bearer tok"}};
    if (method == "GET") return cli.Get(path, h);
    return cli.Post(path, h, body, "application/json");
  }
  json CallJSON(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Call(method, path, body);
    EXPECT_TRUE(r);
    // EXPECT_TRUE does not stop the function, so this return keeps the lines below from reading a
    // missing response.
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
    return json::parse(r->body, nullptr, false);
  }

  FakeService service_;
};

TEST_F(FakeServiceTest, ScriptsAndFaultsWinOverTheBuiltInRoutes) {
  EXPECT_EQ(CallJSON("GET", "/v1/info")["team"], "acme");

  // The script is bound to the target with its query, so the plain path still reaches the built-in
  // route.
  service_.On("GET", "/v1/info?x=1", {{200, R"({"team":"scripted"})"}});
  EXPECT_EQ(CallJSON("GET", "/v1/info?x=1")["team"], "scripted");
  EXPECT_EQ(CallJSON("GET", "/v1/info")["team"], "acme");  // another target

  service_.SetFault("GET", "/v1/info", {.garble = true});
  auto r = Call("GET", "/v1/info");
  ASSERT_TRUE(r);
  // The garbled answer still arrives as an HTTP response; only its body no longer parses.
  EXPECT_TRUE(json::parse(r->body, nullptr, false).is_discarded()) << r->body;

  service_.SetFault("*", "/v1/info", {.answer = Answer(429, "", {{"Retry-After", "1"}})});
  // Setting an empty fault for GET takes the garbling away, which leaves the "*" fault to answer.
  service_.SetFault("GET", "/v1/info", {});
  r = Call("GET", "/v1/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->get_header_value("Retry-After"), "1");

  // Replaces the 429 set for "*" before: the request now waits and then gets the built-in answer,
  // as CallJSON's check for 200 shows.
  service_.SetFault("*", "/v1/info", {.delay = std::chrono::milliseconds(300)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CallJSON("GET", "/v1/info")["user"], "ann");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  r = Call("GET", "/v1/no/such/path");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  const auto seen = service_.Requests();
  // Seven calls were made: five to the plain path, one with the query and one to the unknown path.
  // Scripted, faulted and 404 answers are logged as well.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[1].target, "/v1/info?x=1");
  EXPECT_EQ(seen[1].path, "/v1/info");
  EXPECT_EQ(seen[1].Authorization(), "Bearer tok");
  // Counting goes by path without the query, so the request with ?x=1 is included: seven less the
  // unknown path is six.
  EXPECT_EQ(service_.Count("GET /v1/info"), 6u);
}

TEST_F(FakeServiceTest, ApprovalsWaitForTheirPageUnlessApprovedAtTheFirstPoll) {
  // Has to be set before the first poll; the poll below would otherwise already report approval.
  service_.approve_at_first_poll = false;
  json login = CallJSON("POST", "/v1/client_logins", "{}");
  const std::string id = login["id"];
  EXPECT_EQ(login["complete_login_url"], service_.Base() + "/login/" + id);
  EXPECT_EQ(CallJSON("GET", "/v1/client_logins/" + id)["approved"], false);

  json mfa = CallJSON("POST", "/v1/teams/acme/mfa_approvals", R"({"resource_id":"srv-1"})");
  // The service hands out absolute URLs while Call wants a path, so the base is cut off the front.
  const std::string poll = std::string(mfa["polling_url"]).substr(service_.Base().size());
  EXPECT_EQ(CallJSON("GET", poll)["state"], "IN_PROGRESS");

  // The user's click: the pages are fetched.
  ASSERT_TRUE(Call("GET", "/login/" + id));
  ASSERT_TRUE(Call("GET", std::string(mfa["redirect_url"]).substr(service_.Base().size())));
  EXPECT_EQ(CallJSON("GET", "/v1/client_logins/" + id)["approved"], true);
  EXPECT_EQ(CallJSON("GET", poll)["state"], "VALID");
  // Set after the approval, because an approval still in progress would answer IN_PROGRESS
  // whatever this flag says.
  service_.mfa_invalid = true;
  EXPECT_EQ(CallJSON("GET", poll)["state"], "INVALID");

  json token = CallJSON("POST", "/v1/client_logins/" + id + "/token", "{}");
  // Compares the whole list: creating the login, polling and the MFA calls must record nothing,
  // and the token request exactly one entry.
  EXPECT_EQ(service_.Issued(), std::vector<std::string>{token["bearer_token"]});
}

TEST_F(FakeServiceTest, ResolutionNamesKnownHostsWithTheirConditions) {
  service_.AddHost({.name = "db",
                    .id = "srv-db",
                    .hostname = "db.internal",
                    .login_user = "u",
                    .needs_access_request = true});
  // Uses Call because the cache header is checked as well as the body.
  auto r = Call("POST", "/v1/resolve",
                R"({"names":["db","nowhere"],"include_user_access_methods":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=300");
  json body = json::parse(r->body);
  // The unknown name still has its result, so two names give two results and the second has an
  // empty servers list.
  ASSERT_EQ(body["results"].size(), 2u);
  EXPECT_EQ(body["results"][0]["servers"][0]["id"], "srv-db");
  const json& method = body["results"][0]["user_access_methods"][0];
  EXPECT_EQ(method["identity"], "u");
  EXPECT_EQ(method["conditionals"][0]["type"], "access_request");
  EXPECT_TRUE(body["results"][1]["servers"].empty());

  r = Call("POST", "/v1/resolve", "not json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST_F(FakeServiceTest, ConnectionInfoLogsTheRealSshInThroughEveryHop) {
  if (!SshdServer::Available()) GTEST_SKIP() << "no sshd";
  // Both servers trust the service's SSH CA through TrustedUserCAKeys, so they accept the
  // certificates it signs without knowing the user keys beforehand.
  SshdServer bastion(
      {.extra_config = {"TrustedUserCAKeys " + service_.SSHCA().PublicKeyPath().string()}});
  SshdServer target(
      {.extra_config = {"TrustedUserCAKeys " + service_.SSHCA().PublicKeyPath().string()}});
  ASSERT_NO_FATAL_FAILURE(bastion.Start());
  ASSERT_NO_FATAL_FAILURE(target.Start());
  // Added after the servers have started, so the service describes the running ones: their port,
  // user and host key go into the hop and its pin.
  service_.AddHost({.name = "b1",
                    .id = "srv-b1",
                    .hostname = "b1.internal",
                    .port = bastion.Port(),
                    .login_user = bastion.User(),
                    .host_key_line = bastion.HostPublicKey()});
  service_.AddHost({.name = "t",
                    .id = "srv-t",
                    .hostname = "t.internal",
                    .port = target.Port(),
                    .login_user = target.User(),
                    .host_key_line = target.HostPublicKey()});

  // One target is named by id and the other by hostname, which takes both through FindHost. The
  // hops must come back in this order.
  json info = CallJSON(
      "POST", "/v1/teams/acme/connection_info",
      R"({"connection_type":"ssh","targets":[{"id":"srv-b1"},{"hostname":"t.internal"}]})");
  ASSERT_EQ(info["hops"].size(), 2u);
  EXPECT_EQ(info["metadata"]["target_server_name"], "t");
  TempDir dir;
  const std::vector<const SshdServer*> servers = {&bastion, &target};
  // Each hop is logged in to directly on its own port, not through the one before, so a failure
  // points at that hop's credential.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json& hop = info["hops"][i]["hop_details"];
    EXPECT_EQ(hop["ssh_port"], servers[i]->Port());
    const json& cred = info["credentials"][std::string(hop["credential_key"])];
    const std::string key = (dir.Path() / ("key" + std::to_string(i))).string();
    // ssh refuses a private key that others can read, hence mode 0600.
    WriteFile(key, std::string(cred["details"]["private_key"]), 0600);
    // ssh looks for a certificate beside the identity file under the name "<key>-cert.pub", so no
    // option has to name it.
    WriteFile(key + "-cert.pub", std::string(cred["details"]["certificate"]) + "\n");
    // The port is not 22, so ssh looks up the bracketed form with the port, one of the names in
    // the hop's known_hosts line.
    WriteFile(dir.Path() / "known_hosts", std::string(cred["ssh_known_hosts"][0]) + "\n");
    // Only the certificate and the pinned host key: no agent, no other key.
    const std::string out =
        RunTool({"ssh", "-F", "/dev/null", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                 "-i", key, "-o", "UserKnownHostsFile=" + (dir.Path() / "known_hosts").string(),
                 "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-p",
                 std::to_string(servers[i]->Port()),
                 std::string(cred["ssh_user_name"]) + "@127.0.0.1", "echo in"});
    // The exact output shows that the remote command ran; on failure the server's log is printed
    // with it.
    EXPECT_EQ(out, "in\n") << servers[i]->Log();
    const auto issued = service_.Issued();
    // The private key must be among the issued values, so a test can later search for it.
    EXPECT_NE(
        std::find(issued.begin(), issued.end(), cred["details"]["private_key"].get<std::string>()),
        issued.end());
  }

  // An unknown id fails the whole request with 404 while the targets are looked up, before any
  // certificate is issued.
  auto r = Call("POST", "/v1/teams/acme/connection_info", R"({"targets":[{"id":"nope"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

}  // namespace
}  // namespace vdktest
