// Connecting in-process clients to a real sshd on loopback: host-key
// checks and recording, the callbacks that decide, agents and forwarding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <thread>

#include "local/sshclient/client.h"
#include "local/sshclient/run_test_util.h"
#include "ssh/agent.h"
#include "ssh/connection_msgs.h"
#include "ssh/keys.h"
#include "sshutils/conf/defaults.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/sshd_server.h"
#include "testing/temp_dir.h"
#include "xclient/conf/vdkopts.h"

namespace local::sshclient {
namespace {

namespace fs = std::filesystem;
using sshutils::conf::Host;
using std::chrono::seconds;

// A connected TCP stream to 127.0.0.1:port with its ends.
std::pair<std::shared_ptr<ssh::Stream>, ssh::Client::Ends> DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect";
    return {};
  }
  // Both ends are read from the connected descriptor before the stream takes it. The remote end
  // carries the server's port, which known_hosts names need.
  ssh::Client::Ends ends{netaddr::LocalOf(fd), netaddr::PeerOf(fd)};
  auto s = ssh::NewFdStream(fd, fd, true);
  EXPECT_TRUE(s);
  return {s ? *s : nullptr, ends};
}

// Records what the host-key question was asked and answers it.
struct HostkeyAsker {
  bool answer = true;
  int asked = 0;
  sshutils::HostkeyPromptStatus status{};
  std::string fingerprint;
  std::vector<std::string> warnings;

  // Starts from the null callbacks, so password and keyboard-interactive requests are still
  // refused. The lambdas hold a pointer to this asker, which must therefore outlive each client
  // given the result.
  Callbacks Make() {
    Callbacks cb = NullCallbacks();
    cb.AllowAddHostKeyCallback =
        [this](const ctx::Context&, const std::string&, const std::string&, const std::string& fp,
               const std::string&, sshutils::HostkeyPromptStatus st,
               const std::optional<sshutils::KnownHost>&,
               const std::optional<sshutils::KnownHost>&) -> errors::Result<bool> {
      // The count grows with each question, while status and fingerprint keep just the last one.
      ++asked;
      status = st;
      fingerprint = fp;
      return answer;
    };
    cb.WarningCallback = [this](terminal::OwnText format, std::span<const text::Arg> args) {
      // Formatted at once, because the arguments arrive as a span that owns nothing and may not
      // outlast the call.
      warnings.push_back(text::Format(format.View(), args));
    };
    return cb;
  }
};

