/*
 * Runs the enrolment calls against a fake HTTPS service that gives scripted answers and records
 * each request. The tests compare error texts to see which check refused a URL, and count recorded
 * requests to show that nothing was sent after a refusal. Waits run through
 * detail::WaitForCompleted with a substituted wait function, so the back-off can be observed
 * without sleeping. Between them the tests follow a handle from the first POST through its
 * refreshes to the token, for devices and for servers.
 */
#include "client/sdk/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sdk/agent.h"
#include "client/sdk/service_test_util.h"
#include "client/sdk/tokens.h"
#include "text/text.h"

namespace client::sdk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Answer;

// Adds to the fake service a builder for enrolment answers and a wait function that records
// instead of sleeping.
class EnrollTest : public testsupport::FakeService {
 protected:
  // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes. Device and server answers have the same five fields, so both kinds of test use
  // it.
  std::string Handle(const std::string& url, const std::string& token_url,
                     const std::string& complete, bool completed = false) {
    return R"({"id":"E1","url":")" + url + R"(","token_url":")" + token_url +
           R"(","complete_enrollment_url":")" + complete + R"(","completed":)" +
           (completed ? "true" : "false") + "}";
  }
  std::string Port() const { return std::to_string(server_.Port()); }
  // The back-off intervals a wait asked for; no time passes.
  detail::PollWait Recorder() {
    // Returns the context's error once it has ended, so a cancelled context stops the loop here as
    // it would with the real wait. The lambda captures this and must not outlive the fixture.
    return [this](const ctx::Context& c, std::chrono::nanoseconds d) {
      waits_.push_back(d);
      return c.Err() ? errors::Status(errors::Fail(c.Err())) : errors::Status();
    };
  }
  std::vector<std::chrono::nanoseconds> waits_;
};

TEST_F(EnrollTest, EnrolmentURLsAreCheckedInOrderBeforeAHandleIsGiven) {
  auto rc = Client("localhost");
  const std::string own = "https://localhost:" + Port();
  const std::string state = own + "/v1/client_enrollment/E1";
  const std::string token = own + "/v1/client_enrollment/E1/token";
  const std::string page = own + "/enroll/E1";
  // The accepted case differs from the client's host only in letter case. The next two show that a
  // different port or scheme is enough for a refusal. In the fourth both the state URL and the
  // token URL are wrong, and the error names the state URL because it is checked first. The last
  // has an empty page URL, which is shown as "://".
  struct Case {
    std::string answer;
    std::string failure;  // empty: accepted
  } const cases[] = {
      {Handle(state, "https://LOCALHOST:" + Port() + "/v1/t", "https://LocalHost:" + Port()), ""},
      {Handle(state, "https://localhost:1/v1/t", page), "the token URL (https://localhost:1)"},
      {Handle(state, "http://localhost:" + Port() + "/v1/t", page),
       "the token URL (http://localhost:" + Port() + ")"},
      {Handle("https://127.0.0.1:" + Port() + "/s", "https://elsewhere.example/t", page),
       "the enrollment URL (https://127.0.0.1:" + Port() + ")"},
      {Handle(state, token, ""), "the complete enrollment URL (://)"},
  };
  for (const Case& tc : cases) {
    On("POST", "/v1/client_enrollment", {{200, tc.answer}});
    // Requests accumulate over the cases, so each pass compares with its own starting count; the
    // one added is the enrolment POST.
    const size_t before = Requests().size();
    auto handle = rc->EnrollDevice({}, {"client", "", {R"({"os":"linux"})"}});
    EXPECT_EQ(Requests().size(), before + 1) << "nothing further is requested";
    if (tc.failure.empty()) {
      ASSERT_TRUE(handle) << handle.error().Message();
      EXPECT_EQ(handle->client, rc.get());
      continue;
    }
    ASSERT_FALSE(handle) << tc.answer;
    EXPECT_THAT(handle.error().Message(), StartsWith(tc.failure));
    EXPECT_THAT(handle.error().Message(),
                HasSubstr("does not match the client URL (https://localhost:" + Port() + ")"));
  }
  // The empty second option is absent from the body, and the raw JSON given as info is embedded as
  // an object, not as a string.
  EXPECT_EQ(Requests().back().body, R"({"info":{"os":"linux"},"type":"client"})");

  // Handles made without a client must give the sentinel error and not dereference the null
  // pointer.
  EnrollDevice unbound;
  EXPECT_EQ(unbound.Refresh({}).error(), ErrHandleWithoutClient());
  EXPECT_EQ(EnrollServer{}.Token({}).error(), ErrHandleWithoutClient());
}

