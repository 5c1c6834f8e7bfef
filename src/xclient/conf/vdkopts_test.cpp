#include "xclient/conf/vdkopts.h"

#include <gtest/gtest.h>

#include <any>

#include "sshutils/conf/defaults.h"

namespace xclient::conf {
namespace {

TEST(VDKOpts, AbsentIsStoredOnceAndSetReplaces) {
  sshutils::conf::Host host;
  auto first = GetVDKOpts(host);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->SavePrivatekeyPasswords.has_value());
  EXPECT_FALSE(first->AgentEnable.has_value());
  EXPECT_TRUE(first->AgentKeys.empty());
  EXPECT_EQ(GetVDKOpts(host), first);

  auto mine = std::make_shared<VardekoOptions>();
  mine->AgentEnable = true;
  mine->AgentKeys = {"/k1"};
  SetVDKOpts(host, mine);
  EXPECT_EQ(GetVDKOpts(host), mine);
}

TEST(VDKOpts, ValueOfAnotherKindIsReplaced) {
  sshutils::conf::Host host;
  sshutils::conf::SetCustomOpts(host, kVardekoOptionsNamespace,
                                std::make_shared<std::any>(std::string("x")));
  auto opts = GetVDKOpts(host);
  ASSERT_NE(opts, nullptr);
  EXPECT_EQ(GetVDKOpts(host), opts);
}

}  // namespace
}  // namespace xclient::conf
