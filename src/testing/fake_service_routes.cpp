// The fake service's built-in routes: the records the program reads on the
// road of enrolment, login and `vdk ssh`, made from the hosts the test
// added and the service's own SSH CA.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "process/process.h"
#include "testing/fake_service.h"

namespace vdktest {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The body is built as ordered JSON, so its keys go out in the order the handlers write them.
// Handlers that name no status answer 200.
Answer JSON(const ojson& j, int status = 200) { return Answer(status, j.dump()); }

// The status is sent twice, as the HTTP status and as the code field in the body, so both must
// stay 400 together.
Answer BadRequest(const std::string& message) {
  return JSON({{"type", "bad_request"}, {"code", 400}, {"message", message}}, 400);
}

// Parses the request body for the handlers. Text that is not JSON comes back as nullopt rather
// than as an exception, but valid JSON of any kind passes, a list or a number too, which is why
// callers test is_object() before they read fields.
std::optional<json> Body(const httplib::Request& req) {
  try {
    // An empty body counts as an empty object, so a POST without a body fails on its missing
    // fields, not on its syntax.
    return json::parse(req.body.empty() ? "{}" : req.body);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The key's known_hosts line for the address the hop dials. Off port 22 it
// names the bracketed form the real ssh looks up, the "host:port" form of
// the in-process client's lookups, and the bare address, which is all a
// hop reached through a bastion is looked up by. Each credential's file
// pins one host, so the bare address names no other host's key there.
std::vector<std::string> KnownHostsLines(const Host& h) {
  const std::string port = std::to_string(h.port);
  // With address bast and port 2222 the name becomes "[bast]:2222,bast:2222,bast"; on port 22 it
  // is just "bast". Commas separate host patterns in known_hosts, so one line pins the key under
  // all three names.
  const std::string name =
      h.port == 22 ? h.address
                   : "[" + h.address + "]:" + port + "," + h.address + ":" + port + "," + h.address;
  std::string key = h.host_key_line;
  // "type base64 [comment]": the comment is not part of the pin.
  if (auto sp = key.find(' '); sp != std::string::npos) {
    // Cuts at the second space: "ssh-ed25519 AAAA note" becomes "ssh-ed25519 AAAA". A key without
    // a comment has no second space and stays as it is.
    if (auto sp2 = key.find(' ', sp + 1); sp2 != std::string::npos) key.resize(sp2);
  }
  return {name + " " + key};
}

// Seals plaintext to the RSA key of the JWK as a compact JWE (RSA-OAEP-256,
// A256GCM) with python3-cryptography, independent of the client's JOSE
// code. Debian's python3 has the package; one earlier on PATH may not.
constexpr char kSealScript[] = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def d(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))
def e(b): return base64.urlsafe_b64encode(b).rstrip(b'=').decode()
key = rsa.RSAPublicNumbers(int.from_bytes(d(sys.argv[2]), 'big'),
                           int.from_bytes(d(sys.argv[1]), 'big')).public_key()
cek, iv = os.urandom(32), os.urandom(12)
header = e(json.dumps({'alg': 'RSA-OAEP-256', 'enc': 'A256GCM'}).encode())
wrapped = key.encrypt(cek, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()),
                                        algorithm=hashes.SHA256(), label=None))
sealed = AESGCM(cek).encrypt(iv, sys.argv[3].encode(), header.encode())
print('.'.join([header, e(wrapped), e(iv), e(sealed[:-16]), e(sealed[-16:])]))
)";

