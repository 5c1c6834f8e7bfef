// Runs that a signal ends, as a terminal's interrupt key or timeout(1) ends
// them (the whole process group), through `vdk ssh` and through the real
// ssh with the printed configuration: whatever ends them, they leave no key,
// certificate or configuration of theirs behind, and they end with the
// status they always had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "build_paths.h"
#include "e2e/e2e_fixture.h"
#include "filelock/filelock.h"
#include "process/process.h"
#include "testing/files.h"
#include "testing/proc.h"
#include "testing/pty_program.h"
#include "text/text.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// How a run ended, as a shell sees it.
struct Ending {
  int code = -1;   // the exit status, or -1
  int signal = 0;  // the signal that ended it, or 0
  bool operator==(const Ending&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ending& e) {
  if (e.signal != 0) return os << "killed by " << strsignal(e.signal);
  return os << "exit " << e.code;
}

class SignalledRuns : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    AddHost("web");
    ASSERT_NO_FATAL_FAILURE(EnrolAndLogIn());
    Ran block = Vdk({"ssh-config"});
    ASSERT_EQ(block.code, 0) << block.err;
    vdktest::WriteFile(printed_, block.out + "\nHost *\n  BatchMode yes\n");
  }

  // The remote command: it shows that the connection is up, then waits.
  std::string RemoteCommand() const { return "touch '" + started_.string() + "'; exec sleep 30"; }

  // The two ways to the target, as program and arguments.
  std::pair<std::string, std::vector<std::string>> Road(bool through_vdk_ssh) const {
    if (through_vdk_ssh) return {"vdk", {"ssh", "--command", RemoteCommand(), "web"}};
    return {"ssh", {"-F", printed_.string(), "web", RemoteCommand()}};
  }

  // Each run starts with an empty store, so it shows only what that run
  // left.
  void Fresh() {
    fs::remove(started_);
    fs::remove_all(Data() / "ssh");
  }

  bool WaitForTheRemoteCommand() {
    for (int i = 0; i < 1200 && !fs::exists(started_); ++i) std::this_thread::sleep_for(50ms);
    return fs::exists(started_);
  }

  fs::path printed_ = work_.Path() / "printed_ssh_config";
  fs::path started_ = work_.Path() / "remote-command-started";
};

// Each failed try of a waiter opens and closes the lock file: a close seen
// by a watch set before the waiter starts shows that it waits on that very
// file. Nothing else may open the file while the watch is set.
class TriesOn {
 public:
  explicit TriesOn(const fs::path& lock) : fd_(::inotify_init1(IN_CLOEXEC)) {
    watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, lock.c_str(), IN_CLOSE_NOWRITE) >= 0;
  }
  ~TriesOn() {
    if (fd_ >= 0) ::close(fd_);
  }
  TriesOn(const TriesOn&) = delete;
  TriesOn& operator=(const TriesOn&) = delete;

  bool Watching() const { return watching_; }
  // Whether a try came; the bound is reached only when none does.
  bool Seen() {
    pollfd tried{fd_, POLLIN, 0};
    return watching_ && ::poll(&tried, 1, 60000) == 1;
  }

 private:
  int fd_;
  bool watching_ = false;
};

// The lock file another process holds is where it was, the same file, and
// still held: a run whose wait ended leaves it to its holder.
void ExpectLockKeptForItsHolder(const fs::path& lock, ino_t inode) {
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0) << lock << " is gone";
  EXPECT_EQ(st.st_ino, inode) << lock << " was replaced";
  auto other = filelock::TryAcquireExisting(lock.string(), filelock::Mode::kExclusive);
  EXPECT_TRUE(!other && errors::Is(other.error(), filelock::ErrLocked()))
      << lock << " is no longer held";
}

