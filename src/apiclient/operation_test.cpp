#include "apiclient/operation.h"

#include <gtest/gtest.h>

#include "apiclient/client_test_support.h"
#include "apiclient/gen/fixture_ops.h"
#include "apiclient/gen/services_apigen_fixture.h"
#include "apiclient/sentinels.h"
#include "trace/trace.h"

namespace apiclient {
namespace {

using apigen_fixture::FixtureNotFound;
using apigen_fixture::Thing;

class OperationTest : public testsupport::RecordingServerTest {
 protected:
  void Start() {
    ASSERT_NO_FATAL_FAILURE(RecordingServerTest::Start());
    common_.client = client_.get();
  }

  service common_;
  apigen_fixture::Services api_{&common_};
};

TEST_F(OperationTest, PathValuesAreEscapedAsOneSegment) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Answer(200, R"({"id":"t"})");
  struct Case {
    std::string team, thing, target;
  };
  for (const Case& c :
       std::vector<Case>{{"a/b", "x y", "/v1/teams/a%2Fb/things/x%20y"},
                         {"..", ".", "/v1/teams/%2E%2E/things/%2E"},
                         {"...", "$&+:=@~", "/v1/teams/.../things/$&+:=@~"},
                         {"é?#;,", "%", "/v1/teams/%C3%A9%3F%23%3B%2C/things/%25"}}) {
    auto r = api_.FixtureAPI.GetThing(ctx::Background(), c.team, c.thing).Execute();
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(targets_.back(), c.target);
  }
}

TEST_F(OperationTest, ClientSideChecksFailBeforeAnyRequest) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "\xE2\x82\xAC";  // U+20AC
  auto& svc = api_.FixtureAPI;
  auto bg = ctx::Background();
  struct Case {
    std::function<errors::Error()> run;
    std::string want;  // "" passes the checks
  };
  const std::vector<Case> cases = {
      {[&] { return svc.GetThing(bg, "", "t").Execute().Err; },
       "teamName must have at least 1 elements"},
      {[&] { return svc.GetThing(bg, std::string(256, 'a'), "t").Execute().Err; },
       "teamName must have less than 255 elements"},
      {[&] { return svc.GetThing(bg, std::string(255, 'a'), "t").Execute().Err; }, ""},
      {[&] { return svc.GetThing(bg, wide, "t").Execute().Err; }, ""},
      {[&] { return svc.GetThing(bg, wide + "\xE2\x82\xAC", "t").Execute().Err; },
       "teamName must have less than 255 elements"},
      {[&] { return svc.GetThing(bg, "t", "t").AltName(std::string(30, 'a')).Execute().Err; },
       "altName must have less than 29 elements"},
      {[&] { return svc.CreateThing(bg, "ab").Execute().Err; },
       "teamName must have at least 3 elements"},
      {[&] { return svc.CreateThing(bg, "abc").Thing(Thing{}).Execute().Err; },
       "ifMatch is required and must be specified"},
      {[&] { return svc.CreateThing(bg, "abc").IfMatch("e").Execute().Err; },
       "thing is required and must be specified"},
  };
  for (const Case& c : cases) {
    const size_t before = targets_.size();
    errors::Error err = c.run();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_EQ(targets_.size(), before) << c.want;
    }
  }
  EXPECT_EQ(strlen("a\xFF\xC3"), 3u);
}

