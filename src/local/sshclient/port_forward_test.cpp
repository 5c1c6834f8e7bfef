// The hop transports against real sshd servers: a second sshd reached
// through a first by a channel, by nc on the first, and by a local nc.
#include "local/sshclient/port_forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "local/sshclient/run_test_util.h"
#include "slog/capture.h"
#include "ssh/connection_msgs.h"
#include "stream/stream.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace local::sshclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testutil::Attr;
using testutil::CapturedLog;

// A read racing the waiter may see the process's failure; once the waiter
// has closed the transport, reads see the closed pipe.
void ExpectClosedPipeSoon(PortForwarder& t, const std::string& failure) {
  auto c = ctx::WithTimeout(ctx::Background(), seconds(10)).first;
  uint8_t buf[8];
  for (int i = 0; i < 500; ++i) {
    auto r = t.Read(c, buf);
    ASSERT_FALSE(r);
    if (errors::Is(r.error(), stream::ErrClosedPipe())) return;
    EXPECT_EQ(r.error().Message(), failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no closed pipe";
}

class HopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(first_.Start());
    ASSERT_NO_FATAL_FAILURE(second_.Start());
  }

  // A connection through the stream to sshd (checking its host key).
  errors::Result<std::shared_ptr<ssh::Client>> Login(const vdktest::SshdServer& sshd,
                                                     std::shared_ptr<ssh::Stream> stream,
                                                     ssh::Client::Ends ends = {}) {
    auto key = ssh::ParsePrivateKey(vdktest::ReadFile(sshd.ClientKeyPath()));
    if (!key) return errors::Fail(key.error());
    ssh::ClientConfig cfg;
    const std::string want = sshd.HostPublicKey();
    cfg.HostKeyCallback = [want](const ssh::PublicKey& k) -> errors::Status {
      if (!want.starts_with(k.AuthorizedKey())) return errors::Fail(errors::New("wrong host key"));
      return {};
    };
    ssh::ClientAuthConfig auth;
    auth.User = sshd.User();
    auth.Signers = {*key};
    return ssh::Client::Dial(c_, std::move(stream), cfg, auth, std::move(ends));
  }

  std::shared_ptr<ssh::Client> FirstHop() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(first_.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "connect";
      return nullptr;
    }
    ssh::Client::Ends ends{netaddr::LocalOf(fd), netaddr::PeerOf(fd)};
    auto s = ssh::NewFdStream(fd, fd, true);
    EXPECT_TRUE(s);
    auto client = Login(first_, *s, ends);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? *client : nullptr;
  }

  // Runs a command over client and returns its output.
  std::string Run(ssh::Client& client, const std::string& command) {
    return testutil::RunOverSession(c_, client, command);
  }

  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  vdktest::SshdServer first_, second_;
};

TEST_F(HopsTest, SecondServerThroughTheFirstByEveryTransport) {
  for (std::string method : {"native", "netcat", "local nc"}) {
    SCOPED_TRACE(method);
    CapturedLog log;
    std::shared_ptr<ssh::Client> first;
    std::shared_ptr<PortForwarder> t;
    const uint32_t port = uint32_t(second_.Port());
    if (method == "local nc") {
      t = LocalProxyCommand("exec nc 127.0.0.1 " + std::to_string(port));
    } else {
      first = FirstHop();
      ASSERT_TRUE(first);
      auto f = ForwardPort(first, "127.0.0.1", port, method == "native" ? "" : "nc");
      ASSERT_TRUE(f);
      t = *f;
    }
    ASSERT_TRUE(t->Connect(c_));
    auto second = Login(second_, t);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(Run(**second, "echo second"), "second\n");
    if (method == "netcat") {
      EXPECT_EQ(Attr(log.Find("netcat port forward started"), "command"),
                "'nc' '127.0.0.1' '" + std::to_string(port) + "'");
    }
    if (method == "native") {
      EXPECT_NE(log.Find("Native Port Forward opened"), nullptr);
    }
    // Closing the top closes the hop below it.
    (*second)->Close();
    if (first) {
      EXPECT_TRUE(first->Wait(c_));
    }
    EXPECT_EQ(log.Count("netcat error"), 0u);
  }
}

