// Starting children: descriptors for the child's stdio, then posix_spawn.
// posix_spawn (glibc: clone + exec in a vfork-like child) runs nothing of ours
// between fork and exec and returns exec's own errno, so a program that
// cannot run is an error of Start, never an exit code 127. A child that is
// to end with its starter is forked instead (the setting is the child's to
// make), with only system calls between fork and exec and exec's errno sent
// back through a pipe, so it fails the same way.

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "process/internal.h"
#include "process/process.h"
#include "process/state.h"
#include "sysfd/sysfd.h"

namespace process {
namespace {

using sysfd::Fd;

// Descriptors the child gets as 0, 1 and 2 (invalid: inherit ours), and the
// parent's ends of the pipes.
struct ChildIo {
  Fd in, out, err;
  bool err_same_as_out = false;
  Fd stdin_w, stdout_r, stderr_r;
};

// Moves fd above the standard descriptors, so that making the child's 0..2
// from it can never overwrite another source (possible when this process runs
// with some of 0..2 closed).
errors::Result<Fd> Lift(Fd fd) {
  if (fd.get() > 2) return fd;
  int n = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return errors::Fail(errors::SyscallErrno("fcntl", errno));
  return Fd(n);
}

errors::Result<Fd> OpenNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathErrno("open", "/dev/null", errno));
  return Lift(Fd(fd));
}

// A close-on-exec copy (above 2) of a descriptor the caller lends us.
errors::Result<Fd> DupBorrowed(int fd, std::string_view which) {
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (n < 0) return errors::Fail(errors::SyscallErrno(std::string(which) + " descriptor", errno));
  return Fd(n);
}

// Both ends close-on-exec; the child end lifted above 2, the parent end
// non-blocking (for poll loops and the feeder).
errors::Status MakePipe(Fd& read_end, Fd& write_end, bool child_reads) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallErrno("pipe", errno));
  Fd r(p[0]), w(p[1]);
  Fd& child = child_reads ? r : w;
  Fd& parent = child_reads ? w : r;
  auto lifted = Lift(std::move(child));
  if (!lifted) return errors::Fail(lifted.error());
  int flags = ::fcntl(parent.get(), F_GETFL);
  if (flags < 0 || ::fcntl(parent.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return errors::Fail(errors::SyscallErrno("fcntl", errno));
  }
  if (child_reads) {
    read_end = std::move(*lifted);
    write_end = std::move(parent);
  } else {
    read_end = std::move(parent);
    write_end = std::move(*lifted);
  }
  return {};
}

errors::Status PrepareStdin(const Stdin& s, ChildIo& io) {
  switch (s.kind) {
    case Stdin::Kind::kInherit:
      return {};
    case Stdin::Kind::kBytes:
      if (!s.data.empty()) return MakePipe(io.in, io.stdin_w, /*child_reads=*/true);
      [[fallthrough]];  // nothing to feed: end of input at once, without a thread
    case Stdin::Kind::kNull: {
      auto fd = OpenNull(O_RDONLY);
      if (!fd) return errors::Fail(fd.error());
      io.in = std::move(*fd);
      return {};
    }
    case Stdin::Kind::kFd: {
      auto fd = DupBorrowed(s.fd, "stdin");
      if (!fd) return errors::Fail(fd.error());
      io.in = std::move(*fd);
      return {};
    }
  }
  return {};
}

errors::Status PrepareSink(const Sink& s, Fd& child, Fd& reader, std::string_view which) {
  switch (s.kind) {
    case Sink::Kind::kInherit:
    case Sink::Kind::kSameAsStdout:  // handled by the caller
      return {};
    case Sink::Kind::kDiscard: {
      auto fd = OpenNull(O_WRONLY);
      if (!fd) return errors::Fail(fd.error());
      child = std::move(*fd);
      return {};
    }
    case Sink::Kind::kCapture:
      return MakePipe(reader, child, /*child_reads=*/false);
    case Sink::Kind::kFd: {
      auto fd = DupBorrowed(s.fd, which);
      if (!fd) return errors::Fail(fd.error());
      child = std::move(*fd);
      return {};
    }
  }
  return {};
}

