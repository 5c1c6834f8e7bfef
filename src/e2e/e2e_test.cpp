// The main road end to end: enrolment and login through the real `vdk`,
// then the real `ssh`, `scp` and `sftp` reaching real sshd servers through
// `vdk proxycommand`, directly and through bastions, with the service's
// certificates and host-key pins; and what the user sees when the service
// or a host misbehaves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "build_paths.h"
#include "e2e/e2e_fixture.h"
#include "filelock/filelock.h"
#include "process/process.h"
#include "testing/await_ready.h"
#include "testing/connect_proxy.h"
#include "testing/echo_server.h"
#include "testing/files.h"
#include "testing/free_port.h"
#include "testing/pty_program.h"
#include "testing/run_tool.h"
#include "testing/test_ca.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(EndToEnd, EnrolmentAndLoginAreApprovedByTheirBrowserPages) {
  service_.approve_at_first_poll = false;
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  EXPECT_EQ(service_.Count("GET /enroll/E1"), 1u);
  EXPECT_EQ(service_.Count("GET /login/L1"), 1u);
  auto state = nlohmann::json::parse(vdktest::ReadFile(Data() / "state.json"));
  ASSERT_EQ(state["teams"].size(), 1u);
  EXPECT_EQ(state["teams"][0]["url"], service_.Instance());
  ExpectNoSecretsInTheClear();
}

