// A one-pass JSON reader: the caller pulls the values of one document in
// order and decodes them straight into its own types, with no document tree
// in between. It accepts exactly the JSON of RFC 8259 that nlohmann::json
// accepts (a UTF-8 byte-order mark before the value included) and reads the
// same values from it: strings with their escapes and surrogate pairs
// decoded, integers exact in 64 bits, other numbers as the nearest double.
// What it refuses beyond that is listed with each call; a caller that must
// behave exactly as a tree parse does can fall back to one on any failure.
//
// The first failure sticks: every later call returns false (or kNone) and
// Err() names the failure and its byte offset. A Reader is used by one
// thread at a time; it never copies the text, which must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace jsonw {

class Reader {
 public:
  // What the next value is, judged by its first byte; kNone at the end of
  // the text or at a byte that starts no value.
  enum class Kind { kNone, kNull, kBool, kNumber, kString, kArray, kObject };

  // A number as nlohmann::json classifies it: a non-negative integer that
  // fits 64 bits is kUint, a negative one that fits is kInt, any other
  // number (fraction, exponent or out of range integer) is kFloat.
  struct Number {
    enum class Kind { kInt, kUint, kFloat };
    Kind kind = Kind::kUint;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string_view text;  // the number as written
  };

  // Where the reader is, to come back to (Rewind) after a look ahead.
  struct Mark {
    size_t pos;
    size_t depth;
    bool first;
  };

  // max_depth bounds the nesting of arrays and objects; deeper text fails.
  // The reader itself does not recurse, so the default is no bound.
  explicit Reader(std::string_view text, size_t max_depth = SIZE_MAX);

  // Skips whitespace and tells what comes next.
  Kind Peek() {
    if (!ok()) return Kind::kNone;
    SkipSpace();
    if (pos_ >= text_.size()) return Kind::kNone;
    return kKinds[static_cast<unsigned char>(text_[pos_])];
  }

  // Each reads a value of its kind and fails on anything else.
  bool Null();
  bool Bool(bool& out);
  // Integers exactly; other numbers as the nearest double. A number whose
  // magnitude is too large for a double fails (as nlohmann refuses it); one
  // too small reads as zero of its sign.
  bool Num(Number& out);
  // The decoded string. It points into the text when the string has no
  // escapes, else into the reader's own buffer; either way it stays valid
  // only until the next string or key is read. Fails on bytes that are not
  // UTF-8, on raw control characters, bad escapes and unpaired surrogates.
  bool String(std::string_view& out);

  // Objects: BeginObject, then NextMember before each member; it reads the
  // key (valid as String's result is) and answers false at the closing
  // brace, or on failure (see ok). The caller reads or skips each member's
  // value before asking for the next. Arrays likewise with NextElement.
  bool BeginObject();
  bool NextMember(std::string_view& key);
  bool BeginArray();
  bool NextElement();

  // Just after BeginArray: how many elements the array has and how many
  // bytes of text up to its closing bracket, by a quick look that checks
  // nothing (reading does); a hint for reserving room. Malformed text gives
  // some count no larger than its number of bytes.
  struct Extent {
    size_t elements;
    size_t bytes;
  };
  Extent LookAhead() const;

  // Reads over the next value, checking it as fully as reading it would;
  // raw, when given, receives its text.
  bool Skip(std::string_view* raw = nullptr);

  // After the top-level value: only whitespace may follow, up to the end
  // of the text or a NUL byte (nlohmann's end of input).
  bool Finish();

  Mark Save() const { return {pos_, stack_.size(), first_}; }
  // Back to a mark taken earlier at the current nesting depth.
  void Rewind(const Mark& m);

  bool ok() const { return reason_ == nullptr; }
  size_t Offset() const { return pos_; }
  // The first failure ("jsonw: invalid JSON at byte 12: ..."), or no error.
  errors::Error Err() const;

 private:
  // What each byte starts, as Peek tells it.
  static constexpr std::array<Kind, 256> kKinds = [] {
    std::array<Kind, 256> t{};
    t['n'] = Kind::kNull;
    t['t'] = t['f'] = Kind::kBool;
    t['"'] = Kind::kString;
    t['['] = Kind::kArray;
    t['{'] = Kind::kObject;
    t['-'] = Kind::kNumber;
    for (int c = '0'; c <= '9'; ++c) t[c] = Kind::kNumber;
    return t;
  }();

  bool Fail(const char* reason);
  void SkipSpace() {
    // Most values follow their separator directly: one test for them.
    while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= ' ') {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  // The step that NextMember and NextElement share: past the separator
  // before the next item of the innermost container, opened by `open`;
  // false at its closing bracket (which it reads) or on failure.
  bool NextItem(char open);
  bool Expect(std::string_view word);
  bool Open(char bracket);
  bool Scalar();
  // Reads the string at pos_ into out (or only checks it when out is null).
  bool ScanString(std::string* out);
  bool ScanText(std::string_view& out);
  bool Escape(std::string* out);

  std::string_view text_;
  size_t pos_ = 0;
  size_t max_depth_;
  // Open containers, innermost last: '{' or '['.
  std::string stack_;
  bool first_ = false;  // no member or element read yet in the innermost one
  std::string scratch_;
  const char* reason_ = nullptr;
};

}  // namespace jsonw
