// Our connection protocol client against the real sshd on loopback: exec
// with its output, errors and exit status, a shell on a pty with a window
// change, direct-tcpip to a local echo server, and sshd's refusal reaching
// us with its reason and message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "ossl/ossl.h"
#include "ssh/agent.h"
#include "ssh/connection.h"
#include "ssh/connection_msgs.h"
#include "ssh/transport_test_util.h"
#include "ssh/userauth.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

// A listening socket on 127.0.0.1; closed when destroyed.
struct Listener {
  // The port in addr stays zero, so the kernel picks a free one, and getsockname then writes the
  // chosen number over addr for port. Since the socket listens before the constructor returns, a
  // client may connect before anyone calls accept: the backlog holds it.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "listen: " << errno;
    port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  int port = 0;
};

// Echoes one connection until its EOF.
void EchoOnce(int listen_fd) {
  // Blocks until one client connects; later ones stay in the backlog, as there is no second
  // accept.
  int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  char buf[4096];
  ssize_t n;
  // A read of 0 is the client's EOF and a negative one an error: both end the echo, as does a
  // short write. Closing conn then gives the client its own EOF.
  while ((n = ::read(conn, buf, sizeof buf)) > 0) {
    if (::write(conn, buf, size_t(n)) != n) break;
  }
  ::close(conn);
}

class ConnectionInterop : public ::testing::Test {
 protected:
  // rekey_bytes_ stays 0 here, which SetUp takes as leaving the transport's own rekey limits
  // alone.
  ConnectionInterop() = default;
  // sshd with these options, and our client re-exchanging keys after every
  // rekey_bytes and every second.
  ConnectionInterop(vdktest::SshdServer::Options options, uint64_t rekey_bytes)
      : sshd_(std::move(options)), rekey_bytes_(rekey_bytes) {}

  // Each layer needs the one before it: the server, the stream, the key exchange, the login, and
  // only then the connection protocol. A skip or a failed assertion returns early and leaves conn_
  // null, which TearDown checks.
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    auto stream = vdktest_ssh::DialLoopback(sshd_.Port());
    ASSERT_TRUE(stream);
    ClientConfig cfg;
    cfg.HostKeyCallback = [](const PublicKey&) { return errors::Status(); };
    if (rekey_bytes_ != 0) {
      cfg.RekeyBytes = rekey_bytes_;
      cfg.RekeyInterval = std::chrono::seconds(1);
    }
    auto t = Transport::NewClient(c_, stream, cfg);
    ASSERT_TRUE(t) << t.error().Message();
    t_ = std::move(*t);
    auto key = ParsePrivateKey(vdktest::ReadFile(sshd_.ClientKeyPath()));
    ASSERT_TRUE(key);
    ClientAuthConfig auth;
    auth.User = sshd_.User();
    auth.Signers = {*key};
    auto a = Authenticate(c_, *t_, auth);
    ASSERT_TRUE(a) << a.error().Message();
    // sshd opens channels back to us for forwardings we ask for.
    ConnectionConfig cc;
    cc.AcceptChannels = true;
    conn_ = std::make_unique<Connection>(*t_, cc);
    // Replies, data and incoming opens reach the tests only through Run, so it must be reading on
    // its own thread before a test makes its first waiting call.
    run_ = std::async(std::launch::async, [this] { return conn_->Run(c_); });
  }
  void TearDown() override {
    if (conn_) {
      // Close makes Run return and get joins it: the Connection must not be destroyed while Run is
      // still going.
      conn_->Close(c_);
      (void)run_.get();
    }
    if (HasFailure()) ADD_FAILURE() << "sshd log:\n" << sshd_.Log();
  }

  // Reads a stream of the channel to its end.
  std::string ReadAll(Channel& ch, bool extended = false) {
    // Returns at the peer's EOF or close, or with what it has so far when a read fails. Reading
    // one stream leaves the other held in the channel and charged to the same window, so reading
    // them one after the other suits only commands that write little to the one left waiting.
    std::string out;
    uint8_t buf[4096];
    while (true) {
      auto n = extended ? ch.ReadExtended(c_, buf) : ch.Read(c_, buf);
      EXPECT_TRUE(n) << n.error().Message();
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
  }

  // The exit status the channel's requests report, or -1.
  int ExitStatus(Channel& ch) {
    // Skips requests of other types and ends with -1 once NextRequest fails, as it does when the
    // channel is closed and none is left. Requests queue until taken, so calling this after the
    // output has been drained still finds the status.
    while (true) {
      auto req = ch.NextRequest(c_);
      if (!req) return -1;
      if (req->Type == "exit-status") {
        auto v = ParseUint32Payload(req->Payload);
        return v ? int(*v) : -1;
      }
    }
  }

  // With the default kRefuse the connection would drop the exit status and ExitStatus would return
  // -1 at once, hence kRead.
  std::shared_ptr<Channel> Session() {
    auto ch = conn_->OpenChannel(c_, kChannelSession, {}, ChannelRequests::kRead);
    EXPECT_TRUE(ch) << ch.error().Message();
    return ch ? *ch : nullptr;
  }

  // One deadline for the whole test, counted from the fixture's construction: every wait given c_
  // fails after 30 seconds instead of hanging.
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30)).first;
  // Declared before the server, which binds the forwarded sockets in it:
  // sshd and its sessions end before the folder goes.
  vdktest::TempDir dir_;
  vdktest::SshdServer sshd_;
  uint64_t rekey_bytes_ = 0;
  // Connection only refers to the transport, so t_ is declared first and destroyed after conn_.
  std::unique_ptr<Transport> t_;
  std::unique_ptr<Connection> conn_;
  std::future<errors::Status> run_;
};