// Returns the compact JWE, five base64url parts joined by dots, or nullopt when the key has no
// text n and e or the script's run gives no result. RDPHop turns nullopt into a 400 answer.
std::optional<std::string> SealToJWK(const json& jwk, const std::string& plaintext) {
  // is_object() has to come first, because value() throws on anything but an object. A missing
  // member yields null, which is no string and so is refused like a wrong type.
  if (!jwk.is_object() || !jwk.value("n", json()).is_string() ||
      !jwk.value("e", json()).is_string()) {
    return std::nullopt;
  }
  process::Command cmd;
  cmd.name = "/usr/bin/python3";
  // After -c the script sees these from sys.argv[1] on: modulus, exponent, plaintext. Their order
  // must match the script, which hands the exponent to RSAPublicNumbers first.
  cmd.args = {"-c", kSealScript, jwk["n"].get<std::string>(), jwk["e"].get<std::string>(),
              plaintext};
  cmd.stdout_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), std::move(cmd));
  if (!out) return std::nullopt;
  // print ends the token with a newline, which is no part of a compact JWE and is stripped here.
  std::string jwe = out->out;
  while (!jwe.empty() && (jwe.back() == '\n' || jwe.back() == '\r')) jwe.pop_back();
  return jwe;
}

// The DER bytes of the first certificate of pem; empty when there is none.
std::string CertificateDER(const std::string& pem) {
  // The memory BIO reads straight from pem without copying it, so pem must outlive the BIO; both
  // end within this function.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free accepts null, so this one call also covers the case where the BIO could not be made.
  BIO_free(bio);
  if (cert == nullptr) return "";
  // A null pointer makes i2d_X509 allocate the buffer itself and store its address in der. The
  // bytes are copied into the string before OPENSSL_free gives the buffer back.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Two hex digits per digest byte, without separators: SHA-1's 20 bytes give 40 characters,
// SHA-256's 32 give 64.
std::string UpperHexDigest(const std::string& data, const EVP_MD* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0x4F becomes '4' and then 'F'.
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xf];
  }
  return out;
}