TEST_F(EndToEnd, SshScpAndSftpReachTheTargetThroughTheBridge) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const std::string cfg = SshConfig();

  Ran r = Run("ssh", {"-F", cfg, "web", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_THAT(r.err, HasSubstr("err\n"));
  const size_t lookups = service_.Count("POST /v1/resolve");

  // Standard input reaches the remote command, and so does its end.
  r = Run("ssh", {"-F", cfg, "web", "cat; echo done"}, "line one\nline two");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "line one\nline twodone\n");
  // The second connection within the cache's lifetime asks no resolution.
  EXPECT_EQ(service_.Count("POST /v1/resolve"), lookups);

  // scp both ways and an sftp batch; the bytes arrive whole.
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload += char('a' + (i * 7919) % 26);
  const fs::path up = work_.Path() / "up.bin", remote = work_.Path() / "remote.bin",
                 down = work_.Path() / "down.bin", sftp_down = work_.Path() / "sftp.bin";
  vdktest::WriteFile(up, payload);
  r = Run("scp", {"-F", cfg, up.string(), "web:" + remote.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run("scp", {"-F", cfg, "web:" + remote.string(), down.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(vdktest::ReadFile(down), payload);
  vdktest::WriteFile(work_.Path() / "batch", "get " + remote.string() + " " + sftp_down.string() +
                                                 "\nrm " + remote.string() + "\n");
  r = Run("sftp", {"-F", cfg, "-b", (work_.Path() / "batch").string(), "web"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(vdktest::ReadFile(sftp_down), payload);
  EXPECT_FALSE(fs::exists(remote));

  ExpectNoSecretsInTheClear();
}

TEST_F(EndToEnd, VdkSshRunsTheCommandDirectlyAndThroughBastions) {
  AddHost("web");
  AddHost("b1");
  AddHost("b2");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const std::string command = "echo \"on $(whoami)\"; echo err >&2; exit 7";
  struct Case {
    std::vector<std::string> via;
    size_t hops;
  };
  for (const Case& tc :
       {Case{{}, 1}, Case{{"--via", "b1"}, 2}, Case{{"--via", "b1", "--via", "b2"}, 3}}) {
    SCOPED_TRACE(tc.hops);
    service_.ClearRequests();
    std::vector<std::string> args = {"ssh"};
    args.insert(args.end(), tc.via.begin(), tc.via.end());
    args.insert(args.end(), {"--command", command, "web"});
    Ran r = Vdk(args);
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_EQ(r.out, "on " + sshd_.front()->User() + "\n");
    EXPECT_THAT(r.err, HasSubstr("err\n"));
    for (const auto& req : service_.Requests()) {
      if (req.path == "/v1/teams/acme/connection_info") {
        EXPECT_EQ(nlohmann::json::parse(req.body)["targets"].size(), tc.hops) << req.body;
      }
    }
  }
}

// A forward proxy written as a bare host and port is an http proxy for
// every call of the run: `vdk ssh` and its bridge reach the service through
// it, and the session runs.
TEST_F(EndToEnd, VdkSshGoesThroughAForwardProxyGivenAsHostAndPort) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  vdktest::ConnectProxy proxy(service_.Port());
  vdktest::WriteFile(Data() / "vdk.conf",
                     "section network {\n  tls_use_bundled_cas = false\n  forward_proxy = "
                     "\"127.0.0.1:" +
                         std::to_string(proxy.Port()) + "\"\n}\n");
  Ran r = Vdk({"ssh", "--command", "echo on", "web"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "on\n");
  EXPECT_THAT(r.err, Not(HasSubstr("ignoring proxy URL")));
  // `vdk ssh` and the bridge each open their own connections to the service.
  EXPECT_GE(proxy.Requests().size(), 2u);
  EXPECT_GE(service_.Count("POST /v1/teams/acme/connection_info"), 1u);
}

// One rule for every request of a run, whichever client makes it: the
// server lookup (made only when it is not cached) goes where enrolment,
// login and the connection information go. ALL_PROXY is not read, and
// HTTPS_PROXY comes before https_proxy.
TEST_F(EndToEnd, EveryCommandFollowsOneProxyRuleWhetherTheLookupIsCachedOrNot) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  vdktest::ConnectProxy good(service_.Port());
  const vdktest::RefusingPort refusing;
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.Port());
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Env env;
    bool through_good;  // every command through the good proxy
    bool ok;            // every command succeeds
  };
  const std::vector<Case> cases = {
      {"ALL_PROXY=dead", {{"ALL_PROXY", dead}, {"all_proxy", dead}}, false, true},
      {"HTTPS_PROXY=good https_proxy=dead",
       {{"HTTPS_PROXY", good.URL()}, {"https_proxy", dead}},
       true,
       true},
      {"HTTPS_PROXY=dead https_proxy=good",
       {{"HTTPS_PROXY", dead}, {"https_proxy", good.URL()}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Env& env = c.env;
    // The lookup cached by a run without a proxy, then the three commands.
    ASSERT_EQ(Vdk({"ssh", "--command", "true", "web"}).code, 0);
    Env fresh = env;
    fresh["VDK_SKIP_RESOLVE_CACHE"] = "1";
    struct Command {
      std::string name;
      std::vector<std::string> args;
      Env env;
      bool cached;
    };
    const std::vector<std::string> ssh = {"ssh", "--command", "true", "web"};
    for (const Command& cmd : {Command{"vdk ssh, lookup cached", ssh, env, true},
                               Command{"vdk ssh, not cached", ssh, fresh, false},
                               Command{"vdk resolve", {"resolve", "web"}, fresh, false}}) {
      SCOPED_TRACE(cmd.name);
      const size_t before = good.Requests().size();
      const size_t lookups = service_.Count("POST /v1/resolve");
      Ran r = Run("vdk", cmd.args, "", cmd.env);
      EXPECT_EQ(r.code == 0, c.ok) << r.code << "\n" << r.err;
      EXPECT_EQ(good.Requests().size() > before, c.through_good) << r.err;
      if (c.ok) {
        EXPECT_EQ(service_.Count("POST /v1/resolve") == lookups, cmd.cached);
      }
    }
  }
}

// The bridge waiting on a lock that another process holds (here the
// bridge's known_hosts writer's) says once, a second into the wait, which
// file it waits on, and goes on when the lock is let go.
TEST_F(EndToEnd, AWaitOnALockAnotherProcessHoldsSaysWhichFile) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const std::string lock_path = (Data() / "proxycommand_known_hosts.lock").string();
  auto held = filelock::Acquire(ctx::Background(), lock_path, filelock::Mode::kExclusive);
  ASSERT_TRUE(held) << held.error().Message();
  // Each failed try of the waiter opens and closes the file.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lock_path.c_str(), IN_CLOSE_NOWRITE), 0);
  auto failed_try = [watch] {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    char events[4096];
    return ::read(watch, events, sizeof events) > 0;
  };
  Ran r;
  std::thread run([&] { r = Vdk({"ssh", "--command", "true", "web"}); });
  // Tries for more than the notice's second, then one more: the notice,
  // made after a try, is out by then.
  bool waited = failed_try();
  const auto first = std::chrono::steady_clock::now();
  while (waited && std::chrono::steady_clock::now() - first < std::chrono::milliseconds(1200)) {
    waited = failed_try();
  }
  waited = waited && failed_try();
  ASSERT_TRUE(held->Unlock());
  run.join();
  ::close(watch);
  EXPECT_TRUE(waited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string line = "Waiting on " + lock_path + ", locked by another process...\n";
  const size_t at = r.err.find(line);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << "said once\n" << r.err;
}

// Every run left its key, certificates and both configurations in the
// credential store until an hour after its certificate expired, and a
// known_hosts file for every second in which it connected.
TEST_F(EndToEnd, RunsOfVdkSshInARowLeaveNoPileOfFilesBehind) {
  service_.reuse_ssh_certificates = true;
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  auto regular_files = [](const fs::path& dir) {
    size_t n = 0;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    }
    return n;
  };
  // In waves of runs side by side: all of them are handed the one
  // certificate, so each removes the shared key only once no other run
  // holds it, and none loses it while connecting.
  constexpr int kWaves = 5, kSideBySide = 6;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<Ran> ran(kSideBySide);
    std::vector<std::thread> runs;
    for (Ran& r : ran) runs.emplace_back([&] { r = Vdk({"ssh", "--command", "true", "web"}); });
    for (auto& t : runs) t.join();
    for (const Ran& r : ran) ASSERT_EQ(r.code, 0) << "wave " << wave << ": " << r.err;
  }
  EXPECT_LE(regular_files(Data() / "ssh"), 15u);
  // One file for the one set of pins.
  EXPECT_LE(regular_files(Data() / "ssh_known_hosts"), 1u);
}

// A second run handed the same certificate rewrote its files, and its
// clean-up then removed the key and certificates the first run still held.
TEST_F(EndToEnd, ARunEndingBesideAnotherLeavesTheCredentialTheOtherHolds) {
  service_.reuse_ssh_certificates = true;
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const fs::path started = work_.Path() / "started", release = work_.Path() / "release";
  auto credentials = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Data() / "ssh")) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".config") && !name.ends_with(".lock")) out.push_back(e.path());
    }
    return out;
  };
  // The sshd runs as this user: the first run's command sees these files.
  Ran first;
  std::thread holder([&] {
    first = Vdk({"ssh", "--command",
                 "touch '" + started.string() + "'; i=0; while [ ! -e '" + release.string() +
                     "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",
                 "web"});
  });
  for (int i = 0; i < 600 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool connected = fs::exists(started);
  std::vector<fs::path> held;
  if (connected) {
    held = credentials();
    Ran second = Vdk({"ssh", "--command", "true", "web"});
    EXPECT_EQ(second.code, 0) << second.err;
    for (const fs::path& f : held) EXPECT_TRUE(fs::exists(f)) << f;
  }
  vdktest::WriteFile(release, "");
  holder.join();
  ASSERT_TRUE(connected) << first.err;
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(held.size(), 3u);
  EXPECT_TRUE(credentials().empty());
}