TEST_F(ConnectionInterop, ExecReturnsOutputErrorsAndExitStatus) {
  auto ch = Session();
  ASSERT_TRUE(ch);
  auto ok = ch->SendRequest(c_, "exec", true, StringPayload("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(ReadAll(*ch), "out\n");
  EXPECT_EQ(ReadAll(*ch, true), "err\n");
  EXPECT_EQ(ExitStatus(*ch), 3);
  // Nobody calls Close here: under the default PeerClose::kAtOnce the connection answers sshd's
  // CLOSE itself, which completes the wait.
  EXPECT_TRUE(ch->WaitClosed(c_));

  // A subsystem sshd does not know is refused through the request's reply.
  auto other = Session();
  ASSERT_TRUE(other);
  auto refused = other->SendRequest(c_, "subsystem", true, StringPayload("no-such-subsystem"));
  // The outer result says that an answer came, the inner value what it was: a refusal is a
  // successful call that gives false.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST_F(ConnectionInterop, ShellOnAPtySeesItsWindowChange) {
  auto ch = Session();
  ASSERT_TRUE(ch);
  PtyRequest pty;
  pty.Term = "xterm";
  pty.Columns = 80;
  pty.Rows = 24;
  pty.Modes = {0};  // TTY_OP_END
  auto ok = ch->SendRequest(c_, "pty-req", true, pty.Marshal());
  ASSERT_TRUE(ok && *ok);
  ok = ch->SendRequest(c_, "env", true, Writer().String("LANG").String("C").Data());
  ASSERT_TRUE(ok);  // sshd may refuse env (AcceptEnv); the reply is what counts
  ok = ch->SendRequest(c_, "shell", true);
  ASSERT_TRUE(ok && *ok);
  // Columns come first here, but stty prints rows first, so 132 by 43 shows up as "43 132". The
  // pty started at 80 by 24, so that text can only come from the change.
  WindowChange wc{132, 43, 0, 0};
  ASSERT_TRUE(ch->SendRequest(c_, "window-change", false, wc.Marshal()));
  ASSERT_TRUE(ch->Write(c_, AsBytes(std::string("stty size; exit 7\n"))));
  std::string out = ReadAll(*ch);
  EXPECT_NE(out.find("43 132"), std::string::npos) << out;
  EXPECT_EQ(ExitStatus(*ch), 7);
}

TEST_F(ConnectionInterop, DirectTCPIPReachesALocalServerAndRefusalsCarryTheReason) {
  Listener echo;
  std::jthread server([&] { EchoOnce(echo.fd); });
  TCPIPData to{"127.0.0.1", uint32_t(echo.port), "127.0.0.1", 4242};
  auto ch = conn_->OpenChannel(c_, kChannelDirectTCPIP, to.Marshal());
  ASSERT_TRUE(ch) << ch.error().Message();
  std::string msg(100000, 'e');
  // CloseWrite ends the exchange: EchoOnce stops at the EOF it causes and closes its socket, and
  // only then does ReadAll see an end.
  auto sent = std::async(std::launch::async, [&] {
    auto s = (*ch)->Write(c_, AsBytes(msg));
    return s ? (*ch)->CloseWrite(c_) : s;
  });
  EXPECT_EQ(ReadAll(**ch), msg);
  ASSERT_TRUE(sent.get());

  const vdktest::RefusingPort refusing;
  TCPIPData nowhere{"127.0.0.1", uint32_t(refusing.Port()), "127.0.0.1", 4242};
  auto refused = conn_->OpenChannel(c_, kChannelDirectTCPIP, nowhere.Marshal());
  ASSERT_FALSE(refused);
  auto why = errors::As<OpenError>(refused.error());
  ASSERT_TRUE(why) << refused.error().Message();
  EXPECT_EQ(why->Reason, kOpenConnectFailed);
  EXPECT_NE(why->Message.find("Connection refused"), std::string::npos) << why->Message;
}

TEST_F(ConnectionInterop, RemoteForwardingsBringForwardedChannels) {
  // Port 0 lets sshd choose; the reply's payload carries the port it bound, which the client and
  // the cancel below both need.
  ForwardRequest fwd{"127.0.0.1", 0};
  auto reply = conn_->SendGlobalRequest(c_, "tcpip-forward", true, fwd.Marshal());
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_TRUE(reply->OK);
  auto port = ParseUint32Payload(reply->Payload);
  ASSERT_TRUE(port);
  std::string path = (dir_.Path() / "fwd.sock").string();
  auto local =
      conn_->SendGlobalRequest(c_, "streamlocal-forward@openssh.com", true, StringPayload(path));
  ASSERT_TRUE(local && local->OK);

  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "streamlocal" : "tcpip");
    // The round trip cannot finish until this thread has accepted the channel and answered on it,
    // so it runs on another.
    auto client = std::async(std::launch::async, [&] {
      return vdktest_ssh::RoundTrip(int(*port), unix_socket ? path : "", "hello");
    });
    auto nc = conn_->AcceptChannel(c_);
    ASSERT_TRUE(nc) << nc.error().Message();
    if (unix_socket) {
      EXPECT_EQ(nc->Type(), kChannelForwardedStreamLocal);
      Reader r(nc->ExtraData());
      EXPECT_EQ(r.Text(), path);
    } else {
      EXPECT_EQ(nc->Type(), kChannelForwardedTCPIP);
      auto where = ParseTCPIPData(nc->ExtraData());
      ASSERT_TRUE(where);
      EXPECT_EQ(where->Port, *port);
    }
    auto ch = nc->Accept(c_);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ReadAll(**ch), "hello");
    ASSERT_TRUE((*ch)->Write(c_, AsBytes(std::string("back"))));
    ASSERT_TRUE((*ch)->CloseWrite(c_));
    EXPECT_EQ(client.get(), "back");
  }
  // The cancel names the port sshd allocated, not the 0 that was asked for.
  auto cancelled = conn_->SendGlobalRequest(c_, "cancel-tcpip-forward", true,
                                            ForwardRequest{"127.0.0.1", *port}.Marshal());
  ASSERT_TRUE(cancelled && cancelled->OK);
}

