#include <termios.h>

#include <optional>
#include <vector>

#include "errors/errors.h"
#include "logfields/logfields.h"
#include "stream/stream.h"
#include "terminal/restore_on_signal.h"
#include "terminal/terminal.h"
#include "text/utf8.h"

namespace terminal {

const errors::Error& ErrInvalidUTF8Byte() {
  static const errors::Error e = errors::New("Invalid utf 8 byte in rune");
  return e;
}

const errors::Error& ErrReadInterrupted() {
  static const errors::Error e = errors::New("^C");
  return e;
}

namespace detail {
namespace {

constexpr uint8_t kInterrupt = 3;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kLineKill = 21;
constexpr uint8_t kDelete = 127;

// n bytes, or stream::ErrEOF() when the input ends before they came. A
// terminal may hand a character's bytes over in several reads, so short
// reads go on until the end of input.
errors::Result<std::string> getBytes(const ctx::Context& c, ReadWriterWithFD& r, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!k) return errors::Fail(k.error());
    if (*k == 0) return errors::Fail(stream::ErrEOF());
    got += *k;
  }
  return out;
}

// The length of the sequence that lead starts, or 0 when lead cannot start
// one.
size_t sequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool validNextBytes(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if ((b & 0xC0) != 0x80) return false;
  }
  return true;
}

// One character of the hidden read, as its UTF-8 bytes.
errors::Result<std::string> getChar(const ctx::Context& c, ReadWriterWithFD& r) {
  auto first = getBytes(c, r, 1);
  if (!first) return first;
  const size_t len = sequenceLength(static_cast<uint8_t>((*first)[0]));
  if (len == 0) return errors::Fail(ErrInvalidUTF8Byte());
  if (len == 1) return first;
  auto rest = getBytes(c, r, len - 1);
  if (!rest) return rest;
  if (!validNextBytes(*rest)) return errors::Fail(ErrInvalidUTF8Byte());
  std::string seq = *first + *rest;
  // Overlong forms, surrogates and values past U+10FFFF do not decode whole.
  text::DecodedRune d = text::DecodeRune(seq);
  if (!d.valid || d.width != seq.size()) return errors::Fail(ErrInvalidUTF8Byte());
  return seq;
}

// Drops the last character. The line holds whole, valid characters only, so
// its last one starts at the last byte that is not a continuation byte.
void dropLastChar(std::string& line) {
  while (!line.empty() && (static_cast<uint8_t>(line.back()) & 0xC0) == 0x80) line.pop_back();
  if (!line.empty()) line.pop_back();
}

// Reads lines of at most kEchoBufferBytes, as a buffered line reader does:
// a line that does not fit comes in parts, each but the last marked as a
// prefix. Lives for one ReadEcho: no state survives between calls.
class LineReader {
 public:
  LineReader(const ctx::Context& c, ReadWriterWithFD& r) : c_(c), r_(r), buf_(kEchoBufferBytes) {}

  struct Part {
    std::string line;
    bool prefix = false;
    errors::Error err;  // stream::ErrEOF() at the end of input
  };

  Part ReadLine() {
    Part p;
    for (;;) {
      // A complete line in the buffer.
      for (size_t i = start_; i < end_; ++i) {
        if (buf_[i] != '\n') continue;
        size_t stop = i;
        if (stop > start_ && buf_[stop - 1] == '\r') --stop;
        p.line.assign(buf_.begin() + start_, buf_.begin() + stop);
        start_ = i + 1;
        return p;
      }
      if (end_ - start_ == buf_.size()) {
        // Full without a line end. A CR at its end may start a CR LF that
        // straddles the buffer: it waits for the next part.
        size_t stop = end_;
        if (buf_[stop - 1] == '\r') --stop;
        p.line.assign(buf_.begin() + start_, buf_.begin() + stop);
        start_ = stop;
        p.prefix = true;
        return p;
      }
      if (err_) {
        // What came before the error is a line of its own; the error comes
        // with the next call.
        if (end_ > start_) {
          p.line.assign(buf_.begin() + start_, buf_.begin() + end_);
          start_ = end_;
          return p;
        }
        p.err = err_;
        return p;
      }
      Fill();
    }
  }