TEST_F(EndToEnd, TheSshConfigBlockTakesTheRealSshThroughTheBridge) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  Ran block = Vdk({"ssh-config"});
  ASSERT_EQ(block.code, 0) << block.err;
  const fs::path cfg = work_.Path() / "from_ssh_config";
  vdktest::WriteFile(cfg, block.out + "\nHost *\n  BatchMode yes\n");
  Ran r = Run("ssh", {"-F", cfg.string(), "web", "echo through the block"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "through the block\n");
  // A name the service does not know is left to ssh itself.
  r = Run("ssh", {"-F", cfg.string(), "-o", "ConnectTimeout=5", "no-such-host.invalid", "true"});
  EXPECT_EQ(r.code, 255);
  EXPECT_THAT(r.err, HasSubstr("no-such-host.invalid"));
}

// A reader that stops early (`| head -1`) ends the remote writer as it does
// on sshd without the bridge: ssh tells the server that its output is
// closed, the writer dies of SIGPIPE there, and ssh ends with the status it
// has directly. Each run is bounded, so that a writer nobody stops fails
// the test instead of hanging it.
TEST_F(EndToEnd, AReaderThatStopsEarlyEndsTheRemoteWriterAsDirectly) {
  vdktest::SshdServer& web = AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const std::string cfg = SshConfig();
  auto head = [&](std::vector<std::string> command) {
    std::vector<std::string> args = {"-c", "timeout 20 \"$@\" | head -1; echo \"${PIPESTATUS[0]}\"",
                                     "bash"};
    args.insert(args.end(), command.begin(), command.end());
    return Run("bash", args);
  };
  std::vector<std::string> direct = {"ssh"};
  for (const auto& a : web.ClientArgs()) direct.push_back(a);
  direct.push_back("yes");
  Ran plain = head(direct);
  ASSERT_EQ(plain.out, "y\n255\n") << plain.err;
  struct Case {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"ssh through the bridge", {"ssh", "-F", cfg, "web", "yes"}},
      {"vdk ssh", {VDK_BINARY, "ssh", "--command", "yes", "web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = head(c.command);
    EXPECT_EQ(r.out, plain.out) << r.err;
  }
  const fs::path status = work_.Path() / "writer_status";
  Ran r = head({"ssh", "-F", cfg, "web", "seq 1 100000000; echo $? >" + status.string()});
  EXPECT_EQ(r.out, "1\n0\n") << r.err;
  EXPECT_EQ(vdktest::ReadFile(status), "141\n");
}

// ssh's other uses of the bridge pass as on sshd: -W carries a stream (here
// to the target's own sshd), and a master connection (ControlMaster), which
// promises no end to its sessions, carries the sessions of later runs.
TEST_F(EndToEnd, StdioForwardsAndSessionsOfAMasterConnectionPassTheBridge) {
  vdktest::SshdServer& web = AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const std::string cfg = SshConfig();
  Ran w =
      Run("bash", {"-c", "timeout 20 ssh -F \"$1\" -W \"127.0.0.1:$2\" web </dev/null | head -c 8",
                   "bash", cfg, std::to_string(web.Port())});
  EXPECT_EQ(w.out, "SSH-2.0-") << w.err;

  const std::string control = (work_.Path() / "cm").string();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto started = process::Start(c, Command("ssh", {"-F", cfg, "-o", "ControlMaster=yes", "-o",
                                                   "ControlPath=" + control, "-N", "web"}));
  ASSERT_TRUE(started) << started.error().Message();
  std::optional<process::Process> master(std::move(*started));
  ASSERT_EQ(vdktest::AwaitListeningOrExit(master, control, std::chrono::seconds(30)), "");
  // The status comes back too, though sshd sends it after its EOF, which
  // the master closes the session on.
  for (int i = 0; i < 2; ++i) {
    Ran r =
        Run("ssh", {"-F", cfg, "-o", "ControlPath=" + control, "web",
                    "echo via master " + std::to_string(i) + "; exit " + std::to_string(3 + i)});
    EXPECT_EQ(r.out, "via master " + std::to_string(i) + "\n") << r.err;
    EXPECT_EQ(r.code, 3 + i) << r.err;
  }
  Ran exit = Run("ssh", {"-F", cfg, "-o", "ControlPath=" + control, "-O", "exit", "web"});
  EXPECT_EQ(exit.code, 0) << exit.err;
  (void)master->Wait();
  cancel();
}

TEST_F(EndToEnd, OneAndTwoBastionsAreHopsOfTheConnection) {
  AddHost("web");
  AddHost("b1");
  AddHost("b2");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  struct Case {
    std::string via;
    size_t hops;
  };
  for (const Case& tc : {Case{"--via b1", 2}, Case{"--via b1 --via b2", 3}}) {
    SCOPED_TRACE(tc.via);
    service_.ClearRequests();
    Ran r = Run("ssh", {"-F", SshConfig(tc.via), "web", "echo through; exit 3"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(r.out, "through\n");
    bool seen = false;
    for (const auto& req : service_.Requests()) {
      if (req.path != "/v1/teams/acme/connection_info") continue;
      seen = true;
      EXPECT_EQ(nlohmann::json::parse(req.body)["targets"].size(), tc.hops) << req.body;
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(EndToEnd, AHostKeyOtherThanThePinIsRefusedWithoutAQuestion) {
  vdktest::TempDir keys;
  vdktest::RunTool(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys.Path() / "other").string()});
  auto& sshd = AddHost("web", false, vdktest::ReadFile(keys.Path() / "other.pub"));
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  Ran r = Run("ssh", {"-F", SshConfig(), "web", "echo reached"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("host key rejected"));
  EXPECT_THAT(r.err, Not(HasSubstr("known_hosts?")));
  // The real key was recorded nowhere.
  const std::string real = sshd.HostPublicKey().substr(0, sshd.HostPublicKey().rfind(' '));
  for (const auto& f : HomeFiles()) {
    EXPECT_EQ(vdktest::ReadFile(f).find(real.substr(real.find(' ') + 1)), std::string::npos) << f;
  }
}

// The pin is the target's RSA key while it has an ed25519 key too: the
// bridge asks for the pinned kind first and reaches it.
TEST_F(EndToEnd, APinnedRSAKeyIsAskedForBeforeTheTargetsEd25519Key) {
  vdktest::TempDir keys;
  const fs::path rsa = keys.Path() / "host_rsa";
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa.string()});
  auto& sshd = AddHost("web", false, vdktest::ReadFile(rsa.string() + ".pub"), false,
                       {"HostKey \"" + rsa.string() + "\"", "LogLevel DEBUG1"});
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  Ran r = Run("ssh", {"-F", SshConfig(), "web", "echo reached"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reached\n");
  EXPECT_THAT(sshd.Log(), HasSubstr("kex: host key algorithm: rsa-sha2-512"));
}

TEST_F(EndToEnd, ServiceFailuresEndTheConnectionAndKeepTheState) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  const std::string state = vdktest::ReadFile(Data() / "state.json");
  struct Case {
    const char* name;
    vdktest::Fault fault;
    std::string want;
  };
  const std::string call = "connection info: Received malformed ";
  const std::string from =
      " error from POST to " + service_.Instance() + "/teams/acme/connection_info";
  // Faults set field by field: g++ 12 at -O2 takes the designated
  // initialisers' defaulted optional for uninitialised.
  auto answering = [](vdktest::Answer a) {
    vdktest::Fault f;
    f.answer = std::move(a);
    return f;
  };
  vdktest::Fault garbled;
  garbled.garble = true;
  const Case cases[] = {
      {"500", answering(vdktest::Answer(500, R"({"message":"boom"})")), call + "500" + from},
      {"429", answering(vdktest::Answer(429, R"({"message":"slow down"})", {{"Retry-After", "0"}})),
       call + "429" + from},
      {"garbled", garbled, "connection info: invalid JSON in the answer: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    service_.SetFault("POST", "/v1/teams/acme/connection_info", tc.fault);
    Ran r = Run("ssh", {"-F", SshConfig(), "web", "echo reached"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(tc.want));
    EXPECT_EQ(vdktest::ReadFile(Data() / "state.json"), state);
  }
}

TEST_F(EndToEnd, APendingAccessRequestEndsSshQuietlyWithItsNotice) {
  AddHost("web", /*needs_access_request=*/true);
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  // The method with an unmet condition is the user's choice: a terminal.
  vdktest::PtyProgram p("/usr/bin/ssh", {"-F", SshConfig(), "web", "echo reached"}, AtTerminal());
  ASSERT_TRUE(p.WaitFor("Retry after access request is approved\n")) << p.Transcript();
  p.Finish();
  EXPECT_THAT(p.Transcript(), HasSubstr("Sent access request. Request ID: AR1\n"));
  EXPECT_EQ(WEXITSTATUS(p.Status()), 255);
  EXPECT_THAT(p.Output(), Not(HasSubstr("reached")));
  EXPECT_EQ(service_.Count("POST /v1/teams/acme/access_requests"), 1u);
  EXPECT_EQ(service_.Count("POST /v1/teams/acme/connection_info"), 0u);
}

TEST_F(EndToEnd, TheProxyCommandDepthGuardStopsALoop) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  Ran r = Run("env", {"VDK__PROXYCOMMAND_DEPTH=16", "ssh", "-F", SshConfig(), "web", "echo in"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "in\n");
  r = Run("env", {"VDK__PROXYCOMMAND_DEPTH=17", "ssh", "-F", SshConfig(), "web", "echo in"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("error: Detected proxycommand loop: reached max depth of 17\n"));
}

TEST_F(EndToEnd, PortForwardsBothWaysReachEchoServers) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  vdktest::EchoServer echo;
  // -L: a local port through the target to the echo server, used while the
  // remote command waits. Each forward names 127.0.0.1, the address dialled;
  // when ssh finds its port taken there it says so, and a fresh one is tried.
  vdktest::TempDir logs;
  std::string echoed;
  vdktest::RetryWhilePortTaken([&](int local) {
    const fs::path err = logs.Path() / ("ssh-L-" + std::to_string(local));
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(err_fd, 0) << err;
    if (err_fd < 0) return false;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
    process::Command cmd =
        Command("vdk", {"ssh", "-L", "127.0.0.1:" + std::to_string(local) + ":" + echo.Address(),
                        "--command", "sleep 20", "web"});
    cmd.stderr_sink = process::Sink::Fd(err_fd);
    auto forwarding = process::Start(c, cmd);
    ::close(err_fd);
    EXPECT_TRUE(forwarding) << forwarding.error().Message();
    if (!forwarding) return false;
    bool taken = false;
    for (int i = 0; i < 200 && echoed.empty() && !taken; ++i) {
      taken = vdktest::SaysPortTaken(vdktest::ReadFile(err));
      const int fd = taken ? -1 : vdktest::ConnectTCP("127.0.0.1:" + std::to_string(local));
      if (fd >= 0) {
        echoed = vdktest::EchoRoundTrip(fd, "ping through -L");
        ::close(fd);
      }
      if (echoed.empty() && !taken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)forwarding->Signal(SIGTERM);
    (void)forwarding->Wait();
    return taken;
  });
  EXPECT_EQ(echoed, "ping through -L");

  // -R: a port on the target back to the echo server here, dialled by the
  // remote command; ssh says when sshd found it taken.
  Ran r;
  vdktest::RetryWhilePortTaken([&](int remote) {
    const std::string port = std::to_string(remote);
    r = Vdk(
        {"ssh", "-R", "127.0.0.1:" + port + ":" + echo.Address(), "--command",
         "exec 3<>/dev/tcp/127.0.0.1/" + port + "; printf 'back through -R' >&3; head -c 15 <&3",
         "web"});
    return r.code != 0 && vdktest::SaysPortTaken(r.err);
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "back through -R");
}

TEST_F(EndToEnd, AForwardedAgentListsTheLocalAgentsKeys) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  vdktest::TempDir keys;
  const std::string key = (keys.Path() / "mine").string();
  vdktest::RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e-key", "-f", key});
  const std::string sock = (keys.Path() / "agent.sock").string();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  process::Command agent_cmd;
  agent_cmd.name = "ssh-agent";
  agent_cmd.args = {"-D", "-a", sock};
  auto started = process::Start(c, agent_cmd);
  ASSERT_TRUE(started) << started.error().Message();
  std::optional<process::Process> agent(std::move(*started));
  ASSERT_EQ(vdktest::AwaitListeningOrExit(agent, sock, std::chrono::seconds(30)), "");
  ASSERT_EQ(Run("ssh-add", {key}, "", {{"SSH_AUTH_SOCK", sock}}).code, 0);
  Ran r = Run("ssh", {"-A", "-F", SshConfig(), "web", "ssh-add -l"}, "", {{"SSH_AUTH_SOCK", sock}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("e2e-key"));
  (void)agent->Signal(SIGTERM);
  (void)agent->Wait();
  cancel();
}

TEST_F(EndToEnd, AShellOnATerminalSeesItsSizeAndItsResize) {
  AddHost("web");
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  vdktest::PtyProgram p(VDK_BINARY,
                        {"ssh", "--tty", "--command",
                         "stty size; while read x && [ \"$x\" != q ]; do stty size; done", "web"},
                        AtTerminal().Stty({"rows", "40", "cols", "100"}));
  // ssh writes the remote terminal's output to its standard output, which
  // PtyProgram keeps apart from the terminal.
  auto output_has = [&](const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      if (p.Output().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(output_has("40 100")) << p.Output() << p.Transcript();
  p.Resize(50, 120);
  // The window change travels apart from the typed lines: each Enter shows
  // the size the remote terminal has by then, until it shows the new one.
  bool resized = false;
  for (int i = 0; i < 60 && !resized; ++i) {
    p.Type("\n");
    for (int j = 0; j < 10 && !resized; ++j) {
      resized = p.Output().find("50 120") != std::string::npos;
      if (!resized) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(resized) << p.Output();
  p.Type("q\n");
  p.Finish();
  EXPECT_EQ(WEXITSTATUS(p.Status()), 0) << p.Output();
}

TEST_F(EndToEnd, AServiceCertificateFromAnotherCAFailsEnrolment) {
  vdktest::TestCA other("another CA");
  const fs::path bundle = work_.Path() / "other-ca.pem";
  vdktest::WriteFile(bundle, other.CertPEM());
  Ran r = Run("vdk", {"enroll", "--url", service_.Base(), "--team", "acme"}, "",
              {{"SSL_CERT_FILE", bundle.string()}});
  EXPECT_EQ(r.code, 1);
  // Under libcurl's sentence, the roots that were read.
  EXPECT_EQ(r.err, "error: POST \"" + service_.Base() +
                       "/v1/client_enrollment\": SSL certificate problem: unable to get local "
                       "issuer certificate\nthe roots of " +
                       bundle.string() +
                       " (SSL_CERT_FILE) do not trust this service; for a certificate from a "
                       "private CA, name a file that holds it in SSL_CERT_FILE (or a folder of "
                       "it, hashed by openssl rehash, in SSL_CERT_DIR) in the environment of "
                       "every later run (the printed ssh block's included), or add it to the "
                       "system store\n");
  EXPECT_FALSE(fs::exists(Data() / "state.json"));
  EXPECT_EQ(service_.Count("POST /v1/client_enrollment"), 0u);
}

TEST_F(EndToEnd, ADeadBastionFailsTheConnectionWithItsReason) {
  AddHost("web");
  auto& bastion = AddHost("b1");
  const int bastion_port = bastion.Port();
  const std::string port = std::to_string(bastion_port);
  bastion.Stop();
  const vdktest::RefusingPort dead(bastion_port);
  ASSERT_NE(dead.Port(), 0) << "the stopped bastion's port was taken at once";
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  Ran r = Vdk({"ssh", "--via", "b1", "--command", "echo reached", "web"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("error: non-conditional dial error trying to reach target: dial: "
                               "SSH client setup: dial tcp 127.0.0.1:" +
                               port + ": connect: connection refused\n"));
}

// At a terminal the bridge's failure was said twice, bare on the terminal
// and then with "error:" on standard error: it is said once, with what to
// do about it when there is something to do. Through `vdk ssh` and
// through the plain ssh of the configuration block alike.
TEST_F(EndToEnd, ABridgesFailureAtATerminalIsSaidOnce) {
  AddHost("web");
  auto& bastion = AddHost("b1");
  const int bastion_port = bastion.Port();
  const std::string refused =
      "dial tcp 127.0.0.1:" + std::to_string(bastion_port) + ": connect: connection refused";
  bastion.Stop();
  const vdktest::RefusingPort dead(bastion_port);
  ASSERT_NE(dead.Port(), 0) << "the stopped bastion's port was taken at once";
  ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
  vdktest::TestCA other("another CA");
  const fs::path bundle = work_.Path() / "other-ca.pem";
  vdktest::WriteFile(bundle, other.CertPEM());
  const struct {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cert_file;  // in place of the service's CA
    std::string reason, error;             // the reason, and the whole error line
  } cases[] = {
      {"a dead bastion", VDK_BINARY, {"ssh", "--via", "b1", "--command", "echo reached", "web"},
       std::nullopt, refused,
       "error: non-conditional dial error trying to reach target: dial: SSH client setup: " +
           refused + "\n"},
      {"roots that do not trust the service", "/usr/bin/ssh",
       {"-F", SshConfig(), "web", "echo reached"}, bundle.string(),
       "SSL certificate problem: unable to get local issuer certificate",
       "\nthe roots of " + bundle.string() +
           " (SSL_CERT_FILE) do not trust this service; for a certificate from a private CA, "
           "name a file that holds it in SSL_CERT_FILE"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    vdktest::PtyOptions opts = AtTerminal();
    if (tc.cert_file) opts.Set("SSL_CERT_FILE=" + *tc.cert_file);
    vdktest::PtyProgram p(tc.program, tc.args, opts);
    p.Finish();
    EXPECT_EQ(WEXITSTATUS(p.Status()), 255) << p.Output();
    const std::string said = p.Transcript() + p.Output();
    for (const std::string& once : {tc.reason, tc.error}) {
      size_t times = 0;
      for (size_t at = said.find(once); at != std::string::npos; at = said.find(once, at + 1)) {
        ++times;
      }
      EXPECT_EQ(times, 1u) << once << "\nterminal:\n"
                           << p.Transcript() << "\nstandard error:\n"
                           << p.Output();
    }
    EXPECT_THAT(p.Output(), HasSubstr(tc.error));
    EXPECT_THAT(p.Output(), Not(HasSubstr("reached")));
  }
}

// The demo as a new user runs it, without a terminal.
TEST(Demo, ConnectsDirectlyAndThroughTheBastion) {
  process::Command cmd;
  cmd.name = "setsid";
  cmd.args = {"--wait", "bash", VDK_DEMO_SCRIPT};
  cmd.SetEnv("VDK_BUILD_DIR", VDK_BUILD_DIR);
  cmd.stdout_sink = process::Sink::Capture();
  cmd.stderr_sink = process::Sink::SameAsStdout();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(180));
  auto r = process::Run(c, cmd);
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  size_t connected = 0;
  for (size_t at = r->out.find("\ndemo: connected to "); at != std::string::npos;
       at = r->out.find("\ndemo: connected to ", at + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, 2u) << r->out;
  EXPECT_THAT(r->out, HasSubstr("\ndemo: done\n"));
}

}  // namespace
}  // namespace e2e
