// The controlling terminal as the console's prompts use it: touched only
// once something must be shown, switched into prompt mode (no echo, no line
// editing by the terminal, signal keys kept) only once a question must be
// put, read a line at a time by our own editor, and put back as it was.
// Opening the terminal and changing its settings are two steps because a
// process in the background of its terminal is stopped (SIGTTOU) by any
// change of settings: a run that needs no answer, or only shows a notice,
// must go on in the background as ssh does. Only the console uses it; one
// Terminal is in use at a time in the process (the console lock sees to
// that), which is what lets an interrupt key put the settings back before
// the process stops.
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
  // Touches nothing: the device is opened by the first Open, Write, Ask or
  // ReadLine.
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Restores the settings the terminal had before prompt mode, when it was
  // switched, and closes it.
  ~Terminal();

  // Opens the controlling terminal, leaving its settings alone; does
  // nothing when it is open. Fails with "error opening tty: <cause>" when
  // the process has none; that failure is kept (Failure) and every later
  // call fails with it.
  errors::Status Open();

  // A notice: writes all of t with the terminal's settings as they are.
  // Fails with Open's error or the system error ("write /dev/tty: ...").
  errors::Status Write(const terminal::SafeText& t);
  errors::Status Write(terminal::OwnText own) { return Write(terminal::SafeText(own)); }
  // Writes terminal::SafeText::Sprintf(format, args...): our own format with
  // every operand escaped. Fails as Write.
  template <class... A>
  errors::Status Printf(terminal::OwnText format, const A&... args) {
    return Write(terminal::SafeText::Sprintf(format, args...));
  }

  // A question, which a ReadLine then answers: switches the terminal into
  // prompt mode first (once), so that an answer typed the instant the
  // question shows is never echoed by the terminal itself, then writes q.
  // Fails as Write, or with "error opening tty: <cause>" when the settings
  // cannot be read or changed (kept as Open's failure is).
  errors::Status Ask(const terminal::SafeText& q);
  template <class... A>
  errors::Status Askf(terminal::OwnText format, const A&... args) {
    return Ask(terminal::SafeText::Sprintf(format, args...));
  }

  // Reads one line in prompt mode (switched first when no Ask did), ended
  // by Enter (carriage return or line feed, whatever the terminal's input
  // translation makes of the key), then writes a line feed. Backspace and
  // delete remove the last character; with echo each kept character is
  // shown and an erased one is wiped (backspace, space, backspace); without
  // echo nothing at all is written but the final line feed. Characters that
  // are not printable are dropped.
  //
  // Each context in stop ends the read with its error once it is done, so a
  // prompt that gives up never leaves a read behind to take a later prompt's
  // input. Fails with stream::ErrEOF() when the terminal hangs up, with the
  // read's system error, or as Ask.
  errors::Result<std::string> ReadLine(bool echo, const std::vector<ctx::Context>& stop);

  // Why the terminal could not be opened or switched into prompt mode; nil
  // when it was not tried or did not fail.
  const errors::Error& Failure() const { return failure_; }

 private:
  errors::Status PromptMode();
  void Restore();

  sysfd::Fd fd_;
  errors::Error failure_;
  termios saved_{};
  bool prompt_mode_ = false;  // saved_ holds the settings to put back
  bool handlers_ = false;     // this terminal's settings are what a signal restores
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
