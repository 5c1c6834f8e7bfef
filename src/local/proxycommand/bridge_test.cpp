// The bridge between two SSH peers of our own, so that each side can do
// what the real tools rarely do: the local side is a client on the bridge's
// standard input and output, the target side a server behind a scripted
// target dialer. Set-up batching and the agent request, refusals with the
// destination's reason, agent channels without an agent, global requests
// both ways, the target closing first, terminator mode and dial failures.
#include "local/proxycommand/bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "appdir/appdir.h"
#include "client/sdk/errors.h"
#include "ssh/connection_msgs.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"
#include "stream/fdconn.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "vdk/interaction/activities.h"
#include "vdk/interaction/noninteractive.h"

namespace local::proxycommand {
namespace {

using std::chrono::seconds;

std::string Text(const ssh::Bytes& b) { return std::string(b.begin(), b.end()); }

ssh::ConnectionConfig Accepting() {
  ssh::ConnectionConfig cc;
  cc.AcceptChannels = true;
  cc.AcceptGlobalRequests = true;
  return cc;
}

// Our client over s, as "u" with the none method, taking the peer's
// channels and requests.
std::shared_ptr<ssh::Client> ClientOver(const ctx::Context& c, std::shared_ptr<ssh::Stream> s) {
  ssh::ClientConfig cfg;
  cfg.HostKeyCallback = [](const ssh::PublicKey&) { return errors::Status(); };
  auto t = ssh::Transport::NewClient(c, std::move(s), cfg);
  if (!t) return nullptr;
  ssh::ClientAuthConfig auth;
  auth.User = "u";
  if (!ssh::Authenticate(c, **t, auth)) return nullptr;
  auto made = ssh::Client::New(std::move(*t), {}, Accepting());
  return made ? *made : nullptr;
}

// The target: a server of ours on one end of a socket pair, the bridge's
// client on the other; each connection is closed when the dial context
// ends, and then Done fires.
class ScriptedDialer : public FakeClientDialer {
 public:
  errors::Error dial_error;
  std::shared_ptr<ssh::Client> target;  // the target's end
  std::shared_ptr<ssh::Keyring> agent;
  std::atomic<bool> want_agent{false};
  std::atomic<int> forward_agent_calls{0};

  ~ScriptedDialer() override {
    if (closer_.joinable()) closer_.join();
  }
  errors::Status ConfirmToExit(const ctx::Context&) override { return {}; }
  errors::Result<PeerConn> Dial(const ctx::Context& c) override {
    if (!dial_error.IsNil()) {
      done_->Fire();  // never connected: ended from the start
      return errors::Fail(dial_error);
    }
    auto [a, b] = vdktest_ssh::SocketPair();
    std::thread server([&, b = b] {
      ssh::ServerConfig cfg;
      cfg.HostKeys = {vdktest_ssh::HostKeys()[0]};
      auto t = ssh::Transport::NewServer(c, b, cfg);
      if (!t) return;
      ssh::ServerAuthConfig auth;
      auth.NoneCallback = [](const std::string&) { return ssh::AuthDecision::kSuccess; };
      if (!ssh::ServeAuthentication(c, **t, auth)) return;
      if (auto made = ssh::Client::New(std::move(*t), {}, Accepting())) target = *made;
    });
    auto conn = ClientOver(c, a);
    server.join();
    if (!conn || !target) return errors::Fail(errors::New("target handshake failed"));
    closer_ = std::thread([this, conn, c] {
      c.Wait();
      conn->Close();
      done_->Fire();
    });
    return conn;
  }
  std::shared_ptr<const conc::Event> Done() const override { return done_; }
  errors::Error Err() const override { return {}; }
  errors::Result<std::shared_ptr<ssh::Keyring>> ForwardAgent(const ctx::Context& c,
                                                             ssh::Channel& session,
                                                             bool want) override {
    ++forward_agent_calls;
    want_agent = want;
    if (!want) return std::shared_ptr<ssh::Keyring>();
    auto ok = session.SendRequest(c, "auth-agent-req@openssh.com", true);
    if (!ok) return errors::Fail(ok.error());
    return agent;
  }
  errors::Result<ClientTrust> ForwardClientTrust(const ctx::Context&) override {
    return ClientTrust{};
  }
  errors::Result<bool> HandleForwardedLocalStream(
      const ctx::Context&, const std::shared_ptr<ssh::NewChannel>&) override {
    return false;
  }

