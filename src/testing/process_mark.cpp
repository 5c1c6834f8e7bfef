#include "testing/process_mark.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "testing/failure.h"
#include "testing/proc.h"

namespace vdktest {
namespace {

using Clock = std::chrono::steady_clock;

// Ending takes well under a second; the bound only keeps a process the
// system cannot end (stuck in the kernel) from hanging the test.
constexpr auto kEndBound = std::chrono::seconds(60);

// Past this many numbers handed out since the last look, every process is
// read instead of each number tried.
constexpr size_t kMostNumbersTried = 4096;

// The stop signals: a process with one pending is on its way to stopping.
constexpr uint64_t kStopSignals = (1ull << (SIGSTOP - 1)) | (1ull << (SIGTSTP - 1)) |
                                  (1ull << (SIGTTIN - 1)) | (1ull << (SIGTTOU - 1));

// A process read in /proc, with its pidfd when that was taken before it was
// read.
struct Seen {
  ProcessStat stat;
  sysfd::Fd fd;
  bool marked = false;
};

// A process to end, held by a pidfd from before it was checked until it
// has ended, so that a number handed out again never leads to another.
struct Held {
  pid_t pid = 0;
  pid_t ppid = 0;  // its parent when it was read
  uint64_t start = 0;
  sysfd::Fd fd;
  bool ours = false;  // this process's child when it was stopped
};

// The parent of a process stopped, when it is no process to end.
struct Parent {
  pid_t pid = 0;
  uint64_t start = 0;
  sysfd::Fd fd;
  bool stopped_before = false;  // then it is left as it is
};

// Whether the process has stopped, or is on its way: a thread of it has,
// or a stop signal is pending.
bool StoppedOrStopping(pid_t pid) {
  const std::string states = ThreadStates(pid);
  return states.find_first_of("Tt") != std::string::npos ||
         (PendingSignals(pid) & kStopSignals) != 0;
}

// Whether every thread of the process that has not ended has stopped: one
// still running may still start a process.
bool AllThreadsStopped(pid_t pid) {
  const std::string states = ThreadStates(pid);
  return states.find_first_of("Tt") != std::string::npos &&
         states.find_first_not_of("TtZX") == std::string::npos;
}

// Takes the stop of h, a child of ours, for its parent's waits to see no
// more; whether there was one to take.
bool TakeStop(const Held& h) {
  siginfo_t info{};
  return ::waitid(P_PIDFD, id_t(h.fd.get()), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid != 0;
}

// Ends the processes of a mark.
//
// They are found by one look at every process (the marked ones, the roots
// and all below them), then, after each round of stops, among the
// processes started since the last look only, by the numbers the system
// handed out meanwhile: a child of a process held, or one that carries the
// mark, joins the next round. A process is stopped (SIGSTOP) before those
// are read because, stopped, it starts nothing more, and while it lives
// its children stay its own (killed, it would give them to init, where
// nothing tells them from others): so none is missed. It is killed as soon
// as they have been read, not after the last round, because a stop is seen
// by others: a parent that follows its child's stops (process::Command::
// follow_stops, as the ssh launcher runs ssh), which may be no process to
// end, stops itself on seeing one; and a stop outlives this process should
// it die before the kill. So a process stays stopped while a few processes
// are read, not /proc. A parent that followed a stop meanwhile is
// continued once its child has ended; the stop of a child of this
// process's is taken (waitid) as soon as it is there, before a wait of
// this process's that follows stops, which looks only every
// process::kFollowStopsPollMs, is likely to see it.
class Ending {
 public:
  Ending(std::string entry, Clock::time_point until) : entry_(std::move(entry)), until_(until) {}

  void Run(std::vector<std::pair<pid_t, sysfd::Fd>> roots);

 private:
  // Takes, from seen, the marked processes and those below a process of
  // parents that still runs or below one taken, parents first.
  std::vector<Held> Below(std::vector<Seen>& seen, const std::vector<Held>& parents);
  // Holds seen unless it is held already, has ended, or is not the process
  // that was read.
  bool Take(Seen& seen, std::vector<Held>& out);
  // The processes started since from (to being now), and those held that
  // they are below, as Below takes them.
  std::vector<Held> StartedBetween(const PidCursor& from, const PidCursor& to,
                                   const std::vector<Held>& parents);
  // Stops the processes, parents before their children, and waits until
  // they have stopped; drops those this process may not signal.
  void Stop(std::vector<Held>& batch);
  void AwaitStopped(std::vector<Held*>& waiting);
  // Notes the parent of h when that is no process to end.
  void NoteParent(Held& h);
  void Kill(std::vector<Held>& batch);

  const std::string entry_;
  const Clock::time_point until_;
  const pid_t self_ = ::getpid();
  // Held, or not ours to signal: never taken again. By number and start,
  // as a number is handed out again once its process has been reaped.
  std::set<std::pair<pid_t, uint64_t>> known_;
  std::vector<Held> killed_;
  // The parents of processes stopped, when no processes to end.
  std::vector<Parent> parents_;
};

void Ending::Run(std::vector<std::pair<pid_t, sysfd::Fd>> roots) {
  // The cursor comes before the look, so that the first read after it
  // covers whatever started while it was made.
  PidCursor cursor = ReadPidCursor();
  std::vector<Seen> all;
  for (ProcessStat& stat : AllProcessStats()) {
    if (stat.pid == self_) continue;
    const bool marked = HasEnvironmentEntry(stat.pid, entry_);
    all.push_back({stat, sysfd::Fd(), marked});
  }
  std::vector<Held> batch;
  for (auto& [pid, fd] : roots) {
    // A root not ended is still the child it was (a child not waited for
    // keeps its number), and so the process that was read.
    if (PidfdEnded(fd)) continue;
    Held root{pid, self_, 0, std::move(fd)};
    for (const Seen& s : all)
      if (s.stat.pid == pid) root.start = s.stat.start;
    if (known_.emplace(pid, root.start).second) batch.push_back(std::move(root));
  }
  for (Held& h : Below(all, batch)) batch.push_back(std::move(h));

  while (!batch.empty()) {
    Stop(batch);
    const PidCursor now = ReadPidCursor();
    std::vector<Held> next = StartedBetween(cursor, now, batch);
    cursor = now;
    Kill(batch);
    batch = std::move(next);
    if (Clock::now() >= until_) Kill(batch);
  }

  std::string stuck;
  for (const Held& h : killed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now());
    if (!PidfdEnded(h.fd, std::max(left, std::chrono::milliseconds(0))))
      stuck += " " + std::to_string(h.pid);
  }
  if (!stuck.empty()) detail::RecordFailure("ProcessMark: processes did not end:" + stuck);

  // A parent that saw its child stopped has stopped itself by now, its
  // child ended; one stopped before is left as it was.
  for (const Parent& p : parents_) {
    if (!p.stopped_before && !known_.count({p.pid, p.start}) && !PidfdEnded(p.fd) &&
        StoppedOrStopping(p.pid))
      SignalPidfd(p.fd, SIGCONT);
  }
}

std::vector<Held> Ending::Below(std::vector<Seen>& seen, const std::vector<Held>& parents) {
  std::multimap<pid_t, size_t> children;
  for (size_t i = 0; i < seen.size(); ++i) children.emplace(seen[i].stat.ppid, i);
  std::vector<Held> out;
  // The processes whose children are taken, by number and start. A parent
  // seen running now ran when its children were read, so the number they
  // name as their parent's was its own.
  std::vector<std::pair<pid_t, uint64_t>> below;
  for (const Held& p : parents)
    if (!PidfdEnded(p.fd)) below.emplace_back(p.pid, p.start);
  for (Seen& s : seen)
    if (s.marked && Take(s, out)) below.emplace_back(s.stat.pid, s.stat.start);
  for (size_t next = 0; next < below.size(); ++next) {
    const auto [pid, start] = below[next];
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
      Seen& child = seen[it->second];
      // One older than the parent is another's child, of a number since
      // handed out again.
      if (child.stat.start >= start && Take(child, out))
        below.emplace_back(child.stat.pid, child.stat.start);
    }
  }
  return out;
}

bool Ending::Take(Seen& seen, std::vector<Held>& out) {
  const pid_t pid = seen.stat.pid;
  if (known_.count({pid, seen.stat.start})) return false;
  sysfd::Fd fd = std::move(seen.fd);
  if (!fd) {
    // Taken after the read: the same start shows the same process.
    fd = OpenPidfd(pid);
    if (!fd || StatOfProcess(pid).start != seen.stat.start) return false;
  }
  if (PidfdEnded(fd)) return false;
  known_.emplace(pid, seen.stat.start);
  out.push_back({pid, seen.stat.ppid, seen.stat.start, std::move(fd)});
  return true;
}

std::vector<Held> Ending::StartedBetween(const PidCursor& from, const PidCursor& to,
                                         const std::vector<Held>& parents) {
  std::vector<Seen> seen;
  if (const auto numbers = PidsHandedOutBetween(from, to, kMostNumbersTried)) {
    for (pid_t pid : *numbers) {
      if (pid == self_) continue;
      // A free number, or a thread's (not a process's), gives no pidfd.
      sysfd::Fd fd = OpenPidfd(pid);
      if (!fd) continue;
      const ProcessStat stat = StatOfProcess(pid);
      if (stat.pid != 0 && !known_.count({pid, stat.start})) seen.push_back({stat, std::move(fd)});
    }
  } else {
    for (ProcessStat& stat : AllProcessStats())
      if (stat.pid != self_ && !known_.count({stat.pid, stat.start}))
        seen.push_back({stat, sysfd::Fd()});
  }
  for (Seen& s : seen) s.marked = HasEnvironmentEntry(s.stat.pid, entry_);
  return Below(seen, parents);
}

void Ending::Stop(std::vector<Held>& batch) {
  // A parent waiting for a child to exec (vfork) stops only once it has:
  // the child must not be stopped before.
  std::vector<Held*> left;
  for (Held& h : batch) left.push_back(&h);
  std::set<pid_t> not_ours;
  while (!left.empty()) {
    std::vector<Held*> round, later;
    for (Held* h : left) {
      const bool parent_left =
          std::any_of(left.begin(), left.end(), [&](const Held* p) { return p->pid == h->ppid; });
      (parent_left ? later : round).push_back(h);
    }
    if (round.empty()) round.swap(later);  // numbers handed out again made a loop
    std::vector<Held*> waiting;
    for (Held* h : round) {
      NoteParent(*h);
      // A process gone meanwhile needs nothing more; one not ours to
      // signal is left as it is.
      if (SignalPidfd(h->fd, SIGSTOP)) {
        waiting.push_back(h);
      } else {
        not_ours.insert(h->pid);
      }
    }
    AwaitStopped(waiting);
    left.swap(later);
  }
  std::erase_if(batch, [&](const Held& h) { return not_ours.count(h.pid) > 0; });
}

void Ending::AwaitStopped(std::vector<Held*>& waiting) {
  const auto spin_until = Clock::now() + std::chrono::milliseconds(2);
  while (!waiting.empty() && Clock::now() < until_) {
    std::erase_if(waiting, [](Held* h) {
      // The stop of a child of ours is taken as soon as it is there (by
      // the time its threads all show stopped), before another wait of
      // this process's (one following stops) sees it.
      if (h->ours && TakeStop(*h)) return true;
      if (PidfdEnded(h->fd)) return true;
      if (!AllThreadsStopped(h->pid)) return false;
      if (h->ours) TakeStop(*h);
      return true;
    });
    if (waiting.empty()) break;
    // A stop takes the process's next turn on a processor: a short while,
    // every moment of which another stopped process waits for its kill.
    if (Clock::now() < spin_until) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

void Ending::NoteParent(Held& h) {
  // Read again: a parent gone since it was read has given its children to
  // another.
  const pid_t ppid = StatOfProcess(h.pid).ppid;
  h.ours = ppid == self_;
  if (ppid <= 0 || h.ours) return;
  sysfd::Fd fd = OpenPidfd(ppid);
  const uint64_t start = StatOfProcess(ppid).start;
  // Still its parent once held: the number was its own.
  if (!fd || StatOfProcess(h.pid).ppid != ppid || PidfdEnded(fd) || known_.count({ppid, start}) ||
      std::any_of(parents_.begin(), parents_.end(), [&](const Parent& p) { return p.pid == ppid; }))
    return;
  parents_.push_back({ppid, start, std::move(fd), StoppedOrStopping(ppid)});
}

void Ending::Kill(std::vector<Held>& batch) {
  for (Held& h : batch) {
    SignalPidfd(h.fd, SIGKILL);
    killed_.push_back(std::move(h));
  }
  batch.clear();
}

}  // namespace

ProcessMark::ProcessMark() {
  static std::atomic<uint64_t> made{0};
  uint64_t salt = 0;
  if (::getrandom(&salt, sizeof salt, 0) != sizeof salt) {
    salt = uint64_t(Clock::now().time_since_epoch().count());
  }
  char name[80];
  std::snprintf(name, sizeof name, "VDKTEST_MARK_%x_%llx_%016llx", unsigned(::getpid()),
                static_cast<unsigned long long>(++made), static_cast<unsigned long long>(salt));
  name_ = name;
}

void ProcessMark::AddRoot(pid_t pid) {
  if (sysfd::Fd fd = OpenPidfd(pid)) roots_.emplace_back(pid, std::move(fd));
}

void ProcessMark::EndAll() {
  Ending(Entry(), Clock::now() + kEndBound).Run(std::move(roots_));
  roots_.clear();
}

}  // namespace vdktest
