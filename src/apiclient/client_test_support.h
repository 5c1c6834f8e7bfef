// Test support for the client's tests: a loopback HTTPS server and clients
// that trust it and allow its address.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/gen/database_connections.h"
#include "apiclient/gen/errors.h"
#include "rootcerts/rootcerts.h"
#include "testing/https_test_server.h"
#include "trace/trace.h"

namespace apiclient::testsupport {

// The media type of the service's JSON bodies.
inline constexpr const char* kJSON = "application/json";

class ServerTest : public ::testing::Test {
 protected:
  // A client of server_ in "None" mode, then the extra options.
  std::shared_ptr<APIClient> Client(std::vector<ConfigOption> extra = {}) {
    std::vector<ConfigOption> opts = {
        WithHost(server_.BaseURL()),
        WithTrustedDomainOverride("127.0.0.1"),
        WithTLSRootCAs(rootcerts::detail::LoadRoots(server_.CACertPEM())),
        WithNoAuthorization(),
        WithTelemetry(false),
    };
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = NewAPIClient(opts);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : nullptr;
  }

  vdktest::HttpsTestServer server_;
};

// What an operation hands back, whatever its result type.
struct Sent {
  std::shared_ptr<curlhttp::Response> response;
  errors::Error err;
};
template <class R>
Sent Of(const R& r) {
  return {r.Response, r.Err};
}

// One call and what it must send: method, target, Content-Type and Accept
// (empty: absent), body, and the name of the span it opens.
struct SentCase {
  std::string name;
  std::function<Sent()> run;
  std::string method, target, content_type, accept, body, span;
};

// The record an ErrNonDefaultResponse holds, written back; "wrong record"
// when it holds another type.
template <class T>
std::function<std::string(const std::any&)> As() {
  return [](const std::any& a) {
    const T* r = std::any_cast<T>(&a);  // held by value
    return r ? *r->MarshalJSON() : std::string("wrong record");
  };
}

// An error answer to one operation: the status it is answered with and the
// record that status is read into (null: an APIError).
struct ErrorAnswer {
  std::string name;
  std::function<Sent()> run;
  int status;
  std::function<std::string(const std::any&)> record;  // null: APIError
  std::string want;  // the record written back, or the APIError's text
};

// One operation and the statuses it lists, in the order it tests them.
struct ListedOp {
  std::string name;
  std::function<Sent()> run;
  std::vector<int> listed;
};

// The type of the error record an ErrNonDefaultResponse holds, among the
// shared ones and the database connections' own; "another record" else.
inline std::string HeldRecordName(const std::any& a) {
  if (std::any_cast<ApiErrorResponse>(&a)) return "ApiErrorResponse";
  if (std::any_cast<BadRequestResponse>(&a)) return "BadRequestResponse";
  if (std::any_cast<UnauthorizedAccessResponse>(&a)) return "UnauthorizedAccessResponse";
  if (std::any_cast<ForbiddenUAMResponse>(&a)) return "ForbiddenUAMResponse";
  if (std::any_cast<NotFoundResponse>(&a)) return "NotFoundResponse";
  if (std::any_cast<ConflictResponse>(&a)) return "ConflictResponse";
  if (std::any_cast<PreconditionFailedResponse>(&a)) return "PreconditionFailedResponse";
  if (std::any_cast<InternalServerErrorResponse>(&a)) return "InternalServerErrorResponse";
  return "another record";
}

// The record each listed status decodes into, where the code-and-message
// records are shared.
inline std::string ListedRecordName(int status) {
  switch (status) {
    case 400:
      return "BadRequestResponse";
    case 401:
      return "UnauthorizedAccessResponse";
    case 403:
      return "ForbiddenUAMResponse";
    case 404:
      return "NotFoundResponse";
    case 409:
      return "ConflictResponse";
    default:
      return "no record";
  }
}

// An operation and the error statuses it lists, each with its record's name
// (for services whose refusals have records of their own).
struct ListedRecordOp {
  std::string name;
  std::function<Sent()> run;
  std::vector<std::pair<int, std::string>> listed;
};

// A server that records every request and answers each with the status,
// body and content type last set by Answer.
class RecordingServerTest : public ServerTest {
 protected:
  void Start() {
    auto h = [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lock(mu_);
      targets_.push_back(r.target);
      last_ = r;
      w.status = status_;
      if (!body_.empty()) w.set_content(body_, type_.c_str());
    };
    server_.Server().Get(".*", h);
    server_.Server().Post(".*", h);
    server_.Server().Put(".*", h);
    server_.Server().Delete(".*", h);
    server_.Server().Patch(".*", h);
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    client_ = Client(extra_options_);
  }
  // The last request had this method, target, headers and body; an empty
  // content type or accept means the header must be absent.
  void ExpectLast(const std::string& name, const std::string& method, const std::string& target,
                  const std::string& content_type, const std::string& accept,
                  const std::string& body) {
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_.method, method) << name;
    EXPECT_EQ(last_.target, target) << name;
    EXPECT_EQ(last_.get_header_value("Content-Type"), content_type) << name;
    EXPECT_EQ(last_.has_header("Accept"), !accept.empty()) << name;
    EXPECT_EQ(last_.get_header_value("Accept"), accept) << name;
    EXPECT_EQ(last_.body, body) << name;
  }
  // Runs each case against a 200 answer (by default "{}") and checks what
  // it sent; the spans they open, in order.
  std::vector<std::string> ExpectEachSends(const std::vector<SentCase>& cases,
                                           const std::string& answer = "{}") {
    std::vector<std::string> spans;
    for (const SentCase& c : cases) {
      Answer(200, answer);
      Sent s = c.run();
      EXPECT_FALSE(s.err) << c.name << ": " << s.err.Message();
      EXPECT_NE(s.response, nullptr) << c.name;
      ExpectLast(c.name, c.method, c.target, c.content_type, c.accept, c.body);
      spans.push_back(c.span);
    }
    return spans;
  }
  void Answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
  }

  // Answers each case's operation with `body` under its status: a listed
  // status gives an ErrNonDefaultResponse holding its record, any other an
  // APIError; either way the response comes back with its body readable.
  void ExpectErrorAnswers(const std::vector<ErrorAnswer>& cases, const std::string& body) {
    for (const ErrorAnswer& c : cases) {
      Answer(c.status, body);
      Sent s = c.run();
      ASSERT_TRUE(s.err) << c.name;
      ASSERT_NE(s.response, nullptr) << c.name;
      EXPECT_EQ(s.response->StatusCode, c.status) << c.name;
      EXPECT_EQ(s.response->Body, body) << c.name;
      auto nd = errors::Cast<ErrNonDefaultResponse>(s.err);
      if (c.record) {
        ASSERT_NE(nd, nullptr) << c.name << ": " << s.err.Message();
        EXPECT_EQ(nd->StatusCode, c.status) << c.name;
        EXPECT_EQ(c.record(nd->Result), c.want) << c.name;
        EXPECT_EQ(s.err.Message(), "got http status code " + std::to_string(c.status) +
                                       ", providing non-default result");
      } else {
        EXPECT_EQ(nd, nullptr) << c.name;
        EXPECT_NE(errors::Cast<APIError>(s.err), nullptr) << c.name;
        EXPECT_EQ(s.err.Message(), c.want) << c.name;
      }
    }
  }

  // Answers every operation with each failing status and a JSON body: a
  // status it lists gives an ErrNonDefaultResponse holding that status's
  // record, any other the decoded APIError; the response comes back either
  // way, its body readable again.
  void ExpectListedStatuses(const std::vector<ListedOp>& ops,
                            const std::vector<int>& statuses = {400, 401, 403, 404, 409, 500}) {
    std::vector<ListedRecordOp> named;
    for (const ListedOp& op : ops) {
      ListedRecordOp n{op.name, op.run, {}};
      for (int status : op.listed) n.listed.emplace_back(status, ListedRecordName(status));
      named.push_back(std::move(n));
    }
    ExpectListedRecords(named, statuses,
                        R"({"code":7,"message":"refused","errors":[{"path":"p","message":"m"}]})",
                        "refused", /*wraps_status=*/true);
  }

  // Answers each operation with `body` (whose "message" is `message`) under
  // each of `statuses`: a listed status gives an ErrNonDefaultResponse that
  // holds its record (wrapping the core's status error, or nothing where the
  // service says so), any other the decoded APIError; either way the
  // response comes back with its body readable.
  void ExpectListedRecords(const std::vector<ListedRecordOp>& ops, const std::vector<int>& statuses,
                           const std::string& body, const std::string& message,
                           bool wraps_status = false) {
    for (const ListedRecordOp& op : ops) {
      for (int status : statuses) {
        SCOPED_TRACE(op.name + " " + std::to_string(status));
        Answer(status, body);
        const Sent s = op.run();
        ASSERT_TRUE(s.err);
        ASSERT_NE(s.response, nullptr);
        EXPECT_EQ(s.response->StatusCode, status);
        EXPECT_EQ(s.response->Body, body);
        std::string want;
        for (const auto& [listed, record] : op.listed) {
          if (listed == status) want = record;
        }
        auto nd = errors::Cast<ErrNonDefaultResponse>(s.err);
        if (want.empty()) {
          EXPECT_EQ(nd, nullptr);
          EXPECT_NE(errors::Cast<APIError>(s.err), nullptr) << s.err.Message();
          EXPECT_EQ(s.err.Message(), message);
          continue;
        }
        ASSERT_NE(nd, nullptr) << s.err.Message();
        EXPECT_EQ(nd->StatusCode, status);
        EXPECT_EQ(HeldRecordName(nd->Result), want);
        EXPECT_EQ(s.err.Message(), "got http status code " + std::to_string(status) +
                                       ", providing non-default result");
        EXPECT_EQ(s.err.Causes().empty(), !wraps_status);
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> targets_;
  httplib::Request last_;
  int status_ = 200;
  std::string body_ = "{}", type_ = "application/json";
  std::vector<ConfigOption> extra_options_;  // for client_, before Start
  std::shared_ptr<APIClient> client_;
};

// Collects the names of the spans that end.
class SpanRecorder : public trace::SpanProcessor {
 public:
  void OnEnd(const trace::SpanData& s) override {
    std::lock_guard lock(mu);
    names.push_back(s.name);
  }
  errors::Status Shutdown(const ctx::Context&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> names;
};

// For its lifetime, the process-wide tracer provider records the names of
// the spans that end (clients made meanwhile with telemetry on report to it).
class SpanCapture {
 public:
  SpanCapture() : old_(trace::GetTracerProvider()) {
    trace::SetTracerProvider(
        std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{{}, {spans_}}));
  }
  ~SpanCapture() { trace::SetTracerProvider(old_); }
  SpanCapture(const SpanCapture&) = delete;
  SpanCapture& operator=(const SpanCapture&) = delete;
  std::vector<std::string> Names() {
    std::lock_guard lock(spans_->mu);
    return spans_->names;
  }

 private:
  std::shared_ptr<SpanRecorder> spans_ = std::make_shared<SpanRecorder>();
  std::shared_ptr<trace::TracerProvider> old_;
};

}  // namespace apiclient::testsupport