 private:
  std::shared_ptr<conc::Event> done_ = std::make_shared<conc::Event>();
  std::thread closer_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdir::SetCurrent(appdir::New(appdir::kAppName));
    vdk::interaction::SetUser(vdk::interaction::NewNonInteractive());
  }
  void TearDown() override {
    if (local_) local_->Close();
    if (dialer_->target) dialer_->target->Close();
    if (served_.valid()) (void)served_.wait_for(seconds(30));
  }

  // Starts the bridge on one end of a socket pair and connects the local
  // client on the other (not when connect is false).
  void Start(bool connect = true) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto io = stream::FdConn::FromSocket(fds[0]);
    ASSERT_TRUE(io);
    BridgeSettings s;
    s.Target = "someone@target.example";
    s.Dialer = dialer_;
    s.CleanupDelay = std::chrono::milliseconds(50);
    bridge_ = NewBridgeServer(ctx::Background(), slog::Default(), std::move(s));
    served_ = std::async(std::launch::async,
                         [this, io = *io] { return bridge_->ListenAndServe(io, io); });
    auto theirs = ssh::NewFdStream(fds[1], fds[1], true);
    ASSERT_TRUE(theirs);
    if (!connect) return;
    local_ = ClientOver(c_, *theirs);
    ASSERT_TRUE(local_);
  }
  errors::Status Result() {
    EXPECT_EQ(served_.wait_for(seconds(30)), std::future_status::ready);
    return served_.get();
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  vdktest::TempDir home_;
  vdktest::ScopedEnv home_env_{"HOME", home_.Path().string()};
  vdktest::ScopedEnv key_size_{"VDK_PROXY_CMD_HOST_KEY_SIZE", "2048"};
  std::shared_ptr<ScriptedDialer> dialer_ = std::make_shared<ScriptedDialer>();
  std::unique_ptr<ProxyService> bridge_;
  std::future<errors::Status> served_;
  std::shared_ptr<ssh::Client> local_;
};

TEST_F(BridgeTest, SetUpRequestsAreBatchedAndTheAgentRequestIsAnsweredHere) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto session = local_->OpenChannel(c_, "session");
  ASSERT_TRUE(session) << session.error().Message();
  std::vector<std::string> seen;
  std::thread target([&] {
    auto nc = dialer_->target->Conn().AcceptChannel(c_);
    ASSERT_TRUE(nc);
    auto ch = nc->Accept(c_, {}, ssh::ChannelRequests::kRead);
    ASSERT_TRUE(ch);
    while (true) {
      auto r = (*ch)->NextRequest(c_);
      if (!r) return;
      seen.push_back(r->Type + (r->WantReply ? "?" : ""));
      if (r->WantReply) (void)(*ch)->Reply(c_, true);
      if (r->Type == "exec") {
        (void)(*ch)->Write(c_, ssh::AsBytes("done"));
        (void)(*ch)->Close(c_);
        return;
      }
    }
  });
  auto pty = (*session)->SendRequest(c_, "pty-req", true);
  ASSERT_TRUE(pty);
  EXPECT_TRUE(*pty);  // the target's answer, fetched before more is read
  ASSERT_TRUE((*session)->SendRequest(c_, "env", false));
  ASSERT_TRUE((*session)->SendRequest(c_, "Shell", false));  // not a start: case counts
  auto agent = (*session)->SendRequest(c_, "auth-agent-req@openssh.com", true);
  ASSERT_TRUE(agent);
  EXPECT_FALSE(*agent);  // answered by the bridge itself
  auto exec = (*session)->SendRequest(c_, "exec", true);
  ASSERT_TRUE(exec);
  EXPECT_TRUE(*exec);
  uint8_t buf[16];
  auto n = (*session)->Read(c_, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "done");
  target.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"pty-req?", "env", "Shell",
                                            "auth-agent-req@openssh.com?", "exec?"}));
  EXPECT_TRUE(dialer_->want_agent);
  EXPECT_EQ(dialer_->forward_agent_calls, 1);
}