// Gives each test its own sshd, temporary directory and known_hosts file, so a key recorded by one
// test is unknown to the next. Tests build clients through Client() and judge them by the asker,
// the file's lines and what the real OpenSSH tools make of that file.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
    ASSERT_NO_FATAL_FAILURE(sshd_.Start());
  }

  // The block for the server: its client key only, our known_hosts file.
  std::unique_ptr<Host> Block() { return testutil::SshdBlock(sshd_, known_hosts_); }

  std::unique_ptr<InProcessClient> Client(std::unique_ptr<Host> block, Callbacks cb) {
    auto [stream, ends] = DialLoopback(sshd_.Port());
    auto client = std::make_unique<InProcessClient>("127.0.0.1", std::move(block), stream, false,
                                                    std::move(cb));
    // Must be set before Connect: ends() prefers StreamEnds when its remote address is present,
    // and the host-key check captures that address while the configuration is built.
    client->StreamEnds = ends;
    return client;
  }

  std::string Run(ssh::Client& client, const std::string& command) {
    return testutil::RunOverSession(c_, client, command);
  }

  std::vector<std::string> KnownHostsLines() {
    std::vector<std::string> out;
    // A file that was never created counts as no lines, so "nothing recorded" holds whether or not
    // the file exists.
    if (!fs::exists(known_hosts_)) return out;
    std::istringstream in(vdktest::ReadFile(known_hosts_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The output of command run by the real ssh client, host keys looked up
  // in (and with accept-new recorded to) known_hosts.
  std::string RealSsh(const fs::path& known_hosts, const std::string& strict,
                      const std::string& command) {
    // ssh keeps the first value it gets for an option, so these two win over the same options in
    // ClientArgs.
    std::vector<std::string> argv = {"ssh", "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                     "-o", "StrictHostKeyChecking=" + strict};
    for (auto& a : sshd_.ClientArgs()) argv.push_back(a);
    argv.push_back(command);
    return vdktest::RunTool(argv);
  }

  std::string HostKeyBody() const {
    const auto& k = sshd_.HostPublicKey();
    // Cuts at the second space, dropping a trailing comment: "ssh-ed25519 AAAA... user@host"
    // becomes "ssh-ed25519 AAAA...". Without a second space find gives npos and the whole text is
    // kept.
    return k.substr(0, k.find(' ', k.find(' ') + 1));
  }

  // The 60 seconds run from the fixture's construction, so they also cover starting sshd, not just
  // the connection.
  ctx::Context c_ = ctx::WithTimeout(ctx::Background(), seconds(60)).first;
  // Hides the agent of whoever runs the tests, whose keys could otherwise be offered to the
  // server. Tests that want an agent set the variable again in a narrower scope.
  vdktest::ScopedEnv no_agent_{"SSH_AUTH_SOCK", std::nullopt};
  vdktest::SshdServer sshd_;
  vdktest::TempDir dir_;
  // Declared after dir_ because members are initialised in order and this path is built from it.
  // The file itself is not created here.
  fs::path known_hosts_ = dir_.Path() / "known_hosts";
};

TEST_F(ConnectTest, UnknownHostAcceptedIsRecordedOnceAndThenKnown) {
  HostkeyAsker asker;
  auto client = Client(Block(), asker.Make());
  auto ssh = client->Connect(c_);
  ASSERT_TRUE(ssh) << ssh.error().Message();
  EXPECT_EQ(Run(**ssh, "echo hello"), "hello\n");
  EXPECT_EQ(asker.asked, 1);
  EXPECT_EQ(asker.status, sshutils::PromptNewHost);
  EXPECT_TRUE(asker.fingerprint.starts_with("SHA256:")) << asker.fingerprint;
  // Spelt as OpenSSH writes and reads it: the real ssh trusts the line.
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd_.Port());
  EXPECT_EQ(KnownHostsLines(), std::vector<std::string>{name + " " + HostKeyBody()});
  EXPECT_EQ(RealSsh(known_hosts_, "yes", "echo trusted"), "trusted\n");
  (*ssh)->Close();
  client->Close();
  EXPECT_TRUE(client->Done()->Fired());
  EXPECT_TRUE(client->Close());  // a second Close is harmless

  // A fresh asker starts its count at zero, so a question from the second connection can't be
  // confused with the first one's.
  HostkeyAsker again;
  auto second = Client(Block(), again.Make());
  auto ssh2 = second->Connect(c_);
  ASSERT_TRUE(ssh2) << ssh2.error().Message();
  EXPECT_EQ(again.asked, 0);
  EXPECT_EQ(KnownHostsLines().size(), 1u);
}

TEST_F(ConnectTest, HashedRecordingWritesOneLinePerName) {
  HostkeyAsker asker;
  auto block = Block();
  block->HashKnownHosts = true;
  block->HostKeyAlias = "pinned-name";
  auto client = Client(std::move(block), asker.Make());
  ASSERT_TRUE(client->Connect(c_));
  auto lines = KnownHostsLines();
  // A hashed entry can hold a single name, so the alias and the bracketed address take two lines
  // where plain recording joins them with a comma on one.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("|1|")) << l;
  for (const std::string& name :
       {std::string("pinned-name"), "[127.0.0.1]:" + std::to_string(sshd_.Port())}) {
    // ssh-keygen hashes the name with each line's salt and prints the line that matches, so
    // finding "|1|" in its output shows that the entry really stands for this name.
    auto found = vdktest::RunTool({"ssh-keygen", "-F", name, "-f", known_hosts_.string()});
    EXPECT_NE(found.find("|1|"), std::string::npos) << name << ": " << found;
  }
}

TEST_F(ConnectTest, RefusalsFailTheHandshakeAndRecordNothing) {
  struct Case {
    const char* name;
    bool strict;
    bool answer;
    bool null_callbacks;
    std::string want;
    int asked;
  };
  // Declined: the question is asked once and answered no. Strict: the asker would say yes but is
  // never asked. No terminal: the null callbacks fail the question with their own error, and the
  // asker stays at 0 because it isn't connected at all.
  const Case cases[] = {
      {"declined", false, false, false, "host key rejected", 1},
      {"strict, unknown host", true, true, false, "host key rejected", 0},
      {"no terminal", false, true, true, "Maximum number of password prompts exceeded", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HostkeyAsker asker;
    asker.answer = tc.answer;
    auto block = Block();
    if (tc.strict) block->StrictHostKeyChecking = sshutils::conf::YesNoAskAlwaysEtc::Yes;
    auto client = Client(std::move(block), tc.null_callbacks ? NullCallbacks() : asker.Make());
    auto ssh = client->Connect(c_);
    ASSERT_FALSE(ssh);
    EXPECT_NE(ssh.error().Message().find(tc.want), std::string::npos) << ssh.error().Message();
    EXPECT_EQ(asker.asked, tc.asked);
    EXPECT_TRUE(KnownHostsLines().empty());
    // A strict refusal puts no question to the user, so the warning is what explains it; exactly
    // one is expected.
    if (tc.strict) {
      ASSERT_EQ(asker.warnings.size(), 1u);
      EXPECT_EQ(asker.warnings[0],
                "No ssh-ed25519 host key is known for 127.0.0.1 and strict host key checking is "
                "on.\n");
    }
  }
}

TEST_F(ConnectTest, StrictCheckingKeepsAChangedKeyRefusedEvenWhenTheUserSaysYes) {
  // A different key of the server's own type, under the bare address. The line carries no port,
  // yet it counts for this server on its other port and makes the key a changed one rather than an
  // unknown one.
  vdktest::WriteFile(known_hosts_,
                     "127.0.0.1 ssh-ed25519 "
                     "AAAAC3NzaC1lZDI1NTE5AAAAIEUT4gB2E2hBv/ZWrE1ChSbZO5HNIYeJ2sFJOZKgcXFq\n");
  HostkeyAsker asker;
  auto block = Block();
  block->StrictHostKeyChecking = sshutils::conf::YesNoAskAlwaysEtc::Yes;
  auto client = Client(std::move(block), asker.Make());
  auto ssh = client->Connect(c_);
  ASSERT_FALSE(ssh);
  // Unlike an unknown host under strict checking, a changed key does reach the callback. The asker
  // answers yes by default, and the connection must fail all the same.
  EXPECT_EQ(asker.asked, 1);
  EXPECT_EQ(asker.status, sshutils::PromptChanged);
  EXPECT_EQ(KnownHostsLines().size(), 1u);
}

TEST_F(ConnectTest, CallersHostKeyCallbackReplacesCheckingAndRecording) {
  HostkeyAsker asker;
  Callbacks cb = asker.Make();
  int seen = 0;
  // Being set, this callback keeps clientConfig from building its known_hosts check. The empty
  // status it returns accepts the key, so neither the question nor the recording takes place.
  cb.HostKeyCallback = [&](const ssh::PublicKey&) -> errors::Status {
    ++seen;
    return {};
  };
  auto client = Client(Block(), cb);
  ASSERT_TRUE(client->Connect(c_));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(asker.asked, 0);
  EXPECT_TRUE(KnownHostsLines().empty());
}

// A line the real ssh wrote for a server off port 22 ("[host]:port") makes
// the server known: nothing is asked and nothing recorded.
TEST_F(ConnectTest, KeyRecordedByTheRealSshIsKnown) {
  EXPECT_EQ(RealSsh(known_hosts_, "accept-new", "echo first"), "first\n");
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd_.Port());
  // Looked up by name instead of compared as text, since an ssh configured to hash host names
  // would not write the name in the clear.
  EXPECT_NE(vdktest::RunTool({"ssh-keygen", "-F", name, "-f", known_hosts_.string()}), "");
  const std::string before = vdktest::ReadFile(known_hosts_);
  HostkeyAsker asker;
  auto client = Client(Block(), asker.Make());
  auto ssh = client->Connect(c_);
  ASSERT_TRUE(ssh) << ssh.error().Message();
  EXPECT_EQ(asker.asked, 0);
  // Comparing the whole content also catches a rewritten or reordered file, which a count of lines
  // would miss.
  EXPECT_EQ(vdktest::ReadFile(known_hosts_), before);
}

TEST_F(ConnectTest, HostKeyAliasIsTheRecordedName) {
  HostkeyAsker asker;
  auto block = Block();
  block->HostKeyAlias = "pinned-name";
  auto client = Client(std::move(block), asker.Make());
  ASSERT_TRUE(client->Connect(c_));
  auto lines = KnownHostsLines();
  ASSERT_EQ(lines.size(), 1u);
  // The alias comes first and the address follows after a comma, both on one line for the same
  // key.
  EXPECT_TRUE(lines[0].starts_with("pinned-name,[127.0.0.1]:")) << lines[0];

  HostkeyAsker again;
  // The first block was moved into its client, so a new one is needed, with the alias set again.
  block = Block();
  block->HostKeyAlias = "pinned-name";
  auto second = Client(std::move(block), again.Make());
  ASSERT_TRUE(second->Connect(c_));
  EXPECT_EQ(again.asked, 0);
}

TEST(FingerprintTest, ByFingerprintHash) {
  auto key = ssh::ParseAuthorizedKey(
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEUT4gB2E2hBv/ZWrE1ChSbZO5HNIYeJ2sFJOZKgcXFq");
  ASSERT_TRUE(key) << key.error().Message();
  struct Case {
    std::optional<std::string> hash;
    std::string prefix;
    size_t warnings;
  };
  // The hash name is matched by case: "md5" selects MD5, while "MD5" is unknown and falls back to
  // SHA256 with one warning. An unset value gives SHA256 silently.
  const Case cases[] = {{std::nullopt, "SHA256:", 0},
                        {"sha256", "SHA256:", 0},
                        {"md5", "MD5:", 0},
                        {"MD5", "SHA256:", 1}};
  for (const auto& tc : cases) {
    HostkeyAsker asker;
    auto block = std::make_unique<Host>();
    block->FingerprintHash = tc.hash;
    // No stream is needed, because fingerprint() is called directly and the client never connects.
    InProcessClient client("h", std::move(block), nullptr, false, asker.Make());
    auto [fp, type] = client.fingerprint(key->Key);
    EXPECT_TRUE(fp.starts_with(tc.prefix)) << fp;
    EXPECT_EQ(type, "ssh-ed25519");
    ASSERT_EQ(asker.warnings.size(), tc.warnings);
    if (tc.warnings) {
      EXPECT_EQ(asker.warnings[0], "Unknown FingerprintHash: MD5, using sha256");
    }
  }
}

// An agent on a Unix socket holding the given keys, served for the scope.
class ScopedAgent {
 public:
  explicit ScopedAgent(const fs::path& socket, std::vector<std::shared_ptr<ssh::Signer>> keys) {
    std::vector<std::pair<std::shared_ptr<ssh::Signer>, std::string>> held;
    for (auto& k : keys) held.emplace_back(std::move(k), "test key");
    keyring_ = ssh::NewSignerKeyring(std::move(held));
    auto fd = ssh::ListenUnix(socket.string());
    EXPECT_TRUE(fd);
    // With no listening socket, cancel_ stays empty and server_ is not joinable, so the destructor
    // has nothing to do.
    if (!fd) return;
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    cancel_ = cancel;
    // The thread holds its own copies of the context and the keyring pointer, so it reads no
    // member of this object while serving.
    server_ = std::thread([c, fd = *fd, k = keyring_] { (void)ssh::ServeAgentSocket(c, fd, *k); });
  }
  ~ScopedAgent() {
    // Cancel has to come before join: the thread ends when ServeAgentSocket returns, and joining
    // first would wait on a server nobody has told to stop.
    if (cancel_) (*cancel_)();
    if (server_.joinable()) server_.join();
  }

 private:
  std::shared_ptr<ssh::Keyring> keyring_;
  std::optional<ctx::CancelFunc> cancel_;
  std::thread server_;
};

// Adds agents to the fixture. The host key is known in advance, so null callbacks are enough, and
// most of the blocks carry a key the server refuses, which leaves an agent's key as the way in.
class AgentsTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one must stop itself
    // before it uses a server that was not started.
    if (IsSkipped()) return;
    // Host keys are not the point here.
    vdktest::WriteFile(known_hosts_, "127.0.0.1 " + HostKeyBody() + "\n");
    vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other_key_.string()});
  }

  // The key the server does accept, loaded for an agent to hold. A parse failure is recorded and
  // gives null.
  std::shared_ptr<ssh::Signer> ClientKey() {
    auto key = ssh::ParsePrivateKey(vdktest::ReadFile(sshd_.ClientKeyPath()));
    EXPECT_TRUE(key);
    return key ? *key : nullptr;
  }

  // A block whose own identity file the server does not accept.
  std::unique_ptr<Host> OtherKeyBlock() {
    auto b = Block();
    b->IdentityFile = sshutils::conf::StringList{other_key_.string()};
    // Limits the client to public keys, so a successful connection shows that an agent signed and
    // not that another method stepped in.
    b->PreferredAuthentications = sshutils::conf::StringList{"publickey"};
    return b;
  }

  fs::path other_key_ = dir_.Path() / "other_ed25519";
  // A Unix socket path has room for only about a hundred bytes, so a much deeper directory would
  // make listening fail.
  fs::path socket_ = dir_.Path() / "agent.sock";
};

