// The REST client's operation tests on the fake service with its built-in
// routes off: each path answers from a queue of canned answers (the last
// one repeats, unscripted paths 200 "{}"), every request is recorded; and a
// team client "acme" that trusts it and authenticates with "Bearer tok".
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
#include "testing/fake_service.h"
#include "testing/https_test_server.h"
#include "testing/scoped_env.h"
#include "trace/trace.h"

namespace client::sdk::testsupport {

class FakeServiceTest : public ::testing::Test {
 protected:
  using Answer = vdktest::Answer;
  struct Seen {
    std::string method, target, path, body, authorization, content_type;
  };

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(service_.Start());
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
    service_.OnPath(path, std::vector<Answer>(a.begin(), a.end()));
  }
  // Answers requests to path with what respond makes of each (runs on the
  // server's thread).
  void Respond(const std::string& path, std::function<Answer(const httplib::Request&)> respond) {
    service_.Respond(path, std::move(respond));
  }
  std::vector<Seen> Requests() {
    std::vector<Seen> out;
    for (auto& r : service_.Requests()) {
      out.push_back(
          {r.method, r.target, r.path, r.body, r.Authorization(), r.Header("Content-Type")});
    }
    return out;
  }
  Seen Last() {
    auto seen = Requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? Seen{} : seen.back();
  }

  // Unscripted paths answer 200 with "{}".
  vdktest::FakeService service_{{.builtin_routes = false, .fallback = Answer(200, "{}")}};
  vdktest::HttpsTestServer& server_ = service_.Https();
  vdktest::ScopedEnv cert_file_{"SSL_CERT_FILE", server_.CACertFile().string()};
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
