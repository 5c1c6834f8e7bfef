// Shared by the session context's login and authentication-mode tests: a
// fake service on the loopback HTTPS test server (logins, device-token
// refreshes, token info, one team call) and one session's surroundings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "keyring/keyring.h"
#include "testing/files.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"
#include "vdk/vdkui.h"
#include "vdk/vdkui_test_support.h"

namespace vdk::testsupport {

inline constexpr std::string_view kFacts = R"({"hostname":"test-host"})";

// The service's side of logins and device-token refreshes, counting calls.
// Logins are approved at once unless `hold` is set; a held login is approved
// when Approve() is called.
class FakeService {
 public:
  FakeService() {
    server_.Post("/v1/refresh_client_token", [this](const auto& req, auto& res) {
      int n = ++refreshes;
      {
        std::lock_guard lock(mu_);
        refresh_bodies_.push_back(req.body);
        auth_.push_back(req.get_header_value("Authorization"));
      }
      res.set_content(nlohmann::json{{"bearer_token", "device-" + std::to_string(n)}}.dump(),
                      "application/json");
    });
    server_.Post("/v1/client_logins", [this](const auto& req, auto& res) {
      int n = ++logins;
      {
        std::lock_guard lock(mu_);
        login_bodies_.push_back(req.body);
        auth_.push_back(req.get_header_value("Authorization"));
      }
      const std::string id = "L" + std::to_string(n);
      res.set_content(
          nlohmann::json{
              {"id", id},
              {"approved", false},
              {"token_url", server_.BaseURL() + "/v1/client_logins/" + id + "/token"},
              {"user_name", ""},
              {"complete_login_url",
               (foreign_page ? std::string("https://evil.example.com") : server_.BaseURL()) +
                   "/login/" + id}}
              .dump(),
          "application/json");
    });
    server_.Get(R"(/v1/client_logins/(L\d+))", [this](const auto& req, auto& res) {
      ++polls;
      const bool ok = !hold || approved;
      const std::string id = req.matches[1].str();
      res.set_content(
          nlohmann::json{{"id", id},
                         {"approved", ok},
                         {"token_url", server_.BaseURL() + "/v1/client_logins/" + id + "/token"},
                         {"user_name", "ann"}}
              .dump(),
          "application/json");
    });
    server_.Post(R"(/v1/client_logins/(L\d+)/token)", [this](const auto& req, auto& res) {
      ++tokens;
      res.set_content(nlohmann::json{{"bearer_token", "client-" + req.matches[1].str()},
                                     {"user_name", "ignored"},
                                     {"expires_at", "2031-01-01T00:00:00Z"}}
                          .dump(),
                      "application/json");
    });
    server_.Post(R"(/v1/teams/([^/]+)/client_unenroll)", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu_);
      team_calls_.push_back(req.matches[1].str() + " " + req.get_header_value("Authorization") +
                            req.get_header_value("X-HXV-Token"));
      res.status = 204;
    });
    server_.Get("/v1/info", [this](const auto& req, auto& res) {
      ++infos;
      {
        std::lock_guard lock(mu_);
        info_auth_.push_back(req.get_header_value("Authorization"));
      }
      res.set_content(R"({"team":"alpha","user":"ann","current_capabilities":[]})",
                      "application/json");
    });
    server_.Start();
  }

  std::string BaseURL() const { return server_.BaseURL(); }
  std::string URL() const { return server_.BaseURL() + "/v1"; }
  const std::filesystem::path& CAFile() const { return server_.CACertFile(); }
  void Approve() { approved = true; }
  std::vector<std::string> RefreshBodies() {
    std::lock_guard lock(mu_);
    return refresh_bodies_;
  }
  // "<team> <Authorization><X-HXV-Token>" per team-scoped call.
  std::vector<std::string> TeamCalls() {
    std::lock_guard lock(mu_);
    return team_calls_;
  }
  // The Authorization header of each token-info call.
  std::vector<std::string> InfoAuthorizations() {
    std::lock_guard lock(mu_);
    return info_auth_;
  }
  std::vector<std::string> Authorizations() {
    std::lock_guard lock(mu_);
    return auth_;
  }

  std::atomic<int> refreshes{0}, logins{0}, polls{0}, tokens{0}, infos{0};
  std::atomic<bool> hold{false}, approved{false};
  std::atomic<bool> foreign_page{false};  // the login page on another host

 private:
  vdktest::HttpsTestServer server_;
  std::mutex mu_;
  std::vector<std::string> refresh_bodies_, login_bodies_, auth_, team_calls_, info_auth_;
};

inline const timestamp::Time& Now() {
  static const timestamp::Time t = *timestamp::Parse("2030-06-01T10:00:00Z");
  return t;
}

// One session's surroundings: the fake service (trusted through
// SSL_CERT_FILE, as a private CA is), a Data directory with the
// configuration and an account "alpha" of that service, the opener stub.
struct LoginFixture {
  CleanEnv env;
  FakeService service;
  vdktest::ScopedEnv cert{"SSL_CERT_FILE", service.CAFile().string()};
  vdktest::TempDir tmp;
  vdktest::StubPath stubs;
  vdktest::StubExecutable& opener = stubs.Add(browser::kOpenerProgram, vdktest::CannedStub());
  // The keyring the sessions carry.
  std::shared_ptr<keyring::Keyring> keys = keyring::InsecureNoopKeyring();

  // refresh_after: the account's device-token refresh time (zero: unset).
  void Setup(timestamp::Time refresh_after, std::string client_token = "",
             timestamp::Time expires = {}) {
    vdktest::WriteFile(tmp.Path() / "vdk.conf",
                       "section network {\n  tls_use_bundled_cas = false\n}\n");
    auto a = Account(kA, "alpha");
    a->URL = service.URL();
    a->User = "ann";
    a->RawToken = "device-0";
    a->TokenRefreshAfter = refresh_after;
    a->RawClientToken = std::move(client_token);
    a->ClientTokenExpires = expires;
    ASSERT_NO_FATAL_FAILURE(WriteState(tmp.Path(), {a}));
  }

  void Run(const std::function<void(vdkui&)>& body, std::vector<std::string> args = {}) {
    WithSession(
        tmp.Path(), std::move(args),
        [&](const ctx::Context& c, cli::Context& cc) {
          vdkui ui(c, cc);
          ui.hooks.now = [] { return Now(); };
          ui.hooks.device_facts = [](const ctx::Context&) { return std::string(kFacts); };
          body(ui);
        },
        [this](ctx::Context c) { return keyring::WithKeyring(c, keys); });
  }

  // Runs a command that needs the account client (twice: the second call
  // gives the same client); returns what it wrote on standard error.
  std::string ClientStderr() {
    std::string err;
    Run([&](vdkui& ui) {
      ::testing::internal::CaptureStderr();
      auto c = ui.Client();
      err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(c) << c.error().Message();
      auto same = ui.Client();
      ASSERT_TRUE(same);
      EXPECT_EQ(*same, *c);
    });
    return err;
  }

  local::state::TeamPtr OnDisk(std::string_view id) {
    auto st = local::state::LoadState(tmp.Path().string());
    EXPECT_TRUE(st) << st.error().Message();
    return st ? st->FindTeamStateByID(id) : nullptr;
  }
};

}  // namespace vdk::testsupport
