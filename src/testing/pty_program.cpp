/*
 * Starts a program in a forked child and follows it through two channels, the terminal's master
 * side and a report pipe, each gathered into its own string. The constructor prepares everything
 * that allocates before the fork. The waiting methods share Drain and ReadReport, which poll in
 * short slices against a steady-clock deadline. A status_ of -1 means the program has not been
 * reaped, and a descriptor of -1 means that channel is absent or closed; the methods test these
 * before they act.
 */
#include "testing/pty_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "process/process.h"

namespace vdktest {

namespace {

constexpr int kReportFd = 3;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Moves fd to target in the child (dup2 unless it is there already).
void MoveFd(int fd, int target) {
  // A copy made by dup2 stays open across exec. A descriptor already at target still carries its
  // close-on-exec flag, so that is cleared instead.
  if (fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

}  // namespace

PtyProgram::PtyProgram(const std::string& path, const std::vector<std::string>& args,
                       const PtyOptions& opts) {
  std::vector<std::string> env = process::Environ();
  for (const auto& name : opts.unset_env) process::UnsetEnv(env, name);
  for (const auto& kv : opts.set_env) {
    // Splits at the first '=': "A=b=c" sets A to "b=c", and a bare "A" sets it to the empty
    // string.
    const auto eq = kv.find('=');
    process::SetEnv(env, kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
  }
  // Set after the caller's entries, so none of them can remove or replace the mark.
  process::SetEnv(env, mark_.Name(), "1");
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_s, and those of envp into env, so neither may change before the
  // child's exec.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (opts.controlling_terminal) {
    // The kernel's defaults for a new terminal, minus output translation so
    // the transcript is byte-exact.
    termios t{};
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    master_ = m;
    slave_ = s;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slave_name_ = ::ttyname(slave_) ? ::ttyname(slave_) : "";
    ::tcgetattr(slave_, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    ::tcsetattr(slave_, TCSANOW, &t);
    // Runs before the settings are recorded below, so InitialStty includes these arguments.
    if (!opts.stty.empty()) {
      process::Command cmd;
      cmd.name = "stty";
      cmd.args = {"-F", slave_name_};
      cmd.args.insert(cmd.args.end(), opts.stty.begin(), opts.stty.end());
      if (auto r = process::Run(ctx::Background(), cmd); !r) {
        ADD_FAILURE() << "stty: " << r.error().Message();
      }
    }
    initial_stty_ = Stty();
  }
  int report[2];
  // Both ends close on exec; only the child's copy at kReportFd survives. The report therefore
  // ends once the program, and whatever inherited that descriptor from it, has closed it.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const std::string out_path = (dir_.Path() / "output").string();
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    if (slave_ >= 0) {
      ::login_tty(::dup(slave_));  // new session, terminal as 0, 1, 2 and controlling
    } else {
      ::setsid();
      ::dup2(null_in, 0);
    }
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Done last, since descriptor 3 may be one of those used above and dup2 would replace it.
    MoveFd(report[1], kReportFd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(out);
  ::close(null_in);
  // Nothing has waited for the child yet, as AddRoot requires.
  if (pid_ > 0) mark_.AddRoot(pid_);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(report[0]);
    return;
  }
  report_ = report[0];
}

PtyProgram::~PtyProgram() {
  // The program, when it still runs, and whatever it started, however it
  // left the program's session.
  mark_.EndAll();
  // EndAll leaves reaping to the parent, which is this process. The status_ check keeps an already
  // reaped number, perhaps reused since, from being signalled.
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  for (int fd : {master_, slave_, report_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Waits up to timeout_ms for the first bytes only, then takes whatever else is ready without
// waiting.
void PtyProgram::Drain(int timeout_ms) {
  if (master_ < 0) return;
  pollfd p{master_, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    transcript_.append(buf, static_cast<size_t>(n));
    timeout_ms = 0;
  }
}

// Searches the whole transcript, so text read by an earlier call matches at once, even with a
// bound of zero.
bool PtyProgram::WaitFor(std::string_view want, std::chrono::milliseconds bound) {
  const int64_t end = NowMs() + bound.count();
  while (transcript_.find(want) == std::string::npos) {
    const int64_t left = end - NowMs();
    if (left <= 0 || master_ < 0) return false;
    Drain(static_cast<int>(std::min<int64_t>(left, 100)));
  }
  return true;
}

void PtyProgram::Type(std::string_view bytes) {
  if (master_ < 0) return;
  if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ADD_FAILURE() << "typing into the terminal: " << std::strerror(errno);
  }
}

// True means one more chunk was added, not a whole line. After false, report_ tells the cases
// apart: -1 at the end of the report, still open when time ran out. The terminal is drained each
// round so that a program blocked on a full terminal can go on to report.
bool PtyProgram::ReadReport(int64_t end_ms) {
  while (report_ >= 0) {
    const int64_t left = end_ms - NowMs();
    if (left <= 0) return false;
    Drain(0);
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100))) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(report_, buf, sizeof buf);
    if (n <= 0) {
      ::close(report_);
      report_ = -1;
      return false;
    }
    report_text_.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

bool PtyProgram::WaitForReport(std::string_view key, std::chrono::milliseconds bound) {
  const std::string line_start = std::string(key) + "=";
  const int64_t end = NowMs() + bound.count();
  for (;;) {
    std::istringstream in(report_text_);
    for (std::string line; std::getline(in, line);) {
      // A line without its newline yet leaves the stream at its end, so good() is false: "port=80"
      // does not count until "\n" follows, as more digits may come.
      if (line.starts_with(line_start) && in.good()) return true;
    }
    if (!ReadReport(end)) return false;
  }
}

void PtyProgram::Signal(int sig) {
  if (pid_ > 0 && status_ == -1) ::kill(pid_, sig);
}

void PtyProgram::HangUp() {
  // Takes what is already there, which could not be read after the close.
  Drain(0);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

std::vector<std::pair<std::string, std::string>> PtyProgram::Finish(
    std::chrono::milliseconds bound) {
  const int64_t end = NowMs() + bound.count();
  while (ReadReport(end)) {
  }
  if (report_ >= 0) {
    ADD_FAILURE() << "the program did not finish its report; terminal: " << transcript_;
  }
  // Leaves at least a second for the exit: with 300 ms of the bound left, it waits up to 1000 ms.
  Wait(std::chrono::milliseconds(std::max<int64_t>(end - NowMs(), 1000)));
  Drain(0);
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(report_text_);
  for (std::string line; std::getline(in, line);) {
    // Lines without '=' are dropped; "a=b=c" gives ("a", "b=c").
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return lines;
}

bool PtyProgram::Wait(std::chrono::milliseconds bound) {
  // A program already reaped gives true, one that never started false.
  if (pid_ <= 0 || status_ != -1) return status_ != -1;
  const int64_t end = NowMs() + bound.count();
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) return true;
    // Restores the mark of a program not yet reaped.
    status_ = -1;
    if (r < 0 || NowMs() >= end) return false;
    Drain(20);
  }
}

void PtyProgram::Resize(unsigned short rows, unsigned short cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (master_ < 0 || ::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
    ADD_FAILURE() << "resizing the terminal: " << std::strerror(errno);
  }
}

std::string PtyProgram::Stty() const {
  if (slave_name_.empty()) return {};
  process::Command cmd;
  cmd.name = "stty";
  cmd.args = {"-g", "-F", slave_name_};
  cmd.stdout_sink = process::Sink::Capture();
  auto out = process::Run(ctx::Background(), cmd);
  if (!out) {
    ADD_FAILURE() << "stty -g: " << out.error().Message();
    return {};
  }
  return out->out;
}

std::string PtyProgram::Output() const {
  std::ifstream in(dir_.Path() / "output", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> Find(const std::vector<std::pair<std::string, std::string>>& lines,
                                std::string_view key) {
  for (const auto& [k, v] : lines) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace vdktest
