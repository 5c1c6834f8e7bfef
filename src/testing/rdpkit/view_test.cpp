// rdpkit view: the viewer set-up and run end to end, with fake viewers under
// a temp application root. The fake viewers are real programs that take the
// password as the real ones do and connect to the proxy's port, where the
// in-process broker echoes what they send.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "process/process.h"
#include "sysfd/sysfd.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/rdpkit/rdpkit_test_util.h"
#include "testing/run_tool.h"
#include "testing/scoped_env.h"
#include "testing/stub_executable.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using Calls = std::vector<std::vector<std::string>>;

constexpr char kMacFreeRDP[] = "Applications/MacFreeRDP.app/Contents/MacOS/MacFreeRDP";
constexpr char kRoyalTSX[] = "Applications/Royal TSX.app/Contents/MacOS/RoyalTSX";
constexpr char kPassword[] = "p@ss:w 1";

// Python (no single quote inside) that connects to HOST:PORT, sends a ping,
// and sets ok when the same bytes come back.
constexpr char kEchoPy[] =
    "import os, socket, sys, time\n"
    "def echo(hostport):\n"
    "    host, port = hostport.rsplit(\":\", 1)\n"
    "    s = socket.create_connection((host, int(port)), timeout=20)\n"
    "    s.sendall(b\"rdp-ping\")\n"
    "    got = b\"\"\n"
    "    while len(got) < 8:\n"
    "        d = s.recv(64)\n"
    "        if not d:\n"
    "            break\n"
    "        got += d\n"
    "    return s, got == b\"rdp-ping\"\n";

// A MacFreeRDP that keeps what it read on stdin beside itself, connects to
// its "/v:" address and exits 3 when the echo came back (9 when not) while
// its connection is still up: a child keeps it open a moment longer. A
// viewer still running when the relay ends is stopped by the launch, so
// only a viewer that ends first has its own status reported.
std::string FreeRDPBody() {
  return std::string("exec /usr/bin/python3 -c '") + kEchoPy +
         "me = sys.argv[1]\n"
         "open(me + \".stdin\", \"wb\").write(sys.stdin.buffer.read())\n"
         "v = [a for a in sys.argv[2:] if a.startswith(\"/v:\")][0][3:]\n"
         "s, ok = echo(v)\n"
         "if os.fork() == 0:\n"
         "    time.sleep(0.5)\n"
         "    os._exit(0)\n"
         "os._exit(3 if ok else 9)\n"
         "' \"$0\" \"$@\"\n";
}

// An open that takes the Royal TSX link, connects to its host and port and
// records whether the echo came back.
std::string OpenBody() {
  return std::string("exec /usr/bin/python3 -c '") + kEchoPy +
         "s, ok = echo(sys.argv[3].rsplit(\"@\", 1)[1])\n"
         "s.close()\n"
         "open(sys.argv[1] + \".echo\", \"w\").write(\"ok\" if ok else \"bad\")\n"
         "' \"$0\" \"$@\"\n";
}

class RdpkitViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stubs_.Add("mdls", "printf '2.10.0'\n");
    stubs_.Add("osascript", vdktest::CannedStub());
  }

  std::string Root() const { return apps_.Path().string(); }

  void InstallMacFreeRDP(std::string_view body) {
    freerdp_.emplace(apps_.Path() / kMacFreeRDP, body);
  }

  process::Command Cmd(std::vector<std::string> args) {
    args.insert(args.begin(), {"view", "--apps-root", Root()});
    process::Command cmd = rdpkit_test::Command(std::move(args));
    cmd.stdin_source = process::Stdin::Bytes(std::string(kPassword) + "\n");
    return cmd;
  }

  vdktest::Outcome Run(std::vector<std::string> args) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    return vdktest::OutcomeOf(process::Run(c, Cmd(std::move(args))));
  }

  // The last line rdpkit wrote on stderr.
  static std::string LastLine(const std::string& err) {
    std::string s = err;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
  }

  // The port of a "listening 127.0.0.1:PORT" line.
  static int PortOf(const std::string& out) {
    const size_t colon = out.find(':');
    return colon == std::string::npos ? -1 : std::stoi(out.substr(colon + 1));
  }

  vdktest::ScopedEnv no_debug_{"VDK_DEBUG", std::nullopt};
  vdktest::ScopedEnv no_ignore_{"VDK_IGNORE_RDP_CLIENT_VERSION", std::nullopt};
  vdktest::ScopedEnv viewer_on_{"VDK_DEBUG_RDP_GATEWAY_NO_VIEWER", std::nullopt};
  vdktest::TempDir apps_, dir_;
  vdktest::StubPath stubs_;
  std::optional<vdktest::StubExecutable> freerdp_;
};

