// FakeService: the service on loopback HTTPS for tests and the demo. It
// answers the paths the program calls on the road of enrolment, login and
// `vdk ssh`: browser and token enrolment, "/v1/info", the browser login
// with its polls and token, token refreshes, unenrolment, "/v1/resolve"
// (with Cache-Control), the team's "connection_info" (a hop per requested
// host, each with a fresh key pair certified by the test SSH CA and the
// host's key as known_hosts lines), access requests and MFA approvals. It
// records every request, and a test can script the answers of any path or
// delay, fail or garble them. With built-in routes off it is the bare
// scripted server that the client's call tests use.
//
// Use: construct, optionally add handlers (Https().Server()) and hosts,
// then Start(). Setters may be called while it runs. Handlers run on the
// server's threads; every member is safe from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/ssh_ca.h"

namespace vdktest {

// The secret that token enrolment expects.
inline constexpr std::string_view kFleetSecret = "fleet-secret-0123456789";

// One answer of a scripted or faulty path.
struct Answer {
  Answer(int status = 200, std::string body = "{}",
         std::vector<std::pair<std::string, std::string>> headers = {},
         std::string type = "application/json")
      : status(status), body(std::move(body)), headers(std::move(headers)), type(std::move(type)) {}
  int status;
  std::string body;  // "" sends no body
  std::vector<std::pair<std::string, std::string>> headers;
  std::string type;
};

// One request as the service saw it.
struct Seen {
  std::string method, path, target, body;  // target: path and query, as sent
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Authorization() const { return Header("Authorization"); }
};

// How a path misbehaves: answered late, with another answer, or with its
// own answer garbled (cut in the middle, so it is no longer JSON).
struct Fault {
  std::chrono::milliseconds delay{0};
  std::optional<Answer> answer{};
  bool garble = false;
};

// A host the service knows: a target to resolve and connect to, or a
// bastion to hop through. Every field is the caller's.
struct Host {
  std::string name{};      // the name users give ("demo-target")
  std::string id{};        // the server id
  std::string hostname{};  // the host name the service reports
  std::string address = "127.0.0.1";
  int port = 22;
  std::string login_user{};     // the certificate's principal and the hop's user
  std::string host_key_line{};  // "ssh-ed25519 AAAA... [comment]"
  // Access to it first needs an approved access request (filed, then
  // pending) or an MFA approval.
  bool needs_access_request = false;
  bool needs_mfa = false;
  // A broker on the host's address at this port must open a session
  // (create the user) before the login: the hop says so, lists
  // broker_cert_pem as the broker's pinned certificate and carries a
  // broker credential, a client certificate from the service's CA
  // (CACertPEM()), which the broker is to require. 0: no broker.
  int broker_port = 0;
  std::string broker_cert_pem{};
  // The connection information's metadata payload, as this JSON text
  // exactly (blanks, member order and number forms as written); empty:
  // {"entitlements_data":{"admin":false}}.
  std::string payload{};
  // The target is reached through an access gateway (a FakeGateway) at this
  // "host:port": as the last hop, the host's own hop gives way to a gateway
  // hop (mode "ssh") that pins gateway_cert_pem, carries a broker
  // credential (a client certificate from the service's CA, which the
  // gateway is to require) and names "address:port" as its hop text. The
  // login at the target is then the user's own. Empty: no gateway.
  std::string gateway_address{};
  std::string gateway_cert_pem{};
  // An RDP target: "brokered" or "rdp-password" (empty: an SSH host). The
  // server record lists broker_cert_pem as the broker's certificate and the
  // access method is "rdp-broker-certificate" or "encrypted-rdp-password".
  // Asked for connection information of type "rdp", the last hop is an
  // "rdp" hop of that type at rdp_address (the host's address when empty)
  // with broker_port, whose credential carries rdp_username and a client
  // certificate from the service's CA (which the broker is to require); for
  // "rdp-password" also rdp_password, sealed by python3-cryptography as a
  // compact JWE (RSA-OAEP-256, A256GCM) to the "key" the request carried.
  std::string rdp_type{};
  std::string rdp_address{};
  std::string rdp_username{};
  std::string rdp_password{};
};

class FakeService {
 public:
  struct Options {
    // Off: only scripted answers and Fallback (the client's call tests).
    bool builtin_routes = true;
    // Serve plain HTTP instead of HTTPS (for the program's insecure mode).
    bool plain_http = false;
    std::string team = "acme";
    std::string user = "ann";
    // The answer when nothing matches.
    Answer fallback{404, R"({"type":"not_found","code":404,"message":"no route"})"};
  };

  FakeService() : FakeService(Options{}) {}
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The HTTPS server, for handlers of a test's own (added before Start, they
  // win over the service's catch-all).
  HttpsTestServer& Https() { return https_; }
  // Starts serving; records a fatal failure when it cannot.
  void Start();
  // Stops serving and joins the server's threads. Idempotent.
  void Stop();

