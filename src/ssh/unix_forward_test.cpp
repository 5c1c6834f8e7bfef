// Unix-socket listens on the real sshd through a view over a running client
// connection whose incoming channels a router of the test reads and hands
// in, as the bridge does.
#include "ssh/unix_forward.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "conc/thread.h"
#include "ssh/connection_msgs.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

// A round trip through the Unix socket at path.
std::string RoundTrip(const std::string& path, const std::string& msg) {
  return vdktest_ssh::RoundTrip(0, path, msg);
}

// Echoes one stream in upper case until its end, then closes it.
void ServeUpper(const ctx::Context& c, Stream& s) {
  uint8_t buf[4096];
  std::string got;
  while (true) {
    auto n = s.Read(c, buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  for (char& ch : got) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  (void)s.Write(c, AsBytes(got));
  s.Close();
}

class UnixForwardInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    auto stream = vdktest_ssh::DialLoopback(sshd_.Port());
    ASSERT_TRUE(stream);
    ClientConfig cfg;
    cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
    auto key = ParsePrivateKey(vdktest::ReadFile(sshd_.ClientKeyPath()));
    ASSERT_TRUE(key);
    ClientAuthConfig auth;
    auth.User = sshd_.User();
    auth.Signers = {*key};
    ConnectionConfig cc;
    cc.AcceptChannels = true;
    auto t = Transport::NewClient(c_, stream, cfg);
    ASSERT_TRUE(t) << t.error().Message();
    auto a = Authenticate(c_, **t, auth);
    ASSERT_TRUE(a) << a.error().Message();
    auto made = Client::New(std::move(*t), {}, cc);
    ASSERT_TRUE(made) << made.error().Message();
    conn_ = std::move(*made);
    offers_ = std::make_shared<ForwardView::Offers>();
    // The router: every forwarded channel goes to the view; the test counts
    // the others.
    router_ = std::jthread([this] {
      while (true) {
        auto nc = conn_->Conn().AcceptChannel(c_);
        if (!nc) return;
        auto offer = std::make_shared<NewChannel>(std::move(*nc));
        if (offer->Type() == kChannelForwardedStreamLocal) (void)offers_->Send(c_, offer);
      }
    });
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    if (HasFailure()) ADD_FAILURE() << "sshd log:\n" << sshd_.Log();
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30)).first;
  // Declared before the server, which binds the forwarded sockets in it:
  // sshd and its sessions end before the folder goes.
  vdktest::TempDir dir_;
  // At debug level sshd logs the global requests it gets.
  vdktest::SshdServer sshd_{vdktest::SshdServer::Options{.extra_config = {"LogLevel DEBUG1"}}};
  std::shared_ptr<Client> conn_;
  std::shared_ptr<ForwardView::Offers> offers_;
  std::jthread router_;
};

TEST_F(UnixForwardInterop, EachConnectionToTheSocketIsAStreamOfItsOwn) {
  auto made = ForwardView::Start(conn_, offers_);
  ASSERT_TRUE(made) << made.error().Message();
  ForwardView& view = **made;
  const std::string path = (dir_.Path() / "trust.sock").string();
  auto l = view.ListenUnix(c_, path);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Path(), path);

  auto a = std::async(std::launch::async, [&] { return RoundTrip(path, "first"); });
  auto b = std::async(std::launch::async, [&] { return RoundTrip(path, "second"); });
  std::vector<std::jthread> servers;
  for (int i = 0; i < 2; ++i) {
    auto s = (*l)->Accept(c_);
    ASSERT_TRUE(s) << s.error().Message();
    servers.emplace_back([this, s = *s] { ServeUpper(c_, *s); });
  }
  EXPECT_EQ(a.get(), "FIRST");
  EXPECT_EQ(b.get(), "SECOND");
}