TEST_F(BridgeTest, WithoutTheQueueASessionIsRelayedAsItComes) {
  vdktest::ScopedEnv skip("VDK_SKIP_BRIDGE_QUEUE", "1");
  ASSERT_NO_FATAL_FAILURE(Start());
  // The open reaches the target before the local side hears back.
  std::thread target([&] {
    auto nc = dialer_->target->Conn().AcceptChannel(c_);
    ASSERT_TRUE(nc);
    auto ch = nc->Accept(c_, {}, ssh::ChannelRequests::kRead);
    ASSERT_TRUE(ch);
    auto r = (*ch)->NextRequest(c_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, "auth-agent-req@openssh.com");  // passed on, not answered here
    (void)(*ch)->Reply(c_, true);
  });
  auto session = local_->OpenChannel(c_, "session");
  ASSERT_TRUE(session) << session.error().Message();
  auto agent = (*session)->SendRequest(c_, "auth-agent-req@openssh.com", true);
  target.join();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(*agent);
  EXPECT_EQ(dialer_->forward_agent_calls, 0);
}

TEST_F(BridgeTest, ALocalSshLeavingMidHandshakeEndsTheBridgeAndClosesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(Start(false));  // the local end is dropped at once
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("bridge listen failed: ")) << r.error().Message();
  EXPECT_TRUE(dialer_->Done()->Wait(c_));
  EXPECT_TRUE(dialer_->target->Wait(c_) || !c_.Done());
}

TEST_F(BridgeTest, RefusalsCarryTheDestinationsReasonAndAgentChannelsNeedAnAgent) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::thread target([&] {
    auto nc = dialer_->target->Conn().AcceptChannel(c_);
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->Type(), "direct-tcpip");
    (void)nc->Reject(c_, ssh::kOpenAdministrativelyProhibited, "not here");
  });
  auto refused = local_->OpenChannel(c_, "direct-tcpip", ssh::AsBytes("somewhere"));
  target.join();
  ASSERT_FALSE(refused);
  auto why = errors::As<ssh::OpenError>(refused.error());
  ASSERT_TRUE(why) << refused.error().Message();
  EXPECT_EQ(why->Reason, ssh::kOpenAdministrativelyProhibited);
  EXPECT_EQ(why->Message, "not here");

  auto agent = dialer_->target->OpenChannel(c_, "auth-agent@openssh.com");
  ASSERT_FALSE(agent);
  why = errors::As<ssh::OpenError>(agent.error());
  ASSERT_TRUE(why) << agent.error().Message();
  EXPECT_EQ(why->Reason, ssh::kOpenConnectFailed);
  EXPECT_EQ(why->Message, kAgentDeniedMessage);

  // Any other type of the target reaches the local side unchanged.
  std::thread local([&] {
    auto nc = local_->Conn().AcceptChannel(c_);
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->Type(), "x11");
    EXPECT_EQ(Text(nc->ExtraData()), "display");
    (void)nc->Accept(c_);
  });
  auto x11 = dialer_->target->OpenChannel(c_, "x11", ssh::AsBytes("display"));
  local.join();
  EXPECT_TRUE(x11) << x11.error().Message();
}

