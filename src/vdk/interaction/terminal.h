// The controlling terminal as the console's prompts use it: opened for one
// prompt, switched into prompt mode (no echo, no line editing by the
// terminal, signal keys kept), read a line at a time by our own editor, and
// put back as it was. Only the console uses it; one Terminal is open at a
// time in the process (the console lock sees to that), which is what lets an
// interrupt key put the settings back before the process stops.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"

namespace vdk::interaction {

// The controlling terminal's device, the only place prompts go.
inline constexpr std::string_view kTTYPath = "/dev/tty";

// A line typed at a prompt longer than this keeps only its first
// kMaxLineBytes bytes; the rest is dropped as the terminal's own line editor
// drops what passes its buffer.
inline constexpr size_t kMaxLineBytes = 4096;

class Terminal {
 public:
  // Opens the controlling terminal and switches it into prompt mode. Fails
  // with "error opening tty: <cause>" when the process has none or its
  // settings cannot be read or changed.
  static errors::Result<Terminal> Open();

  Terminal(Terminal&& o) noexcept;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Restores the settings the terminal had before Open and closes it.
  ~Terminal();

  // Writes all of t; fails with the system error ("write /dev/tty: ...").
  errors::Status Write(const terminal::SafeText& t);
  errors::Status Write(terminal::OwnText own) { return Write(terminal::SafeText(own)); }
  // Writes terminal::SafeText::Sprintf(format, args...): our own format with
  // every operand escaped. Fails as Write.
  template <class... A>
  errors::Status Printf(terminal::OwnText format, const A&... args) {
    return Write(terminal::SafeText::Sprintf(format, args...));
  }

  // Reads one line, ended by Enter (carriage return or line feed, whatever
  // the terminal's input translation makes of the key), then writes a line
  // feed. Backspace and delete remove the last character; with echo each
  // kept character is shown and an erased one is wiped (backspace, space,
  // backspace); without echo nothing at all is written but the final line
  // feed. Characters that are not printable are dropped.
  //
  // Each context in stop ends the read with its error once it is done, so a
  // prompt that gives up never leaves a read behind to take a later prompt's
  // input. Fails with stream::ErrEOF() when the terminal hangs up, or with
  // the read's system error.
  errors::Result<std::string> ReadLine(bool echo, const std::vector<ctx::Context>& stop);

 private:
  Terminal(sysfd::Fd fd, const termios& saved) : fd_(std::move(fd)), saved_(saved) {}
  void Restore();

  sysfd::Fd fd_;
  termios saved_{};
  bool handlers_ = false;  // this terminal's settings are what a signal restores
};

namespace detail {

// Applies one typed byte to the line being edited: appends printable
// characters (multi-byte UTF-8 sequences are gathered in pending first),
// erases on backspace and delete, drops the rest. Returns the bytes to echo
// when echoing. Exposed for tests.
struct LineEditor {
  std::string line;
  std::string pending;  // an incomplete UTF-8 sequence
  // True once Enter was seen.
  bool done = false;
  std::string Feed(char c, bool echo);
};

}  // namespace detail

}  // namespace vdk::interaction
