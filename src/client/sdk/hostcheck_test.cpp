#include "client/sdk/hostcheck.h"

#include <gtest/gtest.h>

namespace client::sdk {
namespace {

constexpr std::string_view kClient = "https://api.example.com:8443/v1";

TEST(HostCheckTest, SchemeAndHostWithPortMustMatchIgnoringCase) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example.com:8443/v1/client_logins/1/token", true},
      {"HTTPS://API.Example.COM:8443/other?x=1#f", true},  // case, path, query ignored
      {"https://api.example.com:8443", true},
      {"https://api.example.com/v1/token", false},            // port missing
      {"https://api.example.com:443/v1/token", false},        // another port
      {"http://api.example.com:8443/v1/token", false},        // another scheme
      {"https://evil.example.com:8443/v1/token", false},      // another host
      {"https://api.example.com.evil:8443/v1", false},        // suffix is another host
      {"https://api.example.com:8443@evil.example/", false},  // user info, host is evil
      {"", false},
      {"/v1/token", false},
      {"//api.example.com:8443/v1", false},  // no scheme
  };
  for (const auto& tc : cases) {
    auto st = checkHostMatchesURL(kClient, "token", tc.url);
    EXPECT_EQ(st.has_value(), tc.ok) << tc.url;
  }
}

TEST(HostCheckTest, MismatchNamesTheKindAndBothOrigins) {
  auto st = checkHostMatchesURL(kClient, "complete enrollment", "http://Evil.example:99/a/b?c=d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the complete enrollment URL (http://Evil.example:99) does not match the client URL "
            "(https://api.example.com:8443). This could be because of a malicious host (MITM "
            "attack) or misconfiguration");

  auto empty = checkHostMatchesURL(kClient, "enrollment", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(
      empty.error().Message(),
      "the enrollment URL (://) does not match the client URL (https://api.example.com:8443). "
      "This could be because of a malicious host (MITM attack) or misconfiguration");
}

TEST(HostCheckTest, UnparsableURLsFailWithTheirSide) {
  auto other = checkHostMatchesURL(kClient, "token", "https://api.example.com:x/");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("parsing URL to compare: "))
      << other.error().Message();

  auto own = checkHostMatchesURL("https://api example/", "token", "https://api.example.com:8443/");
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Message().starts_with("parsing client URL: ")) << own.error().Message();
}

}  // namespace
}  // namespace client::sdk