std::string Base64(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  // The returned length leaves out the NUL, so the resize drops it: 9 becomes 8 in the case of
  // four bytes.
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Serves enrolment by path first and method second: the two exact paths are handled at the top,
// and what remains carries the enrolment's id in m[1], a GET being the poll and any other method
// the token request.
Answer FakeService::Enrolment(const httplib::Request& req, const Groups& m) {
  if (req.path == "/v1/client_enrollment") {
    const std::string id = NextID("E");
    // With foreign_token_url set, the token URL names the host localhost on the same port while
    // the other URLs keep Base(), so a client sees a token URL that differs from the service's own
    // base.
    const std::string token_base =
        foreign_token_url ? "https://localhost:" + std::to_string(Port()) : Base();
    return JSON({{"id", id},
                 {"url", Base() + "/v1/client_enrollment/" + id},
                 {"token_url", token_base + "/v1/client_enrollment/" + id + "/token"},
                 {"complete_enrollment_url", Base() + "/enroll/" + id},
                 {"completed", false}});
  }
  if (req.path == "/v1/unbound_client_enrollment") {
    auto body = Body(req);
    // A body that is not an object is answered like a wrong secret, with a bare 401. The order of
    // the tests matters, since value() may only be called on an object.
    if (!body || !body->is_object() || body->value("token_secret", "") != kFleetSecret) {
      return Answer(401, "");
    }
    // The token is derived from the team name, so the same team gets the same token again: team
    // "acme" gives "device-fleet-acme".
    const std::string token = "device-fleet-" + body->value("team_name", "");
    Remember(token);
    return JSON({{"bearer_token", token}});
  }
  if (req.method == "GET") {
    // Refusal shows up at the poll, not when the enrolment is created, so a client has its id and
    // URLs before it meets the 403.
    if (refuse_enrolment) return JSON({{"message", "enrollment refused"}}, 403);
    return JSON({{"id", m[1]}, {"completed", Approved(m[1])}});
  }
  const std::string token = "device-" + m[1];
  // Remember() records what was handed out, and tests read it back through Issued(). A handler
  // that issues a new kind of secret has to call it too.
  Remember(token);
  return JSON({{"bearer_token", token}});
}

Answer FakeService::Account(const httplib::Request& req, const Groups&) {
  if (req.path == "/v1/info") {
    return JSON({{"team", options_.team}, {"user", options_.user}, {"current_capabilities", {}}});
  }
  if (req.path == "/v1/refresh_client_token") {
    // The refreshed token is a fixed text, so repeated refreshes answer alike.
    Remember("device-refreshed");
    return JSON({{"bearer_token", "device-refreshed"}});
  }
  return Answer(204, "");  // unenrolment
}

// One handler for the three steps of a login: creation, poll and token. The id made at creation
// comes back in m[1] on the later two.
Answer FakeService::Login(const httplib::Request& req, const Groups& m) {
  if (req.path == "/v1/client_logins") {
    const std::string id = NextID("L");
    return JSON({{"id", id},
                 {"approved", false},
                 {"token_url", Base() + "/v1/client_logins/" + id + "/token"},
                 {"complete_login_url", Base() + "/login/" + id}});
  }
  // The poll answer names no token URL: the one of the login stands.
  if (req.method == "GET") return JSON({{"id", m[1]}, {"approved", Approved(m[1])}});
  // The token carries the login's id, so a test can tell which login it came from. The poll's
  // approval state is not consulted here.
  const std::string token = "client-" + m[1];
  Remember(token);
  return JSON({{"bearer_token", token}, {"expires_at", "2099-01-01T00:00:00Z"}});
}

// Stands in for the user's click: fetching the page marks the id in m[2] as visited. Enrolment,
// login and MFA ids share this one map, and their different prefixes E, L and M tell them apart.
Answer FakeService::Page(const httplib::Request&, const Groups& m) {
  {
    // The lock covers only the write to the map; the answer is built after it is released.
    std::lock_guard lock(mu_);
    visited_[m[2]] = true;
  }
  return Answer(200, "<html><body>Approved " + m[2] + "</body></html>", {}, "text/html");
}

// Builds the one access method offered for a host, as a list. Resolve calls it with mu_ held, so
// it must not take that lock itself.
json FakeService::MethodsFor(const Host& h) const {
  // SSH is the default, and the two RDP types below replace it. An rdp_type with any other text
  // keeps "ssh-certificate" here, though identity is then already the RDP user.
  std::string credential = "ssh-certificate";
  if (h.rdp_type == "brokered") credential = "rdp-broker-certificate";
  if (h.rdp_type == "rdp-password") credential = "encrypted-rdp-password";
  ojson method = {{"identity", h.rdp_type.empty() ? h.login_user : h.rdp_username},
                  {"access_credential", credential},
                  {"brokered", false},
                  {"short_text", h.login_user},
                  {"server_id", h.id},
                  {"server_host_name", h.hostname},
                  {"user_access_type", "INDIVIDUAL"},
                  {"resource_status", "ok"},
                  {"sudo_display_name", ""}};
  ojson conditions = ojson::array();
  if (h.needs_access_request) {
    conditions.push_back({{"type", "access_request"},
                          {"condition_is_met", false},
                          {"access_request_type_id", "art-1"},
                          {"access_request_type_name", "Production access"}});
  }
  if (h.needs_mfa) conditions.push_back({{"type", "mfa"}, {"condition_is_met", false}});
  // The conditionals key is left out altogether for a host without conditions, rather than sent as
  // an empty list.
  if (!conditions.empty()) method["conditionals"] = conditions;
  // The method is built as ordered JSON but the return type is plain json; dumping and parsing
  // again converts between the two.
  return json::parse(ojson::array({method}).dump());
}

// Returns a pointer into hosts_, or null when nothing matches, so callers hold mu_ for as long as
// they use it. The first match in the order of hosts_ wins.
const Host* FakeService::FindHost(const json& target) const {
  // A missing or non-text member reads as empty, and the match below skips empty criteria; without
  // that, a target lacking an id would match a host whose id is empty.
  auto field = [&](const char* k) {
    return target.is_object() && target.contains(k) && target[k].is_string()
               ? target[k].get<std::string>()
               : std::string();
  };
  // A target is either an object with id, hostname or ip, or a bare string. The string goes into
  // name, which is compared with a host's name, hostname and id.
  const std::string id = field("id"), hostname = field("hostname"), ip = field("ip"),
                    name = target.is_string() ? target.get<std::string>() : "";
  for (const auto& h : hosts_) {
    // An ip matches only hosts that have no hostname. A host with both is found by its hostname or
    // id, not by its address alone.
    if ((!id.empty() && h.id == id) || (!hostname.empty() && h.hostname == hostname) ||
        (!name.empty() && (h.name == name || h.hostname == name || h.id == name)) ||
        (!ip.empty() && h.address == ip && h.hostname.empty())) {
      return &h;
    }
  }
  return nullptr;
}

Answer FakeService::Resolve(const httplib::Request& req, const Groups&) {
  auto body = Body(req);
  // Indexing a missing "names" adds a null to this local copy, which is no array, so an absent
  // list and a wrong type get the same 400.
  if (!body || !body->is_object() || !(*body)["names"].is_array()) {
    return BadRequest("names must be a list");
  }
  const bool methods = body->value("include_user_access_methods", false);
  ojson results = ojson::array();
  // Held through the whole loop because FindHost's pointers into hosts_ are read until each result
  // is built.
  std::lock_guard lock(mu_);
  for (const auto& n : (*body)["names"]) {
    if (!n.is_string()) return BadRequest("names must be texts");
    // Each name gets a result in the order asked. An unknown one keeps the empty servers list and
    // is no error.
    ojson r = {{"name", n}, {"servers", ojson::array()}};
    if (const Host* h = FindHost(n)) {
      ojson server = {{"id", h->id},
                      {"hostname", h->hostname},
                      {"managed", true},
                      {"registered_at", "2024-03-05T09:07:00Z"}};
      if (!h->rdp_type.empty()) {
        server["services"] = ojson::array({"rdp"});
        if (!h->broker_cert_pem.empty()) {
          server["broker_host_certs"] = ojson::array({h->broker_cert_pem});
        }
      }
      r["servers"].push_back(std::move(server));
      if (methods) r["user_access_methods"] = MethodsFor(*h);
    }
    results.push_back(std::move(r));
  }
  // Built by hand instead of through JSON(), which has no place for headers. resolve_max_age is
  // read per answer, so a test can change it between requests.
  return Answer(200, ojson{{"results", results}}.dump(),
                {{"Cache-Control", "max-age=" + std::to_string(resolve_max_age.load())}});
}

// Issues a fresh client certificate from the HTTPS CA on each call and remembers its private key.
// ConnectionInfo uses it for gateways and for SSH hops with a broker port.
nlohmann::ordered_json FakeService::BrokerCredential(const std::string& name) {
  CertAndKey client = https_.CA().IssueClient(name);
  Remember(client.key_pem);
  return {
      {"type", "broker"},
      {"details",
       {{"type", "broker"}, {"certificate", client.cert_pem}, {"private_key", client.key_pem}}}};
}

// Turns the targets, in order, into a hop list and a credentials map. Each hop names its entry in
// the map by credential_key, and the last target is the server the metadata describes.
Answer FakeService::ConnectionInfo(const httplib::Request& req, const Groups& m) {
  if (m[1] != options_.team) return JSON({{"message", "no such team"}}, 404);
  auto body = Body(req);
  // The list must not be empty, because hops.back() below needs at least one entry.
  if (!body || !body->is_object() || !(*body)["targets"].is_array() || (*body)["targets"].empty()) {
    return BadRequest("targets must be a non-empty list");
  }
  std::vector<Host> hops;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : (*body)["targets"]) {
      const Host* h = FindHost(t);
      if (!h) return JSON({{"message", "no such server: " + t.dump()}}, 404);
      // Copies the host, so the rest of the function can work without mu_ and without pointers
      // into hosts_.
      hops.push_back(*h);
    }
  }
  ojson hop_list = ojson::array(), creds = ojson::object();
  for (size_t i = 0; i < hops.size(); ++i) {
    const Host& h = hops[i];
    // Keys count from 1: the first hop gets "cred-1", and its broker credential, if it has one,
    // "broker-cred-1".
    const std::string key = "cred-" + std::to_string(i + 1);
    // RDP applies only to the last hop, only if the request asks for it, and only without a
    // gateway. Otherwise the same host falls through to the gateway or SSH branch.
    if (i + 1 == hops.size() && !h.rdp_type.empty() && h.gateway_address.empty() &&
        body->value("connection_type", "") == "rdp") {
      if (auto failed = RDPHop(h, key, *body, hop_list, creds)) return *failed;
      continue;
    }
    // Also for the last hop only. The real address and port travel in encrypted_hops, while
    // address names the gateway; a host with a gateway earlier in the list is treated as a plain
    // SSH hop.
    if (i + 1 == hops.size() && !h.gateway_address.empty()) {
      hop_list.push_back({{"type", "gateway"},
                          {"hop_details",
                           {{"address", h.gateway_address},
                            {"credential_key", key},
                            {"host_certificates", ojson::array({h.gateway_cert_pem})},
                            {"encrypted_hops", h.address + ":" + std::to_string(h.port)},
                            {"mode", "ssh"}}}});
      creds[key] = BrokerCredential("gateway client");
      continue;
    }
    SshUserCert cert;
    {
      // Only the lookup is locked. The copy is filled when reuse is on and a certificate is
      // stored; otherwise cert stays empty, and the test below issues a new one.
      std::lock_guard lock(mu_);
      auto first = first_certs_.find(h.name);
      if (reuse_ssh_certificates && first != first_certs_.end()) cert = first->second;
    }
    if (cert.certificate_line.empty()) {
      cert = ssh_ca_.Issue({h.login_user});
      std::lock_guard lock(mu_);
      // emplace leaves an existing entry alone, so the map keeps the first certificate of each
      // host even when later calls issue more with reuse off.
      first_certs_.emplace(h.name, cert);
    }
    Remember(cert.private_key_pem);
    Remember(cert.certificate_line);
    ojson details = {{"address", h.address}, {"ssh_port", h.port}, {"credential_key", key}};
    // A broker port adds a second credential to the hop: the broker session's client certificate
    // under broker_credential_key, next to the SSH certificate under credential_key.
    if (h.broker_port != 0) {
      const std::string broker_key = "broker-" + key;
      details["requires_broker_session"] = true;
      details["broker_port"] = h.broker_port;
      details["broker_credential_key"] = broker_key;
      details["broker_host_certs"] = ojson::array({h.broker_cert_pem});
      creds[broker_key] = BrokerCredential("broker client " + std::to_string(i + 1));
    }
    hop_list.push_back({{"type", "ssh"}, {"hop_details", details}});
    creds[key] = {{"type", "ssh"},
                  {"ssh_user_name", h.login_user},
                  {"ssh_known_hosts", KnownHostsLines(h)},
                  {"details",
                   {{"username", h.login_user},
                    {"private_key", cert.private_key_pem},
                    {"certificate", cert.certificate_line}}}};
  }
  const Host& target = hops.back();
  // A placeholder string in the tree, swapped for the text as written.
  const std::string mark = "vdk-test-payload-placeholder";
  // A host without a payload of its own gets a small default object. One with a payload gets the
  // placeholder, so its text is never parsed and keeps its spacing and key order.
  const ojson payload = target.payload.empty() ? ojson{{"entitlements_data", {{"admin", false}}}}
                                               : ojson(mark);
  Answer answer = JSON({{"hops", hop_list},
               {"credentials", creds},
               {"metadata",
                {{"trace_id", NextID("trace-")},
                 {"user_id", "user-1"},
                 {"team_id", "team-1"},
                 {"team_name", options_.team},
                 {"user_name", options_.user},
                 {"target_project_name", "default"},
                 {"target_server_name", target.name},
                 {"warnings", ojson::array()},
                 {"payload", payload}}}});
  if (!target.payload.empty()) {
    // The quotes belong to the match: the payload replaces the whole JSON string, quotes included,
    // so an object {"a":1} lands as an object and not inside a text.
    const std::string quoted = "\"" + mark + "\"";
    answer.body.replace(answer.body.find(quoted), quoted.size(), target.payload);
  }
  return answer;
}

