#include "vdk/interaction/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

#include "errors/syserr.h"
#include "stream/stream.h"
#include "text/utf8.h"

namespace vdk::interaction {

namespace {

// The keys and events that end the process while a prompt has the terminal
// in prompt mode. The handler puts the settings back first, then lets the
// signal do what it would have done. Stop (SIGTSTP) is left alone: the shell
// restores its terminal when it takes the job over.
constexpr std::array kRestoreSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Shared with the signal handler, so plain data and lock-free atomics only.
// g_fd is the open prompt terminal, -1 when none has the handlers installed.
std::atomic<int> g_fd{-1};
termios g_saved{};
std::array<struct sigaction, kRestoreSignals.size()> g_old{};
std::array<bool, kRestoreSignals.size()> g_installed{};

void OnSignal(int sig) {
  const int saved_errno = errno;
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
  for (size_t i = 0; i < kRestoreSignals.size(); ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &g_old[i], nullptr);
  }
  // Pending until this handler returns, then handled as before the prompt
  // (for most programs: the process ends).
  ::raise(sig);
  errno = saved_errno;
}

// Installs the handlers for the terminal fd, unless another prompt terminal
// holds them (a second console in one process, as in tests).
bool InstallSignalHandlers(int fd, const termios& saved) {
  int expected = -1;
  // Claim the slot with an invalid descriptor first so the handler never
  // sees a half-written g_saved.
  if (!g_fd.compare_exchange_strong(expected, -2)) return false;
  g_saved = saved;
  g_fd.store(fd, std::memory_order_release);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigfillset(&sa.sa_mask);
  for (size_t i = 0; i < kRestoreSignals.size(); ++i) {
    g_installed[i] = false;
    if (::sigaction(kRestoreSignals[i], nullptr, &g_old[i]) != 0) continue;
    // An ignored signal stays ignored: it cannot end the process.
    if (!(g_old[i].sa_flags & SA_SIGINFO) && g_old[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = ::sigaction(kRestoreSignals[i], &sa, nullptr) == 0;
  }
  return true;
}

void RemoveSignalHandlers() {
  for (size_t i = 0; i < kRestoreSignals.size(); ++i) {
    if (g_installed[i]) ::sigaction(kRestoreSignals[i], &g_old[i], nullptr);
    g_installed[i] = false;
  }
  g_fd.store(-1, std::memory_order_release);
}

errors::Error OpenError(const errors::Error& cause) {
  return errors::Errorf("error opening tty: %w", cause);
}

// Bytes a UTF-8 sequence with this lead byte has; 0 for a byte that cannot
// start one.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

constexpr std::string_view kErase = "\b \b";

}  // namespace

errors::Result<Terminal> Terminal::Open() {
  sysfd::Fd fd(::open(std::string(kTTYPath).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) return errors::Fail(OpenError(errors::PathErrno("open", std::string(kTTYPath), errno)));
  termios saved{};
  if (::tcgetattr(fd.get(), &saved) != 0) {
    return errors::Fail(OpenError(errors::SyscallErrno("tcgetattr", errno)));
  }
  termios prompt = saved;
  // Our own editor reads byte by byte, so the terminal's echo and line
  // editing go; ISIG stays so the interrupt key still reaches the process.
  prompt.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  prompt.c_lflag |= ISIG;
  // Enter must arrive as itself whatever translation the user had set: with
  // IGNCR it would not arrive at all.
  prompt.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  prompt.c_cc[VMIN] = 1;
  prompt.c_cc[VTIME] = 0;
  // The handlers go in before the settings change, so an interrupt at any
  // moment finds the way back.
  const bool handlers = InstallSignalHandlers(fd.get(), saved);
  if (::tcsetattr(fd.get(), TCSANOW, &prompt) != 0) {
    const int err = errno;
    if (handlers) RemoveSignalHandlers();
    return errors::Fail(OpenError(errors::SyscallErrno("tcsetattr", err)));
  }
  Terminal t(std::move(fd), saved);
  t.handlers_ = handlers;
  return t;
}

Terminal::Terminal(Terminal&& o) noexcept
    : fd_(std::move(o.fd_)), saved_(o.saved_), handlers_(std::exchange(o.handlers_, false)) {}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  if (!fd_) return;
  // TCSANOW: draining output could wait forever on a terminal nobody reads.
  ::tcsetattr(fd_.get(), TCSANOW, &saved_);
  if (handlers_) RemoveSignalHandlers();
  handlers_ = false;
  fd_.Reset();
}

errors::Status Terminal::Write(std::string_view s) {
  const auto r = sysfd::WriteAll(fd_.get(), s);
  if (r.err != 0) return errors::Fail(errors::PathErrno("write", std::string(kTTYPath), r.err));
  return {};
}

errors::Result<std::string> Terminal::ReadLine(bool echo, const std::vector<ctx::Context>& stop) {
  std::vector<pollfd> fds;
  fds.push_back({fd_.get(), POLLIN, 0});
  for (const auto& c : stop) {
    auto done_fd = c.DoneFd();
    if (!done_fd) return errors::Fail(done_fd.error());
    if (*done_fd >= 0) fds.push_back({*done_fd, POLLIN, 0});
  }
  detail::LineEditor editor;
  for (;;) {
    // An ended prompt goes before pending input: that input belongs to
    // whatever asks next.
    for (const auto& c : stop) {
      if (c.Done()) return errors::Fail(c.Err());
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallErrno("poll", errno));
    }
    if (fds[0].revents == 0) continue;
    char c = 0;
    const ssize_t n = ::read(fd_.get(), &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::Fail(errors::PathErrno("read", std::string(kTTYPath), errno));
    }
    if (n == 0) return errors::Fail(stream::ErrEOF());
    const std::string shown = editor.Feed(c, echo);
    if (!shown.empty()) {
      if (auto w = Write(shown); !w) return errors::Fail(w.error());
    }
    if (editor.done) {
      if (auto w = Write("\n"); !w) return errors::Fail(w.error());
      return std::move(editor.line);
    }
  }
}

namespace detail {

std::string LineEditor::Feed(char c, bool echo) {
  const auto b = static_cast<unsigned char>(c);
  if (c == '\r' || c == '\n') {
    pending.clear();
    done = true;
    return {};
  }
  if (b == 8 || b == 127) {
    if (!pending.empty()) {  // never shown, so nothing to wipe
      pending.clear();
      return {};
    }
    if (line.empty()) return {};
    size_t cut = line.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    return echo ? std::string(kErase) : std::string();
  }
  std::string ch;
  if (!pending.empty()) {
    if ((b & 0xC0) != 0x80) {
      // The sequence broke off: drop it and take this byte on its own.
      pending.clear();
      return Feed(c, echo);
    }
    pending.push_back(c);
    if (pending.size() < SequenceLength(static_cast<unsigned char>(pending[0]))) return {};
    ch = std::move(pending);
    pending.clear();
    const auto d = text::DecodeRune(ch);
    if (!d.valid || d.width != ch.size() || !text::IsPrint(d.rune)) return {};
  } else if (b >= 0x80) {
    if (SequenceLength(b) != 0) pending.push_back(c);
    return {};
  } else {
    if (!text::IsPrint(b)) return {};
    ch.assign(1, c);
  }
  if (line.size() + ch.size() > kMaxLineBytes) return {};
  line += ch;
  return echo ? ch : std::string();
}

}  // namespace detail

}  // namespace vdk::interaction
