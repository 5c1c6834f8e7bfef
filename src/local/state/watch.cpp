#include "local/state/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "pathutil/pathutil.h"
#include "slog/slog.h"

namespace local::state {

errors::Result<std::unique_ptr<Watch>> Watcher(const ctx::Context& c) {
  auto st = LoadState("");
  if (!st) return errors::Fail(st.error());
  sysfd::Fd fsn(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fsn) return errors::Fail(errors::SyscallErrno("inotify_init1", errno));
  sysfd::Fd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop) return errors::Fail(errors::SyscallErrno("eventfd", errno));
  // A save renames a temporary file onto the name (IN_MOVED_TO); a first
  // save where there was no file may also create it (IN_CREATE).
  const std::string dir = pathutil::Dir(st->StatePath());
  if (::inotify_add_watch(fsn.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    return errors::Fail(errors::PathErrno("inotify_add_watch", dir, errno));
  }
  return std::unique_ptr<Watch>(new Watch(c, std::move(*st), std::move(fsn), std::move(stop)));
}

Watch::Watch(ctx::Context c, State st, sysfd::Fd inotify, sysfd::Fd stop)
    : ctx_(std::move(c)),
      st_(std::move(st)),
      fsn_(std::move(inotify)),
      stop_(std::move(stop)),
      c_(std::make_shared<conc::Chan<Event>>()) {}

Watch::~Watch() {
  Close();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

errors::Result<std::shared_ptr<conc::Chan<Event>>> Watch::Events() {
  std::lock_guard lock(mu_);
  auto t = conc::StartThread<std::jthread>([this] { Run(); });
  if (!t) return errors::Fail(t.error());
  threads_.push_back(std::move(*t));
  return c_;
}

void Watch::Close() {
  if (closed_.exchange(true)) return;
  const uint64_t one = 1;
  // The descriptors stay open until the destructor has joined every thread,
  // so no thread polls a closed (or reused) descriptor.
  (void)!::write(stop_.get(), &one, sizeof one);
  c_->Close();
}

void Watch::Run() {
  // A stop and a cancelled context also end a hand-over that waits for the
  // reader.
  auto [run_ctx, cancel] = ctx::WithCancel(ctx_);
  struct CancelAtEnd {
    ctx::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};

  const slog::Logger log = slog::Default();
  auto fail = [&](const errors::Error& err) {
    log.Error("File Watch failed", logfields::Error(err));
    Close();
  };
  auto done_fd = run_ctx.DoneFd();
  if (!done_fd) return fail(done_fd.error());

  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  while (!closed_) {
    struct pollfd fds[3] = {
        {*done_fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}, {fsn_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errors::SyscallErrno("poll", errno));
    }
    if (fds[0].revents != 0 || run_ctx.Done() || fds[1].revents != 0) break;
    if (fds[2].revents == 0) continue;
    const ssize_t n = ::read(fsn_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;  // another thread took them
      return fail(errors::SyscallErrno("read inotify", errno));
    }
    for (ssize_t off = 0; off < n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const std::string name(ev.len > 0 ? buf + off + sizeof ev : "");
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        return fail(errors::New("fsnotify: queue or buffer overflow"));
      }
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) == 0) continue;
      if (pathutil::Join({pathutil::Dir(st_.StatePath()), name}) != st_.StatePath()) continue;
      if (!c_->Send(run_ctx, Event{})) {
        Close();
        return;
      }
    }
  }
  Close();
}

}  // namespace local::state