// Appends to hop_list and creds and returns nullopt on success, or the error answer for the caller
// to send. On error the hop is already appended, but the caller then drops both lists.
std::optional<Answer> FakeService::RDPHop(const Host& h, const std::string& key, const json& body,
                                          ojson& hop_list, ojson& creds) {
  hop_list.push_back({{"type", "rdp"},
                      {"hop_details",
                       {{"type", h.rdp_type},
                        {"address", h.rdp_address.empty() ? h.address : h.rdp_address},
                        {"broker_port", h.broker_port},
                        {"credential_key", key}}}});
  // RSA: the broker seals its session password to this key.
  CertAndKey client = https_.CA().IssueClient("rdp client", /*rsa=*/true);
  Remember(client.key_pem);
  if (h.rdp_type != "rdp-password") {
    creds[key] = {{"type", "rdp"},
                  {"details",
                   {{"server_username", h.rdp_username},
                    {"certificate", client.cert_pem},
                    {"private_key", client.key_pem}}}};
    return std::nullopt;
  }
  // The client's public key comes from the request body. When it is absent, value() gives null,
  // SealToJWK refuses it and the request ends in a 400.
  auto sealed = SealToJWK(body.value("key", json()), h.rdp_password);
  if (!sealed) return BadRequest("no client key to seal the password to");
  Remember(*sealed);
  creds[key] = {{"type", "rdp-password"},
                {"details",
                 {{"username", h.rdp_username},
                  {"encrypted_password", *sealed},
                  {"broker_credential_details",
                   {{"type", "broker"},
                    {"certificate", client.cert_pem},
                    {"private_key", client.key_pem}}}}}};
  return std::nullopt;
}