TEST_F(OperationTest, QueryHeadersAndBody) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Answer(200, R"({"id":"t"})");
  auto b = api_.FixtureAPI.GetThing(ctx::Background(), "team", "t")
               .Count(5)
               .Colours({"red", "on", "red"})
               .IfNoneMatch("old")
               .IfNoneMatch("etag");
  auto first = b.Count(6);  // a setter changes only the copy it returns
  ASSERT_FALSE(b.Execute().Err);
  EXPECT_EQ(targets_.back(), "/v1/teams/team/things/t?colours=red&colours=on&colours=red&count=5");
  EXPECT_EQ(last_.get_header_value("If-None-Match"), "etag");
  EXPECT_EQ(last_.get_header_value("Accept"), "application/json");
  EXPECT_FALSE(last_.has_header("Content-Type"));
  EXPECT_EQ(*first.count, 6);

  Answer(201, R"({"id":"new","name":"n"})");
  auto made = api_.FixtureAPI.CreateThing(ctx::Background(), "abc")
                  .IfMatch("e1")
                  .Thing(Thing{"new", "n"})
                  .Execute();
  ASSERT_FALSE(made.Err) << made.Err.Message();
  EXPECT_EQ(made.Result.GetName(), "n");
  EXPECT_EQ(last_.body, R"({"id":"new","name":"n"})");
  EXPECT_EQ(last_.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(last_.get_header_value("If-Match"), "e1");

  Answer(204, "");
  auto replaced = api_.FixtureAPI.ReplaceThings(ctx::Background(), "abc").Execute();
  EXPECT_FALSE(replaced.Err);
  EXPECT_EQ(last_.body, "");
  EXPECT_FALSE(last_.has_header("Accept"));

  Answer(200, R"([{"id":"a"},{"id":"b"}])");
  auto list =
      api_.FixtureAPI.ListThings(ctx::Background(), "abc").Type_("x").Delete(true).Execute();
  ASSERT_FALSE(list.Err);
  EXPECT_EQ(list.Result.size(), 2u);
  EXPECT_EQ(targets_.back(), "/v1/teams/abc/things?delete=true&type=x");

  Answer(200, "a,b\n1,2\n", "text/csv");
  auto report = api_.ReportsAPI.DownloadReport(ctx::Background()).Execute();
  ASSERT_FALSE(report.Err);
  EXPECT_EQ(report.Result, "a,b\n1,2\n");
  EXPECT_EQ(last_.get_header_value("Accept"), "text/csv");
}

TEST_F(OperationTest, ErrorAnswersBecomeTypedErrors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto get = [&] { return api_.FixtureAPI.GetThing(ctx::Background(), "team", "t").Execute(); };

  Answer(404, R"({"message":"no such thing","code":7})");
  auto r = get();
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Message(), "got http status code 404, providing non-default result");
  auto nd = errors::As<ErrNonDefaultResponse>(r.Err);
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->StatusCode, 404);
  const auto* rec = std::any_cast<FixtureNotFound>(&nd->Result);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->GetMessage(), "no such thing");
  EXPECT_EQ(r.Response->StatusCode, 404);
  EXPECT_EQ(r.Result.GetId(), "");

  Answer(404, "");
  r = get();
  EXPECT_EQ(r.Err.Message(), "non-successful status code: 404");
  EXPECT_FALSE(errors::As<ErrNonDefaultResponse>(r.Err));
  EXPECT_NE(r.Response, nullptr);

  Answer(401, "<html>", "text/html");
  r = get();
  EXPECT_TRUE(
      r.Err.Message().starts_with("non-successful status code: 401: error unmarshalling response "
                                  "body into FixtureUnauthorized: "))
      << r.Err.Message();
  EXPECT_TRUE(errors::Is(r.Err, ErrMalformedJSON()));
  EXPECT_EQ(r.Response->Body, "<html>");

  Answer(500, R"({"message":"boom"})");
  r = get();
  EXPECT_EQ(r.Err.Message(), "boom");
  auto api = errors::As<APIError>(r.Err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->GetMessage(), "boom");

  Answer(500, "oops", "text/plain");
  r = get();
  EXPECT_TRUE(r.Err.Message().starts_with(
      "non-successful status code: 500: error unmarshalling response body into APIError: "))
      << r.Err.Message();
}

TEST_F(OperationTest, EachOperationOpensASpanNamedByItsOperationId) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto rec = std::make_shared<testsupport::SpanRecorder>();
  auto old = trace::GetTracerProvider();
  trace::SetTracerProvider(
      std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{{}, {rec}}));
  auto traced = Client({WithTelemetry(true)});
  service common{traced.get()};
  apigen_fixture::Services api(&common);
  Answer(404, "");
  (void)api.FixtureAPI.GetThing(ctx::Background(), "team", "t").Execute();
  Answer(204, "");
  (void)api.FixtureAPI.ReplaceThings(ctx::Background(), "team").Execute();
  (void)api_.FixtureAPI.ReplaceThings(ctx::Background(), "team").Execute();   // telemetry off
  (void)traced->callAPI(ctx::Background(), "", "/x", "GET", {}, {}, {}, {}, {}, {});  // no operation id
  trace::SetTracerProvider(old);
  EXPECT_EQ(rec->names,
            (std::vector<std::string>{"fixtureapi.getThing", "fixtureapi.replaceThings"}));
}

}  // namespace
}  // namespace apiclient
