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

struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  int ppid = 0, pgrp = 0;
};

// State, parent and process group of the process; a pid of 0 when it is
// gone.
ProcStat StatOf(pid_t pid) {
  const std::string stat = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid pgrp ...": comm may hold spaces, so read after
  // ')'.
  const size_t close = stat.rfind(')');
  ProcStat p;
  if (close != std::string::npos &&
      std::sscanf(stat.c_str() + close + 1, " %c %d %d", &p.state, &p.ppid, &p.pgrp) == 3)
    p.pid = pid;
  return p.pid != 0 ? p : ProcStat{};
}

// State, parent and process group of every process there is.
std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  for (long pid : NumericEntries("/proc")) {
    if (const ProcStat p = StatOf(pid_t(pid)); p.pid != 0) out.push_back(p);
  }
  return out;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) { return ChildrenOf(std::vector<pid_t>{parent}); }

std::vector<pid_t> ChildrenOf(const std::vector<pid_t>& parents) {
  std::vector<pid_t> out;
  for (const ProcStat& p : AllProcesses()) {
    if (std::find(parents.begin(), parents.end(), p.ppid) != parents.end()) out.push_back(p.pid);
  }
  return out;
}

pid_t ParentOf(pid_t pid) { return pid_t(StatOf(pid).ppid); }

char ProcessState(pid_t pid) { return StatOf(pid).state; }

std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const ProcStat& p : AllProcesses()) {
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

bool HasWord(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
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

std::vector<pid_t> ProcessesWithEnvironmentEntry(const std::string& entry) {
  return ProcessesWhose(
      "environ", [&](const std::vector<std::string>& words) { return HasWord(words, entry); });
}

bool HasEnvironmentEntry(pid_t pid, const std::string& entry) {
  return HasWord(Words(pid, "environ"), entry);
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
