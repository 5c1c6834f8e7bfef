#include "client/useragent/useragent.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "version/version.h"

namespace client::useragent {
namespace {

TEST(FormatTest, AttributesFollowTheRoleAfterASemicolon) {
  struct {
    const char* app;
    std::map<Key, std::string> attrs;
    const char* want;
  } cases[] = {
      {"vdk", {{"k", "n"}, {"o", "da"}}, "P/1.118.1 (vdk; k:n o:da)"},
      {"vdk-helper", {}, "P/1.118.1 (vdk-helper;)"},
      {"", {{"k", "n"}}, "P/1.118.1 (; k:n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format("P", "1.118.1", c.app, c.attrs), c.want);
}

TEST(BuilderTest, RoleAndAttributesSetFromManyThreadsAllShow) {
  DefaultVDK();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      for (int round = 0; round < 50; ++round) {
        Default().SetAttribute("a" + std::to_string(i), std::to_string(round));
        (void)Default().Build();
      }
    });
  }
  for (auto& t : threads) t.join();
  Default().SetAttribute(std::string(kKeyKeyring), "x");
  Default().SetAttribute(std::string(kKeyKeyring), "n");  // replaces

  const std::string ua = BuildFunc()();
  const std::string head = std::string(ProductToken()) + "/" + version::Version() + " (vdk; ";
  EXPECT_TRUE(ua.starts_with(head)) << ua;
  EXPECT_TRUE(ua.ends_with(")")) << ua;
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(ua.find("a" + std::to_string(i) + ":49"), std::string::npos) << ua;
  }
  EXPECT_NE(ua.find("k:n"), std::string::npos);
  EXPECT_EQ(ua.find("k:"), ua.rfind("k:"));

  DefaultVDKHelper();
  EXPECT_NE(Default().Build().find("(vdk-helper; "), std::string::npos);
  DefaultVDKGateway();
  EXPECT_NE(Default().Build().find("(vidazidi; "), std::string::npos);
}

}  // namespace
}  // namespace client::useragent