 private:
  void Fill() {
    if (start_ > 0) {
      std::copy(buf_.begin() + start_, buf_.begin() + end_, buf_.begin());
      end_ -= start_;
      start_ = 0;
    }
    auto n = r_.Read(c_, std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    if (!n) {
      err_ = n.error();
    } else if (*n == 0) {
      err_ = stream::ErrEOF();
    } else {
      end_ += *n;
    }
  }

  const ctx::Context& c_;
  ReadWriterWithFD& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  errors::Error err_;
};

}  // namespace
}  // namespace detail

errors::Error ConsolePrompter::Logged(const errors::Error& err) const {
  log_.Debug("error", logfields::Error(err));
  return err;
}

errors::Result<std::string> ConsolePrompter::ReadNoEcho(const ctx::Context& c,
                                                       const SafeText& prompt) {
  const uintptr_t fd = console_->Fd();
  std::optional<termios> saved;
  bool handlers = false;
  if (IsTerminal(fd)) {
    // A signal that ends the program during the read puts the mode back
    // too; the handlers go in before raw mode does.
    termios before{};
    if (::tcgetattr(static_cast<int>(fd), &before) == 0) {
      handlers = InstallRestoreOnSignal(static_cast<int>(fd), before);
    }
    auto s = SetNoEcho(fd);
    if (!s) {
      if (handlers) RemoveRestoreOnSignal();
      return errors::Fail(Logged(s.error()));
    }
    saved = *s;
  }
  // The saved mode goes back on every return.
  struct Restore {
    uintptr_t fd;
    const std::optional<termios>& saved;
    bool handlers;
    ~Restore() {
      if (saved) (void)RestoreTerminal(fd, *saved);
      if (handlers) RemoveRestoreOnSignal();
    }
  } restore{fd, saved, handlers};
  // Only now, with echo off: an answer typed the instant the prompt shows
  // (a script, a password manager) must find nothing echoing it. Nobody is
  // told when the device cannot be written to; the read says the rest.
  if (!prompt.empty()) (void)console_->Write(prompt.String());

  std::string line;
  auto ch = detail::getChar(c, *console_);
  while (ch && line.size() < kMaxLineBytes) {
    const uint8_t b = static_cast<uint8_t>((*ch)[0]);
    if (ch->size() == 1 && b == detail::kInterrupt) {
      ch = errors::Fail(ErrReadInterrupted());
      break;
    }
    if (ch->size() == 1 && (b == detail::kLineFeed || b == detail::kCarriageReturn)) break;
    if (ch->size() == 1 && (b == detail::kBackspace || b == detail::kDelete)) {
      detail::dropLastChar(line);
    } else if (ch->size() == 1 && b == detail::kLineKill) {
      line.clear();
    } else {
      line += *ch;
    }
    ch = detail::getChar(c, *console_);
  }
  if (!ch && !errors::Is(ch.error(), stream::ErrEOF())) {
    std::fill(line.begin(), line.end(), '\0');
    return errors::Fail(Logged(ch.error()));
  }
  return line;
}

errors::Result<std::string> ConsolePrompter::ReadEcho(const ctx::Context& c) {
  detail::LineReader reader(c, *console_);
  auto part = reader.ReadLine();
  if (part.err) return errors::Fail(Logged(part.err));
  std::string line = std::move(part.line);
  while (part.prefix && !part.err && line.size() < kMaxLineBytes) {
    part = reader.ReadLine();
    line += part.line;
  }
  if (part.err && !errors::Is(part.err, stream::ErrEOF())) {
    return errors::Fail(Logged(part.err));
  }
  return line;
}

errors::Result<std::unique_ptr<ConsolePrompter>> NewConsolePrompter(slog::Logger log,
                                                                    std::string path) {
  auto f = File::Open(std::move(path));
  if (!f) return errors::Fail(f.error());
  return std::make_unique<ConsolePrompter>(std::shared_ptr<ReadWriterWithFD>(std::move(*f)),
                                           std::move(log));
}

}  // namespace terminal