// The lock held in the test, as another run holds it; its inode.
std::pair<filelock::Lock, ino_t> HoldLock(const fs::path& lock) {
  auto held = filelock::Acquire(ctx::Background(), lock, filelock::Mode::kExclusive);
  EXPECT_TRUE(held) << held.error().Message();
  if (!held) return {};
  struct stat st {};
  EXPECT_EQ(::stat(lock.c_str(), &st), 0);
  return {std::move(*held), st.st_ino};
}

// The holder's own removal, then its release.
void LetGo(filelock::Lock& held) {
  EXPECT_TRUE(held.Remove());
  EXPECT_TRUE(held.Unlock());
}

Ending FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {.code = -1, .signal = WTERMSIG(status)};
  return {.code = WEXITSTATUS(status), .signal = 0};
}

TEST_F(SignalledRuns, ASignalToTheGroupLeavesNoFileOfTheRunAndTheUsualStatus) {
  struct Case {
    bool through_vdk_ssh;
    int sig;
    Ending want;
  };
  // ssh ends with 255 on a hang-up, interrupt, quit or termination and
  // ignores a broken pipe, as `vdk ssh` does; the bridge ends by it, and
  // ssh with 255.
  const Case cases[] = {
      {true, SIGINT, {255, 0}},   {true, SIGTERM, {255, 0}}, {true, SIGHUP, {255, 0}},
      {true, SIGQUIT, {255, 0}},  {true, SIGPIPE, {255, 0}}, {false, SIGINT, {255, 0}},
      {false, SIGTERM, {255, 0}}, {false, SIGHUP, {255, 0}}, {false, SIGQUIT, {255, 0}},
      {false, SIGPIPE, {255, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.through_vdk_ssh ? "vdk ssh, " : "printed configuration, ") +
                 strsignal(tc.sig));
    Fresh();
    auto [program, args] = Road(tc.through_vdk_ssh);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto run = process::Start(c, Command(program, args));
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(WaitForTheRemoteCommand());
    // setsid made the run the leader of its own group.
    const pid_t pgid = ::getpgid(run->Pid());
    ASSERT_EQ(pgid, run->Pid());
    ASSERT_EQ(::kill(-pgid, tc.sig), 0);
    auto out = run->Wait();
    cancel();
    Ending ended{0, 0};
    if (!out) {
      auto exit = errors::As<process::ExitError>(out.error());
      ASSERT_TRUE(exit) << out.error().Message();
      ended = {exit->status.signal != 0 ? -1 : exit->status.code, exit->status.signal};
    }
    EXPECT_EQ(ended, tc.want);
    ExpectGroupEnds(pgid);
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
  }
}

TEST_F(SignalledRuns, TheInterruptKeyAtATerminalLeavesNoFileOfTheRun) {
  for (bool through_vdk_ssh : {true, false}) {
    SCOPED_TRACE(through_vdk_ssh ? "vdk ssh" : "printed configuration");
    Fresh();
    auto [program, args] = Road(through_vdk_ssh);
    vdktest::PtyProgram p(program == "vdk" ? VDK_BINARY : "/usr/bin/ssh", args, AtTerminal());
    ASSERT_TRUE(WaitForTheRemoteCommand()) << p.Transcript() << p.Output();
    p.Type("\x03");
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(FromWaitStatus(p.Status()), (Ending{255, 0})) << p.Output();
    ExpectGroupEnds(p.Pid());
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
  }
}

Ending EndingOf(const errors::Result<process::Output>& out) {
  if (out) return {0, 0};
  auto exit = errors::As<process::ExitError>(out.error());
  if (!exit) return {-2, 0};
  return {exit->status.signal != 0 ? -1 : exit->status.code, exit->status.signal};
}