TEST_F(BridgeTest, GlobalRequestsTravelBothWaysWithTheirAnswersButTheTargetsHostKeysStop) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::thread target([&] {
    auto r = dialer_->target->Conn().NextGlobalRequest(c_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, "tcpip-forward");
    EXPECT_EQ(Text(r->Payload), "spec");
    (void)dialer_->target->Conn().ReplyGlobal(c_, true, ssh::AsBytes("port"));
  });
  auto up = local_->Conn().SendGlobalRequest(c_, "tcpip-forward", true, ssh::AsBytes("spec"));
  target.join();
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE(up->OK);
  EXPECT_EQ(Text(up->Payload), "port");

  std::thread local([&] {
    auto r = local_->Conn().NextGlobalRequest(c_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, "keepalive@openssh.com");
    (void)local_->Conn().ReplyGlobal(c_, false);
  });
  // The target's host-key announcement is for its own client, which the
  // local ssh is not: it stops at the bridge.
  ASSERT_TRUE(dialer_->target->Conn().SendGlobalRequest(c_, "hostkeys-00@openssh.com", false,
                                                        ssh::AsBytes("keys")));
  auto down = dialer_->target->Conn().SendGlobalRequest(c_, "keepalive@openssh.com", true);
  local.join();
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_FALSE(down->OK);
}

// The local ssh's promise to open no further session is kept at the bridge,
// as sshd keeps it: relayed, it could reach the target before the session
// the bridge opens there for the local ssh.
TEST_F(BridgeTest, NoMoreSessionsStopsAtTheBridgeWhichRefusesLaterSessions) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::thread target([&] {
    auto r = dialer_->target->Conn().NextGlobalRequest(c_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, "tcpip-forward");
    (void)dialer_->target->Conn().ReplyGlobal(c_, true);
  });
  auto promised = local_->Conn().SendGlobalRequest(c_, "no-more-sessions@openssh.com", true);
  ASSERT_TRUE(promised) << promised.error().Message();
  EXPECT_TRUE(promised->OK);
  auto up = local_->Conn().SendGlobalRequest(c_, "tcpip-forward", true, ssh::AsBytes("spec"));
  target.join();
  ASSERT_TRUE(up) << up.error().Message();

  auto refused = local_->OpenChannel(c_, "session");
  ASSERT_FALSE(refused);
  auto why = errors::As<ssh::OpenError>(refused.error());
  ASSERT_TRUE(why) << refused.error().Message();
  EXPECT_EQ(why->Reason, ssh::kOpenAdministrativelyProhibited);
  // Other channels still pass.
  std::thread accept([&] {
    auto nc = dialer_->target->Conn().AcceptChannel(c_);
    ASSERT_TRUE(nc);
    EXPECT_EQ(nc->Type(), "direct-tcpip");
    (void)nc->Accept(c_);
  });
  auto tunnel = local_->OpenChannel(c_, "direct-tcpip", ssh::AsBytes("somewhere"));
  accept.join();
  EXPECT_TRUE(tunnel) << tunnel.error().Message();
}

TEST_F(BridgeTest, TheTargetClosingFirstClosesTheLocalSide) {
  ASSERT_NO_FATAL_FAILURE(Start());
  dialer_->target->Close();
  (void)local_->Wait(c_);
  EXPECT_FALSE(c_.Done()) << "the local connection should end";
  EXPECT_TRUE(Result());
}

// The target's side of one session that hangs up as small servers do:
// accepts it, answers its exec, sends bytes of output (byte i is i % 256),
// exit status 0, EOF and CLOSE, and ends its connection a moment later, as
// such servers do. Closing at once would make the target's kernel answer the
// bridge's window adjustments still unread with a reset, which discards what
// the bridge's kernel holds unread: lost in the network, not in the bridge.
void ServeOutputAndHangUp(const ctx::Context& c, ssh::Client& target, size_t bytes) {
  auto nc = target.Conn().AcceptChannel(c);
  ASSERT_TRUE(nc);
  auto ch = nc->Accept(c, {}, ssh::ChannelRequests::kRead);
  ASSERT_TRUE(ch);
  while (true) {
    auto r = (*ch)->NextRequest(c);
    ASSERT_TRUE(r);
    if (r->WantReply) {
      ASSERT_TRUE((*ch)->Reply(c, true));
    }
    if (r->Type == "exec") break;
  }
  ssh::Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(i % 256);
  ASSERT_TRUE((*ch)->Write(c, out));
  ASSERT_TRUE((*ch)->SendRequest(c, "exit-status", false, ssh::Uint32Payload(0)));
  ASSERT_TRUE((*ch)->CloseWrite(c));
  ASSERT_TRUE((*ch)->Close(c));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  target.Close();
}

