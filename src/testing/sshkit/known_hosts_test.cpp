// sshkit's known_hosts and bridge host key commands against the real
// ssh-keygen, ssh and sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/sshd_server.h"
#include "testing/sshkit/sshkit_test_util.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sshkit_test::Outcome;
using sshkit_test::Sshkit;

std::string Line(const fs::path& pub) {
  std::string s = vdktest::ReadFile(pub);
  // "type base64", without the comment.
  size_t second = s.find(' ', s.find(' ') + 1);
  return s.substr(0, second == std::string::npos ? s.find('\n') : second);
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SshkitKnownHostsTest, CheckGivesThePromptStatus) {
  vdktest::TempDir dir;
  const fs::path d = dir.Path();
  for (std::string k : {"host", "ca"}) {
    vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / k});
  }
  for (auto [name, validity] : {std::pair{"valid", "-1d:+1d"}, {"expired", "-3d:-1d"}}) {
    fs::copy_file(d / "host.pub", d / (std::string(name) + ".pub"));
    vdktest::RunTool({"ssh-keygen", "-q", "-s", d / "ca", "-h", "-I", name, "-n", "srv1.example",
                      "-V", validity, d / (std::string(name) + ".pub")});
  }
  vdktest::WriteFile(d / "revoked", "srv1.example " + Line(d / "host.pub") +
                                        "\n@revoked srv1.example " + Line(d / "host.pub") + "\n");
  vdktest::WriteFile(d / "ca_kh", "@cert-authority *.example " + Line(d / "ca.pub") + "\n");
  struct Case {
    std::string file, name, addr, key, want;
  };
  const Case cases[] = {
      {"revoked", "srv1.example", "192.0.2.7:22", "host.pub", "5\n"},
      {"ca_kh", "srv1.example", "127.0.0.1:22", "valid-cert.pub", "0\n"},
      {"ca_kh", "srv1.example", "127.0.0.1:22", "expired-cert.pub", "10\n"},
      {"ca_kh", "srv1.other", "127.0.0.1:22", "host.pub", "6\n"},
      {"ca_kh", "srv1.example", "192.0.2.7:22", "valid-cert.pub", "3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.key);
    Outcome o = Sshkit({"known-hosts-check", d / c.file, c.name, "22", c.addr, d / c.key});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
  }
  Outcome bad = Sshkit({"known-hosts-check", d / "ca_kh", "srv1", "22", "nowhere", d / "host.pub"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.out.empty());
}

TEST(SshkitKnownHostsTest, HashedAddsAreFoundBySshKeygenAndConcurrentAddsAllStay) {
  vdktest::TempDir dir;
  const fs::path d = dir.Path();
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / "host"});
  fs::create_directory(d / "real");
  vdktest::WriteFile(d / "real" / "kh", "", 0600);
  fs::create_symlink("real/kh", d / "known_hosts");

  Outcome o = Sshkit(
      {"known-hosts-add", "--hash", d / "known_hosts", "srv1.example,192.0.2.7", d / "host.pub"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(vdktest::ReadFile(d / "real" / "kh").starts_with("|1|"));
  for (std::string name : {"srv1.example", "192.0.2.7"}) {
    std::string found = vdktest::RunTool({"ssh-keygen", "-F", name, "-f", d / "known_hosts"});
    EXPECT_NE(found.find(Line(d / "host.pub")), std::string::npos) << name;
  }

  std::vector<process::Command> adds;
  for (int i = 0; i < 20; ++i) {
    adds.push_back(sshkit_test::Command(
        {"known-hosts-add", d / "known_hosts", "host" + std::to_string(i), d / "host.pub"}));
  }
  for (const Outcome& r : sshkit_test::SshkitAll(std::move(adds))) EXPECT_EQ(r.code, 0) << r.err;
  std::string text = vdktest::ReadFile(d / "known_hosts");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
  EXPECT_TRUE(fs::is_symlink(d / "known_hosts"));
  EXPECT_EQ(Mode(d / "real" / "kh"), 0600u);
}

TEST(SshkitKnownHostsTest, ParallelBridgeKeysAreOneKeyThatTheRealSshTrusts) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  vdktest::TempDir home;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.Path().string()}, {"VDK_PROXY_CMD_HOST_KEY_SIZE", "2048"}};
  std::vector<process::Command> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(sshkit_test::Command({"bridge-hostkey", i % 2 ? "db1" : "db2"}, env));
  }
  auto outcomes = sshkit_test::SshkitAll(std::move(calls));
  for (const Outcome& r : outcomes) {
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, outcomes[0].out);
  }
  const fs::path data = home.Path() / "Library" / "Application Support" / "Vardeko";
  const std::string pub = outcomes[0].out.substr(0, outcomes[0].out.size() - 1);
  std::string kh = vdktest::ReadFile(data / "proxycommand_known_hosts");
  EXPECT_TRUE(kh == "db1 " + pub + "\ndb2 " + pub + "\n" ||
              kh == "db2 " + pub + "\ndb1 " + pub + "\n")
      << kh;
  EXPECT_FALSE(fs::exists(data / "proxycommand_host_key_2048.lock"));

  vdktest::SshdServer::Options opts;
  opts.extra_config = {"HostKey \"" + (data / "proxycommand_host_key_2048").string() + "\""};
  vdktest::SshdServer sshd(opts);
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  // Trust only the bridge's known_hosts under the alias, and offer only RSA,
  // the bridge key's kind (the server has a key of its own too).
  std::vector<std::string> args = {"ssh", "-o", "HostKeyAlgorithms=rsa-sha2-512,rsa-sha2-256", "-o",
                                   "HostKeyAlias=db1"};
  for (const auto& a : sshd.ClientArgs()) {
    args.push_back(a.starts_with("UserKnownHostsFile=")
                       ? "UserKnownHostsFile=\"" + (data / "proxycommand_known_hosts").string() +
                             "\""
                       : a);
  }
  args.push_back("echo logged-in");
  EXPECT_EQ(vdktest::RunTool(args), "logged-in\n") << sshd.Log();
}