// A run started with signals ignored (nohup ignores the hang-up, a
// script's background job the interrupt and the quit) is not ended by
// them, nor is its ssh: the remote command finishes. A broken pipe sent to
// `vdk ssh` alone is ignored, as ssh ignores it.
TEST_F(SignalledRuns, IgnoredSignalsAndABrokenPipeLeaveTheSessionToItsEnd) {
  struct Case {
    const char* ignored;  // by the shell that starts the run
    std::vector<int> sent;
    bool to_group;
  };
  const Case cases[] = {
      {"HUP", {SIGHUP}, true}, {"INT QUIT", {SIGINT, SIGQUIT}, true}, {"", {SIGPIPE}, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string("ignoring '") + tc.ignored + "', sent " + strsignal(tc.sent[0]));
    Fresh();
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto run = process::Start(
        c, Command("sh", {"-c",
                          (*tc.ignored ? std::string("trap '' ") + tc.ignored + "; " : "") +
                              "exec \"$0\" \"$@\"",
                          VDK_BINARY, "ssh", "--command",
                          "touch '" + started_.string() + "'; sleep 2; echo finished", "web"}));
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(WaitForTheRemoteCommand());
    for (int sig : tc.sent) ASSERT_EQ(::kill(tc.to_group ? -run->Pid() : run->Pid(), sig), 0);
    auto out = run->Wait();
    cancel();
    EXPECT_EQ(EndingOf(out), (Ending{0, 0}));
    if (out) {
      EXPECT_EQ(out->out, "finished\n");
    }
    ExpectGroupEnds(run->Pid());
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
  }
}