TEST_F(ConnectionInterop, ForwardedAgentServesOurKeyringToSshAdd) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto signer = NewSignerFromKey(k);
  EVP_PKEY_free(k);
  ASSERT_TRUE(signer);
  auto keyring = NewSignerKeyring({{*signer, "forwarded key"}});
  auto ch = Session();
  ASSERT_TRUE(ch);
  // Must come before the exec: sshd puts the agent socket's path into the environment of the
  // command as it starts it.
  auto ok = ch->SendRequest(c_, "auth-agent-req@openssh.com", true);
  ASSERT_TRUE(ok && *ok);
  ok = ch->SendRequest(c_, "exec", true, StringPayload("ssh-add -l"));
  ASSERT_TRUE(ok && *ok);
  auto nc = conn_->AcceptChannel(c_);
  ASSERT_TRUE(nc) << nc.error().Message();
  EXPECT_EQ(nc->Type(), kChannelAuthAgent);
  auto agent_ch = nc->Accept(c_);
  ASSERT_TRUE(agent_ch);
  // ssh-add prints nothing until the agent has answered, so the agent is served on its own thread
  // while this one waits in ReadAll.
  std::jthread agent([&, s = NewChannelStream(*agent_ch)] { (void)ServeAgent(c_, *s, *keyring); });
  std::string out = ReadAll(*ch);
  EXPECT_NE(out.find((*signer)->Public().FingerprintSHA256() + " forwarded key"), std::string::npos)
      << out << ReadAll(*ch, true);
  EXPECT_EQ(ExitStatus(*ch), 0);
}