// Paths are appended to the instance URL: one with a query or a fragment
// would send "/v1?x=1#frag/client_enrollment". A user part is never sent,
// but would be stored with the account and shown with its URL. Such URLs
// are refused before anything is sent, the user part (which may be a token
// with no password) hidden.
TEST_F(EnrollTest, AnInstanceURLWithAUserPartQueryOrFragmentIsRefusedBeforeSending) {
  // Working answers are set up for all three paths, so a URL that slipped past the check would
  // show up as "accepted" and as a recorded request, not as some unrelated failure.
  On("POST", "/v1/client_enrollment", {{200, "{}"}});
  On("POST", "/v1/server_enrollment", {{200, "{}"}});
  On("POST", "/v1/unbound_client_enrollment", {{200, "{}"}});
  const std::string host = "127.0.0.1:" + Port();
  // An empty shown means that the message quotes the URL as it was typed, since there is nothing
  // in it to hide. The first case has a user part, a query and a fragment, and expects the user
  // part to be the reason given.
  struct Case {
    std::string url, shown;
    std::string_view refusal;
  } const cases[] = {
      {"https://u:pw-s3cret@" + host + "/v1?x=1#frag",
       "https://xxxxx:xxxxx@" + host + "/v1?x=1#frag", kInstanceURLUserInfo},
      {"https://someone:pw-s3cret@" + host, "https://xxxxx:xxxxx@" + host, kInstanceURLUserInfo},
      {"https://someone@" + host + "/v1", "https://xxxxx@" + host + "/v1", kInstanceURLUserInfo},
      {"https://TOKEN-s3cret@" + host + "/v1", "https://xxxxx@" + host + "/v1",
       kInstanceURLUserInfo},
      {"https://:pw-s3cret@" + host + "/v1", "https://:xxxxx@" + host + "/v1",
       kInstanceURLUserInfo},
      {"https://@" + host + "/v1", "https://@" + host + "/v1", kInstanceURLUserInfo},
      {"https://" + host + "/v1?x=1#frag", "", kInstanceURLQueryOrFragment},
      {"https://" + host + "/v1?x=1", "", kInstanceURLQueryOrFragment},
      {"https://" + host + "/v1#frag", "", kInstanceURLQueryOrFragment},
      {"https://" + host + "/v1?", "", kInstanceURLQueryOrFragment},
  };
  for (const Case& tc : cases) {
    // Building a client from such a URL succeeds; the refusal comes from the enrolment calls. The
    // cast gives access to both the device and the server methods on one object.
    auto made = New(NewStaticTokenSource("tok"), tc.url, Options{});
    ASSERT_TRUE(made) << made.error().Message();
    auto rc = std::dynamic_pointer_cast<remoteClient>(*made);
    const std::string want =
        text::Sprintf(std::string(tc.refusal), text::Quote(tc.shown.empty() ? tc.url : tc.shown));
    // Generic because CheckInstanceURL returns a Status and the calls return Results of different
    // types. Success becomes a text that equals no refusal, so the comparison fails readably.
    auto refusal = [](const auto& r) { return r ? std::string("accepted") : r.error().Message(); };
    EXPECT_EQ(refusal(CheckInstanceURL(tc.url)), want);
    EXPECT_EQ(refusal(rc->EnrollDevice({}, {"client", "", {"{}"}})), want);
    EXPECT_EQ(refusal(rc->EnrollServer({}, {{"{}"}, ""})), want);
    EXPECT_EQ(refusal(rc->EnrollDeviceWithToken({}, {})), want);
    // Searching the expected text is enough, because the comparisons above require the real
    // messages to equal it.
    for (const char* secret : {"s3cret", "someone"}) {
      EXPECT_EQ(want.find(secret), std::string::npos) << want;
    }
  }
  // Ten URLs with three calls each have left no request behind.
  EXPECT_TRUE(Requests().empty());
  // Without either, the call goes out to the path under the instance URL.
  auto rc = Client();
  rc->EnrollDeviceWithToken({}, {}).value();
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].path, "/v1/unbound_client_enrollment");
}

