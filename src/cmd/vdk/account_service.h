// The account side of a fake service for the program's tests: client
// enrolment (browser and token), token info, device-token refreshes, the
// browser login and unenrolment, recording every request. Handlers go on a
// loopback HTTPS test server before it starts; behaviours are switched by
// flags.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "testing/https_test_server.h"

namespace vdktest {

// The secret that token enrolment expects.
inline constexpr std::string_view kFleetSecret = "fleet-secret-0123456789";

// Answers a client's account calls with canned JSON on the server it is given, each handler
// recording the request before it decides anything. Starting an enrolment or login draws a number
// from a counter; the URLs in the answer carry that id, and the later poll and token handlers read
// it back from the path, so a token such as "device-E1" tells which attempt it belongs to. The
// handlers hold a pointer to this object, so it must outlive the serving. SetBase has to come
// before the first request whose answer holds URLs.
class AccountService {
 public:
  // Registers routes and nothing more: scheme and port are read when a request arrives, so they
  // may be set after construction.
  explicit AccountService(httplib::Server& s) {
    s.Post("/v1/client_enrollment", [this](const auto& req, auto& res) {
      Record(req);
      const std::string id = "E" + std::to_string(++enrolments);
      const std::string base = mitm ? "https://localhost:" + Port() : Base();
      res.set_content(nlohmann::json{{"id", id},
                                     {"url", Base() + "/v1/client_enrollment/" + id},
                                     {"token_url", base + "/v1/client_enrollment/" + id + "/token"},
                                     {"complete_enrollment_url", Base() + "/enroll/" + id},
                                     {"completed", false}}
                          .dump(),
                      "application/json");
    });
    s.Get(R"(/v1/client_enrollment/(E\d+))", [this](const auto& req, auto& res) {
      Record(req);
      // Tested after Record, so a refused poll still shows in Seen; starting an enrolment and
      // fetching its token do not look at this flag.
      if (refuse) {
        res.status = 403;
        res.set_content(R"({"message":"enrollment refused"})", "application/json");
        return;
      }
      res.set_content(nlohmann::json{{"id", req.matches[1].str()}, {"completed", true}}.dump(),
                      "application/json");
    });
    s.Post(R"(/v1/client_enrollment/(E\d+)/token)", [this](const auto& req, auto& res) {
      Record(req);
      res.set_content(R"({"bearer_token":"device-)" + req.matches[1].str() + R"("})",
                      "application/json");
    });
    s.Get("/v1/info", [this](const auto& req, auto& res) {
      Record(req);
      res.set_content(R"({"team":"acme","user":"ann","current_capabilities":[]})",
                      "application/json");
    });
    s.Post("/v1/unbound_client_enrollment", [this](const auto& req, auto& res) {
      Record(req);
      auto body = nlohmann::json::parse(req.body);
      // A missing token_secret reads as "" and gets the same bare 401 as a wrong one.
      if (body.value("token_secret", "") != kFleetSecret) {
        res.status = 401;
        return;
      }
      res.set_content(R"({"bearer_token":"device-fleet-)" + body.value("team_name", "") + R"("})",
                      "application/json");
    });
    s.Post("/v1/refresh_client_token", [this](const auto& req, auto& res) {
      Record(req);
      res.set_content(R"({"bearer_token":"device-refreshed"})", "application/json");
    });
    s.Post("/v1/client_logins", [this](const auto& req, auto& res) {
      Record(req);
      const std::string id = "L" + std::to_string(++logins);
      res.set_content(nlohmann::json{{"id", id},
                                     {"approved", false},
                                     {"token_url", Base() + "/v1/client_logins/" + id + "/token"},
                                     {"complete_login_url", Base() + "/login/" + id}}
                          .dump(),
                      "application/json");
    });
    // The poll answer names no token URL: the one of the login stands.
    s.Get(R"(/v1/client_logins/(L\d+))", [this](const auto& req, auto& res) {
      Record(req);
      res.set_content(nlohmann::json{{"id", req.matches[1].str()}, {"approved", true}}.dump(),
                      "application/json");
    });
    s.Post(R"(/v1/client_logins/(L\d+)/token)", [this](const auto& req, auto& res) {
      Record(req);
      res.set_content(R"({"bearer_token":"client-)" + req.matches[1].str() +
                          R"(","expires_at":"2099-01-01T00:00:00Z"})",
                      "application/json");
    });
    s.Post(R"(/v1/teams/([^/]+)/client_unenroll)", [this](const auto& req, auto& res) {
      Record(req);
      res.status = 204;
    });
  }

  // Neither member is guarded by mu_, so set them before requests come in.
  void SetBase(std::string scheme, int port) {
    scheme_ = std::move(scheme);
    port_ = port;
  }
  std::string Port() const { return std::to_string(port_); }
  std::string Base() const { return scheme_ + "://127.0.0.1:" + Port(); }
  std::string Instance() const { return Base() + "/v1"; }

  // "METHOD path Authorization" of every request, oldest first.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Record appends to both lists under one lock, so entry i here belongs to entry i of Seen.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // Matches by prefix: "POST /v1/client_enrollment" also counts the posts to ".../E1/token". End
  // the prefix with a space after the path to count that path alone.
  size_t Count(std::string_view prefix) {
    size_t n = 0;
    for (const auto& s : Seen()) n += s.starts_with(prefix);
    return n;
  }

  std::atomic<bool> mitm{false}, refuse{false};
  std::atomic<int> enrolments{0}, logins{0};

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    // Without an Authorization header the entry ends in a space, as in "GET /v1/info ".
    seen_.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
    bodies_.push_back(req.body);
  }
  std::string scheme_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> seen_, bodies_;
};

}  // namespace vdktest
