#include "utils/url.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slog/capture.h"
#include "testing/scoped_env.h"

namespace utils {
namespace {

// Sets the insecure-HTTP switch for one test and puts it back.
class ScopedInsecure {
 public:
  explicit ScopedInsecure(bool allow) : old_(detail::SetAllowInsecureHTTPForTest(allow)) {}
  ~ScopedInsecure() { detail::SetAllowInsecureHTTPForTest(old_); }

 private:
  bool old_;
};

// "" means accepted.
void ExpectSafeURL(const std::string& in, const std::string& want_err) {
  SCOPED_TRACE(in);
  auto u = CreateSafeURL(in);
  if (want_err.empty()) {
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->String().substr(u->Scheme.size()), in.substr(u->Scheme.size()));
  } else {
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), want_err);
  }
}

TEST(CreateSafeURLTest, AcceptsHttpsHostsAndAddressesAndRefusesTheRest) {
  ScopedInsecure secure(false);
  const std::string host_err = "not a valid RFC1123 hostname or IP address";
  const std::string range_err = "port number outside valid range";
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1?x=1#f", ""},
      {"HTTPS://API.Example.COM", ""},
      {"https://ab", ""},
      {"https://1ab", ""},
      {"https://host1:443", ""},
      {"https://192.0.2.10:8443/p", ""},
      {"https://[2001:db8::1]:8443/", ""},
      {"https://user:pw@example.com/", ""},
      {"https://example.com:/x", ""},
      {"https://a", host_err},
      {"https://a1", host_err},
      {"https://web-01.example", ""},
      {"https://web-01", host_err},
      {"https://exa_mple.com", host_err},
      {"https:///path", host_err},
      {"https://example.com:0", range_err},
      {"https://example.com:70000", range_err},
      {"https://example.com:99999999999999999999", "invalid port number"},
      {"http://example.com", "only 'https' scheme is permitted"},
      {"example.com", "only 'https' scheme is permitted"},
      {"ftp://example.com", "only 'https' scheme is permitted"},
      {"https://exa mple.com", "could not parse URL: invalid character \" \" in URL"},
  };
  for (const auto& [in, err] : cases) ExpectSafeURL(in, err);
}