// Both sides re-exchange keys all the time: sshd every megabyte and every
// second, we every 256 KiB.
class RekeyingInterop : public ConnectionInterop {
 protected:
  RekeyingInterop() : ConnectionInterop({.extra_config = {"RekeyLimit 1M 1s"}}, 256 * 1024) {}
};

TEST_F(RekeyingInterop, TransfersStayIntactWhileChannelsCloseDuringKeyExchanges) {
  // Channels that sshd closes and that we close, all the time: each close
  // from sshd is answered by our connection's reading thread, also while a
  // key exchange we started is under way.
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::vector<std::jthread> churn;
  // Worker 0 closes its channels itself; workers 1 and 2 run a command and let sshd close first.
  // Each waits for both CLOSEs before it opens another, so at most three of these channels are
  // open at once.
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&, i] {
      while (!stop) {
        auto ch = conn_->OpenChannel(c_, kChannelSession);
        if (!ch) return;
        if (i == 0) {
          (void)(*ch)->Close(c_);  // ours, before sshd even answers a request
        } else {
          if (!(*ch)->SendRequest(c_, "exec", true, StringPayload("true")).value_or(false)) return;
          (void)ReadAll(**ch);
        }
        if (!(*ch)->WaitClosed(c_)) return;
        ++churned;
      }
    });
  }
  auto down = Session();
  auto up = Session();
  ASSERT_TRUE(down && up);
  ASSERT_TRUE(down->SendRequest(c_, "exec", true, StringPayload("seq 1 2500000")).value_or(false));
  ASSERT_TRUE(up->SendRequest(c_, "exec", true, StringPayload("sha256sum")).value_or(false));
  std::string sent(12 << 20, '\0');
  // Takes bits 13 to 20 of the product, so that misplaced or repeated blocks would change the
  // hash: index 0 gives 0, and index 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 2654435761u >> 13);
  auto upload = std::async(std::launch::async, [&] {
    auto s = up->Write(c_, AsBytes(sent));
    return s ? up->CloseWrite(c_) : s;
  });
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of output.
  EXPECT_TRUE(ReadAll(*down) == vdktest_ssh::SeqOutput(2500000)) << "the download differs";
  ASSERT_TRUE(upload.get());
  // sha256sum prints only after the EOF from CloseWrite; the first 64 characters are the hex
  // digest, and the file name after them is cut off.
  EXPECT_EQ(ReadAll(*up).substr(0, 64), ossl::Sha256Hex(sent));
  stop = true;
  // Destroying the jthreads joins them, each after finishing its round, so stop must be set first
  // and churned is final when read.
  churn.clear();
  EXPECT_GT(churned.load(), 0);
  // The upload's 12 MiB is 48 times our 256 KiB limit, so more than 10 exchanges leaves a wide
  // margin.
  EXPECT_GT(t_->KeyExchanges(), 10u);
}

}  // namespace
}  // namespace ssh
