#include "utils/metadata/metadata.h"

#include <gtest/gtest.h>

#include "testing/http_test_server.h"
#include "testing/scoped_env.h"

namespace utils::metadata {
namespace {

const bool kHostsClosed = vdktest::SetClosedMetadataHosts();

TEST(MetaClientTest, GoesDirectWhateverTheProxyVariablesSay) {
  vdktest::HttpTestServer server;
  server.Server().Get("/x", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("direct", "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  std::string dead_proxy = "http://" + vdktest::ClosedLoopbackAddress();
  vdktest::ScopedEnv a("http_proxy", dead_proxy), b("HTTP_PROXY", dead_proxy),
      c("ALL_PROXY", dead_proxy), d("NO_PROXY", std::nullopt), e("no_proxy", std::nullopt);
  detail::SetSettings(Settings{});  // a client built under these variables
  auto resp = MetaClient()->RoundTrip(ctx::Background(),
                                      {"GET", "http://" + server.HostPort() + "/x", {}, {}});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->Body, "direct");
}

TEST(MetaClientTest, ASilentServiceFailsOnTheHeaderLimit) {
  std::atomic<bool> release{false};
  vdktest::HttpTestServer server;
  server.Server().Get("/x", [&](const httplib::Request&, httplib::Response& w) {
    for (int i = 0; i < 200 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.set_content("late", "text/plain");
  });
  ASSERT_NO_FATAL_FAILURE(server.Start());
  Settings s;
  s.ResponseHeaderTimeout = std::chrono::milliseconds(100);
  detail::SetSettings(s);
  auto resp = MetaClient()->RoundTrip(ctx::Background(),
                                      {"GET", "http://" + server.HostPort() + "/x", {}, {}});
  release = true;
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().Message().find("timeout awaiting response headers"), std::string::npos);
  detail::SetSettings(Settings{});
}

TEST(JSONTest, MembersMatchExactlyFirstThenWithoutCase) {
  auto doc = nlohmann::json::parse(R"({"ipAddress":"a","ipaddress":"b","Region":"r","n":1})");
  ASSERT_NE(FindMember(doc, "ipaddress"), nullptr);
  EXPECT_EQ(*FindMember(doc, "ipaddress"), "b");
  EXPECT_EQ(*FindMember(doc, "IPADDRESS"), "a");
  EXPECT_EQ(*FindMember(doc, "region"), "r");
  EXPECT_EQ(FindMember(doc, "zone"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "x"), nullptr);

  EXPECT_EQ(TextMember(doc, "region", "R").value(), "r");
  EXPECT_EQ(TextMember(doc, "missing", "R").value(), "");
  auto wrong = TextMember(doc, "n", "Rec");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal number into Go struct field Rec.n of type string");
}

TEST(JSONTest, ParseFailuresAreErrorsNeverExceptions) {
  for (std::string_view text : {"", "  \n", "{", "{\"a\":}", "nul", "\xff"}) {
    auto r = ParseJSON(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
  EXPECT_EQ(ParseJSON("").error().Message(), "unexpected end of JSON input");
  EXPECT_TRUE(ParseJSON(R"({"a":[1,2]})").has_value());
}

}  // namespace
}  // namespace utils::metadata
