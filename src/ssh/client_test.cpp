// Client against the real sshd: dial, a session, close and wait.
#include "ssh/client.h"

#include <gtest/gtest.h>

#include "ssh/connection_msgs.h"
#include "ssh/transport_test_util.h"
#include "testing/files.h"
#include "testing/sshd_server.h"

namespace ssh {
namespace {

TEST(ClientTest, RunsSessionsUntilClosedAndReportsTheEnd) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  vdktest::SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30)).first;
  ClientConfig cfg;
  cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
  auto key = ParsePrivateKey(vdktest::ReadFile(sshd.ClientKeyPath()));
  ASSERT_TRUE(key);
  ClientAuthConfig auth;
  auth.User = sshd.User();
  auth.Signers = {*key};
  const auto remote = netaddr::Addr::TCP("127.0.0.1", uint16_t(sshd.Port()));
  auto client = Client::Dial(c, vdktest_ssh::DialLoopback(sshd.Port()), cfg, auth, {{}, remote});
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->RemoteAddr(), remote);
  EXPECT_EQ((*client)->SessionID().size(), 32u);  // a SHA-256 exchange hash

  auto ch = (*client)->OpenChannel(c, kChannelSession);
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->SendRequest(c, "exec", true, StringPayload("echo hi")).value_or(false));
  uint8_t buf[16];
  auto n = (*ch)->Read(c, buf);
  ASSERT_TRUE(n && *n == 3);

  auto short_wait = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(50)).first;
  EXPECT_FALSE((*client)->Wait(short_wait));  // still running
  (*client)->Close();
  (*client)->Close();
  EXPECT_TRUE((*client)->Wait(c));
  EXPECT_FALSE((*client)->OpenChannel(c, kChannelSession));

  // A refused login closes the stream and makes no client.
  auth.Signers.clear();
  EXPECT_FALSE(Client::Dial(c, vdktest_ssh::DialLoopback(sshd.Port()), cfg, auth));
}

TEST(ClientTest, AChannelThatOutlivesItsClientFailsCleanly) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  vdktest::SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  auto c = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30)).first;
  ClientConfig cfg;
  cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
  auto key = ParsePrivateKey(vdktest::ReadFile(sshd.ClientKeyPath()));
  ASSERT_TRUE(key);
  ClientAuthConfig auth;
  auth.User = sshd.User();
  auth.Signers = {*key};
  auto client = Client::Dial(c, vdktest_ssh::DialLoopback(sshd.Port()), cfg, auth);
  ASSERT_TRUE(client) << client.error().Message();
  auto ch = (*client)->OpenChannel(c, kChannelSession);
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->SendRequest(c, "exec", true, StringPayload("cat")).value_or(false));
  client->reset();  // the last owner of the client: it is freed here

  uint8_t buf[16];
  auto n = (*ch)->Read(c, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), ErrConnectionClosed())) << n.error().Message();
  auto w = (*ch)->Write(c, AsBytes(std::string("late")));
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrConnectionClosed())) << w.error().Message();
  EXPECT_FALSE((*ch)->SendRequest(c, "signal", false, StringPayload("TERM")));
  EXPECT_FALSE((*ch)->CloseWrite(c));
  EXPECT_TRUE((*ch)->Close(c));
  ch->reset();
}

}  // namespace
}  // namespace ssh
