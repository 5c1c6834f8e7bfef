/*
 * Checks what an in-process client does before any SSH handshake: what the shared null callbacks
 * answer, which settings the client reads from its host block, and how closing it behaves. The
 * clients sit on one end of a socket pair, so no server is needed and the peer end shows what
 * closing did to the stream. Connect is not called here, so nothing below exercises authentication
 * or host-key checking.
 */
#include "local/sshclient/client.h"

#include <gtest/gtest.h>

#include "ssh/transport_test_util.h"
#include "sshutils/errors.h"

namespace local::sshclient {
namespace {

TEST(NullCallbacksTest, RefuseEverythingWithoutCallingACheckerOrWaivingChecks) {
  const Callbacks& null = NullCallbacks();
  EXPECT_EQ(&null, &NullCallbacks());  // one value for the process
  ASSERT_EQ(null.PubkeyAuthCallbacks.size(), 1u);
  // Shared by both checker lambdas below, so one assertion at the end covers the password and the
  // keyboard-interactive path.
  bool checked = false;
  auto pw = null.PasswordCallback(ctx::Background(), "t", "u", [&](const std::string&) {
    checked = true;
    return errors::Result<bool>(true);
  });
  ASSERT_FALSE(pw.has_value());
  EXPECT_TRUE(errors::Is(pw.error(), sshutils::ErrNoMorePrompts()));
  auto kb = null.KBInteractiveCallback(ctx::Background(), "t", "u", {{"Q", false}},
                                       [&](const std::vector<std::string>&) {
                                         checked = true;
                                         return errors::Result<bool>(true);
                                       });
  ASSERT_FALSE(kb.has_value());
  EXPECT_TRUE(errors::Is(kb.error(), sshutils::ErrNoMorePrompts()));
  EXPECT_FALSE(checked);
  auto add = null.AllowAddHostKeyCallback(ctx::Background(), "h", "a", "f", "t",
                                          sshutils::PromptNewHost, std::nullopt, std::nullopt);
  ASSERT_FALSE(add.has_value());
  EXPECT_TRUE(errors::Is(add.error(), sshutils::ErrNoMorePrompts()));
  auto skip = null.AllowSkipHostKeyVerificationCallback("h", "a");
  ASSERT_TRUE(skip.has_value());
  EXPECT_FALSE(*skip);
  null.WarningCallback("ignored %s", {});
  // Emptiness matters here: clientConfig installs its own known_hosts check when HostKeyCallback
  // is empty, and a callback set here would replace that check.
  EXPECT_FALSE(null.HostKeyCallback);
  EXPECT_FALSE(null.BannerCallback);
}

TEST(InProcessClientTest, ReadsItsBlockAndCloseEndsItOnce) {
  auto [ours, peer] = vdktest_ssh::SocketPair();
  auto block = std::make_unique<sshutils::conf::Host>();
  block->User = "deploy";
  block->ForwardAgent = true;
  block->ServerAliveInterval = 15;
  block->ServerAliveCountMax = 5;
  auto client = NewInProcessClientWithCallbacks("db1.example", std::move(block), ours, false,
                                                NullCallbacks());
  ASSERT_TRUE(client.has_value());
  InProcessClient& c = **client;
  EXPECT_EQ(c.GetTarget(), "db1.example");
  EXPECT_EQ(c.GetUser(), "deploy");
  EXPECT_TRUE(c.IsForwardAgentEnabled());
  EXPECT_EQ(c.ServerAliveInterval(), std::chrono::seconds(15));
  EXPECT_EQ(c.ServerAliveCountMax(), 5);
  EXPECT_EQ(c.AProvider, nullptr);
  // Taken before Close, so the same handle is seen to go from unfired to fired.
  auto done = c.Done();
  EXPECT_FALSE(done->Fired());

  EXPECT_TRUE(c.Close().has_value());
  EXPECT_TRUE(done->Fired());
  EXPECT_TRUE(c.Close().has_value());  // idempotent
  EXPECT_TRUE(c.Err().IsNil());
  // The stream is closed: the far end reads its end.
  uint8_t buf[1];
  auto n = peer->Read(ctx::Background(), buf);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  // End of stream is a successful read of 0 bytes, not an error.
  EXPECT_EQ(*n, 0u);
}

TEST(InProcessClientTest, ABlockWithoutSettingsHasNoUserNoForwardingNoKeepAlive) {
  auto [ours, peer] = vdktest_ssh::SocketPair();
  InProcessClient c("h", std::make_unique<sshutils::conf::Host>(), ours, true, NullCallbacks());
  EXPECT_EQ(c.GetUser(), "");
  EXPECT_FALSE(c.IsForwardAgentEnabled());
  EXPECT_EQ(c.ServerAliveInterval(), std::chrono::seconds(0));
  // Unlike the interval, which falls to zero, an unset count takes a named default. ConnectWith
  // hands both to ServerAlive::Start.
  EXPECT_EQ(c.ServerAliveCountMax(), kDefaultServerAliveCountMax);
  EXPECT_TRUE(c.proxyMode());
}

}  // namespace
}  // namespace local::sshclient
