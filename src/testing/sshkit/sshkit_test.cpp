// sshkit run as a program: results on stdout, errors on stderr with exit 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "build_paths.h"
#include "ctx/ctx.h"
#include "process/process.h"
#include "sysfd/sysfd.h"
#include "testing/files.h"
#include "testing/owned_child.h"
#include "testing/run_tool.h"
#include "testing/sshd_server.h"
#include "testing/sshkit/sshkit_test_util.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using sshkit_test::Background;
using sshkit_test::Outcome;
using sshkit_test::RunWith;

// Leaves RunWith's socket argument at its default, so these runs get no SSH_AUTH_SOCK from the
// helper.
Outcome RunSshkit(std::vector<std::string> args) { return RunWith(SSHKIT_PATH, std::move(args)); }

TEST(SshkitTest, KnownHostsImportSweepAndRefusal) {
  vdktest::TempDir root;
  const fs::path dir = root.Path() / "kh";
  vdktest::WriteFile(root.Path() / "lines", "hop1 ssh-ed25519 AAAA\nhop2 ssh-ed25519 BBBB\n");
  Outcome o = RunSshkit({"known-hosts-import", dir, "2030-01-01T00:00:00Z", root.Path() / "lines"});
  ASSERT_EQ(o.code, 0) << o.err;
  // The id is the printed line less its line feed. With no output at all the id is empty, and the
  // next check fails because even then a line feed is expected.
  const std::string id = o.out.substr(0, o.out.size() - 1);
  EXPECT_EQ(o.out, id + "\n");
  // Named by the pins without the expiry line.
  std::string content = vdktest::ReadFile(dir / id);
  // The stored file's second line is the expiry. stamp is the offset just after the first line
  // feed, and the erase runs through the next one, so the first line and the pins stay.
  const size_t stamp = content.find('\n') + 1;
  content.erase(stamp, content.find('\n', stamp) + 1 - stamp);
  vdktest::WriteFile(root.Path() / "named", content);
  // sha1sum prints 40 hex digits and then the file name, so the first 40 characters are the digest
  // to compare with the id.
  EXPECT_EQ(vdktest::RunTool({"sha1sum", root.Path() / "named"}).substr(0, 40), id);

  // The boundary is exact: a sweep at the very second of expiry keeps the file, and one a second
  // later removes it.
  EXPECT_EQ(RunSshkit({"sweep", "known_hosts", dir, "2030-01-01T00:00:00Z"}).code, 0);
  EXPECT_TRUE(fs::exists(dir / id));
  EXPECT_EQ(RunSshkit({"sweep", "known_hosts", dir, "2030-01-01T00:00:01Z"}).code, 0);
  EXPECT_FALSE(fs::exists(dir / id));

  vdktest::WriteFile(root.Path() / "bad", "hop1 ssh-ed25519 AAAA\r\n");
  // KnownHostsImport splits at line feeds alone, so the carriage return reaches the store inside
  // the line. The directory was emptied by the sweep above, which lets the last check show that a
  // refused import leaves no file behind.
  o = RunSshkit({"known-hosts-import", dir, "2030-01-01T00:00:00Z", root.Path() / "bad"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "sshkit: known_hosts line 1 contains a line break\n");
  EXPECT_TRUE(fs::is_empty(dir));

  // The time is parsed before a store is opened, so a word that is no timestamp ends the command
  // with nothing on stdout.
  o = RunSshkit({"sweep", "ssh", dir, "yesterday"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(RunSshkit({"no-such-command"}).code, 1);
}

TEST(SshkitTest, SSHImportOfSSHKeygenFilesAndTheirSweep) {
  if (!fs::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  vdktest::TempDir keys;
  const fs::path k = keys.Path();
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k / "ca"});
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k / "user"});
  // Signs user.pub with the ca key and writes user-cert.pub beside it. The -z value is the
  // certificate's serial, which the id is checked for below.
  vdktest::RunTool({"ssh-keygen", "-q", "-s", k / "ca", "-I", "user", "-V", "20250101:20260101",
                    "-z", "7", k / "user.pub"});
  const fs::path dir = k / "store";
  Outcome o = RunSshkit({"ssh-import", dir, k / "user-cert.pub", k / "user"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string id = o.out.substr(0, o.out.size() - 1);
  // The id ends in the serial, here the single digit 7, which leaves 40 characters before it. A
  // serial with more digits would not fit this length check.
  ASSERT_EQ(id.size(), 41u);
  EXPECT_EQ(id.back(), '7');
  EXPECT_TRUE(fs::exists(dir / id));
  // ssh looks for a certificate at the key's path with "-cert.pub" added, so the two names have to
  // share the id.
  EXPECT_TRUE(fs::exists(dir / (id + "-cert.pub")));

  EXPECT_EQ(RunSshkit({"sweep", "ssh", dir, "2025-12-31T23:59:59Z"}).code, 0);
  EXPECT_TRUE(fs::exists(dir / id));
  EXPECT_EQ(RunSshkit({"sweep", "ssh", dir, "2026-06-01T00:00:00Z"}).code, 0);
  EXPECT_TRUE(fs::is_empty(dir));

  // The user's public key is no certificate.
  o = RunSshkit({"ssh-import", dir, k / "user.pub", k / "user"});
  // Whether the parser or the store turns it down is left open: the checks ask for exit code 1 and
  // some message.
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(o.err.empty());
}

// A run that holds a credential until Release: "ssh-import --hold", its
// input and output on pipes, in a group that goes with this program.
class Holder {
 public:
  // The test keeps the write end of the child's input and the read end of its output. O_CLOEXEC
  // matters because another child that inherited the write end would keep the input open, and
  // Release could then not end it.
  explicit Holder(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_ = sysfd::Fd(in[1]);
    out_ = sysfd::Fd(out[0]);
    process::Command cmd = sshkit_test::Command(std::move(args));
    cmd.stdin_source = process::Stdin::Fd(in[0]);
    // Replaces the captured stdout set by Command, because the id must be readable while the child
    // still runs. Its stderr stays captured for the outcome.
    cmd.stdout_sink = process::Sink::Fd(out[1]);
    auto p = vdktest::StartOwned(ctx::Background(), std::move(cmd));
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now, so the child's death shows as end of file on out_.
    // A failed start leaves p_ empty, which Release and Kill must not meet; Id returns empty in
    // that case, so check it before calling either.
    EXPECT_TRUE(p) << p.error().Message();
    if (p) p_.emplace(std::move(*p));
  }
  // The id it printed once it held the credential; empty when it did not
  // within 30 s.
  std::string Id() {
    // Reads byte by byte, so nothing past the line feed is taken from the pipe. The poll limit
    // starts afresh for each byte. A timeout, a poll error and end of file all give the empty
    // string.
    std::string line;
    char ch;
    while (line.empty() || line.back() != '\n') {
      pollfd pfd{out_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 30000) != 1 || ::read(out_.get(), &ch, 1) != 1) return "";
      line += ch;
    }
    line.pop_back();
    return line;
  }
  // Ends its input, so that it cleans up and exits; its outcome.
  Outcome Release() {
    // Closing the write end makes the child's read return 0, which takes it out of the hold loop
    // and into its clean-up. This has to come before Wait, or both sides would wait for each
    // other.
    in_.Reset();
    return sshkit_test::Finish(p_->Wait());
  }
  void Kill() {
    // SIGKILL cannot be caught, so the child never reaches RemoveRunFiles and its files stay on
    // disk. Waiting afterwards makes sure that the process is gone, and its locks with it, before
    // the test goes on.
    EXPECT_TRUE(p_->Signal(SIGKILL));
    (void)p_->Wait();
  }

 private:
  // in_ is the write end of the child's stdin, out_ the read end of its stdout.
  sysfd::Fd in_, out_;
  std::optional<process::Process> p_;
};

// Tells a file that stayed in place from one renamed over the same name, since the new file brings
// its own inode. lstat looks at the name itself and does not follow a link.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Runs handed the same certificate write the same names. The second writer
// renamed new files over the key the first held its lock on, and its
// clean-up then removed the credential the first still used.
TEST(SshkitTest, ASharedCredentialStaysUntilItsLastRunEnds) {
  if (!fs::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  vdktest::TempDir keys;
  const fs::path k = keys.Path();
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", k / "ca"});
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", k / "user"});
  vdktest::RunTool({"ssh-keygen", "-q", "-s", k / "ca", "-I", "user", "-V", "20250101:20260101",
                    "-z", "9", k / "user.pub"});
  const fs::path dir = k / "store";
  // --hold has to stand first: SSHImport looks for it in the first argument alone.
  const std::vector<std::string> import = {"ssh-import", "--hold", dir, k / "user-cert.pub",
                                           k / "user"};

  Holder first(import);
  // The id is printed after the import has finished, so once it has been read the files are in
  // place and their inodes can be recorded.
  const std::string id = first.Id();
  ASSERT_FALSE(id.empty());
  const std::vector<fs::path> files = {dir / (id + "-cert.pub"), dir / id, dir / (id + "-cert")};
  std::vector<ino_t> inodes;
  for (const fs::path& f : files) inodes.push_back(Inode(f));

  // Another run writes the same credential and ends first.
  Outcome second = RunSshkit(import);
  // This run was given --hold too, so it goes through RemoveRunFiles before it exits. The files
  // must outlive that clean-up because the first run has not ended.
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, id + "\n");
  // Existence alone would not be enough: a rename over the name keeps the path but changes the
  // inode, and a lock held on the old file would no longer guard the new one.
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE(fs::exists(files[i])) << files[i];
    EXPECT_EQ(Inode(files[i]), inodes[i]) << files[i] << " was swapped under the first run";
  }
  // Expired or not, a sweep leaves what a run holds.
  EXPECT_EQ(RunSshkit({"sweep", "ssh", dir, "2030-01-01T00:00:00Z"}).code, 0);
  for (const fs::path& f : files) EXPECT_TRUE(fs::exists(f)) << f;

  // Now the last holder ends, and its clean-up has to take everything with it, lock files
  // included.
  Outcome ended = first.Release();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_TRUE(fs::is_empty(dir));

  // A killed run leaves the credential and its lock file to the sweep.
  Holder killed(import);
  // The same certificate gives the same id again, though the store was empty in between.
  ASSERT_EQ(killed.Id(), id);
  killed.Kill();
  // No process holds the credential now, but at this time it has not expired, so the sweep keeps
  // it. The later sweep then has to clear the whole directory.
  EXPECT_EQ(RunSshkit({"sweep", "ssh", dir, "2025-12-31T23:59:59Z"}).code, 0);
  EXPECT_TRUE(fs::exists(dir / id));
  EXPECT_EQ(RunSshkit({"sweep", "ssh", dir, "2030-01-01T00:00:00Z"}).code, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

// Takes the second word of what "ssh-keygen -l" prints. For "256 SHA256:abc user (ED25519)" the
// spaces are at 3 and 14, so the result is the 14 - 3 - 1 = 10 characters from offset 4,
// "SHA256:abc".
std::string Fingerprint(const fs::path& pub) {
  std::string line = vdktest::RunTool({"ssh-keygen", "-l", "-f", pub});
  size_t a = line.find(' ');
  return line.substr(a + 1, line.find(' ', a + 1) - a - 1);
}

// Each call is a process of its own, so a hit can come only from what an earlier one left under
// the data directory.
TEST(SshkitTest, TheResolutionCacheHitsAcrossProcessesPerAccount) {
  vdktest::TempDir root;
  const std::string data = root.Path() / "data";
  const std::string acme = "https://api.example.com/t/acme";
  vdktest::WriteFile(root.Path() / "server.json",
                     R"({"team_name":"acme","id":"srv-1","hostname":"web1.internal"})");
  vdktest::WriteFile(root.Path() / "methods.json",
                     R"([{"identity":"alice","short_text":"alice","resource_status":"ok"}])");
  // The server is stored under the name web1 and the methods under the server's id srv-1, so the
  // lookups below use different keys.
  ASSERT_EQ(
      RunSshkit({"resolve-cache", data, acme, "set-server", "web1", root.Path() / "server.json"})
          .code,
      0);
  ASSERT_EQ(
      RunSshkit({"resolve-cache", data, acme, "set-methods", "srv-1", root.Path() / "methods.json"})
          .code,
      0);

  Outcome got = RunSshkit({"resolve-cache", data, acme, "get-server", "web1"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("\"srv-1\""), std::string::npos) << got.out;
  got = RunSshkit({"resolve-cache", data, acme, "get-methods", "srv-1"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("\"alice\""), std::string::npos) << got.out;

  // Same directory and same name, but another account URL: the entry stored for acme must not be
  // found.
  got = RunSshkit({"resolve-cache", data, "https://api.example.com/t/other", "get-server", "web1"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "sshkit: dcache: entry not found\n");

  // Present, even empty, the switch turns the cache off for that process.
  process::Command off;
  // Built by hand because RunSshkit has no way to pass a variable. The arguments are those of the
  // get-server call that succeeded above.
  off.name = SSHKIT_PATH;
  off.args = {"resolve-cache", data, acme, "get-server", "web1"};
  off.SetEnv("VDK_SKIP_RESOLVE_CACHE", "");
  off.stdout_sink = process::Sink::Capture();
  off.stderr_sink = process::Sink::Capture();
  // Run reports a non-zero exit as an error, so a false result here means that the lookup failed.
  EXPECT_FALSE(process::Run(ctx::Background(), off));
}

// Makes throwaway keys for tests that drive the real OpenSSH tools. A skip in SetUp also skips the
// test body.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/ssh-keygen", "/usr/bin/ssh-add", "/usr/bin/ssh-agent"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " not installed";
    }
  }
  // Makes a key pair from the given type options and returns the private key's path; the public
  // key lies beside it with ".pub" added.
  std::string Key(const std::string& name, std::vector<std::string> type) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-N", "", "-f", dir_.Path() / name};
    argv.insert(argv.end(), type.begin(), type.end());
    vdktest::RunTool(argv);
    return dir_.Path() / name;
  }
  // New for each test, so key names and socket names cannot clash between tests.
  vdktest::TempDir dir_;
};

TEST_F(AgentTest, SshAddSeesOurKeysThenTheUsersAgentAndRemovesAsTheUnionDoes) {
  const std::string ours = Key("ours", {"-t", "ed25519"});
  const std::string theirs = Key("theirs", {"-t", "ecdsa"});
  const std::string user_sock = dir_.Path() / "user.sock";
  const std::string our_sock = dir_.Path() / "our.sock";

  // -D keeps ssh-agent in the foreground, so the process that Background holds and later stops is
  // the agent itself and not a parent that has already exited.
  Background ssh_agent("ssh-agent", {"-D", "-a", user_sock});
  ASSERT_EQ(ssh_agent.AwaitListening(user_sock), "");
  // Goes to the user's agent directly, so that theirs is held by the second member and not by
  // ours.
  ASSERT_EQ(RunWith("ssh-add", {theirs}, user_sock).code, 0);
  Background kit(SSHKIT_PATH, {"agent", our_sock, "--local", ours}, user_sock);
  ASSERT_EQ(kit.AwaitListening(our_sock), "");

  Outcome listed = RunWith("ssh-add", {"-l"}, our_sock);
  ASSERT_EQ(listed.code, 0) << listed.err;
  // These are offsets into one listing, so the smaller one belongs to the key listed earlier. Both
  // are checked against npos first, since a missing second key would otherwise pass as the larger
  // offset.
  const size_t first = listed.out.find(Fingerprint(ours + ".pub"));
  const size_t second = listed.out.find(Fingerprint(theirs + ".pub"));
  ASSERT_NE(first, std::string::npos) << listed.out;
  ASSERT_NE(second, std::string::npos) << listed.out;
  EXPECT_LT(first, second);
  EXPECT_NE(listed.out.find(" " + ours + " "), std::string::npos) << listed.out;  // its comment

  // -d: the first member holding the key removes it; the others keep theirs.
  ASSERT_EQ(RunWith("ssh-add", {"-d", theirs}, our_sock).code, 0);
  // ssh-add exits with 1 when the agent answers but has no keys, and with 2 when it cannot reach
  // an agent. So this also shows that the user's agent is still running.
  EXPECT_EQ(RunWith("ssh-add", {"-l"}, user_sock).code, 1);  // "no identities"
  listed = RunWith("ssh-add", {"-l"}, our_sock);
  EXPECT_NE(listed.out.find(Fingerprint(ours + ".pub")), std::string::npos) << listed.out;

  // -D: every member in order.
  ASSERT_EQ(RunWith("ssh-add", {theirs}, user_sock).code, 0);
  ASSERT_EQ(RunWith("ssh-add", {"-D"}, our_sock).code, 0);
  EXPECT_EQ(RunWith("ssh-add", {"-l"}, our_sock).code, 1);
  EXPECT_EQ(RunWith("ssh-add", {"-l"}, user_sock).code, 1);

  // A key added through the union goes to its first member, ours; one with
  // a lifetime is taken (our keyring drops it when the lifetime ends), one
  // that asks for confirmation at each use is refused: nothing could ask.
  ASSERT_EQ(RunWith("ssh-add", {theirs}, our_sock).code, 0);
  EXPECT_EQ(RunWith("ssh-add", {"-l"}, user_sock).code, 1);
  EXPECT_NE(RunWith("ssh-add", {"-l"}, our_sock).out.find(Fingerprint(theirs + ".pub")),
            std::string::npos);
  // ours was removed by -D, so this adds it anew, with a lifetime of 60 seconds.
  EXPECT_EQ(RunWith("ssh-add", {"-t", "60", ours}, our_sock).code, 0);
  EXPECT_NE(RunWith("ssh-add", {"-c", ours}, our_sock).code, 0);

  // Stop waits for the exit, so the socket is looked for only after the agent has had its chance
  // to remove it.
  EXPECT_TRUE(kit.Stop());
  EXPECT_FALSE(fs::exists(our_sock));
}

// Logs in with a key whose private file is deleted, so the signature has to come from the agent.
// RSA differs from the other key types here: the sign request carries flags that choose the hash.
TEST_F(AgentTest, RealSshLogsInToSshdWithAnRSAKeyHeldOnlyInOurAgent) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "sshd not installed";
  const std::string rsa = Key("rsa", {"-t", "rsa", "-b", "3072"});
  vdktest::SshdServer sshd;
  {
    // Appends, so entries already in the file stay. The block closes the stream, which flushes the
    // key to disk before the server starts.
    std::ofstream keys(sshd.AuthorizedKeysPath(), std::ios::app);
    keys << vdktest::ReadFile(rsa + ".pub");
  }
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  const std::string sock = dir_.Path() / "agent.sock";
  Background kit(SSHKIT_PATH, {"agent", sock, rsa});
  // The wait also orders the next step: the key file may be deleted only once the agent has read
  // it.
  ASSERT_EQ(kit.AwaitListening(sock), "");
  fs::remove(rsa);  // from here on, only the agent holds the key

  // IdentitiesOnly with the public key as IdentityFile holds ssh to this one key, and -F /dev/null
  // keeps the user's own settings out. The agent is the one thing that differs between the two
  // logins.
  auto login = [&](const std::string& agent) {
    return RunWith("ssh", {"-F",        "/dev/null",
                           "-o",        "BatchMode=yes",
                           "-o",        "IdentitiesOnly=yes",
                           "-o",        "IdentityFile=" + rsa + ".pub",
                           "-o",        "IdentityAgent=" + agent,
                           "-o",        "UserKnownHostsFile=" + sshd.KnownHostsPath().string(),
                           "-o",        "GlobalKnownHostsFile=/dev/null",
                           "-o",        "StrictHostKeyChecking=yes",
                           "-p",        std::to_string(sshd.Port()),
                           "-l",        sshd.User(),
                           "127.0.0.1", "echo logged-in"});
  };
  Outcome o = login(sock);
  EXPECT_EQ(o.code, 0) << o.err << "\nsshd log:\n" << sshd.Log();
  EXPECT_EQ(o.out, "logged-in\n");
  // "none" tells ssh to use no agent. The same login must then fail, which shows that the first
  // one succeeded through ours.
  EXPECT_NE(login("none").code, 0);
}

}  // namespace
