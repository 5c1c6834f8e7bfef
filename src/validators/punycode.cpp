#include "validators/punycode.h"

#include <cstdint>
#include <limits>

#include "validators/runes.h"

namespace validators {

namespace {

// RFC 3492 section 5 parameters.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
// The encoder's integers must stay within 31 bits, as RFC 3492's maxint.
constexpr uint32_t kMaxInt = std::numeric_limits<int32_t>::max();

constexpr std::string_view kACEPrefix = "xn--";

const errors::Error& ErrOverflow() {
  static const errors::Error err = errors::New("punycode encoding overflows");
  return err;
}

uint32_t Adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char Digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

errors::Status Encode(std::u32string_view input, std::string& out) {
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  uint32_t basic = 0;
  for (char32_t c : input) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++basic;
    }
  }
  uint32_t h = basic;
  if (basic > 0) out += '-';
  const auto length = static_cast<uint32_t>(input.size());
  while (h < length) {
    uint32_t m = std::numeric_limits<uint32_t>::max();
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if ((m - n) > (kMaxInt - delta) / (h + 1)) return errors::Fail(ErrOverflow());
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta > kMaxInt) return errors::Fail(ErrOverflow());
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += Digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += Digit(q);
      bias = Adapt(delta, h + 1, h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return {};
}

}  // namespace

errors::Result<std::string> ToASCII(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    bool ascii = true;
    for (unsigned char b : label) ascii = ascii && b < 0x80;
    if (ascii) {
      out += label;
    } else {
      out += kACEPrefix;
      if (auto st = Encode(detail::DecodeUTF8(label), out); !st) return errors::Fail(st.error());
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace validators