TEST_F(UnixForwardInterop, NoThreadToDispatchIsAnErrorAndTheConnectionGoesOn) {
  conc::FailThreadStartsForTest(1);
  auto refused = ForwardView::Start(conn_, offers_);
  conc::FailThreadStartsForTest(0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), conc::ErrThreadNotStarted()))
      << refused.error().Message();
  auto made = ForwardView::Start(conn_, offers_);
  ASSERT_TRUE(made) << made.error().Message();
  auto l = (*made)->ListenUnix(c_, (dir_.Path() / "after.sock").string());
  EXPECT_TRUE(l) << l.error().Message();
}

TEST_F(UnixForwardInterop, CloseCancelsTheListenAndEndsAccept) {
  auto made = ForwardView::Start(conn_, offers_);
  ASSERT_TRUE(made) << made.error().Message();
  ForwardView& view = **made;
  const std::string path = (dir_.Path() / "gone.sock").string();
  auto l = view.ListenUnix(c_, path);
  ASSERT_TRUE(l) << l.error().Message();
  std::promise<errors::Result<std::shared_ptr<Stream>>> waiting;
  std::jthread acceptor([&] { waiting.set_value((*l)->Accept(c_)); });
  (*l)->Close();
  auto got = waiting.get_future().get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrListenerClosed())) << got.error().Message();
  (*l)->Close();  // idempotent
  // sshd stopped listening: a connection is refused or not carried.
  EXPECT_EQ(RoundTrip(path, "late"), "no connect");
  EXPECT_NE(sshd_.Log().find("cancel-streamlocal-forward"), std::string::npos) << sshd_.Log();
}

TEST_F(UnixForwardInterop, ARefusedListenFailsWithTheDenial) {
  auto made = ForwardView::Start(conn_, offers_);
  ASSERT_TRUE(made) << made.error().Message();
  ForwardView& view = **made;
  // sshd cannot bind in a directory that does not exist.
  auto l = view.ListenUnix(c_, (dir_.Path() / "missing" / "x.sock").string());
  ASSERT_FALSE(l);
  EXPECT_TRUE(errors::Is(l.error(), ErrListenDenied())) << l.error().Message();
}

TEST_F(UnixForwardInterop, AnOfferForAnotherPathIsRefused) {
  auto made = ForwardView::Start(conn_, offers_);
  ASSERT_TRUE(made) << made.error().Message();
  ForwardView& view = **made;
  auto mine = view.ListenUnix(c_, (dir_.Path() / "mine.sock").string());
  ASSERT_TRUE(mine) << mine.error().Message();
  // A listen the view does not know of, asked for on the connection itself.
  const std::string other = (dir_.Path() / "other.sock").string();
  auto r =
      conn_->Conn().SendGlobalRequest(c_, kRequestStreamLocalForward, true, StringPayload(other));
  ASSERT_TRUE(r && r->OK);
  // sshd closes the connection it could not forward.
  EXPECT_EQ(RoundTrip(other, "hello"), "");
  auto [short_c, cancel] = ctx::WithTimeout(c_, std::chrono::milliseconds(200));
  EXPECT_FALSE((*mine)->Accept(short_c));
  cancel();
}

TEST(UnixForward, PayloadsDecodeStrictly) {
  ForwardedStreamLocalData d{"/run/x.sock", ""};
  auto round = ParseForwardedStreamLocalData(d.Marshal());
  ASSERT_TRUE(round);
  EXPECT_EQ(round->SocketPath, "/run/x.sock");
  Bytes bad = d.Marshal();
  for (size_t cut = 0; cut < bad.size(); ++cut)
    EXPECT_FALSE(ParseForwardedStreamLocalData(ByteView(bad).first(cut))) << cut;
  bad.push_back(0);
  EXPECT_FALSE(ParseForwardedStreamLocalData(bad));
  auto env = ParseEnvRequest(EnvRequest{"VDK_AUTH_SOCK", "/p"}.Marshal());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Name, "VDK_AUTH_SOCK");
  EXPECT_EQ(env->Value, "/p");
}

}  // namespace
}  // namespace ssh