errors::Status PrepareIo(const Command& cmd, ChildIo& io) {
  if (auto st = PrepareStdin(cmd.stdin_source, io); !st) return st;
  if (auto st = PrepareSink(cmd.stdout_sink, io.out, io.stdout_r, "stdout"); !st) return st;
  io.err_same_as_out = cmd.stderr_sink.kind == Sink::Kind::kSameAsStdout;
  return PrepareSink(cmd.stderr_sink, io.err, io.stderr_r, "stderr");
}

// RAII for the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Fills in the spawn setup; returns an errno (these fail only on ENOMEM).
int Configure(SpawnSetup& s, const Command& cmd, const ChildIo& io) {
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  if (io.in) step(posix_spawn_file_actions_adddup2(&s.actions, io.in.get(), 0));
  if (io.out) step(posix_spawn_file_actions_adddup2(&s.actions, io.out.get(), 1));
  if (io.err_same_as_out) {
    step(posix_spawn_file_actions_adddup2(&s.actions, 1, 2));
  } else if (io.err) {
    step(posix_spawn_file_actions_adddup2(&s.actions, io.err.get(), 2));
  }
  if (!cmd.dir.empty()) step(posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str()));
  // Only 0..2 cross into the child, even descriptors some other thread opened
  // without close-on-exec.
  step(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Threads here may block signals (a signal-handling thread does); the child
  // starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  step(posix_spawnattr_setsigmask(&s.attr, &none));
  // This program ignores SIGPIPE to see write errors on sockets; its
  // children get the default, or a writer into a closed pipe never stops.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  step(posix_spawnattr_setsigdefault(&s.attr, &defaults));
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(posix_spawnattr_setpgroup(&s.attr, 0));
  }
  step(posix_spawnattr_setflags(&s.attr, flags));
  return rc;
}

// What a forked child does before exec, all of it made ready beforehand:
// this process has other threads, whose locks the child may find held, so
// the child only makes system calls.
struct ForkPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in = -1, out = -1, err = -1;  // -1: inherit ours
  bool err_same_as_out = false;
  const char* dir = nullptr;  // null: keep ours
  bool new_group = false;
  int death_signal = 0;
  pid_t parent = 0;
};

[[noreturn]] void ChildFailed(int report) {
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

[[noreturn]] void RunForked(const ForkPlan& p, int report) {
  // Handlers are ours and would run in this copy of the program: caught
  // signals go back to their default, as posix_spawn does; ignored ones
  // stay ignored, but for SIGPIPE (see Configure).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool plain = !(sa.sa_flags & SA_SIGINFO);
    if (plain && (sa.sa_handler == SIG_DFL || (sa.sa_handler == SIG_IGN && sig != SIGPIPE))) {
      continue;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  if (p.new_group && ::setpgid(0, 0) != 0) ChildFailed(report);
  if (::prctl(PR_SET_PDEATHSIG, p.death_signal, 0, 0, 0) != 0) ChildFailed(report);
  // The starter ended before the setting was made: the signal it would
  // have brought is pending, delivered once the mask is cleared below.
  if (::getppid() != p.parent) ::kill(::getpid(), p.death_signal);
  if (p.in >= 0 && ::dup2(p.in, 0) < 0) ChildFailed(report);
  if (p.out >= 0 && ::dup2(p.out, 1) < 0) ChildFailed(report);
  if (p.err_same_as_out) {
    if (::dup2(1, 2) < 0) ChildFailed(report);
  } else if (p.err >= 0 && ::dup2(p.err, 2) < 0) {
    ChildFailed(report);
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) ChildFailed(report);
  // Only 0..2 cross into the program; the report pipe is close-on-exec.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFailed(report);
}

// Forks and runs the plan in the child; returns 0 with pid set, or the
// errno of the step that failed (the child then reaped).
int ForkAndExec(const ForkPlan& plan, pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  Fd read_end(fds[0]);
  auto write_end = Lift(Fd(fds[1]));
  if (!write_end) return EMFILE;
  // No handler may run in the child before it has put them back, and the
  // parent gets back its own mask.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::_Fork();
  if (pid == 0) RunForked(plan, write_end->get());
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return fork_errno;
  write_end->Reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child_errno)) return 0;  // exec closed the pipe
  int ws;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return child_errno != 0 ? child_errno : EIO;
}

}  // namespace

