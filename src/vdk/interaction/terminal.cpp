#include "vdk/interaction/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors/syserr.h"
#include "stream/stream.h"
#include "terminal/restore_on_signal.h"
#include "text/utf8.h"

namespace vdk::interaction {

namespace {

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

errors::Status Terminal::Open() {
  if (fd_) return {};
  if (!failure_.IsNil()) return errors::Fail(failure_);
  fd_ = sysfd::Fd(::open(std::string(kTTYPath).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd_) {
    failure_ = OpenError(errors::PathErrno("open", std::string(kTTYPath), errno));
    return errors::Fail(failure_);
  }
  return {};
}

errors::Status Terminal::PromptMode() {
  if (prompt_mode_) return {};
  if (auto o = Open(); !o) return o;
  termios saved{};
  if (::tcgetattr(fd_.get(), &saved) != 0) {
    failure_ = OpenError(errors::SyscallErrno("tcgetattr", errno));
    fd_.Reset();
    return errors::Fail(failure_);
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
  // moment finds the way back. From the background this change stops the
  // process until it is brought to the foreground, as ssh's prompts do.
  const bool handlers = terminal::InstallRestoreOnSignal(fd_.get(), saved);
  if (::tcsetattr(fd_.get(), TCSANOW, &prompt) != 0) {
    const int err = errno;
    if (handlers) terminal::RemoveRestoreOnSignal();
    failure_ = OpenError(errors::SyscallErrno("tcsetattr", err));
    fd_.Reset();
    return errors::Fail(failure_);
  }
  saved_ = saved;
  prompt_mode_ = true;
  handlers_ = handlers;
  return {};
}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  if (!fd_) return;
  // TCSANOW: draining output could wait forever on a terminal nobody reads.
  // A terminal never switched is left alone: even putting back the same
  // settings would stop a process in the background.
  if (prompt_mode_) ::tcsetattr(fd_.get(), TCSANOW, &saved_);
  if (handlers_) terminal::RemoveRestoreOnSignal();
  handlers_ = false;
  prompt_mode_ = false;
  fd_.Reset();
}

errors::Status Terminal::Write(const terminal::SafeText& t) {
  if (auto o = Open(); !o) return o;
  const auto r = sysfd::WriteAll(fd_.get(), t.String());
  if (r.err != 0) return errors::Fail(errors::PathErrno("write", std::string(kTTYPath), r.err));
  return {};
}

errors::Status Terminal::Ask(const terminal::SafeText& q) {
  if (auto m = PromptMode(); !m) return m;
  return Write(q);
}

errors::Result<std::string> Terminal::ReadLine(bool echo, const std::vector<ctx::Context>& stop) {
  if (auto m = PromptMode(); !m) return errors::Fail(m.error());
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
      // Unescaped: the editor echoes only the printable characters it kept
      // and its own erase sequence.
      if (auto w = Write(terminal::SafeText::Unescaped(shown)); !w) return errors::Fail(w.error());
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
