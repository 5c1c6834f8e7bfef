#include "clienttrustforwarding/client/client.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <chrono>

#include "rpcstatus/rpcstatus.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace clienttrustforwarding::client {
namespace {

class Peer final : public client_trust_forwarding::ClientTrustForwarding::Service {
  grpc::Status RequestTeamInfo(grpc::ServerContext*,
                               const client_trust_forwarding::TeamInfoRequest*,
                               TeamInfoResponse* resp) override {
    resp->set_id("peer-id");
    resp->set_name("acme");
    resp->set_user("ann");
    resp->set_url("https://acme.example");
    return grpc::Status::OK;
  }
};

TEST(TrustForwardingClientTest, AsksThePeerOnTheUnixSocket) {
  vdktest::TempDir tmp;
  const std::string sock = (tmp.Path() / "peer.sock").string();
  Peer peer;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + sock, grpc::InsecureServerCredentials());
  builder.RegisterService(&peer);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  vdktest::ScopedEnv env("VDK_AUTH_SOCK", sock);
  auto client = MakeClient(ctx::Background(), "");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto info = (*client)->TeamInfoRequest(c);
  cancel();
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->id(), "peer-id");
  EXPECT_EQ(info->name(), "acme");
  EXPECT_EQ(info->user(), "ann");
  EXPECT_EQ(info->url(), "https://acme.example");
  server->Shutdown();
}

TEST(TrustForwardingClientTest, NoSocketFailsAtMakingOrAtTheFirstCall) {
  vdktest::ScopedEnv unset("VDK_AUTH_SOCK", std::nullopt);
  EXPECT_EQ(GetSocketFile(), "");
  auto none = MakeClient(ctx::Background(), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "invalid socket file");

  vdktest::TempDir tmp;
  auto client = MakeClient(ctx::Background(), (tmp.Path() / "nobody.sock").string());
  ASSERT_TRUE(client.has_value());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto info = (*client)->TeamInfoRequest(c);
  cancel();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(rpcstatus::CodeOf(info.error()), rpcstatus::Code::kUnavailable);
}

}  // namespace
}  // namespace clienttrustforwarding::client