TEST_F(AgentsTest, LocalAgentSignsUnlessIdentitiesOnly) {
  ScopedAgent agent(socket_, {ClientKey()});
  // Declared after the agent and thus undone before it stops, so the variable does not point at a
  // dead socket.
  vdktest::ScopedEnv sock("SSH_AUTH_SOCK", socket_.string());
  {
    auto client = Client(OtherKeyBlock(), NullCallbacks());
    auto ssh = client->Connect(c_);
    ASSERT_TRUE(ssh) << ssh.error().Message();
    auto again = client->GetSSHAgentSigners(c_);
    ASSERT_TRUE(again);
    // Connect has already asked for the signers once. A count of 1 shows that asking again does
    // not list the same key twice.
    EXPECT_EQ(again->Signers.size(), 1u);
  }
  auto block = OtherKeyBlock();
  // The agent is still running and still named in the environment, so this setting alone turns the
  // success above into a refusal.
  block->IdentitiesOnly = true;
  auto client = Client(std::move(block), NullCallbacks());
  EXPECT_FALSE(client->Connect(c_));
}

TEST_F(AgentsTest, ProxyModeUsesNoLocalAgent) {
  ScopedAgent agent(socket_, {ClientKey()});
  vdktest::ScopedEnv sock("SSH_AUTH_SOCK", socket_.string());
  auto [stream, ends] = DialLoopback(sshd_.Port());
  // Built directly because Client() passes false for proxy mode.
  InProcessClient client("127.0.0.1", OtherKeyBlock(), stream, true, NullCallbacks());
  auto agents = client.GetSSHAgentSigners(c_);
  // Having no agent in proxy mode is a success with an empty result; an error here would make
  // clientConfig fail the whole connection.
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->Agent, nullptr);
  EXPECT_TRUE(agents->Signers.empty());
  EXPECT_FALSE(client.Connect(c_));
}