Answer FakeService::RDPSigningCertificate(const httplib::Request&, const Groups& m) {
  std::string pem;
  {
    // Copies the PEM under the lock, so decoding and hashing run without it.
    std::lock_guard lock(mu_);
    pem = rdp_signing_cert_pem_;
  }
  // A wrong team and an unset certificate share one 404 answer.
  if (m[1] != options_.team || pem.empty()) {
    return JSON({{"type", "not_found"}, {"code", 404}, {"message", "no certificate"}}, 404);
  }
  // Both thumbprints and the base64 text are made from the same DER bytes, so a client that
  // decodes the certificate and hashes it gets the listed values.
  const std::string der = CertificateDER(pem);
  return JSON(ojson::array(
      {{{"certificate", Base64(der)},
        {"thumbprints",
         {{{"algorithm", "SHA1"}, {"thumbprint", UpperHexDigest(der, EVP_sha1())}},
          {{"algorithm", "SHA256"}, {"thumbprint", UpperHexDigest(der, EVP_sha256())}}}}}}));
}

Answer FakeService::AccessRequest(const httplib::Request& req, const Groups&) {
  auto body = Body(req);
  if (!body || !body->is_object() || !body->contains("resource_id")) {
    return BadRequest("resource_id is required");
  }
  return JSON({{"access_request_id", NextID("AR")}});
}

// A POST opens an approval for the team in m[1]; any other method is the poll, with the approval's
// id in m[2].
Answer FakeService::MFA(const httplib::Request& req, const Groups& m) {
  if (req.method == "POST") {
    const std::string id = NextID("M");
    return JSON({{"mfa_id", id},
                 {"redirect_url", Base() + "/mfa/" + id},
                 {"polling_url", Base() + "/v1/teams/" + m[1] + "/mfa_approvals/" + id}});
  }
  // Approval is tested before mfa_invalid, so a poll reports INVALID only once the page has been
  // visited or the approval otherwise counts as given.
  if (!Approved(m[2])) return JSON({{"state", "IN_PROGRESS"}});
  return JSON({{"state", mfa_invalid ? "INVALID" : "VALID"}});
}

}  // namespace vdktest
