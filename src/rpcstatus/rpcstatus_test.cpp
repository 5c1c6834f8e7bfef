#include "rpcstatus/rpcstatus.h"

#include <gtest/gtest.h>

namespace rpcstatus {
namespace {

TEST(RPCStatusTest, ReadsLikeTheRPCLayerAndIsFoundThroughWrapping) {
  errors::Error e = New(Code::kUnavailable, "connection refused");
  EXPECT_EQ(e.Message(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(CodeOf(errors::Errorf("dial: %w", e)), Code::kUnavailable);
  EXPECT_EQ(CodeOf(errors::New("plain")), std::nullopt);
  EXPECT_EQ(CodeOf(errors::Error()), std::nullopt);
  EXPECT_EQ(CodeName(Code::kUnauthenticated), "Unauthenticated");
  EXPECT_EQ(CodeName(static_cast<Code>(42)), "Code(42)");
}

}  // namespace
}  // namespace rpcstatus
