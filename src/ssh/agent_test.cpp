// The agent protocol against the real OpenSSH tools: ssh-add lists and uses
// our agent server, and our client lists and signs with the real
// ssh-agent, with the RSA signature flags honoured on both sides.
#include "ssh/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "process/process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

std::shared_ptr<Signer> NewKey(bool rsa) {
  EVP_PKEY* k = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto s = NewSignerFromKey(k);
  EVP_PKEY_free(k);
  return s ? *s : nullptr;
}

errors::Result<process::Output> Tool(const std::string& name, std::vector<std::string> args,
                                     const std::string& sock) {
  process::Command cmd;
  cmd.name = name;
  cmd.args = std::move(args);
  cmd.SetEnv("SSH_AUTH_SOCK", sock);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(20));
  return process::Run(c, cmd);
}

// Checks the signature flags give the algorithm asked for, and that the
// signature verifies.
void CheckSigns(const ctx::Context& c, AgentClient& agent, const PublicKey& rsa) {
  Bytes data{1, 2, 3};
  for (auto [flags, want] :
       {std::pair{kAgentRSASHA512, kSigRSASHA512}, std::pair{kAgentRSASHA256, kSigRSASHA256}}) {
    auto sig = agent.Sign(c, rsa, data, flags);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_EQ(sig->Format, want);
    EXPECT_TRUE(rsa.Verify(data, *sig));
  }
}

TEST(Agent, SshAddListsAndUsesOurAgentServer) {
  vdktest::TempDir dir;
  std::string sock = (dir.Path() / "agent.sock").string();
  auto ed = NewKey(false);
  auto rsa = NewKey(true);
  auto keyring = NewSignerKeyring({{ed, "ed key"}, {rsa, "rsa key"}});
  auto fd = ListenUnix(sock);
  ASSERT_TRUE(fd) << fd.error().Message();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto served = std::async(std::launch::async, [&, c = c] {
    auto s = ServeAgentSocket(c, *fd, *keyring);
    ::close(*fd);
    return s;
  });

  auto listed = Tool("ssh-add", {"-l"}, sock);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_NE(listed->out.find(ed->Public().FingerprintSHA256() + " ed key (ED25519)"),
            std::string::npos)
      << listed->out;
  EXPECT_NE(listed->out.find(rsa->Public().FingerprintSHA256() + " rsa key (RSA)"),
            std::string::npos)
      << listed->out;

  // ssh-add -T has the agent sign with each key and checks the signature.
  std::ofstream(dir.Path() / "rsa.pub") << rsa->Public().AuthorizedKey("rsa key") << "\n";
  auto tested = Tool("ssh-add", {"-T", (dir.Path() / "rsa.pub").string()}, sock);
  EXPECT_TRUE(tested) << (tested ? "" : tested.error().Message());

  // Our own client, through the same socket.
  auto agent = AgentClient::Dial(sock);
  ASSERT_TRUE(agent) << agent.error().Message();
  CheckSigns(c, **agent, rsa->Public());
  auto removed = Tool("ssh-add", {"-D"}, sock);
  EXPECT_TRUE(removed) << (removed ? "" : removed.error().Message());
  auto none = (*agent)->List(c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Adding keys is not served: the agent answers failure.
  auto add = Tool("ssh-add", {(dir.Path() / "rsa.pub").string()}, sock);
  EXPECT_FALSE(add);

  cancel();
  EXPECT_TRUE(served.get());
}

TEST(Agent, OurClientListsAndSignsWithTheRealAgent) {
  vdktest::TempDir dir;
  std::string sock = (dir.Path() / "agent.sock").string();
  std::string key = (dir.Path() / "id_rsa").string();
  process::Command keygen;
  keygen.name = "ssh-keygen";
  keygen.args = {"-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "test comment", "-f", key};
  ASSERT_TRUE(process::Run(ctx::Background(), keygen));

  process::Command cmd;
  cmd.name = "ssh-agent";
  cmd.args = {"-D", "-a", sock};
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto proc = process::Start(c, cmd);
  ASSERT_TRUE(proc) << proc.error().Message();
  for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(Tool("ssh-add", {key}, sock));

  auto agent = AgentClient::Dial(sock);
  ASSERT_TRUE(agent) << agent.error().Message();
  auto keys = (*agent)->List(c);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Comment, "test comment");
  auto pub = ParseAuthorizedKey(vdktest::ReadFile(key + ".pub"));
  ASSERT_TRUE(pub);
  EXPECT_EQ((*keys)[0].Key, pub->Key);
  CheckSigns(c, **agent, pub->Key);

  // Agent signers sign with the algorithm asked for, through the flags.
  auto signers = (*agent)->Signers(c);
  ASSERT_TRUE(signers);
  auto sig = (*signers)[0]->Sign(c, Bytes{7}, kSigRSASHA256);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->Format, kSigRSASHA256);

  // A key the agent does not hold is refused.
  auto other = NewKey(false);
  auto refused = (*agent)->Sign(c, other->Public(), Bytes{7}, 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrAgentFailure()));

  ASSERT_TRUE(proc->Signal(SIGTERM));
  (void)proc->Wait();
}

}  // namespace
}  // namespace ssh