// Runs "echo ok" through sshkit's ssh on sshd as "target" (HostName
// 127.0.0.1), strict host key checking on, with these lines added to the
// block (the known_hosts files among them).
Outcome EchoOk(const fs::path& dir, const vdktest::SshdServer& sshd,
               const std::vector<std::string>& lines) {
  std::string config = "Host target\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd.Port()) +
                       "\n  User " + sshd.User() + "\n  IdentityFile " +
                       sshd.ClientKeyPath().string() + "\n  StrictHostKeyChecking yes\n";
  for (const auto& l : lines) config += "  " + l + "\n";
  vdktest::WriteFile(dir / "config", config);
  return Sshkit({"ssh", "-F", (dir / "config").string(), "target", "--", "echo", "ok"},
                {{"SSH_AUTH_SOCK", ""}});
}

// The same, checked against a known_hosts file in dir that pins only key (a
// "type base64" line) under the alias "target".
Outcome EchoOkPinned(const fs::path& dir, const vdktest::SshdServer& sshd, const std::string& key) {
  vdktest::WriteFile(dir / "known_hosts", "target " + key + "\n");
  return EchoOk(dir, sshd,
                {"UserKnownHostsFile " + (dir / "known_hosts").string(), "HostKeyAlias target"});
}

// Several known_hosts lines for one host (the servers behind one name, or
// what appending a scan leaves), spellings of one host for other ports, and
// the marked lines beside them, decided as the real ssh decides them: by
// sshkit's ssh, by known-hosts-check, and as ssh-keygen -F finds the lines
// that apply. The second server holds an ed25519 key with an expired
// certificate beside an ecdsa key.
TEST(SshkitKnownHostsTest, SeveralLinesForOneHostAreDecidedAsTheRealSshDecides) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  vdktest::TempDir dir;
  const fs::path d = dir.Path();
  for (auto [k, type] : {std::pair{"other", "ed25519"},
                         {"ca", "ed25519"},
                         {"rsa", "rsa"},
                         {"host2", "ed25519"},
                         {"host2ec", "ecdsa"}}) {
    vdktest::RunTool({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", d / k});
  }
  fs::copy_file(d / "host2.pub", d / "expired.pub");
  vdktest::RunTool({"ssh-keygen", "-q", "-s", d / "ca", "-h", "-I", "host2", "-n", "127.0.0.1",
                    "-V", "-3d:-1d", d / "expired.pub"});
  vdktest::SshdServer sshd;
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  // sshd shows the first key of a type it reads: these come before its own.
  vdktest::SshdServer sshd2({.extra_config = {
                                 "HostKey \"" + (d / "host2").string() + "\"",
                                 "HostCertificate \"" + (d / "expired-cert.pub").string() + "\"",
                                 "HostKey \"" + (d / "host2ec").string() + "\"",
                             }});
  ASSERT_NO_FATAL_FAILURE(sshd2.Start());
  const std::string port = std::to_string(sshd.Port());
  const std::string h = "[127.0.0.1]:" + port;
  const std::string h2 = "[127.0.0.1]:" + std::to_string(sshd2.Port());
  const std::string key = sshd.HostPublicKey().substr(0, sshd.HostPublicKey().rfind(' '));
  const std::string other = Line(d / "other.pub"), ca = Line(d / "ca.pub");
  const std::string key2 = Line(d / "host2.pub"), ec2 = Line(d / "host2ec.pub");
  vdktest::WriteFile(d / "host.pub", key + "\n");
  // A line of another key under the host's hashed name, as ssh-keygen -H
  // writes it.
  vdktest::WriteFile(d / "to_hash", h + " " + other + "\n");
  vdktest::RunTool({"ssh-keygen", "-q", "-H", "-f", d / "to_hash"});
  const std::string hashed_other = vdktest::ReadFile(d / "to_hash");

  struct Case {
    const char* name;
    std::string file1, file2 = "";  // file2 "": one file only
    std::string want;               // the real ssh's: "ok", "changed", "unknown" or "revoked"
    std::string status;             // known-hosts-check's (one file only)
    // The second server, and the key known-hosts-check is given (host.pub,
    // the first server's key, when empty).
    bool second = false;
    std::string shown = "";
    // A setting both clients are given ("Keyword value"), when not empty.
    std::string option = "";
  };
  const Case cases[] = {
      {"another key first", h + " " + other + "\n" + h + " " + key + "\n", "", "ok", "0\n"},
      {"the key first", h + " " + key + "\n" + h + " " + other + "\n", "", "ok", "0\n"},
      {"hashed and plain", hashed_other + h + " " + key + "\n", "", "ok", "0\n"},
      {"the key only under the port's name", "127.0.0.1 " + other + "\n" + h + " " + key + "\n", "",
       "ok", "0\n"},
      {"the key only under the bare name", h + " " + other + "\n127.0.0.1 " + key + "\n", "",
       "changed", "1\n"},
      {"revoked among them", h + " " + other + "\n" + h + " " + key + "\n@revoked * " + key + "\n",
       "", "revoked", "5\n"},
      {"another key revoked", "@revoked " + h + " " + other + "\n" + h + " " + key + "\n", "", "ok",
       "0\n"},
      {"an authority beside",
       "@cert-authority " + h + " " + Line(d / "ca.pub") + "\n" + h + " " + key + "\n", "", "ok",
       "0\n"},
      {"another type only", h + " " + Line(d / "rsa.pub") + "\n", "", "changed", "2\n"},
      {"the key under a line negated for the host",
       "*,!" + h + " " + key + "\n" + h + " " + other + "\n", "", "changed", "1\n"},
      {"another key only", h + " " + other + "\n", "", "changed", "1\n"},
      {"the key in the second file", h + " " + other + "\n", h + " " + key + "\n", "ok", "0\n"},
      // Once the port's own spelling has an unmarked line, it alone decides:
      // the bare name is the same host's port 22.
      {"the port's other type beside the bare name's key",
       h + " " + Line(d / "rsa.pub") + "\n127.0.0.1 " + key + "\n", "", "changed", "2\n"},
      {.name = "the same, the key's type asked for",
       .file1 = h + " " + Line(d / "rsa.pub") + "\n127.0.0.1 " + key + "\n",
       .want = "changed",
       .status = "2\n",
       .option = "HostKeyAlgorithms ssh-ed25519"},
      // Without one, ssh tries the bare name.
      {"an authority for the port, the key under the bare name",
       "@cert-authority " + h + " " + key + "\n127.0.0.1 " + key + "\n", "", "ok", "0\n"},
      // An authority's line pins a signer, never the host's own key.
      {"the key only on an authority line", "@cert-authority " + h + " " + key + "\n", "",
       "unknown", "6\n"},
      {"the key only on a wildcard authority line", "@cert-authority * " + key + "\n", "",
       "unknown", "6\n"},
      {"the key on the bare name's authority line", "@cert-authority 127.0.0.1 " + key + "\n", "",
       "unknown", "6\n"},
      {"the key on an authority line beside another key",
       "@cert-authority " + h + " " + key + "\n" + h + " " + other + "\n", "", "changed", "1\n"},
      // A certificate that fails its checks is judged by its plain key.
      {.name = "an expired certificate whose key stands on a line",
       .file1 = "@cert-authority " + h2 + " " + ca + "\n" + h2 + " " + key2 + "\n",
       .want = "ok",
       .status = "0\n",
       .second = true,
       .shown = "expired-cert.pub"},
      {.name = "an expired certificate, its key on no line",
       .file1 = "@cert-authority " + h2 + " " + ca + "\n",
       .want = "unknown",
       .status = "10\n",
       .second = true,
       .shown = "expired-cert.pub"},
      // The key types asked for first are those of the spelling that decides.
      {.name = "a revoked ed25519 key beside a valid ecdsa key",
       .file1 = "@revoked " + h2 + " " + key2 + "\n" + h2 + " " + ec2 + "\n",
       .want = "ok",
       .status = "0\n",
       .second = true,
       .shown = "host2ec.pub"},
      {.name = "the port's ecdsa key beside another ed25519 key of the bare name",
       .file1 = h2 + " " + ec2 + "\n127.0.0.1 " + other + "\n",
       .want = "ok",
       .status = "0\n",
       .second = true,
       .shown = "host2ec.pub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const vdktest::SshdServer& server = c.second ? sshd2 : sshd;
    const std::string host = c.second ? h2 : h;
    const fs::path shown = d / (c.shown.empty() ? "host.pub" : c.shown);
    // The plain key the server shows, as a line holds it.
    std::string plain = c.shown.empty() ? key : Line(shown);
    if (plain.find("-cert-v01@openssh.com ") != std::string::npos) plain = key2;
    std::vector<fs::path> files = {d / "kh1"};
    vdktest::WriteFile(files[0], c.file1);
    if (!c.file2.empty()) {
      files.push_back(d / "kh2");
      vdktest::WriteFile(files[1], c.file2);
    }
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "\"" : " \"") + f.string() + "\"";

    std::vector<std::string> args;
    if (!c.option.empty()) {
      const size_t space = c.option.find(' ');
      args = {"-o", c.option.substr(0, space) + "=" + c.option.substr(space + 1)};
    }
    for (const auto& a : server.ClientArgs()) {
      args.push_back(a.starts_with("UserKnownHostsFile=") ? "UserKnownHostsFile=" + list : a);
    }
    args.push_back("echo ok");
    Outcome real = sshkit_test::RunWith("ssh", args);
    std::string verdict = real.out == "ok\n"                                            ? "ok"
                          : real.err.find("REVOKED HOST KEY") != std::string::npos      ? "revoked"
                          : real.err.find("HAS CHANGED") != std::string::npos           ? "changed"
                          : real.err.find("host key is known for") != std::string::npos ? "unknown"
                                                                                        : real.err;
    EXPECT_EQ(verdict, c.want);

    std::vector<std::string> lines = {"UserKnownHostsFile " + list};
    if (!c.option.empty()) lines.push_back(c.option);
    Outcome ours = EchoOk(d, server, lines);
    EXPECT_EQ(ours.code == 0 && ours.out == "ok\n", c.want == "ok") << ours.err;

    // The lines that apply to the host, as ssh-keygen finds them: the key is
    // known when one of its unmarked lines holds it, or, when it has none,
    // one of the bare name's.
    bool unmarked = false;
    auto held_under = [&](const std::string& name) {
      bool held = false;
      for (const auto& f : files) {
        Outcome found = sshkit_test::RunWith("ssh-keygen", {"-F", name, "-f", f.string()});
        for (size_t start = 0; start < found.out.size();) {
          size_t end = found.out.find('\n', start);
          if (end == std::string::npos) end = found.out.size();
          const std::string_view line(found.out.data() + start, end - start);
          start = end + 1;
          if (line.empty() || line[0] == '#' || line[0] == '@') continue;
          unmarked = true;
          held = held || line.find(plain) != std::string_view::npos;
        }
      }
      return held;
    };
    bool held = held_under(host);
    if (!unmarked) held = held_under("127.0.0.1");
    if (c.want != "revoked") {
      EXPECT_EQ(held, c.want == "ok");
    }

    if (files.size() > 1) continue;
    const std::string p = std::to_string(server.Port());
    Outcome check =
        Sshkit({"known-hosts-check", files[0], "127.0.0.1", p, "127.0.0.1:" + p, shown.string()});
    EXPECT_EQ(check.out, c.status) << check.err;
  }
}

// A server with an ed25519 key beside the RSA key on record is asked for
// its RSA key first, so the strict check finds the key it knows.
TEST(SshkitKnownHostsTest, ARecordedRSAKeyIsAskedForBeforeTheServersEd25519Key) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  vdktest::TempDir dir;
  const fs::path rsa = dir.Path() / "host_rsa";
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa.string()});
  vdktest::SshdServer sshd(
      {.extra_config = {"HostKey \"" + rsa.string() + "\"", "LogLevel DEBUG1"}});
  ASSERT_NO_FATAL_FAILURE(sshd.Start());
  Outcome r = EchoOkPinned(dir.Path(), sshd, Line(rsa.string() + ".pub"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(sshd.Log().find("kex: host key algorithm: rsa-sha2-512"), std::string::npos)
      << sshd.Log();
}

// A host pinned by its plain key that also holds a host certificate this
// client cannot accept (for other names, or expired) is asked for the
// plain key, as no authority on record could vouch for the certificate.
TEST(SshkitKnownHostsTest, APlainlyPinnedHostWithACertificateIsAskedForItsPlainKey) {
  if (!vdktest::SshdServer::Available()) GTEST_SKIP() << "no sshd";
  for (auto [name, principal, validity] :
       {std::tuple{"other principals", "other.example", "-1d:+1d"},
        {"expired", "target", "-3d:-1d"}}) {
    SCOPED_TRACE(name);
    vdktest::TempDir dir;
    const fs::path d = dir.Path();
    for (std::string k : {"host", "ca"}) {
      vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / k});
    }
    vdktest::RunTool({"ssh-keygen", "-q", "-s", d / "ca", "-h", "-I", "host", "-n", principal, "-V",
                      validity, d / "host.pub"});
    vdktest::SshdServer sshd(
        {.extra_config = {"HostKey \"" + (d / "host").string() + "\"",
                          "HostCertificate \"" + (d / "host-cert.pub").string() + "\"",
                          "LogLevel DEBUG1"}});
    ASSERT_NO_FATAL_FAILURE(sshd.Start());
    Outcome r = EchoOkPinned(d, sshd, Line(d / "host.pub"));
    EXPECT_EQ(r.code, 0) << r.err << "\n" << sshd.Log();
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(sshd.Log().find("host key algorithm: ssh-ed25519-cert"), std::string::npos)
        << sshd.Log();
  }
}

}  // namespace