TEST_F(AgentsTest, OwnAgentLoadsItsKeysAndOneBadPathFailsTheConnection) {
  auto opts = std::make_shared<xclient::conf::VardekoOptions>();
  opts->AgentEnable = true;
  // No agent socket is set in this test, so the accepted key can reach the client only through
  // these options.
  opts->AgentKeys = {sshd_.ClientKeyPath().string()};
  auto block = OtherKeyBlock();
  xclient::conf::SetVDKOpts(*block, opts);
  auto client = Client(std::move(block), NullCallbacks());
  auto ssh = client->Connect(c_);
  ASSERT_TRUE(ssh) << ssh.error().Message();

  // A copy, so that adding a path can't alter the options object already given to the first block.
  opts = std::make_shared<xclient::conf::VardekoOptions>(*opts);
  // The working key stays first in the list. One missing file is still enough: the error ends
  // clientConfig before the handshake starts, so the good key is not tried.
  opts->AgentKeys.push_back((dir_.Path() / "missing").string());
  block = OtherKeyBlock();
  xclient::conf::SetVDKOpts(*block, opts);
  auto failing = Client(std::move(block), NullCallbacks());
  auto err = failing->Connect(c_);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Message().find("missing"), std::string::npos) << err.error().Message();
}

TEST_F(AgentsTest, ForwardedAgentListsTheLocalKey) {
  ScopedAgent agent(socket_, {ClientKey()});
  vdktest::ScopedEnv sock("SSH_AUTH_SOCK", socket_.string());
  auto block = Block();
  // The block keeps the accepted identity file, so logging in does not hang on the agent.
  // ConnectWith sees this setting and turns on accepting channels before the connection runs,
  // because the server opens the agent channels.
  block->ForwardAgent = true;
  auto client = Client(std::move(block), NullCallbacks());
  auto ssh = client->Connect(c_);
  ASSERT_TRUE(ssh) << ssh.error().Message();
  // Runs in the server's session, so the listing has to travel back through the forwarded channel
  // to the local agent. ssh-add prints SHA256 fingerprints, hence the form compared below.
  auto listed = Run(**ssh, "ssh-add -l");
  auto pub = ssh::ParseAuthorizedKey(vdktest::ReadFile(sshd_.ClientKeyPath().string() + ".pub"));
  ASSERT_TRUE(pub);
  EXPECT_NE(listed.find(pub->Key.FingerprintSHA256()), std::string::npos) << listed;
  (*ssh)->Close();
  EXPECT_TRUE(client->Close());
}

