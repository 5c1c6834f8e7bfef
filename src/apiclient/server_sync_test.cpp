#include "apiclient/server_sync.h"

#include <gtest/gtest.h>

#include "apiclient/client_test_support.h"

namespace apiclient {
namespace {

class ServerSyncTest : public testsupport::ServerTest {
 protected:
  void Start() {
    server_.Post("/v1/server_sync", [this](const httplib::Request& r, httplib::Response& w) {
      request_ = r;
      w.status = status_;
      if (type_.empty()) {
        // An empty field: the test server would otherwise add a type.
        w.set_header("Content-Type", "");
        w.body = body_;
      } else {
        w.set_content(body_, type_.c_str());
      }
    });
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    client_ = Client({WithHXVToken("agent-token")});
  }
  OpResult<std::optional<ServerSyncResult>> Sync(int status, std::string body, std::string type) {
    status_ = status;
    body_ = std::move(body);
    type_ = std::move(type);
    return client_->ServerAgentAPI.SyncServerRaw(ctx::Background(), "p1", "v2", "");
  }

  httplib::Request request_;
  int status_ = 204;
  std::string body_, type_;
  std::shared_ptr<APIClient> client_;
};

const char kDoc[] =
    R"({"users":[{"id":"u","attributes":{"n":1}}],"groups":[],"trusts":[],"entitlements":[],"options":{"a":"b"}})";

TEST_F(ServerSyncTest, TheThreeFormsOfAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto r = Sync(204, "", "");
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_TRUE(r.Result);
  EXPECT_FALSE(r.Result->Changed);
  EXPECT_FALSE(r.Result->Data);
  EXPECT_TRUE(r.Result->Patch.empty());
  EXPECT_EQ(request_.body, R"({"have":"","protocol":"p1","version":"v2"})");
  EXPECT_EQ(request_.get_header_value("Accept"), "application/json, application/vdk-patch-v1");
  EXPECT_EQ(request_.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(request_.get_header_value("X-HXV-Token"), "agent-token");

  for (const char* type : {"application/json; charset=utf-8", "APPLICATION/JSON"}) {
    r = Sync(200, kDoc, type);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    ASSERT_TRUE(r.Result && r.Result->Data);
    EXPECT_TRUE(r.Result->Changed);
    EXPECT_EQ(r.Result->Data->GetUsers().at(0).GetId(), "u");
    EXPECT_EQ(r.Response->Body, kDoc);
  }

  r = Sync(200, "\x01patch{", "application/vdk-patch-v1");
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Result->Changed);
  EXPECT_EQ(r.Result->Patch, "\x01patch{");
  EXPECT_FALSE(r.Result->Data);
}

TEST_F(ServerSyncTest, FailuresKeepTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    int status;
    std::string body, type, want;
  };
  const std::vector<Case> cases = {
      {200, "x", "", "error parsing response Content-Type \"\": mime: no media type"},
      {200, "x", "text/plain",
       "unexpected response Content-Type \"text/plain\" for /v1/server_sync"},
      {200, "[1]", "application/json",
       "error unmarshalling response body into ServerSyncResponse: "},
      {404, "", "", "received non-successful status code 404 with empty response body"},
      {404, R"({"message":"m"})", "application/json",
       "got http status code 404, providing non-default result"},
      {503, "nope", "text/plain",
       "error unmarshalling response body into ServiceUnavailableResponse: "},
      {500, R"({"message":"server broke"})", "application/json", "server broke"},
  };
  for (const Case& c : cases) {
    auto r = Sync(c.status, c.body, c.type);
    ASSERT_TRUE(r.Err) << c.want;
    EXPECT_TRUE(r.Err.Message().starts_with(c.want)) << r.Err.Message();
    ASSERT_NE(r.Response, nullptr);
    EXPECT_EQ(r.Response->StatusCode, c.status);
    EXPECT_EQ(r.Response->Body, c.body);
    EXPECT_FALSE(r.Result);
  }
  auto r = Sync(404, R"({"message":"m"})", "application/json");
  auto nd = errors::As<ErrNonDefaultResponse>(r.Err);
  ASSERT_TRUE(nd);
  EXPECT_EQ(std::any_cast<NotFoundResponse>(nd->Result).GetMessage(), "m");
}

}  // namespace
}  // namespace apiclient
