#include "testing/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "netaddr/netaddr.h"

namespace vdktest {
namespace {

namespace fs = std::filesystem;

// A /proc file's text; "" when the process is gone. Read with plain system
// calls: a process that exits while its file is read makes read() fail, and
// a file stream's buffer throws on that instead of reporting the end.
std::string ProcFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// The numeric entries of dir: process ids under /proc, descriptors under
// /proc/self/fd.
std::vector<long> NumericEntries(const fs::path& dir) {
  std::vector<long> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stol(name));
  }
  return out;
}

// The stat line at path: "pid (comm) state ppid pgrp ..."; a pid of 0 when
// it is gone.
ProcessStat StatAt(const fs::path& path, pid_t pid) {
  const std::string stat = ProcFile(path);
  // comm may hold spaces, so read after ')'. The start time is the 22nd
  // field.
  const size_t close = stat.rfind(')');
  ProcessStat p;
  unsigned long long start = 0;
  if (close != std::string::npos &&
      std::sscanf(stat.c_str() + close + 1,
                  " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &p.state, &p.ppid, &p.pgrp, &start) == 4) {
    p.pid = pid;
    p.start = start;
  }
  return p.pid != 0 ? p : ProcessStat{};
}

// The number a /proc file holds; 0 when it cannot be read.
long ProcNumber(const char* path) {
  const std::string text = ProcFile(path);
  return text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

ProcessStat StatOfProcess(pid_t pid) {
  return StatAt("/proc/" + std::to_string(pid) + "/stat", pid);
}

std::vector<ProcessStat> AllProcessStats() {
  std::vector<ProcessStat> out;
  for (long pid : NumericEntries("/proc")) {
    if (const ProcessStat p = StatOfProcess(pid_t(pid)); p.pid != 0) out.push_back(p);
  }
  return out;
}

std::string ThreadStates(pid_t pid) {
  const fs::path task = "/proc/" + std::to_string(pid) + "/task";
  std::string out;
  for (long tid : NumericEntries(task)) {
    if (const char state = StatAt(task / std::to_string(tid) / "stat", pid_t(tid)).state)
      out += state;
  }
  return out;
}

uint64_t PendingSignals(pid_t pid) {
  const std::string status = ProcFile("/proc/" + std::to_string(pid) + "/status");
  uint64_t out = 0;
  for (const char* key : {"\nShdPnd:", "\nSigPnd:"}) {
    const size_t at = status.find(key);
    if (at != std::string::npos) out |= std::strtoull(status.c_str() + at + 8, nullptr, 16);
  }
  return out;
}

PidCursor ReadPidCursor() {
  PidCursor c;
  c.last = pid_t(ProcNumber("/proc/sys/kernel/ns_last_pid"));
  const std::string stat = ProcFile("/proc/stat");
  const size_t at = stat.find("\nprocesses ");
  if (at != std::string::npos) c.started = std::strtoull(stat.c_str() + at + 11, nullptr, 10);
  return c;
}

std::optional<std::vector<pid_t>> PidsHandedOutBetween(const PidCursor& from, const PidCursor& to,
                                                       size_t most) {
  static const pid_t limit = pid_t(ProcNumber("/proc/sys/kernel/pid_max"));
  if (from.last <= 0 || to.last <= 0 || limit <= 0 || from.started == 0 ||
      to.started < from.started)
    return std::nullopt;
  // Numbers are handed out upwards, each to one process or thread, skipping
  // those in use, and from the bottom again past the limit: as many starts
  // as the numbers above the reserved ones may have gone all the way round,
  // and the numbers between the two cursors would tell nothing.
  constexpr pid_t kReserved = 300;
  if (to.started - from.started >= uint64_t(limit - kReserved)) return std::nullopt;
  const size_t count = to.last >= from.last ? size_t(to.last - from.last)
                                            : size_t(limit - 1 - from.last) + size_t(to.last);
  if (count > most) return std::nullopt;
  std::vector<pid_t> out;
  out.reserve(count);
  const auto add = [&](pid_t first, pid_t last) {
    for (pid_t pid = first; pid <= last; ++pid) out.push_back(pid);
  };
  if (to.last >= from.last) {
    add(from.last + 1, to.last);
  } else {
    add(from.last + 1, limit - 1);
    add(1, to.last);
  }
  return out;
}

std::vector<pid_t> ChildrenOf(pid_t parent) { return ChildrenOf(std::vector<pid_t>{parent}); }

std::vector<pid_t> ChildrenOf(const std::vector<pid_t>& parents) {
  std::vector<pid_t> out;
  for (const ProcessStat& p : AllProcessStats()) {
    if (std::find(parents.begin(), parents.end(), p.ppid) != parents.end()) out.push_back(p.pid);
  }
  return out;
}

pid_t ParentOf(pid_t pid) { return StatOfProcess(pid).ppid; }

char ProcessState(pid_t pid) { return StatOfProcess(pid).state; }

std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const ProcessStat& p : AllProcessStats()) {
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

std::vector<pid_t> DescendantsOf(pid_t root) {
  std::vector<pid_t> out = ChildrenOf(root);
  for (size_t i = 0; i < out.size(); ++i) {
    for (pid_t grandchild : ChildrenOf(out[i])) out.push_back(grandchild);
  }
  return out;
}

namespace {

// The NUL-separated words of a /proc file of the process: "cmdline" (the
// program's own name first) or "environ"; none for a zombie.
std::vector<std::string> Words(pid_t pid, const char* file) {
  const std::string text = ProcFile("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> words;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return words;
}

// The processes the words of whose file the predicate takes.
template <class Takes>
std::vector<pid_t> ProcessesWhose(const char* file, Takes&& takes) {
  std::vector<pid_t> out;
  for (long pid : NumericEntries("/proc")) {
    const std::vector<std::string> words = Words(pid_t(pid), file);
    if (!words.empty() && takes(words)) out.push_back(pid_t(pid));
  }
  return out;
}

}  // namespace

std::vector<pid_t> ProcessesRunningScript(const std::string& path) {
  // "INTERPRETER\0PATH\0ARGS...": the second word is the script.
  return ProcessesWhose("cmdline", [&](const std::vector<std::string>& words) {
    return words.size() > 1 && words[1] == path;
  });
}

std::vector<pid_t> ProcessesWithArgument(const std::string& arg) {
  return ProcessesWhose("cmdline", [&](const std::vector<std::string>& words) {
    return std::find(words.begin() + 1, words.end(), arg) != words.end();
  });
}

bool HasEnvironmentEntry(pid_t pid, const std::string& entry) {
  // Searched for in the text, whole between NULs: every process's is read
  // when a mark ends its processes, and words cut out of each would cost
  // more than the reading.
  const std::string text = ProcFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) {
    const size_t end = at + entry.size();
    if ((at == 0 || text[at - 1] == '\0') && (end == text.size() || text[end] == '\0')) return true;
  }
  return false;
}

sysfd::Fd OpenPidfd(pid_t pid) {
  // The raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  return sysfd::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool PidfdEnded(const sysfd::Fd& pidfd, std::chrono::milliseconds wait) {
  if (!pidfd) return true;
  pollfd p{pidfd.get(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, int(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1000))));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // a pidfd that cannot be polled names nothing
    if (rc == 0 && left.count() <= 0) return false;
  }
}

