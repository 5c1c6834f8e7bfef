// Quoting as Go's strconv.Quote, QuoteToASCII and QuoteRune write it, so that
// "%q" in a message renders exactly as the message format expects.
#include <string>

#include "text/shell.h"
#include "text/text.h"
#include "text/utf8.h"

namespace text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The escape of a character that does not show as itself: a short escape
// where one exists, \xhh below the space and for DEL, else \u or \U.
void AppendRuneEscape(std::string& out, char32_t r) {
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  AppendRuneEscape(out, r);
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

std::string EscapeNonGraphic(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (d.rune == U'\t' || d.rune == U'\n' || IsGraphic(d.rune)) {
      out.append(s.substr(0, d.width));
    } else {
      AppendRuneEscape(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  if (s.empty()) return "''";
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  bool all_plain = true;
  for (unsigned char c : s) all_plain = all_plain && plain(c);
  if (all_plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellJoin(std::string_view command, const std::vector<std::string>& args) {
  std::string line = ShellQuote(command);
  for (const std::string& a : args) line += " " + ShellQuote(a);
  return line;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  AppendEscapedRune(out, ValidRune(r) ? r : kRuneError, '\'', false);
  out += '\'';
  return out;
}

}  // namespace text
