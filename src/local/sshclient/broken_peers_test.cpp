// Peers that break while an in-process client connects: a local agent
// socket that is missing, hangs up, answers garbage or never answers, and a
// server that goes away part of the way through the handshake. Each ends in
// an error or a login without the agent, never a crash or a wait past the
// caller's context.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "local/sshclient/client.h"
#include "local/sshclient/run_test_util.h"
#include "ssh/agent.h"
#include "ssh/transport_test_util.h"
#include "sshutils/conf/defaults.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"

namespace local::sshclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sshutils::conf::Host;

// How a broken agent treats each connection.
enum class AgentFault {
  kHangUp,   // closes it at once
  kGarbage,  // answers a request with a length past any cap, then hangs up
  kSilent,   // reads requests and never answers
};

// A Unix socket at path served badly until the object goes.
class BrokenAgent {
 public:
  BrokenAgent(const fs::path& path, AgentFault fault) {
    auto fd = ssh::ListenUnix(path.string());
    EXPECT_TRUE(fd) << fd.error().Message();
    if (!fd) return;
    listen_fd_ = *fd;
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = cancel;
    server_ = std::thread([this, c, fault] { Serve(c, fault); });
  }
  ~BrokenAgent() {
    if (cancel_) (*cancel_)();
    if (server_.joinable()) server_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

 private:
  void Serve(const ctx::Context& c, AgentFault fault) {
    auto done = c.DoneFd();
    if (!done) return;
    std::vector<int> held;
    for (;;) {
      pollfd fds[] = {{listen_fd_, POLLIN, 0}, {*done, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (fault == AgentFault::kGarbage) {
        char request[512];
        if (::read(conn, request, sizeof request) > 0) {
          const unsigned char reply[] = {0xff, 0xff, 0xff, 0xf0, 12, 0, 0, 0};
          (void)::write(conn, reply, sizeof reply);
        }
      }
      if (fault == AgentFault::kSilent) {
        held.push_back(conn);
      } else {
        ::close(conn);
      }
    }
    for (int fd : held) ::close(fd);
  }

  int listen_fd_ = -1;
  std::optional<ctx::CancelFunc> cancel_;
  std::thread server_;
};

class BrokenAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
    const auto& k = sshd_.HostPublicKey();
    vdktest::WriteFile(known_hosts_,
                       "127.0.0.1 " + k.substr(0, k.find(' ', k.find(' ') + 1)) + "\n");
  }

  // The block for the server with its client key, forwarding the agent, so
  // the agent is asked both for signers and at the forwarding set-up.
  std::unique_ptr<Host> Block() {
    auto h = testutil::SshdBlock(sshd_, known_hosts_);
    h->ForwardAgent = true;
    return h;
  }

  std::unique_ptr<InProcessClient> Client() {
    auto stream = vdktest_ssh::DialLoopback(sshd_.Port());
    EXPECT_NE(stream, nullptr);
    auto client =
        std::make_unique<InProcessClient>("127.0.0.1", Block(), stream, false, NullCallbacks());
    client->StreamEnds.Remote = netaddr::Addr::TCP("127.0.0.1", uint16_t(sshd_.Port()));
    return client;
  }

  vdktest::SshdServer sshd_;
  vdktest::TempDir dir_;
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
  fs::path socket_ = dir_.Path() / "agent.sock";
};

TEST_F(BrokenAgentTest, AnAgentThatCannotServeIsLeftOutOfTheLogin) {
  struct Case {
    const char* name;
    std::optional<AgentFault> fault;  // none: nothing listens at the path
    bool regular_file = false;
  };
  const Case cases[] = {
      {"missing socket", std::nullopt},
      {"not a socket", std::nullopt, true},
      {"hangs up", AgentFault::kHangUp},
      {"answers garbage", AgentFault::kGarbage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(socket_);
    if (tc.regular_file) vdktest::WriteFile(socket_, "not an agent");
    std::optional<BrokenAgent> agent;
    if (tc.fault) agent.emplace(socket_, *tc.fault);
    vdktest::ScopedEnv sock("SSH_AUTH_SOCK", socket_.string());
    auto c = ctx::WithTimeout(ctx::Background(), 60s).first;
    auto client = Client();
    auto ssh = client->Connect(c);
    ASSERT_TRUE(ssh) << ssh.error().Message();
    EXPECT_EQ(testutil::RunOverSession(c, **ssh, "echo in"), "in\n");
    (*ssh)->Close();
    EXPECT_TRUE(client->Close());
  }
}

TEST_F(BrokenAgentTest, ASilentAgentEndsTheConnectionWithTheContext) {
  BrokenAgent agent(socket_, AgentFault::kSilent);
  vdktest::ScopedEnv sock("SSH_AUTH_SOCK", socket_.string());
  auto c = ctx::WithTimeout(ctx::Background(), 2s).first;
  auto client = Client();
  auto ssh = client->Connect(c);
  ASSERT_FALSE(ssh);
  EXPECT_TRUE(errors::Is(ssh.error(), ctx::DeadlineExceeded())) << ssh.error().Message();
  EXPECT_TRUE(client->Close());
}

// What the server does before it goes away.
enum class ServerFault {
  kHangUp,        // closes at once
  kVersionOnly,   // sends its version line, then closes
  kAfterKexInit,  // sends its version line, reads the client's first packet, closes
  kNotSSH,        // answers as another protocol would
  kAfterKex,      // completes the key exchange, closes before authentication
  kSilent,        // says nothing until the client leaves
};

// Runs the faulty server on one end of a socket pair until the client's end
// closes (or, for the silent one, until the test ends).
std::future<void> Serve(std::shared_ptr<ssh::Stream> server, ServerFault fault,
                        const ctx::Context& c) {
  return std::async(std::launch::async, [server, fault, c] {
    auto say = [&](std::string_view s) { (void)server->Write(c, ssh::AsBytes(s)); };
    uint8_t buf[4096];
    switch (fault) {
      case ServerFault::kHangUp:
        break;
      case ServerFault::kVersionOnly:
        say("SSH-2.0-test\r\n");
        break;
      case ServerFault::kAfterKexInit:
        say("SSH-2.0-test\r\n");
        (void)server->Read(c, buf);
        break;
      case ServerFault::kNotSSH:
        say("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        break;
      case ServerFault::kAfterKex: {
        ssh::ServerConfig cfg;
        cfg.HostKeys = vdktest_ssh::HostKeys();
        if (auto t = ssh::Transport::NewServer(c, server, cfg)) {
          (void)(*t)->ReadPacket(c);  // the service request
        }
        break;
      }
      case ServerFault::kSilent:
        while (server->Read(c, buf).value_or(0) > 0) {
        }
        break;
    }
    server->Close();
  });
}

TEST(ServerGoesAwayTest, EachBreakIsAnErrorWithinTheContext) {
  vdktest::ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
  const std::pair<const char*, ServerFault> cases[] = {
      {"hangs up", ServerFault::kHangUp},
      {"version only", ServerFault::kVersionOnly},
      {"after its first packet", ServerFault::kAfterKexInit},
      {"another protocol", ServerFault::kNotSSH},
      {"after the key exchange", ServerFault::kAfterKex},
      {"silent", ServerFault::kSilent},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    auto [client_end, server_end] = vdktest_ssh::SocketPair();
    auto server_ctx = ctx::WithTimeout(ctx::Background(), 60s).first;
    auto served = Serve(server_end, fault, server_ctx);
    int asked = 0;
    Callbacks cb = NullCallbacks();
    cb.HostKeyCallback = [&](const ssh::PublicKey&) {
      ++asked;
      return errors::Status();
    };
    auto block = std::make_unique<Host>();
    block->User = "deploy";
    block->IdentityFile = sshutils::conf::StringList{};
    sshutils::conf::PopulateDefaults(*block);
    InProcessClient client("db1", std::move(block), client_end, false, cb);
    auto c = ctx::WithTimeout(ctx::Background(), fault == ServerFault::kSilent ? 2s : 60s).first;
    auto ssh = client.Connect(c);
    ASSERT_FALSE(ssh);
    EXPECT_FALSE(ssh.error().Message().empty());
    if (fault == ServerFault::kSilent) {
      EXPECT_TRUE(errors::Is(ssh.error(), ctx::DeadlineExceeded())) << ssh.error().Message();
    } else {
      EXPECT_FALSE(c.Done()) << ssh.error().Message();
    }
    EXPECT_EQ(asked, fault == ServerFault::kAfterKex ? 1 : 0);
    client.Close();  // closes the client's end, which ends the silent server
    served.get();
  }
}

}  // namespace
}  // namespace local::sshclient
