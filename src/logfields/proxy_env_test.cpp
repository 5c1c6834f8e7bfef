#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "logfields/logfields.h"

namespace logfields {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kProxyVars[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                      "https_proxy", "NO_PROXY",   "no_proxy"};

// Clears the six proxy variables for a test and restores them afterwards.
class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVars) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVars) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        setenv(name, it->second.c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  static void Set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ProxyEnvTest, NothingSetGivesNoAttributes) { EXPECT_THAT(WithProxyEnv(), IsEmpty()); }

TEST_F(ProxyEnvTest, LowerCaseIsUsedWhenUpperCaseIsUnsetOrEmpty) {
  Set("http_proxy", "http://lower:3128");
  EXPECT_THAT(WithProxyEnv(), ElementsAre(slog::String("envHttpProxy", "http://lower:3128")));
  Set("HTTP_PROXY", "");
  EXPECT_THAT(WithProxyEnv(), ElementsAre(slog::String("envHttpProxy", "http://lower:3128")));
  Set("HTTP_PROXY", "http://upper:3128");
  EXPECT_THAT(WithProxyEnv(), ElementsAre(slog::String("envHttpProxy", "http://upper:3128")));
}

TEST_F(ProxyEnvTest, AllThreeInOrderWithProxyPasswordsHidden) {
  Set("no_proxy", "localhost,.corp,user:pw@x");
  Set("HTTPS_PROXY", "https://ann:s3cret@proxy:8443");
  Set("http_proxy", "bob:hunter2@proxy:3128");  // no scheme: still a password
  EXPECT_THAT(WithProxyEnv(),
              ElementsAre(slog::String("envHttpProxy", "xxxxx:xxxxx@proxy:3128"),
                          slog::String("envHttpsProxy", "https://xxxxx:xxxxx@proxy:8443"),
                          slog::String("envNoProxy", "localhost,.corp,user:pw@x")));
}

// A name alone may be the whole credential (a token), with or without a
// scheme; a value without a user part is logged as it is.
TEST_F(ProxyEnvTest, ProxyValuesWithoutPasswordHideTheNameOnly) {
  Set("HTTP_PROXY", "proxy.corp:3128");
  Set("https_proxy", "http://user@proxy");
  EXPECT_THAT(WithProxyEnv(), ElementsAre(slog::String("envHttpProxy", "proxy.corp:3128"),
                                          slog::String("envHttpsProxy", "http://xxxxx@proxy")));
  Set("HTTP_PROXY", "TOKEN@proxy.corp:3128");
  EXPECT_THAT(WithProxyEnv()[0], slog::String("envHttpProxy", "xxxxx@proxy.corp:3128"));
}

TEST_F(ProxyEnvTest, PasswordsWithUrlDelimitersAreHidden) {
  Set("HTTPS_PROXY", "user:s3cr/et@proxy:3128");
  Set("HTTP_PROXY", "user:pa?s#s@proxy:3128/");
  EXPECT_THAT(WithProxyEnv(), ElementsAre(slog::String("envHttpProxy", "xxxxx:xxxxx@proxy:3128/"),
                                          slog::String("envHttpsProxy", "xxxxx:xxxxx@proxy:3128")));
  // Looks like a scheme ("user:") with "//" further on: still a password.
  Set("HTTP_PROXY", "user:pw@proxy:3128/?next=http://x");
  EXPECT_THAT(WithProxyEnv()[0],
              slog::String("envHttpProxy", "xxxxx:xxxxx@proxy:3128/?next=http://x"));
}

}  // namespace
}  // namespace logfields
