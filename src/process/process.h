// Child programs: the one way vdk starts another program (ssh, sshd in tests,
// the platform's command-line tools, the user's editor, browsers, kubectl).
// A program is started without a shell, from a name and an argument vector,
// with explicit control of its environment, working directory and standard
// descriptors. Run() is the blocking convenience; Start() gives a Process to
// Wait() on; Exec() replaces the current program.
//
// Every descriptor the package opens is close-on-exec, and children get only
// descriptors 0, 1 and 2: everything else is closed in the child before the
// program starts. Children start with no signal blocked and SIGPIPE at its
// default, whatever this process set for itself. A started child is always
// reaped, whichever way its run ends. Functions are safe to call from any thread; a Process may be
// signalled from one thread while another waits on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace process {

// A program that could not be found: not on the search path, or a path
// naming nothing. "executable file not found in $PATH"
const errors::Error& ErrNotFound();
// A program that exists but may not be executed. "permission denied"
const errors::Error& ErrPermission();
// Captured output passed the run's cap (Command::max_capture); the child was
// killed and reaped. "captured output too large"
const errors::Error& ErrOutputTooLarge();
// A program found on the search path only through a relative entry ("." or
// an empty entry). Running it would run whatever file the current directory
// happens to hold under that name, so it is refused.
// "cannot run executable found relative to current directory"
const errors::Error& ErrDot();
// Signal() or Wait() on a process that has already been waited for.
// "os: process already finished"
const errors::Error& ErrFinished();

// What the child reads on descriptor 0.
struct Stdin {
  enum class Kind { kNull, kInherit, kBytes, kFd };
  Kind kind = Kind::kNull;
  std::string data;  // kBytes
  int fd = -1;       // kFd: borrowed, the caller keeps it open until Start returns

  static Stdin Null() { return {}; }  // /dev/null
  static Stdin Inherit() { return {Kind::kInherit, {}, -1}; }
  // Written to the child by a thread of the Process, then closed. Bytes the
  // child does not read before it exits are dropped.
  static Stdin Bytes(std::string data) { return {Kind::kBytes, std::move(data), -1}; }
  static Stdin Fd(int fd) { return {Kind::kFd, {}, fd}; }
};

// Where the child's descriptor 1 or 2 goes.
struct Sink {
  enum class Kind { kDiscard, kInherit, kCapture, kFd, kSameAsStdout };
  Kind kind = Kind::kDiscard;
  int fd = -1;  // kFd: borrowed, the caller keeps it open until Start returns

  static Sink Discard() { return {}; }  // /dev/null
  static Sink Inherit() { return {Kind::kInherit, -1}; }
  // Collected into Output::out (stdout) or Output::err (stderr).
  static Sink Capture() { return {Kind::kCapture, -1}; }
  static Sink Fd(int fd) { return {Kind::kFd, fd}; }
  // Only for stderr: the very descriptor stdout gets ("2>&1"). With stdout
  // captured, both streams land in Output::out in the order they were written.
  static Sink SameAsStdout() { return {Kind::kSameAsStdout, -1}; }
};

// How much of each captured stream a run keeps by default: far beyond what
// the tools vdk runs print, and small enough that a child printing without
// end fails instead of taking all memory.
inline constexpr size_t kDefaultMaxCapture = 64 << 20;

// How often a Wait following the child's stops looks for one.
inline constexpr int kFollowStopsPollMs = 100;

// How a context's end stops the child: `signal` at once, then SIGKILL if it
// is still running `grace` later (milliseconds::max() never escalates). The
// default kills at once.
struct CancelPolicy {
  int signal = SIGKILL;
  std::chrono::milliseconds grace{5000};
};

struct Command {
  // The program: a name looked up on the search path, or, when it holds a
  // '/', a path used as is (relative to `dir` when that is set). It is also
  // the child's argv[0].
  std::string name;
  std::vector<std::string> args;  // argv[1:]

  // The child's whole environment as "KEY=VALUE" entries; unset means this
  // process's environment at Start. When a key repeats, the last entry wins.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty keeps the current one

  Stdin stdin_source = Stdin::Null();
  Sink stdout_sink = Sink::Discard();
  Sink stderr_sink = Sink::Discard();

  // Starts the child as the leader of a new process group, and makes
  // cancellation (and the Process destructor) signal the whole group, so that
  // its own children go too. Not for programs that use the terminal: a
  // background group cannot read it.
  bool new_process_group = false;
  CancelPolicy cancel;

  // For a child in this process's foreground group at a terminal (ssh run
  // in the foreground): when it stops on its own (ssh's escape for suspend
  // stops only itself), Wait stops this process too, with the same signal,
  // so the shell gets the terminal back, and continues the child once this
  // process is continued. A stop is noticed within kFollowStopsPollMs.
  bool follow_stops = false;

