#include "terminal/restore_on_signal.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace terminal {
namespace {

// The signals that end the process while a prompt has the terminal changed.
// Stop (SIGTSTP) is left alone: the shell restores its terminal when it
// takes the job over.
constexpr std::array kRestoreSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Shared with the signal handler, so plain data and lock-free atomics only.
// g_fd is the terminal whose settings a signal restores, -1 when none has
// the handlers installed.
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

}  // namespace

bool InstallRestoreOnSignal(int fd, const termios& saved) {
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

void RemoveRestoreOnSignal() {
  for (size_t i = 0; i < kRestoreSignals.size(); ++i) {
    if (g_installed[i]) ::sigaction(kRestoreSignals[i], &g_old[i], nullptr);
    g_installed[i] = false;
  }
  g_fd.store(-1, std::memory_order_release);
}

}  // namespace terminal
