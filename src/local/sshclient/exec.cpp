// The local-command transport: the ProxyCommand text run by "sh -c", its
// standard input and output carrying the stream, its standard error copied
// to ours. Nothing here bounds the life of the child and what it started
// (its process group) but Close.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <thread>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "local/sshclient/port_forward.h"
#include "local/sshclient/transport_common.h"
#include "logfields/logfields.h"
#include "process/process.h"
#include "stream/stream.h"
#include "sysfd/sysfd.h"

namespace local::sshclient {

namespace {

// The longest the waiter of a command that has ended waits for its output
// to be read to the end before it closes the stream.
constexpr std::chrono::seconds kOutputDrainWait{2};

// A pipe, both ends close-on-exec (the child gets its end as 0, 1 or 2).
errors::Result<std::pair<sysfd::Fd, sysfd::Fd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(errors::SyscallErrno("pipe2", errno));
  return std::make_pair(sysfd::Fd(fds[0]), sysfd::Fd(fds[1]));
}

class ExecConn final : public detail::ProcessTransport {
 public:
  explicit ExecConn(std::string command)
      : ProcessTransport(kProxyCommandDeadlineError), command_(std::move(command)) {}
  ~ExecConn() override {
    Close();
    // A grandchild may hold the standard error open after the child died.
    if (auto e = Stderr()) e->Close();
    if (stderr_copier_.joinable()) stderr_copier_.join();
    if (waiter_.joinable()) waiter_.join();
  }

  errors::Status Connect(const ctx::Context& c) override {
    auto [sc, span] = detail::Tracer().Start(c, "sshclient.LocalProxyCommand",
                                             {trace::String("ssh.proxycommand", command_)});
    auto log = slog::Default();
    log.Info("Running ProxyCommand", slog::String("command", command_));
    auto fail = [&](const char* what, const errors::Error& err) {
      log.Error(what, logfields::Error(err));
      span->End();
      return errors::Fail(err);
    };
    auto err_pipe = Pipe();
    if (!err_pipe) return fail("Connecting stderr pipe failed", err_pipe.error());
    auto in_pipe = Pipe();
    if (!in_pipe) return fail("Connecting stdin pipe failed", in_pipe.error());
    auto out_pipe = Pipe();
    if (!out_pipe) return fail("Connecting stdout pipe failed", out_pipe.error());

    process::Command cmd;
    cmd.name = "sh";
    cmd.args = {"-c", command_};
    cmd.stdin_source = process::Stdin::Fd(in_pipe->first.get());
    cmd.stdout_sink = process::Sink::Fd(out_pipe->second.get());
    cmd.stderr_sink = process::Sink::Fd(err_pipe->second.get());
    // The shell forks the command rather than becoming it: only a group of
    // its own lets Close end the command along with the shell.
    cmd.new_process_group = true;
    // The context bounds neither the start nor the child's life.
    auto child = process::Start(ctx::Background(), std::move(cmd));
    if (!child) return fail("ProxyCommand Start failed", child.error());
    const pid_t pid = child->Pid();
    // The child's ends are its own now.
    in_pipe->first.Reset();
    out_pipe->second.Reset();
    err_pipe->second.Reset();

    auto io = ssh::NewFdStream(out_pipe->first.get(), in_pipe->second.get(), true);
    std::shared_ptr<ssh::Stream> err_stream;
    if (io) {
      (void)out_pipe->first.Release();
      (void)in_pipe->second.Release();
      auto e = ssh::NewFdStream(err_pipe->first.get(), err_pipe->first.get(), true);
      if (e) {
        (void)err_pipe->first.Release();
        err_stream = *e;
      }
    }
    {
      std::lock_guard lock(child_mu_);
      child_.emplace(std::move(*child));
      pgid_ = pid;
      err_ = err_stream;
    }
    if (io) SetIO(*io);
    log_ = log.With(slog::Int64("processID", pid));
    if (!io || !err_stream) {
      Close();
      span->End();
      return errors::Fail(!io ? io.error() : errors::New("sshclient: stderr stream failed"));
    }
    auto copier = conc::StartThreadInto(stderr_copier_, [this, e = err_stream] {
      detail::CopyToStderr([&](std::span<uint8_t> buf) { return e->Read(ctx::Background(), buf); },
                           log_);
    });
    if (!copier) {
      Close();
      span->End();
      return errors::Fail(copier.error());
    }
    auto waiter = conc::StartThreadInto(waiter_, [this, group = pid] {
      auto r = child_->Wait();
      if (!r) {
        waited_.Set(r.error());
        log_.Error("local ProxyCommand error", logfields::Error(r.error()));
      }
      // What the command wrote before it ended is still read before the
      // stream closes (a target that hangs up right after its last words
      // ends nc at once). Its group goes first, so that nothing it started
      // holds the output open; a reader that never comes is not waited for
      // long.
      ::kill(-group, SIGKILL);
      auto [drain, release] = ctx::WithTimeout(ctx::Background(), kOutputDrainWait);
      (void)OutputEnded().Wait(drain);
      release();
      Close();
    });
    if (!waiter) {
      Close();
      span->End();
      return errors::Fail(waiter.error());
    }
    span->End();
    return {};
  }

  void Close() override {
    // Nothing is read after this: the waiter need not wait for a reader.
    OutputEnded().Fire();
    // Closing the stream ends the child's standard input.
    if (auto io = IO()) io->Close();
    bool started = false;
    pid_t group = 0;
    {
      std::lock_guard lock(child_mu_);
      started = child_.has_value();
      group = pgid_;
    }
    if (started) {
      if (auto s = child_->Signal(SIGKILL); !s) {
        log_.Error("Error killing process", logfields::Error(s.error()));
      }
      // What the shell started outlives it otherwise, holding the
      // connection open. The group's id stays reserved while any member
      // lives, so this reaches no stranger.
      ::kill(-group, SIGKILL);
    }
    waited_.CloseOver();
  }

  netaddr::Addr LocalAddr() const override { return netaddr::Addr::TCP("", 0); }
  netaddr::Addr RemoteAddr() const override { return netaddr::Addr::TCP("", 0); }

 private:
  std::shared_ptr<ssh::Stream> Stderr() {
    std::lock_guard lock(child_mu_);
    return err_;
  }

  const std::string command_;
  slog::Logger log_ = slog::Default();
  std::mutex child_mu_;
  // Set once by Connect; then only signalled (any thread) and waited for
  // (the waiter), which the process package allows at once.
  std::optional<process::Process> child_;
  pid_t pgid_ = 0;                    // the child's process group
  std::shared_ptr<ssh::Stream> err_;  // reads the child's stderr
  std::thread stderr_copier_, waiter_;
};

}  // namespace

std::shared_ptr<PortForwarder> LocalProxyCommand(std::string command) {
  return std::make_shared<ExecConn>(std::move(command));
}

}  // namespace local::sshclient
