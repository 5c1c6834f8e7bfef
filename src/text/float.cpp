// Floats as Go's strconv.FormatFloat writes them. std::to_chars supplies the
// digits (shortest round-trip, or correctly rounded to a count of digits);
// this file lays them out with Go's rules, which differ from printf's in the
// choice between 'e' and 'f' for 'g' and in the shortest forms.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "text/text.h"

namespace text {
namespace {

// The value is 0.d[0]d[1]...d[nd-1] x 10^dp, with no trailing zeros in d;
// zero has no digits and dp 0.
struct Decimal {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

// Digits of |v|: the shortest that read back to v (as a float when
// single) when significant < 0, otherwise rounded (half to even, on the
// exact binary value) to that many.
Decimal DigitsOf(double v, int significant, bool single) {
  v = std::fabs(v);
  std::string buf(static_cast<size_t>(std::max(significant, 0)) + 32, '\0');
  char* const first = buf.data();
  char* const last = buf.data() + buf.size();
  std::to_chars_result r =
      significant >= 0
          ? std::to_chars(first, last, v, std::chars_format::scientific, significant - 1)
      : single ? std::to_chars(first, last, static_cast<float>(v), std::chars_format::scientific)
               : std::to_chars(first, last, v, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  // s is "d[.ddd]e±XX".
  const size_t e = s.find('e');
  Decimal dec;
  for (char c : s.substr(0, e)) {
    if (c != '.') dec.d += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  if (es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  dec.dp = dec.d.empty() ? 0 : exp + 1;
  return dec;
}

// d.ddde±dd with prec digits after the point.
std::string LayoutE(bool neg, const Decimal& dec, int prec) {
  std::string out;
  if (neg) out += '-';
  out += dec.d.empty() ? '0' : dec.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(dec.nd(), prec + 1);
    if (i < m) {
      out.append(dec.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += 'e';
  int exp = dec.d.empty() ? 0 : dec.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// ddd.ddd with prec digits after the point.
std::string LayoutF(bool neg, const Decimal& dec, int prec) {
  std::string out;
  if (neg) out += '-';
  if (dec.dp > 0) {
    const int m = std::min(dec.nd(), dec.dp);
    out.append(dec.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(dec.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = dec.dp + i - 1;
      out += (j >= 0 && j < dec.nd()) ? dec.d[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v, char form, int precision, int bit_size) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (form != 'e' && form != 'f' && form != 'g') return std::string("%") + form;
  const bool neg = std::signbit(v);
  const bool shortest = precision < 0;

  if (form == 'f' && !shortest) {
    // Rounding at a decimal place rather than a digit count: to_chars does
    // it exactly and writes what Go writes, sign of negative zero included.
    std::string buf(static_cast<size_t>(precision) + 320, '\0');
    auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    return buf;
  }

  int prec = precision;
  Decimal dec;
  if (shortest) {
    dec = DigitsOf(v, -1, bit_size == 32);
    switch (form) {
      case 'e':
        prec = std::max(dec.nd() - 1, 0);
        break;
      case 'f':
        prec = std::max(dec.nd() - dec.dp, 0);
        break;
      default:
        prec = dec.nd();
        break;
    }
  } else if (form == 'e') {
    dec = DigitsOf(v, prec + 1, false);
  } else {
    if (prec == 0) prec = 1;
    dec = DigitsOf(v, prec, false);
  }

  switch (form) {
    case 'e':
      return LayoutE(neg, dec, prec);
    case 'f':
      return LayoutF(neg, dec, prec);
    default:
      break;
  }
  // 'g': exponent form when the exponent is < -4 or >= the precision; a
  // precision that exceeds the digits of an integer does not force it, and
  // the shortest form decides as if the precision were 6.
  int eprec = prec;
  if (eprec > dec.nd() && dec.nd() >= dec.dp) eprec = dec.nd();
  if (shortest) eprec = 6;
  const int exp = dec.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > dec.nd()) prec = dec.nd();
    return LayoutE(neg, dec, prec - 1);
  }
  if (prec > dec.dp) prec = dec.nd();
  return LayoutF(neg, dec, std::max(prec - dec.dp, 0));
}

}  // namespace text
