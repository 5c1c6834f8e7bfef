#include "jsonw/escape.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "text/text.h"
#include "text/utf8.h"

namespace jsonw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte needs in a JSON string: kCopy it as is, kEscape always,
// kHtml escape when asked to, kMulti starts (or breaks) a UTF-8 sequence.
enum ByteClass : unsigned char { kCopy, kEscape, kHtml, kMulti };

constexpr auto kByteClass = [] {
  std::array<ByteClass, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kEscape;
  t['"'] = t['\\'] = kEscape;
  t['<'] = t['>'] = t['&'] = kHtml;
  for (int b = 0x80; b < 0x100; ++b) t[b] = kMulti;
  return t;
}();

// True when byte b (< 0x80) may be copied as is.
bool SafeAscii(unsigned char b, bool escape_html) {
  const ByteClass c = kByteClass[b];
  return c == kCopy || (c == kHtml && !escape_html);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Runs of bytes that need no escape are copied in one append.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // The common case, a run of plain ASCII, in a tight loop.
    while (i < s.size() && kByteClass[static_cast<unsigned char>(s[i])] == kCopy) ++i;
    if (i == s.size()) break;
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

// Go's encoding/json: shortest digits that read back to the same value (in
// the value's own precision), plain decimal unless the magnitude is below
// 1e-6 or at least 1e21, and a one-digit negative exponent without its
// leading zero. std::to_chars gives exactly these digits in either form, so
// the number is written from its buffer with no string in between.
template <class F>
bool AppendShortest(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  const F a = std::fabs(v);
  const bool exponent = a != 0 && (a < F(1e-6) || a >= F(1e21));
  // Past the precision of the mantissa every value is a whole number whose
  // exact digits run longer than the shortest ones (2^60 is
  // 1152921504606846976 but reads back from 1152921504606847000), and fixed
  // to_chars writes the exact ones: lay out the shortest digits with zeros.
  constexpr F kWholeAbove = sizeof(F) == 4 ? F(1 << 24) : F(1LL << 53);
  char buf[64];
  if (!exponent && a >= kWholeAbove) {
    char sci[32];
    auto r = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
    const std::string_view t(sci, static_cast<size_t>(r.ptr - sci));  // "d.ddde+XX"
    const size_t e = t.find('e');
    int exp = 0;
    std::from_chars(t.data() + e + 2, t.data() + t.size(), exp);
    const size_t digits = e > 1 ? e - 1 : e;       // without the point
    if (digits <= static_cast<size_t>(exp) + 1) {  // whole, as it must be here
      if (v < 0) out += '-';
      out += t[0];
      if (e > 1) out.append(t.substr(2, e - 2));
      out.append(static_cast<size_t>(exp) + 1 - digits, '0');
      return true;
    }
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" -> "1e-7"; positive exponents here are >= 21, never one digit.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

}  // namespace

bool AppendDouble(std::string& out, double v) { return AppendShortest(out, v); }

bool AppendFloat(std::string& out, float v) { return AppendShortest(out, v); }

}  // namespace jsonw
