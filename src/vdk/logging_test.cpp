#include "vdk/logging.h"

#include <gtest/gtest.h>

namespace {

TEST(LoggingTest, SecretOptionValuesAreRedactedInBothForms) {
  using V = std::vector<std::string>;
  const std::string r(vdk::kRedacted);
  struct Case {
    V in, want;
  };
  for (const Case& tc : std::vector<Case>{
           {{"vdk", "secrets", "create", "--key", "k", "--value", "s3cret", "--name=n"},
            {"vdk", "secrets", "create", "--key", "k", "--value", r, "--name=n"}},
           {{"vdk", "secrets", "create", "--value=s3cret", "-value", "x"},
            {"vdk", "secrets", "create", "--value=" + r, "-value", r}},
           {{"vdk", "fleet", "enroll", "--token", "t"}, {"vdk", "fleet", "enroll", "--token", r}},
           {{"vdk", "saas", "update", "--new-password=p"},
            {"vdk", "saas", "update", "--new-password=" + r}},
           {{"vdk", "ssh", "--", "--value", "x"}, {"vdk", "ssh", "--", "--value", "x"}},
           {{"vdk", "config", "--value"}, {"vdk", "config", "--value"}},
           {{"vdk", "--tokens", "x"}, {"vdk", "--tokens", "x"}},
           // A URL's password, wherever a URL is an argument.
           {{"vdk", "enroll", "--url", "https://someone:pw@host/", "--team=t"},
            {"vdk", "enroll", "--url", "https://someone:xxxxx@host/", "--team=t"}},
           {{"vdk", "enroll", "--url=https://someone:pw@host/v1", "-url=//a:b@h"},
            {"vdk", "enroll", "--url=https://someone:xxxxx@host/v1", "-url=//a:xxxxx@h"}},
           {{"vdk", "ssh", "ann@host", "--", "curl", "https://u:pw@h/"},
            {"vdk", "ssh", "ann@host", "--", "curl", "https://u:xxxxx@h/"}},
           {{"vdk", "enroll", "--url", "https://someone@host/"},
            {"vdk", "enroll", "--url", "https://someone@host/"}},
       }) {
    EXPECT_EQ(vdk::RedactArgs(tc.in), tc.want);
  }
}

}  // namespace
