// The client's call tests on the fake service with its built-in routes off:
// routes answer from queues of canned answers (the last one repeating),
// every request is recorded; account clients that trust it; and a capture
// of the default logger.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/configuration.h"
#include "client/sdk/client.h"
#include "rootcerts/rootcerts.h"
#include "slog/capture.h"
#include "testing/fake_service.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"

namespace client::sdk::testsupport {

using vdktest::Answer;

// A request as the call tests read it: path is the target as sent (query
// included, still escaped).
struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

class FakeService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(service_.Start());
    saved_logger_ = slog::Default();
    slog::SetDefault(slog::Logger(capture_));
  }
  void TearDown() override { slog::SetDefault(saved_logger_); }

  // Answers method on path (with "/v1", as sent: still escaped) with these
  // answers in turn.
  void On(const std::string& method, const std::string& path, std::vector<Answer> answers) {
    service_.On(method, path, std::move(answers));
  }
  std::vector<Seen> Requests() {
    std::vector<Seen> out;
    for (auto& r : service_.Requests()) out.push_back({r.method, r.target, r.body, r.headers});
    return out;
  }
  // "https://<host>:<port>", host "127.0.0.1" unless given.
  std::string Origin(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_.Port());
  }

  // An account client on Origin(host) + "/v1" with a static token.
  std::shared_ptr<remoteClient> Client(const std::string& host = "127.0.0.1") {
    auto made = New(NewStaticTokenSource("tok"), Origin(host) + "/v1", Options{});
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return nullptr;
    auto rc = std::dynamic_pointer_cast<remoteClient>(*made);
    // The generated client's own transport trusts only roots it is given.
    rc->zdqClientFactory = NewZDQClientFactory(
        rc->url,
        {apiclient::WithOAuth2TokenSource(rc->tokenSource), apiclient::WithTelemetry(false),
         apiclient::WithTLSRootCAs(rootcerts::detail::LoadRoots(server_.CACertPEM()))},
        rc->opts);
    return rc;
  }
  // A team client of team "acme" with a static token.
  std::shared_ptr<remoteClient> Team() {
    auto made = NewTeamClient("acme", Origin() + "/v1",
                              {WithTokenSource(NewStaticTokenSource("tok"))}, Options{});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::dynamic_pointer_cast<remoteClient>(*made) : nullptr;
  }

  // The records logged with this message.
  std::vector<slog::Record> Logged(const std::string& message) const {
    std::vector<slog::Record> out;
    for (auto& r : capture_->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  vdktest::FakeService service_{{.builtin_routes = false}};
  vdktest::HttpsTestServer& server_ = service_.Https();
  vdktest::ScopedEnv cert_file_{"SSL_CERT_FILE", server_.CACertFile().string()};
  slog::Logger saved_logger_;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
};

}  // namespace client::sdk::testsupport
