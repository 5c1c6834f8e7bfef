#include "local/sshclient/proxy_command.h"

#include <gtest/gtest.h>

namespace local::sshclient {
namespace {

TEST(InternalProxyCommandTest, ReadsAnyObjectAndWritesCompactHostFirst) {
  struct Case {
    std::string text;
    std::string host, method;
  };
  const Case cases[] = {
      {R"({"host":"VARDEKO-SYNTHESIZED-HOP-0","port_forward_method":"netcat"})",
       "VARDEKO-SYNTHESIZED-HOP-0", "netcat"},
      {R"({ "port_forward_method" : "native", "host" : "a" })", "a", "native"},
      {R"({"host":"b","extra":[1,{"x":2}]})", "b", ""},
      {R"({"host":null})", "", ""},
      {"{}", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto p = ParseInternalProxyCommand(tc.text);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->Host, tc.host);
    EXPECT_EQ(p->PortForwardMethod, tc.method);
  }
  EXPECT_EQ((InternalProxyCommand{"hop<1>", "native"}).String(),
            R"({"host":"hop\u003c1\u003e","port_forward_method":"native"})");
  EXPECT_EQ(ParseInternalProxyCommand(InternalProxyCommand{"h \"q\"", "nc"}.String())->Host,
            "h \"q\"");
}

TEST(InternalProxyCommandTest, RefusesWhatIsNotOneObjectOfTexts) {
  for (std::string text : {"", "{", "[]", R"("host")", R"({"host":1})",
                           R"({"port_forward_method":true})", R"({"host":"a"} x)"}) {
    SCOPED_TRACE(text);
    auto p = ParseInternalProxyCommand(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message().rfind("invalid internal ProxyCommand: ", 0), 0u);
  }
  EXPECT_FALSE(ParseInternalProxyCommand(std::string(kMaxInternalProxyCommand + 1, ' ')));
  // Every cut of a written command is refused, never read as another one.
  const std::string whole = InternalProxyCommand{"h\u00e4", "netcat"}.String();
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(ParseInternalProxyCommand(whole.substr(0, n)).has_value()) << n;
  }
}

TEST(InternalProxyCommandTest, OnlyALeadingBraceMarksIt) {
  EXPECT_TRUE(IsInternalProxyCommand(R"({"host":"a"})"));
  EXPECT_FALSE(IsInternalProxyCommand(R"( {"host":"a"})"));
  EXPECT_FALSE(IsInternalProxyCommand("ssh -W %h:%p bastion"));
  EXPECT_FALSE(IsInternalProxyCommand(""));
}

}  // namespace
}  // namespace local::sshclient
