// The agent protocol against the real OpenSSH tools: ssh-add lists and uses
// our agent server, and our client lists and signs with the real
// ssh-agent, with the RSA signature flags honoured on both sides.
#include "ssh/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "conc/thread.h"
#include "process/process.h"
#include "ssh/certificate.h"
#include "ssh/openssh_test_util.h"
#include "testing/files.h"
#include "testing/proc.h"
#include "testing/settle.h"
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

using vdktest_ssh::Keygen;

// Key files of every kind ssh-keygen makes by default, each with a
// certificate beside it ("NAME-cert.pub"), in dir.
std::vector<std::string> KeyFilesWithCertificates(const std::filesystem::path& dir) {
  std::string ca = (dir / "ca").string();
  Keygen({"-q", "-t", "ed25519", "-N", "", "-f", ca});
  std::vector<std::string> out;
  for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
    std::string key = (dir / type).string();
    Keygen({"-q", "-t", type, "-N", "", "-C", std::string(type) + " comment", "-f", key});
    Keygen({"-q", "-s", ca, "-I", type, "-n", "someone", key + ".pub"});
    out.push_back(key);
  }
  return out;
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

// The process's umask as the kernel reports it, read without changing it.
std::string UmaskLine() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return line;
  }
  return "";
}

TEST(Agent, AListenerIsPrivateAndLeavesTheUmaskOfOtherThreadsAlone) {
  vdktest::TempDir dir;
  for (mode_t mask : {mode_t(0), mode_t(022)}) {
    const mode_t old = ::umask(mask);
    const std::string want = UmaskLine();
    ASSERT_NE(want, "");
    std::atomic<bool> stop{false};
    std::atomic<int> changed{0};
    std::thread watcher([&] {
      while (!stop) changed += UmaskLine() != want;
    });
    for (int i = 0; i < 300; ++i) {
      const std::string sock = (dir.Path() / ("a" + std::to_string(i))).string();
      auto fd = ListenUnix(sock);
      ASSERT_TRUE(fd) << fd.error().Message();
      struct stat st {};
      EXPECT_EQ(::stat(sock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
      ::close(*fd);
      ::unlink(sock.c_str());
    }
    stop = true;
    watcher.join();
    ::umask(old);
    EXPECT_EQ(changed, 0) << "the umask changed while listening";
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

  cancel();
  EXPECT_TRUE(served.get());
}

// The socket server holds only the clients connected, and a client no
// thread can serve is hung up on while the others are served.
TEST(Agent, TheSocketServerHoldsOnlyItsLiveClientsAndOutlivesARefusedThread) {
  vdktest::TempDir dir;
  std::string sock = (dir.Path() / "agent.sock").string();
  auto ed = NewKey(false);
  auto keyring = NewSignerKeyring({{ed, "ed key"}});
  auto fd = ListenUnix(sock);
  ASSERT_TRUE(fd) << fd.error().Message();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto served = std::async(std::launch::async, [&, c = c] {
    auto s = ServeAgentSocket(c, *fd, *keyring);
    ::close(*fd);
    return s;
  });
  auto lists = [&] {
    auto agent = AgentClient::Dial(sock);
    if (!agent) return false;
    auto keys = (*agent)->List(c);
    return keys && keys->size() == 1;
  };
  // The first clients bring the caches of the allocator and the thread
  // library up.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lists()) << i;
  const pid_t self = ::getpid();
  const int threads = vdktest::ThreadCount(self), fds = vdktest::DescriptorCount(self),
            maps = vdktest::MappingCount(self);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(lists()) << i;
  // Each client's thread and connection go with it, in the server's own
  // time. A thread that has ended but is kept unjoined shows only by its
  // stack: two mappings.
  EXPECT_TRUE(vdktest::SettlesAtMost(
      "threads", [&] { return vdktest::ThreadCount(self); }, threads + 1));
  EXPECT_TRUE(vdktest::SettlesAtMost(
      "descriptors", [&] { return vdktest::DescriptorCount(self); }, fds));
  EXPECT_TRUE(vdktest::SettlesAtMost(
      "mappings", [&] { return vdktest::MappingCount(self); }, maps + 39));

  conc::FailThreadStartsForTest(1);
  EXPECT_FALSE(lists());
  EXPECT_FALSE(lists());
  conc::FailThreadStartsForTest(0);
  EXPECT_TRUE(lists());
  cancel();
  auto s = served.get();
  EXPECT_TRUE(s) << s.error().Message();
}

TEST(Agent, OurClientListsAndSignsWithTheRealAgent) {
  vdktest::TempDir dir;
  std::string sock = (dir.Path() / "agent.sock").string();
  std::string key = (dir.Path() / "id_rsa").string();
  Keygen({"-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "test comment", "-f", key});
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto proc = vdktest_ssh::StartAgent(c, sock);
  ASSERT_TRUE(proc) << proc.error().Message();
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

// Records what clients add and serves it with a keyring of signers.
class RecordingKeyring : public Keyring {
 public:
  errors::Result<std::vector<AgentKey>> List(const ctx::Context& c) override {
    return inner_->List(c);
  }
  errors::Result<Signature> Sign(const ctx::Context& c, const PublicKey& key, ByteView data,
                                 uint32_t flags) override {
    return inner_->Sign(c, key, data, flags);
  }
  errors::Status Add(const ctx::Context& c, const AddedKey& key) override {
    std::lock_guard lock(mu_);
    added_.push_back(key);
    return inner_->Add(c, key);
  }
  std::vector<AddedKey> Added() {
    std::lock_guard lock(mu_);
    return added_;
  }

 private:
  std::shared_ptr<Keyring> inner_ = NewSignerKeyring({});
  std::mutex mu_;
  std::vector<AddedKey> added_;
};

TEST(Agent, SshAddAddsKeysAndCertificatesToOurAgent) {
  vdktest::TempDir dir;
  std::string sock = (dir.Path() / "agent.sock").string();
  auto files = KeyFilesWithCertificates(dir.Path());
  RecordingKeyring keyring;
  auto fd = ListenUnix(sock);
  ASSERT_TRUE(fd) << fd.error().Message();
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto served = std::async(std::launch::async, [&, c = c] {
    auto s = ServeAgentSocket(c, *fd, keyring);
    ::close(*fd);
    return s;
  });

  // ssh-add sends each key, then each again with its certificate.
  auto added = Tool("ssh-add", files, sock);
  ASSERT_TRUE(added) << added.error().Message();
  auto listed = Tool("ssh-add", {"-L"}, sock);
  ASSERT_TRUE(listed) << listed.error().Message();
  for (const auto& f : files) {
    for (const std::string& pub : {f + ".pub", f + "-cert.pub"}) {
      auto want = ParseAuthorizedKey(vdktest::ReadFile(pub));
      ASSERT_TRUE(want) << pub;
      EXPECT_NE(listed->out.find(want->Key.AuthorizedKey()), std::string::npos) << pub << " in\n"
                                                                                << listed->out;
      // The agent signs with each, certificates included.
      auto tested = Tool("ssh-add", {"-T", pub}, sock);
      EXPECT_TRUE(tested) << pub << ": " << (tested ? "" : tested.error().Message());
    }
  }
  auto got = keyring.Added();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].Comment, "rsa comment");
  EXPECT_FALSE(got[0].Constrained());

  // Constraints arrive; a keyring of signers cannot honour them and refuses.
  auto constrained = Tool("ssh-add", {"-t", "60", "-c", files[2]}, sock);
  EXPECT_FALSE(constrained);
  got = keyring.Added();
  ASSERT_GT(got.size(), 6u);
  EXPECT_EQ(got[6].LifetimeSecs, 60u);
  EXPECT_TRUE(got[6].ConfirmBeforeUse);
  auto after = Tool("ssh-add", {"-l"}, sock);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::count(after->out.begin(), after->out.end(), '\n'), 6) << after->out;

  cancel();
  EXPECT_TRUE(served.get());
}

TEST(Agent, OurClientAddsLocksAndRemovesKeysInTheRealAgent) {
  vdktest::TempDir dir;
  std::string sock = (dir.Path() / "agent.sock").string();
  auto files = KeyFilesWithCertificates(dir.Path());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
  auto proc = vdktest_ssh::StartAgent(c, sock);
  ASSERT_TRUE(proc) << proc.error().Message();
  auto agent = AgentClient::Dial(sock);
  ASSERT_TRUE(agent) << agent.error().Message();

  std::vector<PublicKey> want;
  for (const auto& f : files) {
    auto priv = ParseRawPrivateKey(vdktest::ReadFile(f));
    auto cert = ParseAuthorizedKey(vdktest::ReadFile(f + "-cert.pub"));
    ASSERT_TRUE(priv && cert) << f;
    AddedKey plain{priv->Key, PublicKey(), "plain " + f, 0, false, {}};
    ASSERT_TRUE((*agent)->Add(c, plain)) << f;
    AddedKey certified{priv->Key, cert->Key, "cert " + f, 600, false, {}};
    auto s = (*agent)->Add(c, certified);
    ASSERT_TRUE(s) << f << ": " << s.error().Message();
    want.push_back(cert->Key.Cert()->Key);
    want.push_back(cert->Key);
  }
  auto keys = (*agent)->List(c);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*keys)[i].Key, want[i]) << i;
    auto sig = (*agent)->Sign(c, want[i], Bytes{9}, kAgentRSASHA256);
    ASSERT_TRUE(sig) << i << ": " << sig.error().Message();
    EXPECT_TRUE(want[i].Verify(Bytes{9}, *sig)) << i;
  }
  EXPECT_EQ((*keys)[1].Comment, "cert " + files[0]);

  // Locked, the agent lists nothing until the right passphrase unlocks it.
  ASSERT_TRUE((*agent)->Lock(c, "pass phrase"));
  keys = (*agent)->List(c);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  auto wrong = (*agent)->Unlock(c, "other");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrAgentFailure()));
  ASSERT_TRUE((*agent)->Unlock(c, "pass phrase"));

  ASSERT_TRUE((*agent)->Remove(c, want[0]));
  keys = (*agent)->List(c);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), want.size() - 1);
  auto gone = (*agent)->Remove(c, want[0]);
  EXPECT_FALSE(gone);
  ASSERT_TRUE((*agent)->RemoveAll(c));
  keys = (*agent)->List(c);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());

  ASSERT_TRUE(proc->Signal(SIGTERM));
  (void)proc->Wait();
}