TEST_F(AgentsTest, ForwardAgentWithoutAnyAgentConnectsWithoutForwarding) {
  auto block = Block();
  block->ForwardAgent = true;
  auto client = Client(std::move(block), NullCallbacks());
  auto ssh = client->Connect(c_);
  ASSERT_TRUE(ssh) << ssh.error().Message();
  // ssh-add exits with 2 when it can't reach an agent and with 1 when the agent holds no keys, so
  // 2 shows that nothing was forwarded, not even an empty agent.
  EXPECT_NE(Run(**ssh, "ssh-add -l; echo status=$?").find("status=2"), std::string::npos);
}

TEST(ClientSwitchesTest, TargetAndPlannerOptions) {
  auto block = std::make_unique<Host>();
  // With no HostName in its block the client uses the name it was given as target, and both
  // switches are off when their options are missing.
  InProcessClient bare("alias", std::make_unique<Host>(), nullptr, false, NullCallbacks());
  EXPECT_EQ(bare.GetTarget(), "alias");
  EXPECT_FALSE(bare.IsForwardClientTrustEnabled());
  EXPECT_FALSE(bare.IsServiceAuthEnabled());
  block->HostName = "";
  InProcessClient empty_name("alias", std::move(block), nullptr, false, NullCallbacks());
  EXPECT_EQ(empty_name.GetTarget(), "");

  struct Case {
    // Held as std::any because the stored type is part of the test: a value of the wrong type must
    // read as off, not as an error.
    std::any value;
    bool want;
  };
  // The option must be a map of strings with an "enable" entry. "yes" and "always-ask" turn it on,
  // "never" or a missing entry leaves it off, and a bare "yes" outside a map does not count.
  const std::vector<Case> trust = {
      {std::map<std::string, std::string>{{"enable", "yes"}}, true},
      {std::map<std::string, std::string>{{"enable", "always-ask"}}, true},
      {std::map<std::string, std::string>{{"enable", "never"}}, false},
      {std::map<std::string, std::string>{{"enable", ""}}, false},
      {std::map<std::string, std::string>{}, false},
      {std::string("yes"), false},
  };
  for (const auto& tc : trust) {
    auto b = std::make_unique<Host>();
    sshutils::conf::SetCustomOpts(*b, kClientTrustForwardOption,
                                  std::make_shared<std::any>(tc.value));
    InProcessClient client("h", std::move(b), nullptr, false, NullCallbacks());
    EXPECT_EQ(client.IsForwardClientTrustEnabled(), tc.want);
  }
  // Here "enable" must be a real bool. The last case holds the text "true" in a map of strings,
  // which is another type and so reads as off.
  const std::vector<Case> service = {
      {std::map<std::string, bool>{{"enable", true}}, true},
      {std::map<std::string, bool>{{"enable", false}}, false},
      {std::map<std::string, std::string>{{"enable", "true"}}, false},
  };
  for (const auto& tc : service) {
    auto b = std::make_unique<Host>();
    sshutils::conf::SetCustomOpts(*b, kServiceAuthOption, std::make_shared<std::any>(tc.value));
    InProcessClient client("h", std::move(b), nullptr, false, NullCallbacks());
    EXPECT_EQ(client.IsServiceAuthEnabled(), tc.want);
  }
}

}  // namespace
}  // namespace local::sshclient