TEST_F(EnrollTest, DeviceWaitRefreshesUntilCompletedThenFetchesTheToken) {
  auto rc = Client();
  const std::string state = Origin() + "/v1/client_enrollment/E1";
  const std::string token = Origin() + "/v1/client_enrollment/E1/token";
  On("POST", "/v1/client_enrollment", {{200, Handle(state, token, Origin() + "/enroll")}});
  // The answers are served in order, one for each refresh. They carry only the completed field,
  // which is how the test sees that a refresh keeps the handle's URLs.
  On("GET", "/v1/client_enrollment/E1",
     {{200, R"({"completed":false})"},
      {200, R"({"completed":false})"},
      {200, R"({"completed":true})"}});
  On("POST", "/v1/client_enrollment/E1/token", {{200, R"({"bearer_token":"device-tok"})"}});

  auto handle = rc->EnrollDevice({}, {"client", "acme", {R"({})"}});
  ASSERT_TRUE(handle) << handle.error().Message();
  auto policy = xbackoff::HumanAPI();
  ASSERT_TRUE(detail::WaitForCompleted(*handle, {}, *policy, Recorder()));
  EXPECT_TRUE(handle->Completed);
  EXPECT_EQ(handle->TokenURL, token) << "fields an answer leaves out are kept";
  // Three refreshes need only two waits, as the third finds the enrolment completed and returns
  // before asking for an interval.
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_GE(waits_[0], std::chrono::milliseconds(250));  // 0.5 s, randomised by half
  EXPECT_LE(waits_[0], std::chrono::milliseconds(750));

  auto tok = handle->Token({});
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(*tok, "device-tok");
  EXPECT_EQ(Requests().back().body, "{}");
}

TEST_F(EnrollTest, WaitEndsWhenARefreshMovesAURLElsewhere) {
  auto rc = Client();
  const std::string state = Origin() + "/v1/server_enrollment/S1";
  On("POST", "/v1/server_enrollment", {{200, Handle(state, Origin() + "/v1/t", "")}});
  // The answer moves the token URL and reports completion at once. If the loop looked at Completed
  // before checking the URLs, this wait would succeed.
  On("GET", "/v1/server_enrollment/S1",
     {{200, R"({"token_url":"https://collector.example/t","completed":true})"}});
  auto handle = rc->EnrollServer({}, {{R"({"os":"linux"})"}, ""});
  ASSERT_TRUE(handle) << handle.error().Message() << " (the page is not checked for servers)";
  EXPECT_EQ(Requests().back().body, R"({"info":{"os":"linux"}})");
  auto policy = xbackoff::ServerAPI();
  auto st = detail::WaitForCompleted(*handle, {}, *policy, Recorder());
  ASSERT_FALSE(st);
  // The message shows the scheme and host of the refused URL without its path.
  EXPECT_THAT(st.error().Message(), StartsWith("the token URL (https://collector.example)"));
  // The refresh wrote the foreign URL into the handle before the check failed, so the handle still
  // holds it and Token must make its own check.
  auto tok = handle->Token({});
  ASSERT_FALSE(tok) << "the moved token URL is refused by the token call too";
  // The enrolment POST and one refresh; the token call sent nothing.
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(EnrollTest, ServerWaitReturnsAtOnceWhenCancelled) {
  auto rc = Client();
  const std::string state = Origin() + "/v1/server_enrollment/S1";
  On("POST", "/v1/server_enrollment",
     {{200, Handle(state, Origin() + "/v1/server_enrollment/S1/token", "https://anywhere")}});
  On("GET", "/v1/server_enrollment/S1", {{200, R"({"completed":false})"}});
  On("POST", "/v1/server_enrollment/S1/token", {{200, R"({"bearer_token":"server-tok"})"}});
  auto handle = rc->EnrollServer({}, {{R"({})"}, "enrol-secret"});
  ASSERT_TRUE(handle) << handle.error().Message();

  // The real sleep on the server back-off (5 s and more), cancelled as it
  // starts: the wait returns the context's error instead of sleeping.
  auto [c, cancel] = ctx::WithCancel({});
  // Cancelling inside the wait lets the first refresh go out on a live context, so the error can
  // only come from the wait and not from the GET.
  auto cancelling = [&](const ctx::Context& wc, std::chrono::nanoseconds d) {
    // The first interval is 5 s randomised by half, hence at least 2.5 s.
    EXPECT_GE(d, std::chrono::milliseconds(2500));
    cancel();
    return detail::RealPollWait(wc, d);
  };
  auto policy = xbackoff::ServerAPI();
  auto st = detail::WaitForCompleted(*handle, c, *policy, cancelling);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ctx::Canceled());

  // A cancelled wait leaves the handle usable with another context. Token does not look at
  // Completed, which is still false here, and leaves that decision to the service.
  auto tok = handle->Token({});
  ASSERT_TRUE(tok) << tok.error().Message();
  EXPECT_EQ(*tok, "server-tok");
  auto sent = Requests().back();
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.Has("Content-Type")) << "the server token is asked for without a body";
}

}  // namespace
}  // namespace client::sdk