bool SignalPidfd(const sysfd::Fd& pidfd, int sig) {
  return pidfd && ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

pid_t DescendantRunning(pid_t root, const std::string& program) {
  const fs::path name = fs::path(program).filename();
  for (pid_t p : DescendantsOf(root)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == name) return p;
  }
  return 0;
}

double CpuSeconds(pid_t pid) {
  const std::string stat = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  // After the ')' that ends comm: state, then ten fields, then utime and
  // stime in clock ticks.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + close + 1,
                  " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return 0;
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double StatusKiB(pid_t pid, const std::string& key) {
  const std::string status = ProcFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\n" + key);
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 1 + key.size(), nullptr);
}

int MappingCount(pid_t pid) {
  const std::string maps = ProcFile("/proc/" + std::to_string(pid) + "/maps");
  return int(std::count(maps.begin(), maps.end(), '\n'));
}

int ThreadCount(pid_t pid) { return int(StatusKiB(pid, "Threads:")); }

int DescriptorCount(pid_t pid) {
  return int(NumericEntries("/proc/" + std::to_string(pid) + "/fd").size());
}

std::vector<int> OwnSocketsWithPeerPort(uint16_t port) {
  std::vector<int> out;
  for (long fd : NumericEntries("/proc/self/fd")) {
    const netaddr::Addr peer = netaddr::PeerOf(int(fd));
    if (peer.kind == netaddr::Addr::Kind::kTCP && peer.port == port) out.push_back(int(fd));
  }
  return out;
}

}  // namespace vdktest