TEST_F(HopsTest, RefusedChannelIsLoggedWithItsReasonAndReleasesTheHop) {
  CapturedLog log;
  auto first = FirstHop();
  ASSERT_TRUE(first);
  const vdktest::RefusingPort refusing;
  auto t = ForwardPortNative(first, "127.0.0.1", uint32_t(refusing.Port()));
  auto s = t->Connect(c_);
  ASSERT_FALSE(s);
  auto refused = errors::As<ssh::OpenError>(s.error());
  ASSERT_TRUE(refused);
  const slog::Record* r = log.Find("Port Forward failed");
  EXPECT_EQ(Attr(r, "remoteReason"), "connect failed");
  EXPECT_EQ(Attr(r, "remoteMsg"), refused->Message);
  EXPECT_TRUE(first->Wait(c_));
}

TEST_F(HopsTest, RemoteNetcatFailureClosesTheTransportOnce) {
  CapturedLog log;
  auto first = FirstHop();
  ASSERT_TRUE(first);
  const vdktest::RefusingPort refusing;
  auto t = ForwardPortNetcat(first, "127.0.0.1", uint32_t(refusing.Port()));
  ASSERT_TRUE(t->Connect(c_));
  ASSERT_TRUE(log.WaitFor("netcat error"));
  EXPECT_TRUE(first->Wait(c_));  // the previous hop's connection is closed
  ExpectClosedPipeSoon(*t, "remote command exited with status 1");
  auto w = t->Write(c_, ssh::AsBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), stream::ErrClosedPipe()));
  t->Close();
  t.reset();
  EXPECT_EQ(log.Count("netcat error"), 1u);
}

