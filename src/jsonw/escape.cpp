#include "jsonw/escape.h"

#include <cmath>

#include "text/text.h"
#include "text/utf8.h"

namespace jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True when byte b (< 0x80) may be copied as is.
bool SafeAscii(unsigned char b, bool escape_html) {
  if (b < 0x20 || b == '"' || b == '\\') return false;
  if (escape_html && (b == '<' || b == '>' || b == '&')) return false;
  return true;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Runs of bytes that need no escape are copied in one append.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (SafeAscii(b, escape_html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
      }
      start = ++i;
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out += kHex[d.rune & 0xF];
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

namespace {

bool AppendShortest(std::string& out, double v, bool single) {
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  // The bounds are taken in the value's own precision: 1e-6f, a little below
  // 1e-6, still prints as a plain "0.000001".
  const bool exponent =
      a != 0 && (single ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)
                        : (a < 1e-6 || a >= 1e21));
  std::string s = text::FormatFloat(v, exponent ? 'e' : 'f', -1, single ? 32 : 64);
  if (exponent) {
    // "1e-07" -> "1e-7"; positive exponents here are >= 21, never one digit.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return true;
}

}  // namespace

bool AppendDouble(std::string& out, double v) { return AppendShortest(out, v, false); }

bool AppendFloat(std::string& out, float v) { return AppendShortest(out, v, true); }

}  // namespace jsonw
