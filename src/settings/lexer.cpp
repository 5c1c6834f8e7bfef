#include "settings/lexer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <string>

#include "text/hex.h"
#include "text/sprintf.h"
#include "text/text.h"
#include "text/utf8.h"

namespace settings::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsHexDigit(char c) { return text::HexDigitValue(c) >= 0; }

errors::Error At(const SourcePos& pos, std::string message) {
  return NewPositionedError(pos, errors::New(std::move(message)));
}

// The character a one-letter escape stands for, when the letter is among
// those allowed; else 0.
char SimpleEscape(char e, std::string_view allowed) {
  if (allowed.find(e) == std::string_view::npos) return 0;
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return e;  // \\ \" \/ stand for themselves
  }
}

// A line break inside comments and heredocs reads as LF, and carriage
// returns standing right before one go with it: a printed "\r" before the
// LF would read back as part of a CR LF pair, so keeping it would not last.
std::string NormalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      const size_t j = s.find_first_not_of('\r', i);
      if (j != std::string_view::npos && s[j] == '\n') continue;
    }
    out += s[i];
  }
  return out;
}

// A line without the carriage returns at its end (see NormalizeNewlines).
std::string_view TrimCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The text between the quotes of a string in the configuration language,
// with Go-style escapes. "${" has no meaning of its own here: a string
// ends at its first unescaped quote, so every text written in the quoted
// form of text::Quote reads back unchanged. Returns false on a malformed
// escape.
bool UnquoteHCL(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    if (const char c2 = SimpleEscape(e, "abfnrtv\\\""); c2 != 0) {
      out += c2;
      continue;
    }
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return false;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        const char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return false;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > s.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      if (!IsHexDigit(s[i + k])) return false;
      v = v * 16 + static_cast<uint32_t>(text::HexDigitValue(s[i + k]));
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (!text::ValidRune(v)) return false;
      text::AppendRune(out, v);
    }
  }
  return true;
}

// The text between the quotes of a JSON string (RFC 8259).
bool UnquoteJSON(std::string_view s, std::string& out) {
  size_t i = 0;
  auto hex4 = [&](uint32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (!IsHexDigit(s[i + k])) return false;
      v = v * 16 + static_cast<uint32_t>(text::HexDigitValue(s[i + k]));
    }
    i += 4;
    return true;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    if (const char c2 = SimpleEscape(e, "bfnrt\\\"/"); c2 != 0) {
      out += c2;
      continue;
    }
    if (e != 'u') return false;
    uint32_t v = 0;
    if (!hex4(v)) return false;
    if (v >= 0xD800 && v < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
      const size_t save = i;
      i += 2;
      uint32_t lo = 0;
      if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
        v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        i = save;
      }
    }
    text::AppendRune(out, v);  // a lone surrogate becomes U+FFFD, as JSON decoders do
  }
  return true;
}

class Scanner {
 public:
  Scanner(std::string_view src, bool json) : src_(src), json_(json) {}

  errors::Result<std::vector<LexToken>> Run() {
    std::vector<LexToken> out;
    std::vector<Comment> pending;
    while (true) {
      SkipSpace();
      LexToken t;
      if (AtEnd()) {
        t.Tok.Kind = TokenKind::kEOF;
        t.Tok.Pos = Here();
        t.Tok.EndLine = line_;
        t.Before = std::move(pending);
        out.push_back(std::move(t));
        return out;
      }
      const char c = Peek();
      if (!json_ && (c == '#' || (c == '/' && Peek(1) == '/'))) {
        pending.push_back(LineComment());
        continue;
      }
      if (!json_ && c == '/' && Peek(1) == '*') {
        auto cm = BlockComment();
        if (!cm) return errors::Fail(cm.error());
        pending.push_back(std::move(*cm));
        continue;
      }
      auto tok = Next();
      if (!tok) return errors::Fail(tok.error());
      t.Tok = std::move(*tok);
      t.Before = std::move(pending);
      pending.clear();
      out.push_back(std::move(t));
    }
  }

 private:
  bool AtEnd() const { return off_ >= src_.size(); }
  char Peek(size_t k = 0) const { return off_ + k < src_.size() ? src_[off_ + k] : '\0'; }
  bool AtNewline() const { return Peek() == '\n' || (Peek() == '\r' && Peek(1) == '\n'); }
  SourcePos Here() const { return SourcePos{"", static_cast<int64_t>(off_), line_, col_}; }

