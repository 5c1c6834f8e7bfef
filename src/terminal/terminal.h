// Prompts on the controlling terminal: the device is opened by the program
// itself (never standard input), and read two ways: a line with echo, left
// to the terminal's own line editing, and a hidden line (passwords,
// passphrases) read byte by byte in raw mode with the minimal editing done
// here. The console prompts of the SSH client are the only user; they write
// their prompts to the same device.
//
// A ConsolePrompter is used by one thread at a time (one question at a
// time); every read takes a context and returns when it ends, so a prompt
// nobody waits for any more never keeps its thread.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"

namespace terminal {

// The controlling terminal's device.
inline constexpr char kDevicePath[] = "/dev/tty";
// The longest line either read returns (a hidden read may pass it by the
// bytes of one character; an echoed read by the rest of one buffer).
inline constexpr size_t kMaxLineBytes = 10240;
// The echoed read takes a long line in parts of this size.
inline constexpr size_t kEchoBufferBytes = 4096;

// "Invalid utf 8 byte in rune": a hidden read met a byte sequence that is
// not one valid UTF-8 character.
const errors::Error& ErrInvalidUTF8Byte();
// "^C": the interrupt key during a hidden read.
const errors::Error& ErrReadInterrupted();

// The device the prompter works on.
class ReadWriterWithFD {
 public:
  virtual ~ReadWriterWithFD() = default;
  virtual uintptr_t Fd() const = 0;
  // Reads up to buf.size() bytes, waiting until at least one comes; 0 at the
  // end of input. Fails with c's error when c ends first, or with the
  // system's error (a hung-up terminal: "read /dev/tty: input/output
  // error").
  virtual errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) = 0;
  // Writes all of data; fails with the system's error.
  virtual errors::Status Write(std::string_view data) = 0;
};

// A file as a device, opened by its first use: a program in the background
// of its terminal goes on untouched until a question must be put. Safe from
// several threads.
class File : public ReadWriterWithFD {
 public:
  // Checks that path opens for reading and writing (never creating it, never
  // making it the controlling terminal) and closes it again. Fails with the
  // open error, an errors::PathError naming the path.
  static errors::Result<std::unique_ptr<File>> Open(std::string path);

  // The descriptor, opening the file first; one that is not a terminal (-1
  // as uintptr_t) when it does not open, so Read and Write tell why.
  uintptr_t Fd() const override;
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override;
  errors::Status Write(std::string_view data) override;

 private:
  explicit File(std::string path) : path_(std::move(path)) {}
  // The open descriptor, or the open error (kept: every use fails with it).
  errors::Result<int> Opened() const;

  std::string path_;
  mutable std::mutex mu_;
  mutable sysfd::Fd fd_;
  mutable errors::Error err_;
};

// Whether fd refers to a terminal.
bool IsTerminal(uintptr_t fd);
// Switches the terminal to raw input (as cfmakeraw makes it: no echo, no
// line editing, no signals from control keys, no translation of input; the
// output's settings kept) and returns the mode it had. Fails with the
// system's error, changing nothing.
errors::Result<termios> SetNoEcho(uintptr_t fd);
// Puts a saved mode back. Fails with the system's error.
errors::Status RestoreTerminal(uintptr_t fd, const termios& saved);

class ConsolePrompter {
 public:
  // console stays open as long as the prompter lives; log gets the debug
  // records of the errors met.
  ConsolePrompter(std::shared_ptr<ReadWriterWithFD> console, slog::Logger log)
      : console_(std::move(console)), log_(std::move(log)) {}

  const std::shared_ptr<ReadWriterWithFD>& Console() const { return console_; }

  // The hidden line. On a terminal, raw mode holds for the read only: the
  // saved mode is restored on every return. Editing: backspace and delete
  // remove the last character, ^U empties the line, CR or LF ends it, other
  // characters (control ones included) are kept. Past kMaxLineBytes the read
  // stops, dropping the character read last; the rest of the line stays
  // unread. Nothing is echoed, not even the line end. The end of input
  // returns what was typed, with no error. Fails, returning no text, with
  // ErrReadInterrupted (^C), ErrInvalidUTF8Byte, the raw-mode error, c's
  // error or the device's error. The prompt, when given, is written once
  // echo is off and before the read, so that nothing typed after it shows
  // is echoed.
  errors::Result<std::string> ReadNoEcho(const ctx::Context& c, const SafeText& prompt = {});

  // The echoed line, without its line end (LF or CR LF), the terminal's mode
  // untouched. A long line comes in kEchoBufferBytes parts, and is cut after
  // the part that crosses kMaxLineBytes. Fails with stream::ErrEOF() at the
  // end of input when nothing was read, with c's error or with the device's
  // error.
  errors::Result<std::string> ReadEcho(const ctx::Context& c);

 private:
  errors::Error Logged(const errors::Error& err) const;

  std::shared_ptr<ReadWriterWithFD> console_;
  slog::Logger log_;
};

// A prompter on the device at path (the controlling terminal unless a test
// names another). Fails with the open error (an errors::PathError) when the
// device cannot be opened.
errors::Result<std::unique_ptr<ConsolePrompter>> NewConsolePrompter(slog::Logger log,
                                                                    std::string path = kDevicePath);

}  // namespace terminal