// The host names accepted are those of the pattern the service's other
// clients check with: every string of up to six characters over letters,
// digits, hyphen, dot and one other character, and labels around the
// 63-character limit, get the pattern's answer.
TEST(CreateSafeURLTest, HostNamesAreThoseOfThePattern) {
  const RE2 pattern(
      "^([a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})(\\.[a-zA-Z0-9]{1}[a-zA-Z0-9-]{0,62})*?"
      "(\\.?[a-zA-Z]{1}[a-zA-Z0-9]{0,62})$");
  ASSERT_TRUE(pattern.ok());
  std::vector<std::string> hosts = {""};
  for (size_t begin = 0, len = 0; len < 6; ++len) {
    const size_t end = hosts.size();
    for (size_t i = begin; i < end; ++i) {
      for (char ch : std::string_view("aZ1-._")) hosts.push_back(hosts[i] + ch);
    }
    begin = end;
  }
  const std::string l62(62, 'b'), l63(63, 'b'), l64(64, 'b');
  for (const std::string& s :
       {l62, l63, l64, "a" + l62, "a" + l63, l63 + ".com", l64 + ".com", "x." + l63, "x." + l64,
        "x." + l63 + "1", "x-" + l62 + "." + l63, "1" + l63 + "." + l63 + "x",
        "a-b" + std::string(62, '1'), "x.a-b" + std::string(63, '1'),
        std::string("web-01.example.c0m"), std::string("a.b.c.d.e-")}) {
    hosts.push_back(s);
  }
  int mismatches = 0;
  for (const std::string& h : hosts) {
    const bool want = RE2::FullMatch(h, pattern);
    if (detail::IsServiceHostname(h) != want && ++mismatches <= 10) {
      ADD_FAILURE() << "\"" << h << "\": want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CreateSafeURLTest, InsecureSwitchAllowsHttpButNoOtherScheme) {
  ScopedInsecure insecure(true);
  ExpectSafeURL("http://localhost:8080/x", "");
  ExpectSafeURL("https://localhost", "");
  ExpectSafeURL("ftp://example.com", "only 'https' or 'http' schemes are permitted");
}

TEST(CreateSafeURLTest, FailuresAreTheSentinelsAndKeepTheParserError) {
  ScopedInsecure secure(false);
  auto scheme = CreateSafeURL("http://example.com");
  ASSERT_FALSE(scheme.has_value());
  EXPECT_TRUE(errors::Is(scheme.error(), ErrOnlyHttps()));

  auto bad = CreateSafeURL("https://host:x");
  ASSERT_FALSE(bad.has_value());
  ASSERT_EQ(bad.error().Causes().size(), 1u);
  auto direct = urlparse::Parse("https://host:x");
  EXPECT_EQ(bad.error().Causes()[0].Message(), direct.error().Message());
}

TEST(CreateSafeURLTest, ParseFailureIsLoggedWithThePasswordMasked) {
  auto capture = std::make_shared<slog::CaptureHandler>();
  slog::Logger old = slog::Default();
  slog::SetDefault(slog::Logger(capture));
  auto u = CreateSafeURL("https://user:s3cret@host:x/");
  slog::SetDefault(old);
  ASSERT_FALSE(u.has_value());
  auto records = capture->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "could not parse URL");
  EXPECT_EQ(records[0].level, slog::Level::kDebug);
  ASSERT_NE(records[0].Find("url"), nullptr);
  ASSERT_NE(records[0].Find("error"), nullptr);
  EXPECT_EQ(records[0].Find("url")->value.String(), "https://xxxxx:xxxxx@host:x/");
}

TEST(AllowInsecureHTTPTest, OnlyTruthValuesCountAndOthersWarn) {
  struct Case {
    std::optional<std::string> value;
    bool allow;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"1", true, false},  {"TRUE", true, false},
      {"true", true, false},        {"0", false, false}, {"False", false, false},
      {"yes", false, true},         {"", false, true},   {"on", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    auto capture = std::make_shared<slog::CaptureHandler>();
    bool allow =
        detail::ReadAllowInsecureHTTP(c.value ? c.value->c_str() : nullptr, slog::Logger(capture));
    EXPECT_EQ(allow, c.allow);
    auto records = capture->Records();
    ASSERT_EQ(records.size(), c.warns ? 2u : 1u);
    if (c.warns) {
      EXPECT_EQ(records[0].level, slog::Level::kWarn);
      EXPECT_EQ(records[0].message,
                "VDK_ALLOW_INSECURE_HTTP environment variable is set to an unexpected value, "
                "defaulting to false");
    }
    const auto& last = records.back();
    EXPECT_EQ(last.level, slog::Level::kDebug);
    EXPECT_EQ(last.message, "VDK_ALLOW_INSECURE_HTTP environment variable set");
    ASSERT_NE(last.Find("AllowInsecureHTTP"), nullptr);
    EXPECT_EQ(last.Find("AllowInsecureHTTP")->value.String(), c.allow ? "true" : "false");
  }
}

TEST(EnvStringTest, TellsAbsentFromEmpty) {
  {
    vdktest::ScopedEnv env("VDK_TEST_ENVSTRING", std::nullopt);
    EXPECT_EQ(EnvString("VDK_TEST_ENVSTRING").error().Message(),
              "environment variable VDK_TEST_ENVSTRING is not set");
  }
  {
    vdktest::ScopedEnv env("VDK_TEST_ENVSTRING", "");
    EXPECT_EQ(EnvString("VDK_TEST_ENVSTRING").error().Message(),
              "environment variable VDK_TEST_ENVSTRING is empty");
  }
  vdktest::ScopedEnv env("VDK_TEST_ENVSTRING", " x ");
  EXPECT_EQ(EnvString("VDK_TEST_ENVSTRING").value(), " x ");
}

TEST(CreateSafeBaseURLTest, ReadsEveryRunOfSlashesAsOneAndDropsTheLast) {
  ScopedInsecure secure(false);
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.example.com", "https://h.example.com"},
      {"https://h.example.com/", "https://h.example.com"},
      {"https://h.example.com//", "https://h.example.com"},
      {"https://h.example.com:8443/v1", "https://h.example.com:8443/v1"},
      {"https://h.example.com:8443/v1/", "https://h.example.com:8443/v1"},
      {"https://h.example.com//api///v1//", "https://h.example.com/api/v1"},
      {"https://[2001:db8::1]:8443/v1/", "https://[2001:db8::1]:8443/v1"},
      // What is not the path is not touched: the instance URL checks refuse
      // queries and fragments by name.
      {"https://h.example.com/v1/?a=//#f//", "https://h.example.com/v1?a=//#f//"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = CreateSafeBaseURL(in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->String(), want);
  }
  auto refused = CreateSafeBaseURL("http://h.example.com/v1/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrOnlyHttps()));
}

TEST(GetHXVAddrTest, AddsTheVersionSegmentOnlyWhenMissing) {
  ScopedInsecure secure(false);
  const std::pair<std::string, std::string> cases[] = {
      {"https://hxv.example.com", "https://hxv.example.com/v1"},
      {"https://hxv.example.com/", "https://hxv.example.com/v1"},
      {"https://hxv.example.com/v2/", "https://hxv.example.com/v2"},
      {"https://hxv.example.com/v10", "https://hxv.example.com/v10"},
      {"https://hxv.example.com/api//", "https://hxv.example.com/api/v1"},
      {"https://hxv.example.com//", "https://hxv.example.com/v1"},
      {"https://hxv.example.com/v1//", "https://hxv.example.com/v1"},
      {"https://hxv.example.com/v2x", "https://hxv.example.com/v2x/v1"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    vdktest::ScopedEnv env("HXV_ADDR", in);
    auto u = GetHXVAddr();
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->String(), want);
  }
}

TEST(GetHXVAddrTest, FailuresNameTheVariableAndKeepTheCause) {
  ScopedInsecure secure(false);
  {
    vdktest::ScopedEnv env("HXV_ADDR", std::nullopt);
    EXPECT_EQ(GetHXVAddr().error().Message(), "environment variable HXV_ADDR is not set");
  }
  vdktest::ScopedEnv env("HXV_ADDR", "http://hxv.local/");
  auto u = GetHXVAddr();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(
      u.error().Message(),
      "could not parse HXV_ADDR (from http://hxv.local/v1): only 'https' scheme is permitted");
  EXPECT_TRUE(errors::Is(u.error(), ErrOnlyHttps()));
}

TEST(IsNHIFlowTest, PresenceAloneCounts) {
  {
    vdktest::ScopedEnv env("HXV_TOKEN", std::nullopt);
    EXPECT_FALSE(IsNHIFlow());
  }
  vdktest::ScopedEnv env("HXV_TOKEN", "");
  EXPECT_TRUE(IsNHIFlow());
}

TEST(ProxyURLTest, AcceptsHostAndPortProxiesAndExplainsRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"proxy.corp:3128", ""},
      {"http://proxy.corp:3128", ""},
      {"https://user:p@ss@proxy.corp:443", ""},
      {"socks5://127.0.0.1:1080", ""},
      {"SOCKS5://[::1]:1080", ""},
      {"ftp://proxy.corp:21", "unsupported scheme 'ftp'"},
      {"proxy.corp",
       "must be in the format 'host:port': address proxy.corp: missing port in address"},
      {"proxy.corp:", "must be in the format 'host:port': <nil>"},
      {":3128", "must be in the format 'host:port': <nil>"},
      {"http://proxy.corp:abc", "error parsing url: invalid port \":abc\" after host"},
      // A value with a password that was not escaped: none of its bytes.
      {"http://alice:Pw0rd S3cr3t@proxy.corp:3128",
       "error parsing url: invalid character \" \" in URL"},
      {"http://alice:Pw0rd/S3cr3t@proxy.corp:3128", "error parsing url: invalid port after host"},
      {"http://alice:Pw%S3cr3t@proxy.corp:3128", "error parsing url: invalid URL escape"},
      {"alice:Pw0rd://S3cr3t@proxy.corp:3128", std::string(kProxySchemeNotShown)},
      {"ftp://alice:Pw0rd@proxy.corp:21", "unsupported scheme 'ftp'"},
  };
  for (const auto& [in, err] : cases) {
    SCOPED_TRACE(in);
    auto st = ValidateProxyURL(in);
    if (err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), err);
    }
  }
  auto u = ParseProxyURL("proxy.corp:3128");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Hostname(), "proxy.corp");
  EXPECT_EQ(u->Port(), "3128");
}

}  // namespace
}  // namespace utils