  // Columns count characters, so a continuation byte of UTF-8 moves none.
  void Advance() {
    if (AtNewline()) {
      off_ += Peek() == '\r' ? 2 : 1;
      ++line_;
      col_ = 1;
      return;
    }
    ++off_;
    if (AtEnd() || (static_cast<unsigned char>(src_[off_]) & 0xC0) != 0x80) ++col_;
  }

  void SkipSpace() {
    while (!AtEnd()) {
      const char c = Peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        Advance();
      } else {
        return;
      }
    }
  }

  Comment LineComment() {
    Comment cm;
    cm.Pos = Here();
    const size_t start = off_;
    while (!AtEnd() && !AtNewline()) Advance();
    cm.Text = std::string(TrimCR(src_.substr(start, off_ - start)));
    cm.EndLine = line_;
    return cm;
  }

  errors::Result<Comment> BlockComment() {
    Comment cm;
    cm.Pos = Here();
    const size_t start = off_;
    Advance();
    Advance();
    while (true) {
      if (AtEnd()) return errors::Fail(At(cm.Pos, "comment not terminated"));
      if (Peek() == '*' && Peek(1) == '/') break;
      Advance();
    }
    cm.EndLine = line_;
    Advance();
    Advance();
    cm.Text = NormalizeNewlines(src_.substr(start, off_ - start));
    return cm;
  }

  Token Punct(TokenKind kind) {
    Token t;
    t.Kind = kind;
    t.Pos = Here();
    t.EndLine = line_;
    t.Text = std::string(1, Peek());
    t.Value = t.Text;
    Advance();
    return t;
  }

  errors::Result<Token> Next() {
    const char c = Peek();
    switch (c) {
      case '{':
        return Punct(TokenKind::kLbrace);
      case '}':
        return Punct(TokenKind::kRbrace);
      case '[':
        return Punct(TokenKind::kLbrack);
      case ']':
        return Punct(TokenKind::kRbrack);
      case ',':
        return Punct(TokenKind::kComma);
      case '"':
        return String();
      default:
        break;
    }
    if (c == (json_ ? ':' : '=')) return Punct(TokenKind::kAssign);
    if (!json_ && c == '<' && Peek(1) == '<') return Heredoc();
    if (IsDigit(c) || (c == '-' && IsDigit(Peek(1)))) return Number();
    const text::DecodedRune r = text::DecodeRune(src_.substr(off_));
    if (IsASCIILetter(c) || (r.valid && r.rune >= 0x80 && IsLetter(r.rune))) return Ident();
    return errors::Fail(At(Here(), text::Sprintf("illegal character %s", text::QuoteRune(r.rune))));
  }

  static bool IsLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)) != 0; }

  bool AtIdentChar() const {
    const char c = Peek();
    if (IsASCIILetter(c) || IsDigit(c) || c == '-' || c == '.') return true;
    if (static_cast<unsigned char>(c) < 0x80) return false;
    const text::DecodedRune r = text::DecodeRune(src_.substr(off_));
    return r.valid && IsLetter(r.rune);
  }

  errors::Result<Token> Ident() {
    Token t;
    t.Pos = Here();
    const size_t start = off_;
    while (!AtEnd() && AtIdentChar()) {
      const size_t w = std::max<size_t>(1, text::DecodeRune(src_.substr(off_)).width);
      for (size_t k = 0; k < w; ++k) Advance();
    }
    t.Text = std::string(src_.substr(start, off_ - start));
    t.Value = t.Text;
    t.EndLine = line_;
    if (t.Text == "true" || t.Text == "false") {
      t.Kind = TokenKind::kBool;
    } else if (json_) {
      return errors::Fail(At(t.Pos, text::Sprintf("invalid JSON value %q", t.Text)));
    } else {
      t.Kind = TokenKind::kIdent;
    }
    return t;
  }

  errors::Result<Token> Number() {
    Token t;
    t.Pos = Here();
    t.Kind = TokenKind::kNumber;
    const size_t start = off_;
    if (Peek() == '-') Advance();
    const char p = Peek(1);
    if (Peek() == '0' && (p == 'x' || p == 'X' || p == 'o' || p == 'O' || p == 'b' || p == 'B')) {
      const char base = static_cast<char>(p | 0x20);
      Advance();
      Advance();
      auto digit = [base](char d) {
        if (d == '_') return true;
        if (base == 'x') return IsHexDigit(d);
        if (base == 'o') return d >= '0' && d <= '7';
        return d == '0' || d == '1';
      };
      while (!AtEnd() && digit(Peek())) Advance();
    } else {
      while (!AtEnd() && (IsDigit(Peek()) || Peek() == '_')) Advance();
      if (Peek() == '.' && IsDigit(Peek(1))) {
        t.Kind = TokenKind::kFloat;
        Advance();
        while (!AtEnd() && IsDigit(Peek())) Advance();
      }
      if ((Peek() == 'e' || Peek() == 'E') &&
          (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
        t.Kind = TokenKind::kFloat;
        Advance();
        if (Peek() == '+' || Peek() == '-') Advance();
        while (!AtEnd() && IsDigit(Peek())) Advance();
      }
    }
    t.Text = std::string(src_.substr(start, off_ - start));
    t.Value = t.Text;
    t.EndLine = line_;
    if (!AtEnd() && (AtIdentChar() || Peek() == '_')) {
      return errors::Fail(At(t.Pos, text::Sprintf("invalid number literal starting %q", t.Text)));
    }
    return t;
  }

  errors::Result<Token> String() {
    Token t;
    t.Kind = TokenKind::kString;
    t.Pos = Here();
    const size_t start = off_;
    Advance();
    while (true) {
      if (AtEnd() || AtNewline()) return errors::Fail(At(t.Pos, "literal not terminated"));
      const char c = Peek();
      if (c == '"') break;
      if (c == '\\') {
        Advance();
        if (AtEnd() || AtNewline()) return errors::Fail(At(t.Pos, "literal not terminated"));
      }
      Advance();
    }
    Advance();
    t.EndLine = line_;
    t.Text = std::string(src_.substr(start, off_ - start));
    const std::string_view inner = std::string_view(t.Text).substr(1, t.Text.size() - 2);
    const bool ok = json_ ? UnquoteJSON(inner, t.Value) : UnquoteHCL(inner, t.Value);
    if (!ok) return errors::Fail(At(t.Pos, "invalid escape sequence in string"));
    // A string of the JSON form is kept in the quoting of the configuration
    // language, so that a printed tree reads back the same.
    if (json_) t.Text = text::Quote(t.Value);
    return t;
  }

  errors::Result<Token> Heredoc() {
    Token t;
    t.Kind = TokenKind::kHeredoc;
    t.Pos = Here();
    Advance();
    Advance();
    const bool indented = Peek() == '-';
    if (indented) Advance();
    const size_t anchor_start = off_;
    if (!IsASCIILetter(Peek())) return errors::Fail(At(t.Pos, "heredoc anchor expected after <<"));
    while (!AtEnd() && (IsASCIILetter(Peek()) || IsDigit(Peek()) || Peek() == '-')) Advance();
    const std::string anchor(src_.substr(anchor_start, off_ - anchor_start));
    if (!AtNewline()) {
      return errors::Fail(At(t.Pos, "heredoc anchor must be followed by a line break"));
    }
    Advance();
    std::vector<std::string_view> lines;
    std::string_view marker;
    while (true) {
      if (AtEnd()) return errors::Fail(At(t.Pos, "heredoc not terminated"));
      const size_t line_start = off_;
      while (!AtEnd() && !AtNewline()) Advance();
      const std::string_view line = TrimCR(src_.substr(line_start, off_ - line_start));
      std::string_view check = line;
      if (indented) check.remove_prefix(std::min(check.find_first_not_of(" \t"), check.size()));
      if (check == anchor) {
        marker = line;
        break;
      }
      lines.push_back(line);
      if (!AtEnd()) Advance();
    }
    t.EndLine = line_;
    t.Text = std::string(indented ? "<<-" : "<<") + anchor + "\n";
    for (std::string_view l : lines) (t.Text += l) += '\n';
    t.Text += marker;
    // "<<-" takes away the closing marker's indentation from every line,
    // when every line that is not empty has it.
    std::string_view prefix = marker.substr(0, marker.size() - anchor.size());
    bool strip = indented && !prefix.empty();
    for (std::string_view l : lines) {
      if (!l.empty() && !l.starts_with(prefix)) strip = false;
    }
    for (std::string_view l : lines) {
      if (strip && !l.empty()) l.remove_prefix(prefix.size());
      (t.Value += l) += '\n';
    }
    return t;
  }

  std::string_view src_;
  bool json_;
  size_t off_ = 0;
  int64_t line_ = 1;
  int64_t col_ = 1;
};

}  // namespace

errors::Result<std::vector<LexToken>> Scan(std::string_view src, bool json) {
  if (src.size() > kMaxSourceBytes) {
    return errors::Fail(errors::Errorf("configuration text of %d bytes is over the limit of %d",
                                       src.size(), kMaxSourceBytes));
  }
  return Scanner(src, json).Run();
}

}  // namespace settings::detail