// More than the local side's window: part of it waits in the bridge.
constexpr size_t kHeldOutput = 3 * 1024 * 1024;

// The local side's session runs a command on a target that sends
// kHeldOutput bytes and hangs up; nothing is read yet on return.
void ExecOnATargetThatHangsUp(const ctx::Context& c, ssh::Client& local, ssh::Client& target,
                              std::shared_ptr<ssh::Channel>& session) {
  auto opened = local.OpenChannel(c, "session", {}, ssh::ChannelRequests::kRead);
  ASSERT_TRUE(opened) << opened.error().Message();
  session = *opened;
  std::thread served([&] { ServeOutputAndHangUp(c, target, kHeldOutput); });
  auto exec = session->SendRequest(c, "exec", true, ssh::StringPayload("produce"));
  served.join();
  ASSERT_TRUE(exec && *exec);
}

TEST_F(BridgeTest, WhatAHangingUpTargetSentStillReachesTheLocalSideThenTheBridgeEnds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::shared_ptr<ssh::Channel> session;
  ASSERT_NO_FATAL_FAILURE(ExecOnATargetThatHangsUp(c_, *local_, *dialer_->target, session));
  // Nothing read yet while the bridge learns that the target has gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string got;
  std::vector<uint8_t> buf(64 * 1024);
  while (true) {
    auto n = session->Read(c_, buf);
    ASSERT_TRUE(n) << n.error().Message() << " after " << got.size();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  ASSERT_EQ(got.size(), kHeldOutput);
  size_t bad = 0;
  while (bad < got.size() && uint8_t(got[bad]) == uint8_t(bad % 256)) ++bad;
  EXPECT_EQ(bad, got.size()) << "the output differs from byte " << bad;
  auto status = session->NextRequest(c_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Type, "exit-status");
  auto code = ssh::ParseUint32Payload(status->Payload);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  // Every channel has passed on what it held: the bridge ends by itself.
  EXPECT_TRUE(Result());
}

TEST_F(BridgeTest, ALocalSideThatLeavesWithoutReadingEndsTheBridgeAfterTheTargetHungUp) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::shared_ptr<ssh::Channel> session;
  ASSERT_NO_FATAL_FAILURE(ExecOnATargetThatHangsUp(c_, *local_, *dialer_->target, session));
  local_->Close();
  EXPECT_TRUE(Result());
}

TEST_F(BridgeTest, TerminatorModeAcceptsAndClosesChannelsThenEndsWithoutError) {
  dialer_->dial_error = errors::Errorf(
      "access conditions not met: %w",
      errors::Make(client::sdk::ConditionalError{"access request sent", {"In Progress", "ar-1"}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  auto session = local_->OpenChannel(c_, "session");
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_TRUE((*session)->WaitClosed(c_));
  // A request it does not handle is refused, and the next one still gets
  // its own answer.
  auto other = local_->Conn().SendGlobalRequest(c_, "keepalive@openssh.com", true);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE(other->OK);
  auto userauth = local_->Conn().SendGlobalRequest(c_, "userauth", true);
  ASSERT_TRUE(userauth);
  EXPECT_TRUE(userauth->OK);
  local_->Close();
  EXPECT_TRUE(Result());
}

TEST_F(BridgeTest, DialFailuresEndTheBridgeBeforeAnySSH) {
  dialer_->dial_error = errors::Errorf("no way: %w", vdk::interaction::ErrNonInteractiveMode());
  ASSERT_NO_FATAL_FAILURE(Start(false));
  auto r = Result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial: no way: non-interactive mode");

  dialer_->dial_error = errors::New("unreachable");
  ASSERT_NO_FATAL_FAILURE(Start(false));
  r = Result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "non-conditional dial error trying to reach target: dial: unreachable");
}

}  // namespace
}  // namespace local::proxycommand