errors::Result<Process> Start(const ctx::Context& c, Command cmd) {
  if (errors::Error e = c.Err()) return errors::Fail(e);
  if (auto st = detail::Validate(cmd); !st) return errors::Fail(st.error());
  std::vector<std::string> env = detail::FinalEnv(cmd);
  if (!cmd.dir.empty()) {
    if (auto st = detail::CheckDir(cmd.dir); !st) return errors::Fail(st.error());
  }
  auto path = detail::Resolve(cmd.name, detail::SearchPath(env), cmd.dir);
  if (!path) return errors::Fail(path.error());

  ChildIo io;
  if (auto st = PrepareIo(cmd, io); !st) return errors::Fail(st.error());
  SpawnSetup setup;
  if (int rc = Configure(setup, cmd, io); rc != 0) {
    return errors::Fail(errors::SyscallErrno("posix_spawn setup", rc));
  }
  std::vector<char*> argv = detail::Argv(cmd);
  std::vector<char*> envp = detail::CStrings(env);

  auto s = std::make_unique<Process::State>();
  if (io.stdin_w) {
    int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) return errors::Fail(errors::SyscallErrno("eventfd", errno));
    s->feeder_stop = Fd(stop);
  }

  pid_t pid = -1;
  int rc = 0;
  if (cmd.parent_death_signal != 0) {
    const ForkPlan plan{.path = path->c_str(),
                        .argv = argv.data(),
                        .envp = envp.data(),
                        .in = io.in ? io.in.get() : -1,
                        .out = io.out ? io.out.get() : -1,
                        .err = io.err ? io.err.get() : -1,
                        .err_same_as_out = io.err_same_as_out,
                        .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                        .new_group = cmd.new_process_group,
                        .death_signal = cmd.parent_death_signal,
                        .parent = ::getpid()};
    rc = ForkAndExec(plan, pid);
  } else {
    rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  }
  if (rc != 0) return errors::Fail(detail::ProgramSysError("fork/exec", *path, rc));

  // The child holds its own copies now.
  io.in.Reset();
  io.out.Reset();
  io.err.Reset();

  s->c = c;
  s->pid = pid;
  s->group = cmd.new_process_group;
  s->follow_stops = cmd.follow_stops;
  s->cancel = cmd.cancel;
  s->max_capture = cmd.max_capture;
  if (s->cancel.signal <= 0) s->cancel.signal = SIGKILL;
  if (s->cancel.grace.count() < 0) s->cancel.grace = {};
  // Close-on-exec by default; -1 on kernels without it (Wait then polls). The
  // raw call: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  s->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  s->out_r = std::move(io.stdout_r);
  s->err_r = std::move(io.stderr_r);

  if (io.stdin_w) {
    auto fed = conc::StartThreadInto(
        s->feeder, [data = std::move(cmd.stdin_source.data), w = std::move(io.stdin_w),
                    stop = s->feeder_stop.get()]() mutable {
          detail::Feed(std::move(data), std::move(w), stop);
        });
    if (!fed) {
      s->KillAndReap();
      return errors::Fail(
          errors::Errorf("exec: %q: starting the stdin writer: %w", cmd.name, fed.error()));
    }
  }

  Process::State* raw = s.get();
  s->on_done = c.OnDone([raw] { raw->BeginCancel(); });
  return Process(std::move(s));
}

errors::Result<Output> Run(const ctx::Context& c, Command cmd) {
  auto p = Start(c, std::move(cmd));
  if (!p) return errors::Fail(p.error());
  return p->Wait();
}

}  // namespace process
