// sshkit run as a program: results on stdout, errors on stderr with exit 1.
#include <gtest/gtest.h>

#include <filesystem>

#include "ctx/ctx.h"
#include "process/process.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome Sshkit(std::vector<std::string> args) {
  process::Command cmd;
  cmd.name = SSHKIT_PATH;
  cmd.args = std::move(args);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::Capture();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto r = process::Run(c, cmd);
  cancel();
  Outcome o;
  if (r) {
    o.code = 0;
    o.out = r->out;
    o.err = r->err;
  } else if (auto e = errors::As<process::ExitError>(r.error())) {
    o.code = e->status.code;
    o.out = e->out;
    o.err = e->err;
  } else {
    ADD_FAILURE() << r.error().Message();
  }
  return o;
}

TEST(SshkitTest, KnownHostsImportSweepAndRefusal) {
  vdktest::TempDir root;
  const fs::path dir = root.Path() / "kh";
  vdktest::WriteFile(root.Path() / "lines", "hop1 ssh-ed25519 AAAA\nhop2 ssh-ed25519 BBBB\n");
  Outcome o = Sshkit({"known-hosts-import", dir, "2030-01-01T00:00:00Z", root.Path() / "lines"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string id = o.out.substr(0, o.out.size() - 1);
  EXPECT_EQ(o.out, id + "\n");
  EXPECT_EQ(vdktest::RunTool({"sha1sum", dir / id}).substr(0, 40), id);

  EXPECT_EQ(Sshkit({"sweep", "known_hosts", dir, "2030-01-01T00:00:00Z"}).code, 0);
  EXPECT_TRUE(fs::exists(dir / id));
  EXPECT_EQ(Sshkit({"sweep", "known_hosts", dir, "2030-01-01T00:00:01Z"}).code, 0);
  EXPECT_FALSE(fs::exists(dir / id));

  vdktest::WriteFile(root.Path() / "bad", "hop1 ssh-ed25519 AAAA\r\n");
  o = Sshkit({"known-hosts-import", dir, "2030-01-01T00:00:00Z", root.Path() / "bad"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "sshkit: known_hosts line 1 contains a line break\n");
  EXPECT_TRUE(fs::is_empty(dir));

  o = Sshkit({"sweep", "ssh", dir, "yesterday"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(Sshkit({"no-such-command"}).code, 1);
}

TEST(SshkitTest, SSHImportOfSSHKeygenFilesAndTheirSweep) {
  if (!fs::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  vdktest::TempDir keys;
  const fs::path k = keys.Path();
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k / "ca"});
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k / "user"});
  vdktest::RunTool({"ssh-keygen", "-q", "-s", k / "ca", "-I", "user", "-V", "20250101:20260101",
                    "-z", "7", k / "user.pub"});
  const fs::path dir = k / "store";
  Outcome o = Sshkit({"ssh-import", dir, k / "user-cert.pub", k / "user"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string id = o.out.substr(0, o.out.size() - 1);
  ASSERT_EQ(id.size(), 41u);
  EXPECT_EQ(id.back(), '7');
  EXPECT_TRUE(fs::exists(dir / id));
  EXPECT_TRUE(fs::exists(dir / (id + "-cert.pub")));

  EXPECT_EQ(Sshkit({"sweep", "ssh", dir, "2025-12-31T23:59:59Z"}).code, 0);
  EXPECT_TRUE(fs::exists(dir / id));
  EXPECT_EQ(Sshkit({"sweep", "ssh", dir, "2026-06-01T00:00:00Z"}).code, 0);
  EXPECT_TRUE(fs::is_empty(dir));

  // The user's public key is no certificate.
  o = Sshkit({"ssh-import", dir, k / "user.pub", k / "user"});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(o.err.empty());
}

}  // namespace