  // When not 0, the child is sent this signal should the thread that
  // started it end first (the whole process killed outright, say), so that
  // it does not run on without the program that waits for it; a child whose
  // starter is already gone when it would start gets it at once. Such a
  // child is forked rather than spawned (the setting can only be made in
  // the child), which costs a copy of this process's page tables.
  int parent_death_signal = 0;

  // The most bytes kept of each captured stream (stdout, stderr). A child
  // that writes more is killed (its group with new_process_group) and Wait
  // fails with ErrOutputTooLarge.
  size_t max_capture = kDefaultMaxCapture;

  // Sets one variable, replacing every earlier entry for the key. Starts from
  // this process's environment when `env` is unset.
  Command& SetEnv(std::string_view key, std::string_view value);
  // Removes every entry for the key (starting from this process's
  // environment when `env` is unset). Not an error if the key is absent.
  Command& UnsetEnv(std::string_view key);
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool core_dumped = false;

  bool Success() const { return code == 0 && signal == 0; }
  // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// Go-style name of a signal: "killed", "terminated", "interrupt", ...;
// "signal 42" for one without a name.
std::string SignalName(int sig);

struct Output {
  ExitStatus status;
  std::string out;  // captured stdout (and stderr, with SameAsStdout)
  std::string err;  // captured stderr
};

// The error of a child that did not succeed. Its message is status.String()
// ("exit status 1", "signal: killed"). When the context ended the child, the
// error Is the context's error and carries this payload too, with what was
// captured until then. A child that the context's SIGKILL found already
// exiting with a code of its own was not ended by the context: its own
// status stands.
struct ExitError {
  ExitStatus status;
  std::string out;
  std::string err;

  std::string Error() const { return status.String(); }
};

// A started child. Movable, not copyable. Destroying a Process that was never
// waited for kills the child (its group with new_process_group) with SIGKILL,
// reaps it and joins the stdin thread; it blocks only for that.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;

  // Sends sig to the child. Fails with ErrFinished once it has been reaped,
  // and with the errno of kill(2) otherwise.
  errors::Status Signal(int sig);

  // Reads captured output until the child exits and its output ends, then
  // reaps it; blocks the calling thread. Captured output is read only here,
  // so a child that fills a pipe waits for Wait to be called (the context
  // still stops it meanwhile). Errors: an ExitError for a non-zero exit or a
  // signal; the context's error (with an ExitError payload) when the context
  // ended the child; ErrOutputTooLarge ("captured output too large: stdout
  // passed 1024 bytes") when a captured stream passed max_capture, after
  // killing and reaping the child; ErrFinished on a second call; the system error
  // ("eventfd: too many open files") when the context's descriptor cannot be
  // made, after killing and reaping the child. Output is read until end
  // of file: a grandchild that keeps the output open keeps Wait waiting, until
  // the context ends (then the child's own status is returned). After the
  // context ended the child, output still buffered is taken and Wait returns.
  errors::Result<Output> Wait();

  struct State;  // the implementation's
  explicit Process(std::unique_ptr<State> s);

 private:
  friend errors::Result<pid_t> Spawn(Command cmd);
  std::unique_ptr<State> s_;
};

// Starts cmd. Fails, with nothing left running, on a bad command (no name, a
// NUL byte in an argument, the environment or the directory), a program not
// found (ErrNotFound), not executable (ErrPermission), found through a
// relative search path entry (ErrDot), a missing working directory, when the
// system refuses to run it ("fork/exec <path>: exec format error"), or when
// the context has already ended (its error). A context that ends later stops
// the child as cmd.cancel says.
errors::Result<Process> Start(const ctx::Context& c, Command cmd);

// Start then Wait.
errors::Result<Output> Run(const ctx::Context& c, Command cmd);

// Starts cmd as a child that runs on its own (a browser opener, say): nobody
// waits for it and no context stops it, but the package's reaper thread
// collects its exit status when it ends, so it never lingers as a zombie.
// A child still running when this program exits is left running. Returns
// the child's pid; fails as Start does, and refuses captured output (nothing
// would read it).
errors::Result<pid_t> Spawn(Command cmd);

// Replaces the current program with cmd (name, args, env, dir; the process
// keeps its descriptors and stdio settings are not used). Returns only when it
// failed, with the errors Start gives; the working directory and signal
// settings are restored first.
errors::Status Exec(const Command& cmd);

// The path the program `name` resolves to with this process's PATH, as Start
// would find it. Errors as for Start.
errors::Result<std::string> LookPath(std::string_view name);

// The absolute path of this process's own executable (what /proc/self/exe
// names). Fails with "readlink /proc/self/exe: <cause>".
errors::Result<std::string> Executable();

// Environment list helpers ("KEY=VALUE" entries).
// A copy of this process's environment as its children get it: without
// what SetOwnEnvDefault (own_env.h) set.
std::vector<std::string> Environ();
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);
void UnsetEnv(std::vector<std::string>& env, std::string_view key);
// The value of the last entry for key, or nullopt.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key);

}  // namespace process
