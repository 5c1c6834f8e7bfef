#include "testing/owned_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include "errors/syserr.h"
#include "sysfd/sysfd.h"

namespace vdktest {
namespace {

// Reads "PGID STARTTIME" lines until its stdin ends, then SIGKILLs each
// group whose leader is still the process registered (field 22 of
// /proc/PID/stat is its start time; the command name before it is skipped
// by cutting at the last ") ").
constexpr char kKeeperScript[] = R"sh(
groups=""
while IFS= read -r line; do groups="$groups
$line"; done
printf '%s\n' "$groups" | while read -r pg start; do
  [ -n "$pg" ] || continue
  stat=$(cat "/proc/$pg/stat" 2>/dev/null) || continue
  set -- ${stat##*) }
  shift 19
  [ "$1" = "$start" ] && kill -s KILL -- "-$pg" 2>/dev/null
done
exit 0
)sh";

struct Keeper {
  std::mutex mu;
  pid_t owner = -1;  // the process whose keeper fd is; a forked child makes its own
  sysfd::Fd fd;
};

Keeper& TheKeeper() {
  static Keeper* k = new Keeper;  // never destroyed: the fd must stay open until exit
  return *k;
}

// Field 22 of /proc/pid/stat, "" when the process is gone.
std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  const size_t close = stat.rfind(") ");
  if (close == std::string::npos) return "";
  size_t pos = close + 2;
  for (int field = 3; field < 22; ++field) {
    pos = stat.find(' ', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  return stat.substr(pos, stat.find(' ', pos) - pos);
}

// The write end of this process's keeper pipe, starting the keeper first
// when there is none yet. Called with k.mu held.
errors::Result<int> KeeperFd(Keeper& k) {
  if (k.owner == ::getpid() && k.fd) return k.fd.get();
  // A keeper inherited through fork belongs to the parent: it would wait
  // for the parent's end, not this process's.
  (void)k.fd.Release();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallErrno("pipe", errno));
  sysfd::Fd r(p[0]), w(p[1]);
  process::Command cmd;
  cmd.name = "/bin/sh";
  cmd.args = {"-c", kKeeperScript};
  cmd.stdin_source = process::Stdin::Fd(r.get());
  // Its own group: a signal to this program's group (a terminal's ^C, a
  // runner stopping a test) leaves the keeper to clean up after it.
  cmd.new_process_group = true;
  auto spawned = process::Spawn(std::move(cmd));
  if (!spawned) return errors::Fail(spawned.error());
  k.fd = std::move(w);
  k.owner = ::getpid();
  return k.fd.get();
}

}  // namespace

errors::Status KillWithThisProgram(pid_t pid) {
  const std::string start = StartTime(pid);
  if (start.empty()) return errors::Fail(errors::Errorf("process %d is gone", int64_t(pid)));
  Keeper& k = TheKeeper();
  std::lock_guard lock(k.mu);
  auto fd = KeeperFd(k);
  if (!fd) return errors::Fail(fd.error());
  const std::string line = std::to_string(pid) + " " + start + "\n";
  auto w = sysfd::WriteAll(*fd, line);
  if (w.err != 0) return errors::Fail(errors::SyscallErrno("write", w.err));
  return {};
}

errors::Result<process::Process> StartOwned(const ctx::Context& c, process::Command cmd) {
  cmd.new_process_group = true;
  auto p = process::Start(c, std::move(cmd));
  if (!p) return p;
  if (auto st = KillWithThisProgram(p->Pid()); !st) {
    return errors::Fail(st.error());  // the Process's end kills and reaps the child
  }
  return p;
}

}  // namespace vdktest
