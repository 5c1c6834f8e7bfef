#include "azure/metadata/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "conc/event.h"
#include "slog/capture.h"
#include "testing/http_test_server.h"

namespace azure::metadata::retry {
namespace {

using namespace std::chrono_literals;

const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

Client Quick() {
  Client c;
  c.FirstWait = 1ms;
  c.LongestWait = 4ms;
  c.Attempts = 10;
  c.Headers.Set("x-ms-version", "2012-11-30");
  c.Headers.Add("x-multi", "a");
  c.Headers.Add("x-multi", "b");
  return c;
}

TEST(RetryTest, TenFailedAttemptsEndInTheTimedOutError) {
  vdktest::HttpTestServer server;
  server.Server().Get("/x", [](const httplib::Request&, httplib::Response& w) { w.status = 503; });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  std::string url = "http://" + server.HostPort() + "/x?comp=\"v\"";
  auto r = Quick().Get(ctx::Background(), url);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "timed out while fetching \"http://" + server.HostPort() + "/x?comp=\\\"v\\\"\"");
  EXPECT_EQ(server.Count("/x"), 10);
}

TEST(RetryTest, NotFoundIsNoBodyAndNoErrorAfterOneAttempt) {
  vdktest::HttpTestServer server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto r = Quick().Get(ctx::Background(), "http://" + server.HostPort() + "/none");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(server.Total(), 1);
}

TEST(RetryTest, RetriesUntilAnAnswerAndSendsExactlyItsHeaders) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> names;
  std::string multi;
  vdktest::HttpTestServer server;
  server.Server().Get("/x", [&](const httplib::Request& r, httplib::Response& w) {
    if (++calls < 3) {
      w.status = 500;
      return;
    }
    std::lock_guard lock(mu);
    for (const auto& [k, v] : r.headers) {
      if (k == "x-multi") multi += v;
      // httplib adds the peer's address fields of its own.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        names.push_back(k);
      }
    }
    w.set_content("body", "text/xml");
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  auto r = Quick().Getf(ctx::Background(), "http://%s/x", server.HostPort());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "body");
  EXPECT_EQ(calls, 3);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "x-ms-version", "x-multi", "x-multi"}));
  EXPECT_EQ(multi, "ab");
}

// Once the context has ended, whether cancelled or out of time, during an
// exchange or during the wait after one, the caller is told the same: the
// cancelled-context error.
TEST(RetryTest, AContextThatEndsGivesTheCancelledErrorWhateverEndedIt) {
  struct Case {
    const char* name;
    bool in_exchange;  // else in the wait after a failed answer
    bool deadline;     // else cancelled
  };
  for (const Case& k :
       {Case{"deadline in an exchange", true, true}, Case{"cancel in an exchange", true, false},
        Case{"deadline in a wait", false, true}, Case{"cancel in a wait", false, false}}) {
    SCOPED_TRACE(k.name);
    slog::CapturedDefault logs;
    conc::Event arrived, release;
    vdktest::HttpTestServer server;
    server.Server().Get("/x", [&](const httplib::Request&, httplib::Response& w) {
      arrived.Fire();
      // Held until the client has given up, so the context ends mid-exchange.
      if (k.in_exchange) (void)release.Wait(ctx::Background());
      w.status = 503;
    });
    ASSERT_NO_FATAL_FAILURE(server.Start());
    Client c = Quick();
    c.FirstWait = c.LongestWait = 1h;
    auto [tc, cancel] = k.deadline ? ctx::WithTimeout(ctx::Background(), 200ms)
                                   : ctx::WithCancel(ctx::Background());
    std::thread canceller;
    if (!k.deadline) {
      canceller = std::thread([&, cancel = cancel] {
        if (k.in_exchange) {
          (void)arrived.Wait(ctx::Background());
        } else {
          // The failed answer is logged just before the wait begins.
          logs.capture->WaitFor(
              [](const std::vector<slog::Record>& rs) {
                for (const auto& r : rs) {
                  if (r.message == "failed to fetch" && r.Find("statusCode")) return true;
                }
                return false;
              },
              60s);
        }
        cancel();
      });
    }
    auto r = c.Get(tc, "http://" + server.HostPort() + "/x");
    release.Fire();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled())) << r.error().Message();
    EXPECT_FALSE(errors::Is(r.error(), ctx::DeadlineExceeded())) << r.error().Message();
    EXPECT_EQ(server.Count("/x"), 1);
    cancel();
  }
}

TEST(RetryTest, AnUnreachableServerIsRetriedToo) {
  auto r = Quick().Get(ctx::Background(), "http://" + vdktest::ClosedLoopbackAddress() + "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("timed out while fetching"), std::string::npos);
}

TEST(RetryTest, AURLThatFormsNoRequestFailsAtOnce) {
  auto r = Quick().Get(ctx::Background(), "http://[::1/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().find("timed out"), std::string::npos);
}

}  // namespace
}  // namespace azure::metadata::retry
