#include "apiclient/configuration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "text/text.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using vdktest::ScopedEnv;

// Every VEMOZDQ_ variable and the bare names unset for the test's scope.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    for (const char* k :
         {"HOST", "TEAM_NAME", "DEFAULT_HEADER", "USER_AGENT", "TRUSTED_DOMAIN_OVERRIDE",
          "REQUEST_TIMEOUT", "RATE_LIMIT_MAX_RETRIES", "RATE_LIMIT_MAX_BACKOFF",
          "AUTHORIZATION_MODE", "BEARER_TOKEN", "API_KEY", "API_SECRET", "TLS_USE_BUNDLED_CA",
          "TLS_INSECURE_SKIP_VERIFY", "PROXY_URL", "DEBUG", "ENABLE_HTTP_TRACE",
          "ENABLE_PRINT_CURL", "ENABLE_OTEL"}) {
      env_.push_back(std::make_unique<ScopedEnv>(std::string("VEMOZDQ_") + k, std::nullopt));
    }
  }
  void Set(const std::string& name, std::optional<std::string> v) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(v)));
  }
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

const ConfigOption kHost = WithHost("https://api.vardeko.com");

TEST_F(ConfigTest, DefaultsAndTheFirstValidationFailures) {
  auto none = newConfiguration({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "configured api host is not within a trusted domain.  host: \"\"");

  auto nomode = newConfiguration({kHost});
  ASSERT_FALSE(nomode);
  EXPECT_TRUE(errors::Is(nomode.error(), ErrAuthzModeInvalid()));

  auto cfg = newConfiguration({kHost, WithNoAuthorization()});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->RequestTimeout, 60s);
  EXPECT_EQ(cfg->RateLimit.MaxRetries, 3);
  EXPECT_EQ(cfg->RateLimit.MaxBackoff, 30);
  EXPECT_TRUE(cfg->PrintCurlSanitization);
  EXPECT_TRUE(cfg->EnableTelemetry);
  EXPECT_FALSE(cfg->EnableHTTPDebug);
  EXPECT_EQ(cfg->UserAgent, NewUserAgent().String());
}

TEST_F(ConfigTest, TrustedDomainsAndTheOverride) {
  struct Case {
    std::string host, override_, error;
  };
  const std::vector<Case> cases = {
      {"https://vardeko.com", "", ""},
      {"https://a.b.vardeko.io:8443/prefix", "", ""},
      {"https://VARDEKO.com", "",
       "configured api host is not within a trusted domain.  host: \"VARDEKO.com\""},
      {"https://evilvardeko.com", "",
       "configured api host is not within a trusted domain.  host: \"evilvardeko.com\""},
      {"https://[::1]:9", "::1", ""},
      {"https://example.org", "example.org", ""},
      {"https://a.example.org", "example.org",
       "configured api host is not within a trusted domain.  host: \"a.example.org\", override: "
       "\"example.org\""},
      {"https://Example.org", "example.org",
       "configured api host is not within a trusted domain.  host: \"Example.org\", override: "
       "\"example.org\""},
  };
  for (const Case& c : cases) {
    auto cfg = newConfiguration(
        {WithHost(c.host), WithTrustedDomainOverride(c.override_), WithNoAuthorization()});
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << c.host << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.host;
      EXPECT_EQ(cfg.error().Message(), c.error);
    }
  }
}

