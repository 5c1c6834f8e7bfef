// The one way text meant for a person reaches a terminal: prompts, the
// console's questions and warnings, host-key banners, login notes on
// standard error. What the program says itself is a compile-time constant
// (OwnText); everything else (service texts, state-file values, a peer's
// banner or prompt, error messages) is escaped on the way (SafeText), so it
// cannot move the cursor, clear lines, set the window title or reorder what
// the user reads. Line feeds and tabs of either pass.
//
// A SafeText can only be made from our own constants, from outside text
// through the escaping filter, or through the one opt-out, Unescaped, kept
// for text the caller escaped already or our own control sequences. A
// Writer writes SafeTexts only. Both are plain values: a Writer is as
// thread-safe as its sink; the standard-error writer writes each text with
// one call.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"
#include "text/sprintf.h"
#include "text/tabwriter.h"

namespace terminal {

class ReadWriterWithFD;

// Text of the program's own, fixed when it is built: a literal or a
// constexpr constant. A text made at run time does not convert, so it cannot
// pass for a format by accident.
class OwnText {
 public:
  template <size_t N>
  consteval OwnText(const char (&s)[N]) : s_(s, N - 1) {}  // NOLINT: implicit
  consteval OwnText(std::string_view s) : s_(s) {}         // NOLINT: implicit
  constexpr std::string_view View() const { return s_; }

 private:
  std::string_view s_;
};

// The escaping filter of outside text (text::EscapeNonGraphic): invalid
// UTF-8 bytes as \xhh, every character but tab, line feed and the graphic
// ones as its escape (ESC as \x1b, CR as \r, BEL as \a, C1 controls and
// bidirectional controls as \uhhhh). It leaves its own output unchanged.
std::string Escape(std::string_view outside);
// s with its tabs and line feeds written as \t and \n, so it keeps to one
// line or table cell; nothing else changes.
std::string EscapeLayout(std::string_view s);

// Text that is safe to write to a terminal.
class SafeText {
 public:
  SafeText() = default;
  SafeText(OwnText own) : s_(own.View()) {}  // NOLINT: implicit, our own text is safe

  // Outside text through Escape.
  static SafeText Of(std::string_view outside) { return SafeText(Escape(outside)); }
  // Outside text that must stay on one line or in one table cell: escaped,
  // with its tabs and line feeds written as \t and \n too.
  static SafeText OneLine(std::string_view outside);
  // format (our own) with the rendering of every operand escaped; a
  // SafeText operand comes through unchanged, since escaping leaves escaped
  // text as it is. Directives are those of text::Sprintf.
  template <class... A>
  static SafeText Sprintf(OwnText format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return Format(format, {});
    } else {
      const text::Arg list[] = {text::MakeArg(args)...};
      return Format(format, list);
    }
  }
  static SafeText Format(OwnText format, std::span<const text::Arg> args);
  // The opt-out: s as it is, for text the caller escaped already or for our
  // own control sequences. Every use says which of the two it is.
  static SafeText Unescaped(std::string s) { return SafeText(std::move(s)); }

  SafeText& operator+=(const SafeText& o) {
    s_ += o.s_;
    return *this;
  }
  SafeText& operator+=(OwnText own) {
    s_ += own.View();
    return *this;
  }
  friend SafeText operator+(SafeText a, const SafeText& b) { return a += b; }
  friend SafeText operator+(SafeText a, OwnText b) { return a += b; }

  // The text (also what makes a SafeText an operand of Sprintf).
  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  explicit SafeText(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// The table in t aligned by text::AlignTabs: alignment adds only pad
// characters, so the result stays safe when the pad character is graphic (a
// control pad character is escaped).
SafeText AlignTabs(const SafeText& t, const text::TabOptions& opts);

// Writes safe text to one place (a terminal device, standard error, a
// test's buffer).
class Writer {
 public:
  // Writes all of its bytes; fails with the place's error.
  using Sink = std::function<errors::Status(std::string_view)>;

  explicit Writer(Sink sink) : sink_(std::move(sink)) {}
  // A writer on a terminal device; device must outlive the writer's use.
  static Writer On(std::shared_ptr<ReadWriterWithFD> device);
  // A writer on a stream (standard error, or a test's buffer); os must
  // outlive the writer's use. Never fails.
  static Writer On(std::ostream& os);

  // Writes t; fails with the sink's error.
  errors::Status Write(const SafeText& t) const { return sink_(t.String()); }
  errors::Status Write(OwnText own) const { return sink_(own.View()); }
  // Writes SafeText::Sprintf(format, args...); fails with the sink's error.
  template <class... A>
  errors::Status Printf(OwnText format, const A&... args) const {
    return Write(SafeText::Sprintf(format, args...));
  }

  // The same place, every text written with the user part (name and
  // password) of each URL in it masked (urlparse::RedactUserInfoInText):
  // errors and notes are built from outside text (a proxy variable, a
  // typed URL), and none of them may show a credential.
  Writer Masking() const;

 private:
  Sink sink_;
};

// Standard error as a writer for notes meant for a person, standard output
// and standard error's stdio buffers flushed first so the order of what was
// printed holds; a Masking writer, as every error line is written here. Fails with the write's
// system error ("write /dev/stderr:
// ..."); callers with nobody to tell ignore it.
const Writer& Stderr();

}  // namespace terminal