// Whether every process of the group has ended within the limit.
bool GroupEndsWithin(pid_t pgid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!vdktest::GroupMembers(pgid).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A job put in the background of an interactive shell (with nohup, or
// with its input and output redirected) is never stopped by its terminal:
// a run that asks nothing leaves the terminal alone, as plain ssh to the
// same server does. The nohup job outlives the terminal's hang-up and its
// remote command finishes; the other ends before the terminal closes, since
// the shell passes the hang-up on to it.
TEST_F(SignalledRuns, ABackgroundJobOfAnInteractiveShellIsNeverStopped) {
  const fs::path finished = work_.Path() / "remote-command-finished";
  // Long enough that the hang-up comes while the nohup job runs.
  const std::string remote =
      "touch '" + started_.string() + "'; sleep 1; touch '" + finished.string() + "'";
  std::vector<std::string> plain{"ssh"};
  for (const auto& a : sshd_.front()->ClientArgs()) plain.push_back(a);
  plain.push_back(remote);
  struct Road {
    const char* name;
    std::vector<std::string> words;
  };
  const Road roads[] = {
      {"plain ssh", plain},
      {"vdk ssh", {VDK_BINARY, "ssh", "--command", remote, "web"}},
      {"printed configuration", {"ssh", "-F", printed_.string(), "web", remote}},
  };
  const fs::path out = work_.Path() / "job.out";
  const fs::path job = work_.Path() / "job.pid";
  for (const Road& road : roads) {
    std::string line;
    for (const auto& w : road.words) line += (line.empty() ? "" : " ") + text::ShellQuote(w);
    for (bool nohup : {true, false}) {
      SCOPED_TRACE(std::string(road.name) + (nohup ? ", nohup ... &" : ", ... & redirected"));
      Fresh();
      fs::remove(finished);
      fs::remove(job);
      fs::remove(out);
      vdktest::PtyProgram shell(
          "/bin/sh",
          {"-c", "cd " + text::ShellQuote(work_.Path().string()) +
                     " && exec /bin/bash --norc --noprofile -i >/dev/tty 2>&1"},
          AtTerminal().Set("VDK_PROXY_CMD_HOST_KEY_SIZE=2048").Set("PS1=$ ").Unset("VDK_DEBUG"));
      ASSERT_TRUE(shell.WaitFor("$ ")) << shell.Output();
      // wait returns as soon as the job stops, with 128 + the signal.
      shell.Type((nohup ? "nohup " + line + " &"
                        : line + " </dev/null >" + text::ShellQuote(out.string()) + " 2>&1 &") +
                 " echo $! >" + text::ShellQuote(job.string()) +
                 "; wait $!; echo \"job ended:\" $?\n");
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!fs::exists(started_) && std::chrono::steady_clock::now() < until &&
             !shell.WaitFor("job ended: ", 50ms)) {
      }
      if (nohup) {
        EXPECT_THAT(shell.Transcript(), ::testing::Not(::testing::HasSubstr("job ended: ")));
        shell.HangUp();
        for (int i = 0; i < 1200 && !fs::exists(finished); ++i) std::this_thread::sleep_for(50ms);
      } else {
        EXPECT_TRUE(shell.WaitFor("job ended: ", 60s));
        EXPECT_THAT(shell.Transcript(), ::testing::HasSubstr("job ended: 0\n"));
        shell.HangUp();
      }
      EXPECT_TRUE(fs::exists(finished))
          << shell.Transcript() << (fs::exists(out) ? vdktest::ReadFile(out) : "");
      EXPECT_TRUE(shell.Wait()) << "the shell still runs";
      EXPECT_THAT(shell.Transcript(), ::testing::Not(::testing::HasSubstr("Stopped")));
      // The job is its own process group and outlives the shell under nohup:
      // the next row clears the store only once this one's run has ended and
      // removed its own files.
      const std::string pid = vdktest::ReadFile(job);
      ASSERT_FALSE(pid.empty()) << shell.Transcript();
      EXPECT_TRUE(GroupEndsWithin(std::stoi(pid), 60s)) << "the job still runs";
    }
  }
}

// A terminal that closes (its window shut, the ssh or tmux that ran it gone)
// hangs up its session: the kernel tells the session's leader alone, and
// the rest of its foreground group only once the leader has gone. A run
// that leads its terminal's session and hands the terminal to a child
// (`vdk ssh` to its ssh, `vdk config edit` to the editor, a
// credential_process) ends with the hang-up as plain ssh does, and so does
// everything it started, leaving nothing of the run behind; one under a
// shell that leads the session ends too.
TEST_F(SignalledRuns, ATerminalThatClosesEndsTheRunThatLeadsIt) {
  const fs::path waiter = work_.Path() / "waiter";
  vdktest::WriteFile(waiter, "#!/bin/sh\ntouch '" + started_.string() + "'\nexec sleep 600\n");
  fs::permissions(waiter, fs::perms::owner_all);
  const fs::path aws_config = work_.Path() / "aws_config";
  vdktest::WriteFile(aws_config, "[profile waits]\ncredential_process = " + waiter.string() + "\n");
  // The remote command lasts as long as its connection, and reads nothing:
  // the end of ssh's input would end the run on its own.
  const std::string remote =
      "touch '" + started_.string() + "'; while kill -0 $PPID 2>/dev/null; do sleep 0.2; done";
  std::vector<std::string> plain;
  for (const auto& a : sshd_.front()->ClientArgs()) plain.push_back(a);
  plain.push_back(remote);
  struct Row {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    Ending want;
    // A login shell, told at the terminal to make the remote command's mark.
    bool interactive = false;
    // A lock in the Data directory held while the run starts, which vdk ssh
    // waits on before ssh starts.
    std::string waits_on = "";
  };
  const std::string vdk = VDK_BINARY;
  const std::vector<Row> rows = {
      {"plain ssh", "/usr/bin/ssh", plain, {255, 0}},
      {"vdk ssh --command", vdk, {"ssh", "--command", remote, "web"}, {255, 0}},
      {"vdk ssh -t --command", vdk, {"ssh", "-t", "--command", remote, "web"}, {255, 0}},
      {"vdk ssh, a login shell", vdk, {"ssh", "web"}, {255, 0}, true},
      {"vdk ssh under bash -c",
       "/bin/bash",
       {"-c",
        text::ShellQuote(vdk) + " ssh --command " + text::ShellQuote(remote) + " web; echo ended"},
       {-1, SIGHUP}},
      {"vdk ssh waiting on the bridge key's lock",
       vdk,
       {"ssh", "--command", remote, "web"},
       {-1, SIGHUP},
       false,
       "proxycommand_host_key_2048.lock"},
      {"vdk ssh waiting on the known hosts' lock",
       vdk,
       {"ssh", "--command", remote, "web"},
       {-1, SIGHUP},
       false,
       "proxycommand_known_hosts.lock"},
      {"vdk config edit", vdk, {"config", "edit"}, {-1, SIGHUP}},
      {"vdk workload authenticate, credential_process",
       vdk,
       {"workload", "authenticate", "--team", "acme", "--connection", "c", "--aws-profile",
        "waits"},
       {-1, SIGHUP}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    std::optional<std::pair<filelock::Lock, ino_t>> held;
    std::optional<TriesOn> tries;
    const fs::path lock = Data() / row.waits_on;
    if (!row.waits_on.empty()) {
      // The key is made under its lock the first time only.
      if (row.waits_on == "proxycommand_host_key_2048.lock") {
        fs::remove(Data() / "proxycommand_host_key_2048");
      }
      held = HoldLock(lock);
      ASSERT_TRUE(held->first.Held());
      tries.emplace(lock);
      ASSERT_TRUE(tries->Watching());
    }
    vdktest::PtyProgram p(row.program, row.args,
                          AtTerminal()
                              .Set("VDK_PROXY_CMD_HOST_KEY_SIZE=2048")
                              .Set("EDITOR=" + waiter.string())
                              .Set("AWS_CONFIG_FILE=" + aws_config.string())
                              .Set("AWS_SHARED_CREDENTIALS_FILE=/nonexistent")
                              // Never asked: the run waits on the process first.
                              .Set("HXV_ADDR=https://127.0.0.1:9")
                              .Unset("AWS_PROFILE")
                              .Unset("AWS_ACCESS_KEY_ID")
                              .Unset("AWS_SECRET_ACCESS_KEY"));
    if (tries) {
      const bool waiting = tries->Seen();
      tries.reset();
      ASSERT_TRUE(waiting) << "the run never waited on the lock" << p.Transcript() << p.Output();
    } else {
      // Typed ahead: the terminal keeps the line until the remote shell reads
      // it, whenever that is.
      if (row.interactive) p.Type("touch '" + started_.string() + "'\n");
      ASSERT_TRUE(WaitForTheRemoteCommand()) << p.Transcript() << p.Output();
    }
    const auto hung_up = std::chrono::steady_clock::now();
    p.HangUp();
    // Far inside the waiter's 600 s.
    const bool ended = p.Wait(60s);
    ExpectGroupEnds(p.Pid());
    std::printf(
        "%s: gone %.0f ms after the hang-up\n", row.name.c_str(),
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - hung_up)
            .count());
    ASSERT_TRUE(ended) << "the run outlived its terminal";
    EXPECT_EQ(FromWaitStatus(p.Status()), row.want) << p.Output();
    EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
    if (held) {
      ExpectLockKeptForItsHolder(lock, held->second);
      LetGo(held->first);
    }
  }
}

// `vdk ssh` killed outright takes its ssh, and so the bridge, with it;
// nothing more is asked of the service.
TEST_F(SignalledRuns, ARunKilledOutrightTakesItsSshAndItsBridgeWithIt) {
  Fresh();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  process::Command cmd = Command("vdk", {"ssh", "--command", RemoteCommand(), "web"});
  // Not held by what ssh and the bridge might keep open.
  cmd.stdout_sink = process::Sink::Discard();
  cmd.stderr_sink = process::Sink::Discard();
  auto run = process::Start(c, std::move(cmd));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(WaitForTheRemoteCommand());
  const size_t asked = service_.Requests().size();
  ASSERT_EQ(::kill(run->Pid(), SIGKILL), 0);
  (void)run->Wait();
  EXPECT_TRUE(GroupEndsWithin(run->Pid(), 5s)) << "ssh or the bridge still runs";
  cancel();
  EXPECT_EQ(service_.Requests().size(), asked);
}

// The bridge waits on the browser login when `vdk ssh` is told to end: its
// ssh ends, and with it the bridge, at once; the login approved afterwards
// is never taken up, no connection asked for and nothing said.
TEST_F(SignalledRuns, ATerminationDuringTheBrowserLoginEndsTheBridgeAtOnce) {
  Fresh();
  ASSERT_EQ(Vdk({"logout"}).code, 0);
  service_.approve_at_first_poll = false;
  stubs_->Add("xdg-open", "exit 0\n");  // the page opens; the user has not clicked yet
  service_.ClearRequests();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  auto run = process::Start(c, Command("vdk", {"ssh", "--command", RemoteCommand(), "web"}));
  ASSERT_TRUE(run) << run.error().Message();
  auto polled = [this] {
    for (const auto& seen : service_.Requests()) {
      if (seen.method == "GET" && seen.path.starts_with("/v1/client_logins/")) return true;
    }
    return false;
  };
  for (int i = 0; i < 600 && !polled(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(polled()) << "no login under way";
  ASSERT_EQ(::kill(run->Pid(), SIGTERM), 0);
  const size_t asked = service_.Requests().size();
  service_.approve_at_first_poll = true;  // the user's click, too late
  auto out = run->Wait();
  EXPECT_TRUE(GroupEndsWithin(run->Pid(), 5s)) << "the bridge still runs";
  cancel();
  std::this_thread::sleep_for(500ms);
  // At most the poll that was under way as the signal came.
  const std::vector<vdktest::Seen> seen = service_.Requests();
  EXPECT_LE(seen.size(), asked + 1);
  for (size_t i = asked; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].method == "GET" && seen[i].path.starts_with("/v1/client_logins/"))
        << seen[i].method << " " << seen[i].path;
  }
  auto exit = errors::As<process::ExitError>(out.error());
  ASSERT_TRUE(exit);
  EXPECT_THAT(exit->err, ::testing::Not(::testing::HasSubstr("error")));
  EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
}

// However a process of the run is ended (an abort, a crash) and whatever
// the core size limit, no core of vdk's memory is written; ssh keeps its
// own as the limit has it.
TEST_F(SignalledRuns, NoProcessOfVdkDumpsCore) {
  struct Case {
    const char* whose;  // the process's name
    int sig;
    bool core;  // whether a core file is written
  };
  const Case cases[] = {{"vdk", SIGABRT, false},
                        {"vdk", SIGSEGV, false},
                        {"bridge", SIGSEGV, false},
                        {"ssh", SIGABRT, true}};
  // A sanitizer build lowers its own core limit (which ssh would inherit)
  // and turns a crash into a report: both are left to the system here.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> env{
      {"ASAN_OPTIONS",
       std::string(sanitizer ? sanitizer : "") + ":disable_coredump=0:handle_segv=0"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.whose) + ", " + strsignal(tc.sig));
    Fresh();
    fs::remove(work_.Path() / "core");
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto run = process::Start(c, Command("sh",
                                         {"-c", "ulimit -c unlimited && exec \"$0\" \"$@\"",
                                          VDK_BINARY, "ssh", "--command", RemoteCommand(), "web"},
                                         "", env));
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(WaitForTheRemoteCommand());
    pid_t victim = run->Pid();
    for (pid_t p : vdktest::GroupMembers(run->Pid())) {
      const std::string cmdline = vdktest::ReadFile("/proc/" + std::to_string(p) + "/cmdline");
      const bool bridge = cmdline.find("proxycommand") != std::string::npos;
      const bool ssh = cmdline.starts_with("/usr/bin/ssh") || cmdline.starts_with("ssh");
      if ((std::string(tc.whose) == "bridge" && bridge) ||
          (std::string(tc.whose) == "ssh" && ssh)) {
        victim = p;
      }
    }
    ASSERT_TRUE(std::string(tc.whose) == "vdk" || victim != run->Pid()) << "not found";
    ASSERT_EQ(::kill(victim, tc.sig), 0);
    auto out = run->Wait();
    cancel();
    if (victim == run->Pid()) {
      auto exit = errors::As<process::ExitError>(out.error());
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->status.signal, tc.sig);
      EXPECT_FALSE(exit->status.core_dumped);
    }
    EXPECT_TRUE(GroupEndsWithin(run->Pid(), 5s));
    EXPECT_EQ(fs::exists(work_.Path() / "core"), tc.core);
  }
  fs::remove(work_.Path() / "core");
}