TEST(LocalCommandTest, CloseKillsAndReapsTheChild) {
  CapturedLog log;
  vdktest::TempDir dir;
  const auto pidfile = dir.Path() / "pid";
  auto t = LocalProxyCommand("echo $$ > '" + pidfile.string() + "'; exec sleep 30");
  auto ctx = ctx::WithTimeout(ctx::Background(), seconds(30)).first;
  ASSERT_TRUE(t->Connect(ctx));
  for (int i = 0; i < 1000 && (!fs::exists(pidfile) || fs::file_size(pidfile) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t pid = std::stoi(vdktest::ReadFile(pidfile));
  ASSERT_EQ(::kill(pid, 0), 0);
  t->Close();
  ASSERT_TRUE(log.WaitFor("Error killing process"));  // the waiter's second close
  // Reaped, not a zombie: the pid is gone.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(log.Count("local ProxyCommand error"), 1u);
  EXPECT_EQ(Attr(log.Find("local ProxyCommand error"), "processID"), std::to_string(pid));
  ExpectClosedPipeSoon(*t, "signal: killed");
}

TEST(LocalCommandTest, CleanEndRecordsNothing) {
  CapturedLog log;
  vdktest::TempDir dir;
  auto t = LocalProxyCommand("exit 0");
  auto ctx = ctx::WithTimeout(ctx::Background(), seconds(30)).first;
  ASSERT_TRUE(t->Connect(ctx));
  // A clean end records nothing: reads see the end of the stream.
  uint8_t buf[8];
  auto r = t->Read(ctx, buf);
  EXPECT_TRUE(!r || *r == 0);
  t.reset();
  EXPECT_EQ(log.Count("local ProxyCommand error"), 0u);
}

// A command that writes and ends at once with a failure (nc once its target
// has hung up): what it wrote is read before the transport closes, then
// its failure.
TEST(LocalCommandTest, WhatAnEndedCommandWroteIsStillRead) {
  CapturedLog log;
  auto t = LocalProxyCommand("head -c 50000 /dev/zero | tr '\\0' x; exit 3");
  auto ctx = ctx::WithTimeout(ctx::Background(), seconds(30)).first;
  ASSERT_TRUE(t->Connect(ctx));
  ASSERT_TRUE(log.WaitFor("local ProxyCommand error"));  // ended before anything was read
  std::string got;
  uint8_t buf[4096];
  errors::Error end;
  while (end.IsNil()) {
    auto r = t->Read(ctx, buf);
    if (!r) {
      end = r.error();
    } else {
      ASSERT_GT(*r, 0u) << "a plain end hides the failure";
      got.append(reinterpret_cast<char*>(buf), *r);
    }
  }
  EXPECT_EQ(got.size(), 50000u);
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
  // The failure, or the closed pipe once the waiter has closed the stream.
  if (!errors::Is(end, stream::ErrClosedPipe())) {
    EXPECT_EQ(end.Message(), "exit status 3");
  }
}

TEST(ForwardPortTest, MethodsAddressesAndDeadlines) {
  struct Case {
    std::string method;
    std::string deadline_error;  // "" for a refused method
  };
  const Case cases[] = {
      {"", "sshclient: port forward is not connected"},
      {"native", "sshclient: port forward is not connected"},
      {"nc", kNetcatDeadlineError},
      {"netcat", kNetcatDeadlineError},
      {"NC", ""},
      {" native", ""},
      {"native ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.method + "]");
    auto t = ForwardPort(nullptr, "db1", 22, c.method);
    if (c.deadline_error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), "invalid port forward method: " + c.method);
      continue;
    }
    ASSERT_TRUE(t);
    auto d = (*t)->SetReadDeadline(ctx::TimePoint{});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.deadline_error);
  }
  auto nc = ForwardPortNetcat(nullptr, "db1", 22);
  EXPECT_EQ(nc->RemoteAddr(), netaddr::Addr::TCP("", 22));
  EXPECT_EQ(nc->SetDeadline({}).error().Message(), kNetcatDeadlineError);
  EXPECT_EQ(nc->SetWriteDeadline({}).error().Message(), kNetcatDeadlineError);
  EXPECT_EQ(ForwardPortNetcat(nullptr, "192.0.2.7", 2222)->RemoteAddr(),
            netaddr::Addr::TCP("192.0.2.7", 2222));
  // A channel's remote end is what was dialled, for the next hop's host-key
  // lookup.
  EXPECT_EQ(ForwardPortNative(nullptr, "db1", 2222)->RemoteAddr(), netaddr::Addr::TCP("", 2222));
  EXPECT_EQ(ForwardPortNative(nullptr, "::1", 2222)->RemoteAddr(), netaddr::Addr::TCP("::1", 2222));
  auto exec = LocalProxyCommand("true");
  EXPECT_EQ(exec->LocalAddr(), netaddr::Addr::TCP("", 0));
  EXPECT_EQ(exec->RemoteAddr(), netaddr::Addr::TCP("", 0));
  for (auto s : {exec->SetDeadline({}), exec->SetReadDeadline({}), exec->SetWriteDeadline({})}) {
    EXPECT_EQ(s.error().Message(), kProxyCommandDeadlineError);
  }
}

TEST(DefaultPubkeyAuthCallbackTest, OnlyPrivateUnencryptedKeysInOrder) {
  vdktest::TempDir dir;
  const auto d = dir.Path();
  for (std::string name : {"a", "b", "group", "other"}) {
    vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / name});
  }
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", d / "locked"});
  fs::permissions(d / "group", fs::perms(0640));
  fs::permissions(d / "other", fs::perms(0604));
  vdktest::WriteFile(d / "garbage", "not a key");
  auto signers = DefaultPubkeyAuthCallback(
      "x", "y",
      {d / "b", d / "group", d / "missing", d / "other", d / "locked", d / "garbage", d / "a"});
  ASSERT_TRUE(signers);
  ASSERT_EQ(signers->size(), 2u);
  auto pub = [&](const std::string& name) {
    return ssh::ParseAuthorizedKey(vdktest::ReadFile(d / (name + ".pub")))->Key;
  };
  EXPECT_TRUE((*signers)[0]->Public() == pub("b"));
  EXPECT_TRUE((*signers)[1]->Public() == pub("a"));
  EXPECT_TRUE(detail::checkPermissions(d / "a"));
  EXPECT_FALSE(detail::checkPermissions(d / "missing"));
  auto none = DefaultPubkeyAuthCallback("", "", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace local::sshclient
