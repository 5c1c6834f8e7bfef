// The fake service's built-in routes: the records the program reads on the
// road of enrolment, login and `vdk ssh`, made from the hosts the test
// added and the service's own SSH CA.
#include <nlohmann/json.hpp>

#include "testing/fake_service.h"

namespace vdktest {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

Answer JSON(const ojson& j, int status = 200) { return Answer(status, j.dump()); }

Answer BadRequest(const std::string& message) {
  return JSON({{"type", "bad_request"}, {"code", 400}, {"message", message}}, 400);
}

std::optional<json> Body(const httplib::Request& req) {
  try {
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
  const std::string name =
      h.port == 22 ? h.address
                   : "[" + h.address + "]:" + port + "," + h.address + ":" + port + "," + h.address;
  std::string key = h.host_key_line;
  // "type base64 [comment]": the comment is not part of the pin.
  if (auto sp = key.find(' '); sp != std::string::npos) {
    if (auto sp2 = key.find(' ', sp + 1); sp2 != std::string::npos) key.resize(sp2);
  }
  return {name + " " + key};
}

}  // namespace

Answer FakeService::Enrolment(const httplib::Request& req, const Groups& m) {
  if (req.path == "/v1/client_enrollment") {
    const std::string id = NextID("E");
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
    if (!body || !body->is_object() || body->value("token_secret", "") != kFleetSecret) {
      return Answer(401, "");
    }
    const std::string token = "device-fleet-" + body->value("team_name", "");
    Remember(token);
    return JSON({{"bearer_token", token}});
  }
  if (req.method == "GET") {
    if (refuse_enrolment) return JSON({{"message", "enrollment refused"}}, 403);
    return JSON({{"id", m[1]}, {"completed", Approved(m[1])}});
  }
  const std::string token = "device-" + m[1];
  Remember(token);
  return JSON({{"bearer_token", token}});
}

Answer FakeService::Account(const httplib::Request& req, const Groups&) {
  if (req.path == "/v1/info") {
    return JSON({{"team", options_.team}, {"user", options_.user}, {"current_capabilities", {}}});
  }
  if (req.path == "/v1/refresh_client_token") {
    Remember("device-refreshed");
    return JSON({{"bearer_token", "device-refreshed"}});
  }
  return Answer(204, "");  // unenrolment
}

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
  const std::string token = "client-" + m[1];
  Remember(token);
  return JSON({{"bearer_token", token}, {"expires_at", "2099-01-01T00:00:00Z"}});
}

Answer FakeService::Page(const httplib::Request&, const Groups& m) {
  {
    std::lock_guard lock(mu_);
    visited_[m[2]] = true;
  }
  return Answer(200, "<html><body>Approved " + m[2] + "</body></html>", {}, "text/html");
}

json FakeService::MethodsFor(const Host& h) const {
  ojson method = {{"identity", h.login_user},
                  {"access_credential", "ssh-certificate"},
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
  if (!conditions.empty()) method["conditionals"] = conditions;
  return json::parse(ojson::array({method}).dump());
}

const Host* FakeService::FindHost(const json& target) const {
  auto field = [&](const char* k) {
    return target.is_object() && target.contains(k) && target[k].is_string()
               ? target[k].get<std::string>()
               : std::string();
  };
  const std::string id = field("id"), hostname = field("hostname"), ip = field("ip"),
                    name = target.is_string() ? target.get<std::string>() : "";
  for (const auto& h : hosts_) {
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
  if (!body || !body->is_object() || !(*body)["names"].is_array()) {
    return BadRequest("names must be a list");
  }
  const bool methods = body->value("include_user_access_methods", false);
  ojson results = ojson::array();
  std::lock_guard lock(mu_);
  for (const auto& n : (*body)["names"]) {
    if (!n.is_string()) return BadRequest("names must be texts");
    ojson r = {{"name", n}, {"servers", ojson::array()}};
    if (const Host* h = FindHost(n)) {
      r["servers"].push_back({{"id", h->id},
                              {"hostname", h->hostname},
                              {"managed", true},
                              {"registered_at", "2024-03-05T09:07:00Z"}});
      if (methods) r["user_access_methods"] = MethodsFor(*h);
    }
    results.push_back(std::move(r));
  }
  return Answer(200, ojson{{"results", results}}.dump(),
                {{"Cache-Control", "max-age=" + std::to_string(resolve_max_age.load())}});
}

nlohmann::ordered_json FakeService::BrokerCredential(const std::string& name) {
  CertAndKey client = https_.CA().IssueClient(name);
  Remember(client.key_pem);
  return {
      {"type", "broker"},
      {"details",
       {{"type", "broker"}, {"certificate", client.cert_pem}, {"private_key", client.key_pem}}}};
}

Answer FakeService::ConnectionInfo(const httplib::Request& req, const Groups& m) {
  if (m[1] != options_.team) return JSON({{"message", "no such team"}}, 404);
  auto body = Body(req);
  if (!body || !body->is_object() || !(*body)["targets"].is_array() || (*body)["targets"].empty()) {
    return BadRequest("targets must be a non-empty list");
  }
  std::vector<Host> hops;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : (*body)["targets"]) {
      const Host* h = FindHost(t);
      if (!h) return JSON({{"message", "no such server: " + t.dump()}}, 404);
      hops.push_back(*h);
    }
  }
  ojson hop_list = ojson::array(), creds = ojson::object();
  for (size_t i = 0; i < hops.size(); ++i) {
    const Host& h = hops[i];
    const std::string key = "cred-" + std::to_string(i + 1);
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
    SshUserCert cert = ssh_ca_.Issue({h.login_user});
    Remember(cert.private_key_pem);
    Remember(cert.certificate_line);
    ojson details = {{"address", h.address}, {"ssh_port", h.port}, {"credential_key", key}};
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
  return JSON({{"hops", hop_list},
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
                 {"payload", {{"entitlements_data", {{"admin", false}}}}}}}});
}

Answer FakeService::AccessRequest(const httplib::Request& req, const Groups&) {
  auto body = Body(req);
  if (!body || !body->is_object() || !body->contains("resource_id")) {
    return BadRequest("resource_id is required");
  }
  return JSON({{"access_request_id", NextID("AR")}});
}

Answer FakeService::MFA(const httplib::Request& req, const Groups& m) {
  if (req.method == "POST") {
    const std::string id = NextID("M");
    return JSON({{"mfa_id", id},
                 {"redirect_url", Base() + "/mfa/" + id},
                 {"polling_url", Base() + "/v1/teams/" + m[1] + "/mfa_approvals/" + id}});
  }
  if (!Approved(m[2])) return JSON({{"state", "IN_PROGRESS"}});
  return JSON({{"state", mfa_invalid ? "INVALID" : "VALID"}});
}

}  // namespace vdktest
