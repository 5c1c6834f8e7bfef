// Interoperability with paramiko, an implementation independent of ours and
// of OpenSSH, for legal behaviour neither of those produces: a guessed key
// exchange packet that guessed wrong, from a server and from a client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh/algorithms.h"
#include "ssh/openssh_test_util.h"
#include "ssh/transport.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"
#include "testing/echo_server.h"
#include "testing/paramiko_peer.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

constexpr uint8_t kMsgGlobalRequest = 80;
constexpr uint8_t kMsgRequestFailure = 82;
constexpr auto kTimeout = std::chrono::seconds(60);

class ParamikoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::ParamikoPeer::Available()) GTEST_SKIP() << "no python3-paramiko";
  }
  vdktest::TempDir dir_;
};

// The server's first key exchange (P-256) is the one chosen, but ours
// (curve25519) differs: its guess is wrong and its guessed reply, which
// cannot be read, is dropped instead of taken for the answer to our init.
TEST_F(ParamikoInterop, ClientDropsServersWrongGuess) {
  vdktest_ssh::Keygen({"-q", "-t", "ed25519", "-N", "", "-f", (dir_.Path() / "host").string()});
  auto server = vdktest::ParamikoPeer::Server(dir_.Path(), {.kex = {kKexECDH256},
                                                            .guess = true,
                                                            .host_key = dir_.Path() / "host",
                                                            .user = "alice",
                                                            .password = "secret"});
  ASSERT_GT(server.Port(), 0);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kTimeout);
  ClientConfig cfg;
  cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
  auto t = Transport::NewClient(c, vdktest_ssh::DialLoopback(server.Port()), cfg);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Negotiated().Kex, kKexECDH256);
  ClientAuthConfig auth;
  auth.User = "alice";
  auth.Password = [] { return errors::Result<std::string>("secret"); };
  auto a = Authenticate(c, **t, auth);
  EXPECT_TRUE(a) << a.error().Message();
  (*t)->Close();
  cancel();
}

// The client's first key exchange (P-256) is the one chosen, but ours
// (curve25519) differs: its guessed init is dropped and the one it sends
// again is answered, once.
TEST_F(ParamikoInterop, ServerDropsClientsWrongGuess) {
  int port = 0;
  const int listener = vdktest::BindLoopback(&port, 1);
  ASSERT_GE(listener, 0);
  auto client = vdktest::ParamikoPeer::Client(
      dir_.Path(), {.kex = {kKexECDH256, kKexCurve25519LibSSH}, .guess = true, .port = port});
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(fd, 0);
  auto stream = NewFdStream(fd, fd, true);
  ASSERT_TRUE(stream);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kTimeout);
  ServerConfig cfg;
  cfg.HostKeys = {vdktest_ssh::HostKeys()[0]};
  auto t = Transport::NewServer(c, *stream, cfg);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Negotiated().Kex, kKexECDH256);
  auto req = (*t)->ReadPacket(c);
  ASSERT_TRUE(req) << req.error().Message();
  Reader r(*req);
  EXPECT_EQ(r.Byte().value_or(0), kMsgGlobalRequest);
  EXPECT_EQ(r.Text().value_or(""), "ping@vdk.test");
  ASSERT_TRUE((*t)->WritePacket(c, Bytes{kMsgRequestFailure}));
  auto out = client.Wait();
  EXPECT_TRUE(out) << out.error().Message();
  auto events = client.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "done") << events.back().dump();
  (*t)->Close();
  cancel();
}

}  // namespace
}  // namespace ssh