TEST_F(ConfigTest, AuthorizationAndTLSChecks) {
  struct Case {
    std::vector<ConfigOption> opts;
    const errors::Error* want;
  };
  auto pool = std::make_shared<const rootcerts::CertPool>(std::vector<keyutil::Certificate>{});
  const std::vector<Case> cases = {
      {{WithHXVToken("")}, &ErrAuthzModeHXVTokenMissing()},
      {{WithOAuth2TokenSource(nullptr)}, &ErrOauth2TokenSourceMissing()},
      {{WithNoAuthorization(), WithTLSRootCAs(pool), WithTLSInsecureSkipVerify(true)},
       &ErrTLSRootCAsConflict()},
      {{WithNoAuthorization(), WithTLSRootCAs(pool), WithTLSInsecureSkipVerify(false)}, nullptr},
      {{WithNoAuthorization(), WithHXVToken("t")}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<ConfigOption> opts = {kHost};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    auto cfg = newConfiguration(opts);
    if (c.want == nullptr) {
      EXPECT_TRUE(cfg) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(errors::Is(cfg.error(), *c.want)) << cfg.error().Message();
    }
  }
  auto hxv = newConfiguration({kHost, WithNoAuthorization(), WithHXVToken("t")});
  EXPECT_EQ(hxv->AuthorizationMode, "HXVToken");
}

TEST_F(ConfigTest, EnvironmentValuesDecodeByFieldType) {
  Set("VEMOZDQ_HOST", "https://api.vardeko.com");
  Set("VEMOZDQ_REQUEST_TIMEOUT", "1m30s");
  Set("VEMOZDQ_RATE_LIMIT_MAX_BACKOFF", "0x1e");
  Set("VEMOZDQ_RATE_LIMIT_MAX_RETRIES", "010");
  Set("VEMOZDQ_DEBUG", "T");
  Set("VEMOZDQ_DEFAULT_HEADER", "A:1,B:2");
  Set("VEMOZDQ_AUTHORIZATION_MODE", "None");
  Set("VEMOZDQ_BEARER_TOKEN", "tok");
  auto cfg = newConfiguration({});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->RequestTimeout, 90s);
  EXPECT_EQ(cfg->RateLimit.MaxBackoff, 30);
  EXPECT_EQ(cfg->RateLimit.MaxRetries, 8);
  EXPECT_TRUE(cfg->EnableHTTPDebug);
  EXPECT_EQ(cfg->DefaultHeader, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(cfg->AuthorizationMode, "BearerToken");
}

TEST_F(ConfigTest, EnvironmentErrorsNameTheVariableAndTheBareNamesAreNotRead) {
  Set("VEMOZDQ_HOST", "https://api.vardeko.com");
  Set("DEBUG", "1");
  Set("HOST", "https://elsewhere.example");
  Set("TLS_INSECURE_SKIP_VERIFY", "true");
  {
    auto cfg = newConfiguration({WithNoAuthorization()});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_FALSE(cfg->EnableHTTPDebug);
    EXPECT_FALSE(cfg->TLSInsecureSkipVerify);
    EXPECT_EQ(cfg->Host, "https://api.vardeko.com");
  }
  struct Case {
    const char* var;
    const char* value;
    const char* want;  // part of the message
  };
  const std::vector<Case> cases = {
      {"VEMOZDQ_DEBUG", "",
       "assigning VEMOZDQ_DEBUG to EnableHTTPDebug: converting \"\" to type bool"},
      {"VEMOZDQ_DEBUG", "yes", "VEMOZDQ_DEBUG"},
      {"VEMOZDQ_REQUEST_TIMEOUT", "90", "missing unit in duration \"90\""},
      {"VEMOZDQ_AUTHORIZATION_MODE", "apikey", "unsupported auth mode: apikey"},
      {"VEMOZDQ_DEFAULT_HEADER", "A:1,B", "invalid map item: \"B\""},
      {"VEMOZDQ_DEFAULT_HEADER", "A:1:2", "invalid map item: \"A:1:2\""},
      {"VEMOZDQ_RATE_LIMIT_MAX_RETRIES", "1__0", "invalid syntax"},
  };
  for (const Case& c : cases) {
    ScopedEnv e(c.var, c.value);
    auto cfg = newConfiguration({WithNoAuthorization()});
    ASSERT_FALSE(cfg) << c.var << "=" << c.value;
    EXPECT_TRUE(cfg.error().Message().starts_with("error while parsing environment variables "));
    EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos) << cfg.error().Message();
  }
  for (const char* blanks : {"", "   ", "\t", " \t\r\n "}) {
    ScopedEnv blank("VEMOZDQ_DEFAULT_HEADER", blanks);
    auto cfg = newConfiguration({WithNoAuthorization()});
    ASSERT_TRUE(cfg) << text::Quote(blanks) << ": " << cfg.error().Message();
    EXPECT_TRUE(cfg->DefaultHeader.empty());
  }
}

TEST_F(ConfigTest, AnAPISecretAloneSelectsAPIKeyModeAndFailsItsCheck) {
  Set("VEMOZDQ_API_SECRET", "s");
  auto cfg = newConfiguration({kHost});
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(errors::Is(cfg.error(), ErrAuthzModeAPIKeyOrSecretMissing()));
  EXPECT_TRUE(newConfiguration({kHost, WithNoAuthorization()}));
}

TEST_F(ConfigTest, ClientFeaturesAccumulate) {
  auto cfg = newConfiguration(
      {kHost, WithNoAuthorization(), WithClientFeatures({"a"}), WithClientFeatures({"b"})});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ClientFeatures, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
}

TEST(ParseTest, IntegersAndDurations) {
  struct IntCase {
    const char* in;
    std::optional<int64_t> want;
  };
  for (const IntCase& c : std::vector<IntCase>{{"30", 30},
                                               {"-7", -7},
                                               {"0x1E", 30},
                                               {"0o17", 15},
                                               {"0b101", 5},
                                               {"010", 8},
                                               {"0", 0},
                                               {"1_000", 1000},
                                               {"0x_1f", 31},
                                               {"9223372036854775807", INT64_MAX},
                                               {"-9223372036854775808", INT64_MIN},
                                               {"9223372036854775808", std::nullopt},
                                               {"08", std::nullopt},
                                               {"_1", std::nullopt},
                                               {"1_", std::nullopt},
                                               {"", std::nullopt},
                                               {"0x", std::nullopt},
                                               {" 1", std::nullopt}}) {
    auto v = detail::ParseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(v) << c.in;
      EXPECT_EQ(*v, *c.want) << c.in;
    } else {
      EXPECT_FALSE(v) << c.in;
    }
  }
  struct DurCase {
    const char* in;
    std::optional<std::chrono::nanoseconds> want;
  };
  for (const DurCase& c : std::vector<DurCase>{{"90s", 90s},
                                               {"1.5h", 90min},
                                               {"-2ms", -2ms},
                                               {"0", 0s},
                                               {"1us", 1us},
                                               {"1\xC2\xB5s", 1us},
                                               {"2h45m0.5s", 2h + 45min + 500ms},
                                               {"90", std::nullopt},
                                               {"1d", std::nullopt},
                                               {"", std::nullopt},
                                               {".s", std::nullopt},
                                               {"3000000h", std::nullopt}}) {
    auto v = DecodeRequestTimeoutDuration(c.in);
    if (c.want) {
      ASSERT_TRUE(v) << c.in;
      EXPECT_EQ(*v, *c.want) << c.in;
    } else {
      EXPECT_FALSE(v) << c.in;
    }
  }
}

}  // namespace
}  // namespace apiclient
