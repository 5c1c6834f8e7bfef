#include "sshutils/conf/lexer.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <utility>

#include "errors/syserr.h"
#include "sshutils/conf/strings.h"
#include "sshutils/conf/values.h"
#include "text/utf8.h"

namespace sshutils::conf {

// One text being scanned.
struct Lexer::Frame {
  std::string input;
  std::string filename;
  int line = 1;
  size_t pos = 0;    // next character
  size_t start = 0;  // where the current item begins
  size_t width = 0;  // bytes of the character read last; 0 after the end
  int depth = 0;     // Include nesting: 0 for the top-level text
};

enum class Lexer::State {
  Stop,
  Top,
  Comment,
  OpCode,
  Value,
  HostValue,
  MatchValue,
  Quoted,
  ChildFilename,
  String,
};

namespace {

constexpr char32_t kEOF = static_cast<char32_t>(-1);

bool IsAlphaNumeric(char32_t r) {
  if (r == kEOF) return false;
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  const auto c = static_cast<UChar32>(r);
  return u_isalpha(c) || u_isdigit(c);
}

std::string RuneText(char32_t r) {
  std::string s;
  text::AppendRune(s, r);
  return s;
}

// Every CR LF pair becomes LF; a lone CR stays.
std::string NormaliseLineEnds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The opener and globber of a scan that includes nothing.
errors::Result<std::string> NoFile(const std::string& path) {
  return errors::Fail(errors::PathErrno("open", path, ENOENT));
}

errors::Result<std::vector<std::string>> NoPaths(const std::string&, const std::string&) {
  return std::vector<std::string>{};
}

}  // namespace

bool IsBlankTabLF(char32_t r) { return r == ' ' || r == '\t' || r == '\n'; }

bool IsKeywordText(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    if (!IsAlphaNumeric(d.rune)) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

Lexer::Lexer(std::string text, std::string filename, FileOpener opener, PathGlobber globber,
             State start, SeparatorTest sep)
    : state_(start),
      quote_return_(State::Top),
      opener_(std::move(opener)),
      globber_(std::move(globber)),
      sep_(std::move(sep)) {
  Frame f;
  f.input = NormaliseLineEnds(std::move(text));
  f.filename = std::move(filename);
  frames_.push_back(std::move(f));
}

Lexer::Lexer(Lexer&&) noexcept = default;
Lexer& Lexer::operator=(Lexer&&) noexcept = default;
Lexer::~Lexer() = default;

Lexer lex(std::string text, std::string filename) {
  return lexWithOpener(std::move(text), std::move(filename), ReadConfigFile, Glob);
}

Lexer lexWithOpener(std::string text, std::string filename, FileOpener opener,
                    PathGlobber globber) {
  return Lexer(std::move(text), std::move(filename), std::move(opener), std::move(globber),
               Lexer::State::Top, nullptr);
}

Lexer lexNoIncludes(std::string text, std::string filename) {
  return lexWithOpener(std::move(text), std::move(filename), NoFile, NoPaths);
}

Lexer lexWords(std::string text, std::string filename, SeparatorTest sep) {
  // A word splitter never includes anything.
  return Lexer(std::move(text), std::move(filename), NoFile, NoPaths, Lexer::State::String,
               std::move(sep));
}

Item Lexer::nextItem() {
  while (pending_.empty() && state_ != State::Stop) state_ = Step(state_);
  if (pending_.empty()) return Item{};
  Item it = std::move(pending_.front());
  pending_.pop_front();
  last_pos_ = it.pos;
  return it;
}

bool Lexer::stopped() const { return state_ == State::Stop && pending_.empty(); }

Lexer::State Lexer::Step(State s) {
  switch (s) {
    case State::Stop:
      return State::Stop;
    case State::Top:
      return LexTop();
    case State::Comment:
      return LexComment();
    case State::OpCode:
      return LexOpCode();
    case State::Value:
      return LexValue();
    case State::HostValue:
      return LexWords(itemHostValue);
    case State::MatchValue:
      return LexWords(itemMatchValue);
    case State::Quoted:
      return LexQuoted();
    case State::ChildFilename:
      return LexChildFilename();
    case State::String:
      return LexString();
  }
  return State::Stop;
}

char32_t Lexer::Next() {
  Frame& f = Cur();
  if (f.pos >= f.input.size()) {
    f.width = 0;
    return kEOF;
  }
  text::DecodedRune d = text::DecodeRune(std::string_view(f.input).substr(f.pos));
  f.width = d.width;
  f.pos += d.width;
  return d.rune;
}

void Lexer::Backup() { Cur().pos -= Cur().width; }

void Lexer::Emit(TokenID kind) {
  Frame& f = Cur();
  pending_.push_back(Item{kind, f.start, f.filename, f.line,
                          f.input.substr(f.start, f.pos - f.start), std::nullopt});
  f.start = f.pos;
}

Lexer::Frame& Lexer::Cur() { return frames_.back(); }

void Lexer::Ignore() { Cur().start = Cur().pos; }

void Lexer::Err(std::string msg) {
  Frame& f = Cur();
  pending_.push_back(Item{itemError, f.start, f.filename, f.line,
                          f.input.substr(f.start, f.pos - f.start),
                          LexemeError{std::move(msg), f.filename, f.line}});
}

Lexer::State Lexer::LexTop() {
  while (true) {
    const char32_t r = Next();
    if (r == kEOF) {
      if (frames_.size() > 1) {
        frames_.pop_back();  // back to the next included text, or the includer
        return State::Top;
      }
      Emit(itemEOF);
      return State::Stop;
    }
    if (IsAlphaNumeric(r)) return State::OpCode;
    switch (r) {
      case '#':
        return State::Comment;
      case ' ':
      case '\t':
      case '\r':
        Ignore();
        continue;
      case '\n':
        ++Cur().line;
        Ignore();
        continue;
      default:
        Err("invalid character in input: " + RuneText(r));
        return State::Stop;
    }
  }
}

Lexer::State Lexer::LexComment() {
  while (true) {
    const char32_t r = Next();
    if (r == kEOF) break;
    if (r == '\n') {
      ++Cur().line;
      break;
    }
  }
  Ignore();
  return State::Top;
}

Lexer::State Lexer::LexOpCode() {
  char32_t c;
  do {
    c = Next();
  } while (IsAlphaNumeric(c));
  if (c != ' ' && c != '\t' && c != '=') {
    Err("Invalid input: " + Cur().input.substr(Cur().start, Cur().pos - Cur().start));
    return State::Value;  // the value item begins with the same text
  }
  Backup();
  Frame& f = Cur();
  const std::string keyword = f.input.substr(f.start, f.pos - f.start);
  const std::string lower = ToLower(keyword);
  auto it = opCodes().find(lower);
  if (it == opCodes().end()) {
    Err("Invalid option: " + lower);
    SkipSeparator();
    return State::Value;
  }
  const TokenID token = it->second;
  if (token == tokInclude) {
    SkipSeparator();
    return State::ChildFilename;
  }
  Emit(token);
  SkipSeparator();
  line_words_ = 0;
  if (token == tokHost) return State::HostValue;
  if (token == tokMatch) return State::MatchValue;
  return State::Value;
}

// Between a keyword and its value: blanks and tabs, or one "=" with optional
// blanks and tabs around it, as the ssh_config format defines. Keeping the
// "=" in the value would corrupt text settings ("Port = 22").
void Lexer::SkipSeparator() {
  char32_t r = Next();
  while (r == ' ' || r == '\t') r = Next();
  if (r == '=') {
    r = Next();
    while (r == ' ' || r == '\t') r = Next();
  }
  if (r != kEOF) Backup();
  Ignore();
}

Lexer::State Lexer::LexValue() {
  bool content = false;  // blanks alone are no value
  while (true) {
    const char32_t r = Next();
    if (r == '\n' || r == '\r') {
      Backup();
      if (!content) Err("Missing value");
      Emit(itemValue);
      return State::Top;
    }
    if (r == '#') {
      Backup();
      Emit(itemValue);
      return State::Comment;
    }
    if (r == kEOF) {
      if (Cur().pos > Cur().start) Emit(itemValue);
      return State::Top;
    }
    if (r != ' ') content = true;
  }
}

// The words of a Host or Match line; one word per call.
Lexer::State Lexer::LexWords(TokenID kind) {
  const State self = kind == itemHostValue ? State::HostValue : State::MatchValue;
  while (true) {
    const char32_t r = Next();
    if (r == ' ' || r == '\t') {
      Backup();
      const bool word = Cur().pos > Cur().start;
      if (word) {
        Emit(kind);
        ++line_words_;
      }
      Next();
      Ignore();
      if (word) return self;
      continue;
    }
    if (r == '\n' || r == '#' || r == kEOF) {
      Backup();
      if (Cur().pos > Cur().start || line_words_ == 0) {
        Emit(kind);
        ++line_words_;
      }
      return r == '#' ? State::Comment : State::Top;
    }
    if (r == '"' && kind == itemMatchValue) {
      quote_return_ = self;
      return State::Quoted;
    }
  }
}

// A double-quoted stretch that stays part of the current item.
Lexer::State Lexer::LexQuoted() {
  while (true) {
    const char32_t r = Next();
    if (r == '\\') {
      Next();
      continue;
    }
    if (r == '"') return quote_return_;
    if (r == kEOF) {
      Emit(itemMatchValue);  // the whole rest of the text, unclosed
      return State::Top;
    }
  }
}

Lexer::State Lexer::LexString() {
  while (true) {
    const char32_t r = Next();
    if (r == kEOF) {
      if (Cur().pos > Cur().start) Emit(itemValue);
      return State::Top;
    }
    if (r == '#') {
      Backup();
      Emit(itemValue);
      return State::Stop;
    }
    if (r == '"') {
      quote_return_ = State::String;
      return State::Quoted;
    }
    if (sep_(r)) {
      Backup();
      const bool word = Cur().pos > Cur().start;
      if (word) Emit(itemValue);
      Next();
      Ignore();
      if (word) return State::String;
    }
  }
}

Lexer::State Lexer::LexChildFilename() {
  while (true) {
    const char32_t r = Next();
    if (r == kEOF) break;
    if (r == '\n') {
      Backup();
      break;
    }
  }
  const std::string arg = Cur().input.substr(Cur().start, Cur().pos - Cur().start);
  if (arg.empty()) {
    Err("Include must be followed by a filename or glob");
    return State::Stop;
  }

  // Every word of the argument is a pattern, included in order.
  std::vector<std::string> patterns;
  Lexer words = lexWords(arg, Cur().filename, IsBlankTabLF);
  for (Item w = words.nextItem();; w = words.nextItem()) {
    if (w.typ == itemValue) {
      patterns.push_back(DeQuote(w.val));
      continue;
    }
    if (patterns.empty() || w.typ == itemMatchValue) {
      Err("Invalid input: " + w.val);
      return State::Stop;
    }
    break;
  }

  std::vector<std::string> paths;
  for (const std::string& pattern : patterns) {
    // An empty pattern (a quoted "" or a word cut by "#") names nothing; it
    // must not fall back to the including file's own directory.
    if (pattern.empty()) continue;
    // Relative patterns of included files too are taken against the
    // top-level file's directory, as ssh takes them (~/.ssh for the user's
    // configuration, /etc/ssh for the system's).
    errors::Result<std::vector<std::string>> found = globber_(pattern, frames_.front().filename);
    if (!found) {
      Err(found.error().Message());
      return State::Stop;
    }
    paths.insert(paths.end(), found->begin(), found->end());
  }

  std::vector<Frame> children;
  if (!paths.empty()) {
    const int depth = Cur().depth + 1;
    if (depth > kMaxIncludeDepth) {
      Err("Include nested too deeply (more than " + std::to_string(kMaxIncludeDepth) + " levels)");
      return State::Stop;
    }
    // Every file is read before any is scanned.
    for (const std::string& path : paths) {
      if (++included_files_ > kMaxIncludedFiles) {
        Err("too many included files (more than " + std::to_string(kMaxIncludedFiles) + ")");
        return State::Stop;
      }
      Frame child;
      errors::Result<std::string> content = opener_(path);
      if (!content) {
        if (!errors::IsErrno(content.error(), ENOENT)) {
          Err(content.error().Message());
          return State::Stop;
        }
      } else {
        included_bytes_ += content->size();
        if (included_bytes_ > kMaxIncludedBytes) {
          Err("included files too large (more than " + std::to_string(kMaxIncludedBytes) +
              " bytes together)");
          return State::Stop;
        }
        child.input = NormaliseLineEnds(std::move(*content));
      }
      child.filename = path;
      child.depth = depth;
      children.push_back(std::move(child));
    }
  }

  // The LF ends the Include line; the includer resumes on the next line.
  if (Next() == '\n') ++Cur().line;
  Ignore();
  for (auto it = children.rbegin(); it != children.rend(); ++it) frames_.push_back(std::move(*it));
  return State::Top;
}

}  // namespace sshutils::conf