// Added keys from outside are checked before anything holds them.
TEST(AgentKeys, BadAddMessagesAreRefused) {
  vdktest::TempDir dir;
  auto files = KeyFilesWithCertificates(dir.Path());
  auto ecdsa = ParseRawPrivateKey(vdktest::ReadFile(files[1]));
  auto ed = ParseRawPrivateKey(vdktest::ReadFile(files[2]));
  auto ed_cert = ParseAuthorizedKey(vdktest::ReadFile(files[2] + "-cert.pub"));
  ASSERT_TRUE(ecdsa && ed && ed_cert);

  AddedKey key{ecdsa->Key, PublicKey(), "c", 5, true, {{"restrict@example.com", Bytes{1, 2}}}};
  auto m = MarshalAddedKey(key);
  ASSERT_TRUE(m) << m.error().Message();
  auto back = ParseAddedKey(*m);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->LifetimeSecs, 5u);
  EXPECT_TRUE(back->ConfirmBeforeUse);
  EXPECT_EQ(back->ConstraintExtensions, key.ConstraintExtensions);

  // Every cut before the constraints is an error, never a key (a cut
  // between constraints leaves a shorter valid list: the framing of the
  // message guards its end).
  size_t unconstrained = MarshalAddedKey({ecdsa->Key, PublicKey(), "c", 0, false, {}})->size();
  for (size_t n = 0; n < unconstrained; ++n)
    EXPECT_FALSE(ParseAddedKey(ByteView(m->data(), n))) << n;

  struct Case {
    const char* name;
    Bytes message;
  };
  std::vector<Case> cases;
  {
    // The public point of another key in front of the private scalar.
    Bytes bad = *MarshalAddedKey({ecdsa->Key, PublicKey(), "", 0, false, {}});
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    auto other = PublicKeyFromPkey(k);
    EVP_PKEY_free(k);
    auto pub = PublicKeyFromPkey(ecdsa->Key.get());
    ASSERT_TRUE(pub && other);
    // The point is the last 65 bytes of a public blob.
    auto at = std::search(bad.begin(), bad.end(), pub->Blob().end() - 65, pub->Blob().end());
    ASSERT_NE(at, bad.end());
    std::copy(other->Blob().end() - 65, other->Blob().end(), at);
    cases.push_back({"mismatched halves", bad});
  }
  {
    // A certificate of one key with another's private key.
    Bytes bad = *MarshalAddedKey({ed->Key, ed_cert->Key, "", 0, false, {}});
    uint8_t sk[32];
    size_t n = sizeof sk;
    ASSERT_TRUE(EVP_PKEY_get_raw_private_key(ed->Key.get(), sk, &n));
    auto at = std::search(bad.begin(), bad.end(), sk, sk + 32);
    ASSERT_NE(at, bad.end());
    at[0] ^= 1;
    cases.push_back({"certificate for another key", bad});
  }
  {
    Bytes bad = *m;
    bad.push_back(3);  // a constraint we do not know
    cases.push_back({"unknown constraint", bad});
  }
  {
    Bytes bad = *MarshalAddedKey({ecdsa->Key, PublicKey(), "", 0, false, {}});
    bad.push_back(0);  // trailing bytes after an unconstrained key
    cases.push_back({"trailing bytes", bad});
  }
  cases.push_back({"unknown type", Writer(kAgentAddIdentity).String("ssh-xyz").String("").Data()});
  for (const auto& tc : cases) {
    auto r = ParseAddedKey(tc.message);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformed()) || errors::Is(r.error(), ErrUnknownKeyType()))
        << tc.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace ssh
