// The fake service of the REST client's operation tests: a loopback HTTPS
// server that records every request and answers each path from a queue of
// canned answers (the last one repeats), and a team client "acme" that
// trusts it and authenticates with "Bearer tok".
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/client_test_support.h"
#include "client/sdk/client.h"
#include "rootcerts/rootcerts.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "trace/trace.h"

namespace client::sdk::testsupport {

class FakeServiceTest : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  struct Seen {
    std::string method, target, path, body, authorization, content_type;
  };

  void SetUp() override {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.path, req.body,
                       req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type")});
      Answer a;
      if (auto r = responders_.find(req.path); r != responders_.end()) {
        a = r->second(req);
      } else if (auto it = answers_.find(req.path); it != answers_.end() && !it->second.empty()) {
        a = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      res.status = a.status;
      for (auto& [k, v] : a.headers) res.set_header(k, v);
      res.set_content(a.body, "application/json");
    };
    server_.Server().Get(".*", handle);
    server_.Server().Post(".*", handle);
    server_.Server().Put(".*", handle);
    server_.Server().Delete(".*", handle);
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    Options opts;
    opts.TLSUseBundledCAs = false;
    auto made = NewTeamClient("acme", server_.BaseURL() + "/v1",
                              {WithTokenSource(NewStaticTokenSource("tok"))}, opts);
    ASSERT_TRUE(made) << made.error().Message();
    client_ = std::dynamic_pointer_cast<remoteClient>(*made);
    ASSERT_NE(client_, nullptr);
    // The generated client trusts the test CA as it would the service's.
    client_->zdqClientFactory = NewZDQClientFactory(
        client_->url,
        {apiclient::WithTeam("acme"), apiclient::WithOAuth2TokenSource(client_->tokenSource),
         apiclient::WithTLSRootCAs(rootcerts::detail::LoadRoots(server_.CACertPEM()))},
        opts);
  }

  // Answers for requests to path, in order; the last one repeats.
  void Answers(const std::string& path, std::deque<Answer> a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Answers requests to path with what respond makes of each (runs on the
  // server's thread, with the fixture's lock held).
  void Respond(const std::string& path, std::function<Answer(const httplib::Request&)> respond) {
    std::lock_guard lock(mu_);
    responders_[path] = std::move(respond);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen Last() {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(seen_.empty());
    return seen_.empty() ? Seen{} : seen_.back();
  }

  vdktest::HttpsTestServer server_;
  vdktest::ScopedEnv cert_file_{"SSL_CERT_FILE", server_.CACertFile().string()};
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::map<std::string, std::function<Answer(const httplib::Request&)>> responders_;
  std::vector<Seen> seen_;
  std::shared_ptr<remoteClient> client_;
};

// Records the names of the spans that end while it is installed.
class ScopedSpanRecorder {
 public:
  ScopedSpanRecorder() : old_(trace::GetTracerProvider()) {
    trace::SetTracerProvider(
        std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{{}, {spans_}}));
  }
  ~ScopedSpanRecorder() { trace::SetTracerProvider(old_); }
  std::vector<std::string> Names() {
    std::lock_guard lock(spans_->mu);
    return spans_->names;
  }

 private:
  std::shared_ptr<apiclient::testsupport::SpanRecorder> spans_ =
      std::make_shared<apiclient::testsupport::SpanRecorder>();
  std::shared_ptr<trace::TracerProvider> old_;
};

}  // namespace client::sdk::testsupport
