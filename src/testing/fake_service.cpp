#include "testing/fake_service.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "testing/http_test_server.h"

namespace vdktest {

namespace {

std::vector<std::string> MatchGroups(const std::smatch& m) {
  std::vector<std::string> out;
  for (size_t i = 0; i < m.size(); ++i) out.push_back(m[i].str());
  return out;
}

// Cuts a body in the middle, past any chance of reading as JSON.
std::string Garble(const std::string& body) {
  return body.substr(0, body.size() / 2) + "\x01<garbled";
}

}  // namespace

FakeService::FakeService(Options options) : options_(std::move(options)) {}

FakeService::~FakeService() { Stop(); }

void FakeService::Start() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  httplib::Server* server = &https_.Server();
  if (options_.plain_http) {
    plain_ = std::make_unique<httplib::Server>();
    server = plain_.get();
  }
  auto& s = *server;
  s.Get(".*", handle);
  s.Post(".*", handle);
  s.Put(".*", handle);
  s.Patch(".*", handle);
  s.Delete(".*", handle);
  if (!options_.plain_http) {
    https_.Start();
    return;
  }
  detail::WaitOnSlowClients(*plain_);
  plain_port_ = plain_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(plain_port_, 0) << "no free port for the plain HTTP service";
  plain_thread_ = std::thread([this] { plain_->listen_after_bind(); });
}

void FakeService::Stop() {
  https_.Stop();
  if (plain_) plain_->stop();
  if (plain_thread_.joinable()) plain_thread_.join();
}

int FakeService::Port() const { return options_.plain_http ? plain_port_ : https_.Port(); }

std::string FakeService::Base() const {
  return (options_.plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(Port());
}

void FakeService::On(const std::string& method, const std::string& target,
                     std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  by_target_[method + " " + target] = std::deque<Answer>(answers.begin(), answers.end());
}

void FakeService::OnPath(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  by_path_[path] = std::deque<Answer>(answers.begin(), answers.end());
}

void FakeService::Respond(const std::string& path,
                          std::function<Answer(const httplib::Request&)> respond) {
  std::lock_guard lock(mu_);
  responders_[path] = std::move(respond);
}

void FakeService::SetFault(const std::string& method, const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  const std::string key = method + " " + path;
  if (fault.delay.count() == 0 && !fault.answer && !fault.garble) {
    faults_.erase(key);
  } else {
    faults_[key] = std::move(fault);
  }
}

std::vector<Seen> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void FakeService::ClearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

size_t FakeService::Count(std::string_view prefix) const {
  size_t n = 0;
  for (const auto& s : Requests()) {
    n += (s.method + " " + s.path + " " + s.Authorization()).starts_with(prefix);
  }
  return n;
}

std::vector<std::string> FakeService::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

void FakeService::AddHost(Host host) {
  std::lock_guard lock(mu_);
  hosts_.push_back(std::move(host));
}

void FakeService::SetRDPSigningCertificate(std::string cert_pem) {
  std::lock_guard lock(mu_);
  rdp_signing_cert_pem_ = std::move(cert_pem);
}

void FakeService::Remember(std::string secret) {
  std::lock_guard lock(mu_);
  issued_.push_back(std::move(secret));
}

void FakeService::Handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<Answer> scripted;
  std::function<Answer(const httplib::Request&)> responder;
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.target, req.body, req.headers});
    for (const std::string& key : {req.method + " " + req.path, "* " + req.path}) {
      if (auto f = faults_.find(key); f != faults_.end()) {
        fault = f->second;
        break;
      }
    }
    auto take = [&](std::map<std::string, std::deque<Answer>>& m, const std::string& key) {
      auto it = m.find(key);
      if (it == m.end() || it->second.empty()) return false;
      scripted = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return true;
    };
    if (!take(by_target_, req.method + " " + req.target) && !take(by_path_, req.path)) {
      if (auto r = responders_.find(req.path); r != responders_.end()) responder = r->second;
    }
  }
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  Answer a = options_.fallback;
  if (fault && fault->answer) {
    a = *fault->answer;
  } else if (scripted) {
    a = *scripted;
  } else if (responder) {
    a = responder(req);
  } else if (options_.builtin_routes) {
    if (auto b = Builtin(req)) a = std::move(*b);
  }
  if (fault && fault->garble) a.body = Garble(a.body);
  res.status = a.status;
  for (auto& [k, v] : a.headers) res.set_header(k, v);
  if (!a.body.empty()) res.set_content(a.body, a.type);
}

std::optional<Answer> FakeService::Builtin(const httplib::Request& req) {
  using Fn = Answer (FakeService::*)(const httplib::Request&, const Groups&);
  struct Route {
    const char* method;
    std::regex pattern;
    Fn fn;
  };
  static const std::vector<Route> routes = {
      {"POST", std::regex("/v1/client_enrollment"), &FakeService::Enrolment},
      {"GET", std::regex("/v1/client_enrollment/(E\\d+)"), &FakeService::Enrolment},
      {"POST", std::regex("/v1/client_enrollment/(E\\d+)/token"), &FakeService::Enrolment},
      {"POST", std::regex("/v1/unbound_client_enrollment"), &FakeService::Enrolment},
      {"POST", std::regex("/v1/refresh_client_token"), &FakeService::Account},
      {"GET", std::regex("/v1/info"), &FakeService::Account},
      {"POST", std::regex("/v1/teams/([^/]+)/client_unenroll"), &FakeService::Account},
      {"POST", std::regex("/v1/client_logins"), &FakeService::Login},
      {"GET", std::regex("/v1/client_logins/(L\\d+)"), &FakeService::Login},
      {"POST", std::regex("/v1/client_logins/(L\\d+)/token"), &FakeService::Login},
      {"GET", std::regex("/(enroll|login|mfa)/([ELM]\\d+)"), &FakeService::Page},
      {"POST", std::regex("/v1/resolve"), &FakeService::Resolve},
      {"POST", std::regex("/v1/teams/([^/]+)/connection_info"), &FakeService::ConnectionInfo},
      {"POST", std::regex("/v1/teams/([^/]+)/access_requests"), &FakeService::AccessRequest},
      {"POST", std::regex("/v1/teams/([^/]+)/mfa_approvals"), &FakeService::MFA},
      {"GET", std::regex("/v1/teams/([^/]+)/mfa_approvals/(M\\d+)"), &FakeService::MFA},
      {"GET", std::regex("/v1/teams/([^/]+)/rdp-signing-certificate"),
       &FakeService::RDPSigningCertificate},
  };
  for (const auto& r : routes) {
    std::smatch m;
    if (req.method == r.method && std::regex_match(req.path, m, r.pattern)) {
      return (this->*r.fn)(req, MatchGroups(m));
    }
  }
  return std::nullopt;
}

bool FakeService::Approved(const std::string& id) {
  std::lock_guard lock(mu_);
  return approve_at_first_poll || visited_[id];
}

std::string FakeService::NextID(const std::string& kind) {
  std::lock_guard lock(mu_);
  return kind + std::to_string(++serials_[kind]);
}

}  // namespace vdktest