  int Port() const;
  // "https://127.0.0.1:PORT" ("http" when plain) and its "/v1" instance URL.
  std::string Base() const;
  std::string Instance() const { return Base() + "/v1"; }
  const std::string& Team() const { return options_.team; }
  const std::filesystem::path& CACertFile() const { return https_.CACertFile(); }
  const std::string& CACertPEM() const { return https_.CACertPEM(); }
  const SshCA& SSHCA() const { return ssh_ca_; }

  // ---- scripting ----
  // Answers method on target (path and query exactly as sent) with these
  // answers in turn; the last one repeats. Wins over built-in routes.
  void On(const std::string& method, const std::string& target, std::vector<Answer> answers);
  // Answers every method on path (query ignored) in turn, as On does.
  void OnPath(const std::string& path, std::vector<Answer> answers);
  // Answers path (query ignored) with what respond makes of each request.
  void Respond(const std::string& path, std::function<Answer(const httplib::Request&)> respond);
  // Makes method on path (query ignored; "*" for any method) misbehave;
  // an empty Fault clears it.
  void SetFault(const std::string& method, const std::string& path, Fault fault);

  // ---- what happened ----
  std::vector<Seen> Requests() const;
  // Forgets the requests seen so far.
  void ClearRequests();
  // Requests whose "METHOD path Authorization" starts with prefix.
  size_t Count(std::string_view prefix) const;
  // Every token, private key and certificate the service handed out, for
  // checks that none is left in the clear.
  std::vector<std::string> Issued() const;

  // ---- the built-in service ----
  void AddHost(Host host);
  // Whether browser enrolments, logins and MFA approvals count as approved
  // at their first poll (no terminal, so no browser opens); otherwise only
  // once their page was fetched, as a user's click would.
  std::atomic<bool> approve_at_first_poll{true};
  // MFA approvals end "INVALID" instead of "VALID".
  std::atomic<bool> mfa_invalid{false};
  // Enrolment polls are refused (403).
  std::atomic<bool> refuse_enrolment{false};
  // The token URL of an enrolment names "localhost" instead of the address
  // the client called: a host the client must not send its secret to.
  std::atomic<bool> foreign_token_url{false};
  // The resolution's Cache-Control max-age, in seconds.
  std::atomic<int> resolve_max_age{300};
  // Connection information hands out, for each host, the SSH certificate
  // and key it issued first rather than a fresh pair: every run to a host
  // gets one credential.
  std::atomic<bool> reuse_ssh_certificates{false};
  // The team's RDP signing certificate (PEM) that GET
  // "/v1/teams/{team}/rdp-signing-certificate" answers, as a list of one
  // record with its "SHA1" and "SHA256" thumbprints (upper-case hex).
  // Empty: that path answers 404.
  void SetRDPSigningCertificate(std::string cert_pem);

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  // The built-in answer for req; nullopt when no route takes it.
  std::optional<Answer> Builtin(const httplib::Request& req);
  void Remember(std::string secret);

  // Built-in routes, in fake_service_routes.cpp; m holds the path
  // pattern's groups.
  using Groups = std::vector<std::string>;
  Answer Enrolment(const httplib::Request& req, const Groups& m);
  Answer Login(const httplib::Request& req, const Groups& m);
  Answer Account(const httplib::Request& req, const Groups& m);
  Answer Page(const httplib::Request& req, const Groups& m);
  Answer Resolve(const httplib::Request& req, const Groups& m);
  Answer ConnectionInfo(const httplib::Request& req, const Groups& m);
  Answer AccessRequest(const httplib::Request& req, const Groups& m);
  Answer MFA(const httplib::Request& req, const Groups& m);
  Answer RDPSigningCertificate(const httplib::Request& req, const Groups& m);
  // The last hop and its credential for an RDP host, into hop_list and
  // creds under key; a failure answer when the password cannot be sealed.
  std::optional<Answer> RDPHop(const Host& h, const std::string& key, const nlohmann::json& body,
                               nlohmann::ordered_json& hop_list, nlohmann::ordered_json& creds);
  // Whether the browser flow id counts as approved now.
  bool Approved(const std::string& id);
  // The next id of a kind ("E", "L", "M", "AR").
  std::string NextID(const std::string& kind);
  // A broker credential: a client certificate named name from the
  // service's CA, with its key.
  nlohmann::ordered_json BrokerCredential(const std::string& name);
  const Host* FindHost(const nlohmann::json& target) const;
  nlohmann::json MethodsFor(const Host& h) const;

  const Options options_;
  HttpsTestServer https_;
  std::unique_ptr<httplib::Server> plain_;
  std::thread plain_thread_;
  int plain_port_ = 0;
  SshCA ssh_ca_;

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> issued_;
  std::map<std::string, std::deque<Answer>> by_target_, by_path_;
  std::map<std::string, std::function<Answer(const httplib::Request&)>> responders_;
  std::map<std::string, Fault> faults_;  // "METHOD path"
  std::vector<Host> hosts_;
  // Browser flows and MFA approvals whose page was fetched.
  std::map<std::string, bool> visited_;
  std::map<std::string, int> serials_;
  std::map<std::string, SshUserCert> first_certs_;  // by host name
  std::string rdp_signing_cert_pem_;
};

}  // namespace vdktest
