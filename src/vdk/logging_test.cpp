#include "vdk/logging.h"

#include <gtest/gtest.h>

namespace {

TEST(LoggingTest, SecretOptionValuesAndURLUserPartsAreRedacted) {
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
           // A URL's user part, name and password, wherever a URL is an
           // argument: alone, after "=", after "--", inside a remote command,
           // and without a scheme.
           {{"vdk", "enroll", "--url", "https://someone:pw@host/", "--team=t"},
            {"vdk", "enroll", "--url", "https://xxxxx:xxxxx@host/", "--team=t"}},
           {{"vdk", "enroll", "--url=https://someone:pw@host/v1", "-url=//a:b@h"},
            {"vdk", "enroll", "--url=https://xxxxx:xxxxx@host/v1", "-url=//xxxxx:xxxxx@h"}},
           {{"vdk", "enroll", "--url", "https://TOKEN@host/"},
            {"vdk", "enroll", "--url", "https://xxxxx@host/"}},
           {{"vdk", "enroll", "--url=u:pw@host"}, {"vdk", "enroll", "--url=xxxxx:xxxxx@host"}},
           {{"vdk", "config", "network.forward_proxy", "u:pw@proxy:3128"},
            {"vdk", "config", "network.forward_proxy", "xxxxx:xxxxx@proxy:3128"}},
           {{"vdk", "config", "network.forward_proxy", "TOKEN@proxy:3128"},
            {"vdk", "config", "network.forward_proxy", "xxxxx@proxy:3128"}},
           {{"vdk", "ssh", "ann@host", "--", "curl", "https://u:pw@h/"},
            {"vdk", "ssh", "ann@host", "--", "curl", "https://xxxxx:xxxxx@h/"}},
           {{"vdk", "ssh", "web01", "--command", "curl -x TOKEN@proxy:3128 https://u:pw@h/"},
            {"vdk", "ssh", "web01", "--command",
             "curl -x xxxxx@proxy:3128 https://xxxxx:xxxxx@h/"}},
           // A second user part in one word: in the path, or after a comma.
           {{"vdk", "ssh", "http://a.example/x,//T0KEN@b.example/",
             "--url=http://a.example/,T0KEN@proxy.example:3128"},
            {"vdk", "ssh", "http://a.example/x,//xxxxx@b.example/",
             "--url=http://a.example/,xxxxx@proxy.example:3128"}},
           // A name before a host alone is someone's name, not a credential.
           {{"vdk", "ssh", "ann@web01", "--user", "alice@example.com", "--user=bob@example.com"},
            {"vdk", "ssh", "ann@web01", "--user", "alice@example.com", "--user=bob@example.com"}},
       }) {
    EXPECT_EQ(vdk::RedactArgs(tc.in), tc.want);
  }
}

}  // namespace