// ssh ended while its bridge waits on a lock that another process holds
// (another run's write of the bridge's known_hosts file; the bridge key of
// two first connections at once), after the bridge has logged in to the
// target: the bridge ends with ssh, lock still held, and leaves nothing of
// the run. The holder's lock file stays as it was, so the next bridge waits
// on it too: a bridge that gave up used to remove it, and the next one then
// made a second key beside the holder's.
TEST_F(SignalledRuns, ABridgeWaitingOnALockEndsWithItsSsh) {
  struct Case {
    const char* lock;       // in the Data directory
    bool first_connection;  // the bridge key is yet to be made
  };
  const Case locks[] = {{"proxycommand_known_hosts.lock", false},
                        {"proxycommand_host_key_2048.lock", true}};
  // A bridge started through ssh, which waits on the lock, ended by sig once
  // it does; whether it waited.
  auto wait_and_end = [&](const fs::path& lock_path, int sig) {
    TriesOn tries(lock_path);
    EXPECT_TRUE(tries.Watching()) << lock_path;
    if (!tries.Watching()) return false;
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto run = process::Start(c, Command("ssh", {"-F", printed_.string(), "web", RemoteCommand()}));
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return false;
    const bool waiting = tries.Seen();
    if (waiting) {
      EXPECT_EQ(::kill(run->Pid(), sig), 0);
      (void)run->Wait();
    }
    cancel();
    ExpectGroupEnds(run->Pid());
    return waiting;
  };
  for (const Case& tc : locks) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(tc.lock) + ", " + strsignal(sig));
      Fresh();
      const fs::path lock_path = Data() / tc.lock;
      if (tc.first_connection) fs::remove(Data() / "proxycommand_host_key_2048");
      auto [held, inode] = HoldLock(lock_path);
      ASSERT_TRUE(held.Held());
      EXPECT_TRUE(wait_and_end(lock_path, sig)) << "the bridge never waited on the lock";
      EXPECT_FALSE(fs::exists(started_)) << "the remote command ran";
      EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
      ExpectLockKeptForItsHolder(lock_path, inode);
      EXPECT_TRUE(wait_and_end(lock_path, sig)) << "the next bridge did not wait on the lock";
      ExpectLockKeptForItsHolder(lock_path, inode);
      EXPECT_EQ(fs::exists(Data() / "proxycommand_host_key_2048"), !tc.first_connection);
      EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
      LetGo(held);
    }
  }
}

// ssh killed outright cannot hang its bridge up: the bridge finds its
// standard input ended and its output a broken pipe, and still ends in
// order.
TEST_F(SignalledRuns, ABridgeWhoseSshVanishedLeavesNoFileOfTheRun) {
  Fresh();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  auto run = process::Start(c, Command("ssh", {"-F", printed_.string(), "web",
                                               "touch '" + started_.string() +
                                                   "'; while :; do echo x; sleep 0.05; done"}));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(WaitForTheRemoteCommand());
  const pid_t pgid = ::getpgid(run->Pid());
  ASSERT_EQ(::kill(run->Pid(), SIGKILL), 0);
  (void)run->Wait();
  cancel();
  ExpectGroupEnds(pgid);
  EXPECT_THAT(StoreFiles(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace e2e
