// The gateway manager's schema as registered, and its wire form: the one-of
// members under 100 and 101, varints of both signs, presence of the nested
// configuration.
#include "svc/gwmanager/gwmanager.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "gwmanager.pb.h"
#include "text/hex.h"

namespace svc::gwmanager {
namespace {

TEST(GatewayManagerTest, SchemaIsRegistered) {
  const auto* file = Register();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->name(), "gwmanager.proto");
  EXPECT_EQ(file->package(), "gwmanager");
  EXPECT_EQ(file->message_type_count(), 6);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->enum_type_count(), 0);
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      "gwmanager.GatewayManager");
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(svc->method_count(), 2);
  EXPECT_TRUE(svc->FindMethodByName("Stream")->server_streaming());
  EXPECT_FALSE(svc->FindMethodByName("DecryptInit")->server_streaming());
}

TEST(GatewayManagerTest, WireForm) {
  struct Case {
    const char* name;
    std::string wire, want_hex;
  };
  ::gwmanager::StreamResponse tls, open, none;
  tls.mutable_tls_config();
  open.mutable_open_listener()->set_listen_port(4294967295u);
  open.mutable_open_listener()->set_unix_fd_num(-1);
  const Case cases[] = {
      {"tls_config", tls.SerializeAsString(), "a20600"},
      // unix_fd_num -1: ten varint bytes; listen_port: five.
      {"open_listener", open.SerializeAsString(), "aa061108ffffffffffffffffff0120ffffffff0f"},
      {"neither", none.SerializeAsString(), ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(text::HexEncode(tc.wire), tc.want_hex) << tc.name;
  }
  ::gwmanager::StreamResponse read;
  ASSERT_TRUE(read.ParseFromString(open.SerializeAsString()));
  ASSERT_TRUE(read.has_open_listener());
  EXPECT_FALSE(read.open_listener().has_initial_tls_config());
  EXPECT_EQ(read.open_listener().unix_fd_num(), -1);
  EXPECT_EQ(read.open_listener().listen_port(), 4294967295u);
  ASSERT_TRUE(read.ParseFromString(none.SerializeAsString()));
  EXPECT_EQ(read.resp_case(), ::gwmanager::StreamResponse::RESP_NOT_SET);
}

}  // namespace
}  // namespace svc::gwmanager