TEST_F(RdpkitViewTest, MacFreeRDPGetsItsArgumentsAndPasswordAndItsExitStatusPassesThrough) {
  InstallMacFreeRDP(FreeRDPBody());
  const fs::path conf = dir_.Path() / "vdk.conf";
  vdktest::WriteFile(conf,
                     "section \"rdp\" {\n  client = \"macfreerdp\"\n  fullscreen = true\n"
                     "  screensize = \"1280x800\"\n}\n");
  auto out = Run({"--user", "alice", "--domain", "CORP", "--fingerprint", "0aff", "--title", "db-1",
                  "--share", "/Users/alice/x", "--gateway", "--config", conf.string()});
  EXPECT_EQ(out.code, 3) << out.err;  // 3: the echo came back
  EXPECT_EQ(LastLine(out.err), "rdpkit: exit status 3");
  const int port = PortOf(out.out);
  EXPECT_EQ(out.out, "listening 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(
      freerdp_->Calls(),
      (Calls{{"MacFreeRDP", "+clipboard", "/network:auto", "/u:CORP\\alice", "/from-stdin:force",
              "/v:127.0.0.1:" + std::to_string(port), "/f", "/size:1280x800", "/t:db-1 (Vardeko)",
              "/drive:vdkshare,/Users/alice/x", "/cert:deny,fingerprint:sha1:0a:ff", "/sec:tls"}}));
  EXPECT_EQ(vdktest::ReadFile((apps_.Path() / kMacFreeRDP).string() + ".stdin"),
            std::string(kPassword) + "\n");
  EXPECT_THAT(out.err, Not(HasSubstr(kPassword)));
}

TEST_F(RdpkitViewTest, AViewerThatNeverConnectsIsKilledAndTheWaitsEndIsTheError) {
  InstallMacFreeRDP("echo $$ >\"$0.pid\"\nexec sleep 60\n");
  auto out = Run({"--user", "alice", "--fingerprint", "0aff", "--accept-wait", "2s"});
  EXPECT_EQ(out.code, 1) << out.err;
  EXPECT_EQ(LastLine(out.err), "rdpkit: Timed out waiting for proxy conn");
  const std::string pid = vdktest::ReadFile((apps_.Path() / kMacFreeRDP).string() + ".pid");
  ASSERT_FALSE(pid.empty());
  errno = 0;
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(RdpkitViewTest, AViewerFailingAtOnceGivesItsOwnErrorAlone) {
  InstallMacFreeRDP("exit 2\n");
  auto out = Run({"--user", "alice", "--fingerprint", "0aff"});
  EXPECT_EQ(out.code, 2) << out.err;
  EXPECT_EQ(LastLine(out.err), "rdpkit: exit status 2");
}

TEST_F(RdpkitViewTest, RoyalTSXIsHandedTheLinkThroughOpen) {
  vdktest::StubExecutable royal(apps_.Path() / kRoyalTSX, vdktest::CannedStub());
  auto& open = stubs_.Add("open", OpenBody());
  auto out = Run({"--user", "CORP\\alice", "--fingerprint", "0aff"});
  EXPECT_EQ(out.code, 0) << out.err;
  const int port = PortOf(out.out);
  EXPECT_EQ(open.Calls(), (Calls{{"open", "-F",
                                  "rtsx://rdp%3a%2f%2fCORP%5Calice:p%40ss%3Aw%201@127.0.0.1:" +
                                      std::to_string(port)}}));
  EXPECT_EQ(vdktest::ReadFile(stubs_.Dir() / "open.echo"), "ok");
  EXPECT_TRUE(royal.Calls().empty());  // started by open, which is a stub here
}

TEST_F(RdpkitViewTest, NoBundleGivesTheNoViewerText) {
  auto out = Run({"--user", "alice", "--fingerprint", "0aff"});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, EndsWith("rdpkit: No valid RDP client found on system. Please install one "
                                "before retrying:\nDownload Royal TSX from "
                                "https://docs.vardeko.com/rdp/royal-tsx\nDownload MacFreeRDP from "
                                "https://docs.vardeko.com/rdp/macfreerdp\n\n"));
}

TEST_F(RdpkitViewTest, TheDebuggingSwitchRelaysAClientOfOurChoiceWithNoViewer) {
  InstallMacFreeRDP(FreeRDPBody());
  vdktest::ScopedEnv no_viewer("VDK_DEBUG_RDP_GATEWAY_NO_VIEWER", "");
  auto view = rdpkit_test::StartListening(Cmd({"--user", "alice", "--fingerprint", "0aff"}),
                                          dir_.Path() / "view.out");
  ASSERT_TRUE(view.p) << view.p.error().Message();
  sysfd::Fd client = vdktest::DialLoopback(view.port);
  ASSERT_TRUE(client) << view.line;
  ASSERT_EQ(::write(client.get(), "mine", 4), 4);
  EXPECT_EQ(vdktest::ReadUpTo(client.get(), 4), "mine");
  ::shutdown(client.get(), SHUT_WR);
  auto done = vdktest::OutcomeOf(view.p->Wait());
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_TRUE(freerdp_->Calls().empty());
}

}  // namespace
