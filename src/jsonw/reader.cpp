#include "jsonw/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "text/sprintf.h"
#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jsonw {
namespace {

// Bytes that stand for themselves inside a string: everything but '"', '\\',
// control characters and the bytes of multi-byte UTF-8 sequences.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The first byte at or after pos that does not stand for itself (or the
// end of s). Strings are most of the text of an answer: they are looked at
// 16 bytes a step, the last few one by one.
[[gnu::always_inline]] inline size_t PlainEnd(std::string_view s, size_t pos) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (s.size() - pos >= 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    // Compared as signed bytes, "below a space" takes in the control
    // characters and every byte from 0x80 up alike.
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(b, space),
                     _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) return pos + static_cast<size_t>(std::countr_zero(mask));
    pos += 16;
  }
#endif
  while (pos < s.size() && kPlain[static_cast<unsigned char>(s[pos])]) ++pos;
  return pos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that does not fit a double is too large for one rather
// than too small: the decimal exponent of its leading digit is positive.
// Such numbers are far from both edges (1e308, 1e-324), so a rough
// exponent decides.
bool TooLarge(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  int64_t lead = 0;
  if (t[i] != '0') {
    while (i < t.size() && IsDigit(t[i])) ++i, ++lead;
  } else {
    ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (lead == 0) {
      while (i < t.size() && t[i] == '0') ++i, --lead;
    }
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  int64_t exp = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
  }
  return lead + (negative ? -exp : exp) > 0;
}

}  // namespace

Reader::Reader(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {
  // A byte-order mark before the value is read over, as nlohmann does.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

bool Reader::Fail(const char* reason) {
  if (reason_ == nullptr) reason_ = reason;
  return false;
}

errors::Error Reader::Err() const {
  if (ok()) return errors::Error();
  return errors::New(text::Sprintf("jsonw: invalid JSON at byte %d: %s", pos_, reason_));
}

bool Reader::Expect(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return Fail("invalid literal");
  pos_ += word.size();
  return true;
}

bool Reader::Null() {
  if (Peek() != Kind::kNull) return Fail("expected null");
  return Expect("null");
}

bool Reader::Bool(bool& out) {
  if (Peek() != Kind::kBool) return Fail("expected a boolean");
  out = text_[pos_] == 't';
  return Expect(out ? "true" : "false");
}

bool Reader::Num(Number& out) {
  if (Peek() != Kind::kNumber) return Fail("expected a number");
  const std::string_view s = text_;
  const size_t start = pos_;
  const bool negative = s[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ < s.size() && s[pos_] == '0') {
    ++pos_;
  } else if (pos_ < s.size() && IsDigit(s[pos_])) {
    while (pos_ < s.size() && IsDigit(s[pos_])) ++pos_;
  } else {
    return Fail("invalid number");
  }
  bool integer = true;
  if (pos_ < s.size() && s[pos_] == '.') {
    ++pos_;
    if (pos_ >= s.size() || !IsDigit(s[pos_])) return Fail("invalid number");
    while (pos_ < s.size() && IsDigit(s[pos_])) ++pos_;
    integer = false;
  }
  if (pos_ < s.size() && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s.size() && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    if (pos_ >= s.size() || !IsDigit(s[pos_])) return Fail("invalid number");
    while (pos_ < s.size() && IsDigit(s[pos_])) ++pos_;
    integer = false;
  }
  out.text = s.substr(start, pos_ - start);
  if (integer) {
    uint64_t mag = 0;
    bool over = false;
    for (char c : out.text.substr(negative ? 1 : 0)) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        over = true;
        break;
      }
      mag = mag * 10 + d;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of INT64_MIN
    if (!over && !negative) {
      out.kind = Number::Kind::kUint;
      out.u = mag;
      return true;
    }
    if (!over && mag <= kMinMagnitude) {
      out.kind = Number::Kind::kInt;
      out.i =
          mag == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
      return true;
    }
  }
  double d = 0;
  const char* end = out.text.data() + out.text.size();
  const auto [ptr, ec] = std::from_chars(out.text.data(), end, d);
  if (ec == std::errc::result_out_of_range) {
    if (TooLarge(out.text)) return Fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != end) {
    return Fail("invalid number");
  }
  out.kind = Number::Kind::kFloat;
  out.d = d;
  return true;
}

bool Reader::Escape(std::string* out) {
  // At the backslash.
  if (++pos_ >= text_.size()) return Fail("unterminated string");
  const char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return Fail("invalid escape");
  }
  if (plain != 0) {
    if (out) out->push_back(plain);
    return true;
  }
  auto hex4 = [this](char32_t& cp) {
    if (text_.size() - pos_ < 4) return Fail("invalid \\u escape");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = HexValue(text_[pos_ + k]);
      if (v < 0) return Fail("invalid \\u escape");
      cp = cp << 4 | static_cast<char32_t>(v);
    }
    pos_ += 4;
    return true;
  };
  char32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("unpaired surrogate");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return Fail("unpaired surrogate");
    pos_ += 2;
    char32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return Fail("unpaired surrogate");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) text::AppendRune(*out, cp);
  return true;
}

bool Reader::ScanString(std::string* out) {
  // Just after the opening quote.
  const std::string_view s = text_;
  for (;;) {
    const size_t run = pos_;
    pos_ = PlainEnd(s, pos_);
    if (out) out->append(s.data() + run, pos_ - run);
    if (pos_ >= s.size()) return Fail("unterminated string");
    const auto c = static_cast<unsigned char>(s[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!Escape(out)) return false;
    } else if (c >= 0x80) {
      const text::DecodedRune r = text::DecodeRune(s.substr(pos_));
      if (!r.valid) return Fail("invalid UTF-8");
      if (out) out->append(s.data() + pos_, r.width);
      pos_ += r.width;
    } else {
      return Fail("control character in string");
    }
  }
}

bool Reader::ScanText(std::string_view& out) {
  // At the opening quote. Most strings have no escapes: they are handed out
  // as they stand in the text.
  const std::string_view s = text_;
  const size_t start = ++pos_;
  for (;;) {
    pos_ = PlainEnd(s, pos_);
    if (pos_ >= s.size()) return Fail("unterminated string");
    const auto c = static_cast<unsigned char>(s[pos_]);
    if (c == '"') {
      out = s.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x80) return Fail("control character in string");
    const text::DecodedRune r = text::DecodeRune(s.substr(pos_));
    if (!r.valid) return Fail("invalid UTF-8");
    pos_ += r.width;
  }
  scratch_.assign(s.data() + start, pos_ - start);
  if (!ScanString(&scratch_)) return false;
  out = scratch_;
  return true;
}

bool Reader::String(std::string_view& out) {
  if (Peek() != Kind::kString) return Fail("expected a string");
  return ScanText(out);
}

bool Reader::Open(char bracket) {
  if (stack_.size() >= max_depth_) return Fail("nested too deeply");
  stack_.push_back(bracket);
  ++pos_;
  first_ = true;
  return true;
}

bool Reader::BeginObject() {
  if (Peek() != Kind::kObject) return Fail("expected an object");
  return Open('{');
}

bool Reader::BeginArray() {
  if (Peek() != Kind::kArray) return Fail("expected an array");
  return Open('[');
}

inline bool Reader::NextItem(char open) {
  if (!ok()) return false;
  const bool object = open == '{';
  if (stack_.empty() || stack_.back() != open) {
    return Fail(object ? "not inside an object" : "not inside an array");
  }
  SkipSpace();
  if (pos_ >= text_.size()) return Fail(object ? "unterminated object" : "unterminated array");
  if (text_[pos_] == (object ? '}' : ']')) {
    stack_.pop_back();
    ++pos_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (text_[pos_] != ',') return Fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
    ++pos_;
  }
  return true;
}

bool Reader::NextMember(std::string_view& key) {
  if (!NextItem('{')) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("expected a key");
  if (!ScanText(key)) return false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("expected ':'");
  ++pos_;
  return true;
}

bool Reader::NextElement() { return NextItem('['); }

bool Reader::Scalar() {
  switch (Peek()) {
    case Kind::kNull:
      return Null();
    case Kind::kBool: {
      bool b = false;
      return Bool(b);
    }
    case Kind::kNumber: {
      Number n;
      return Num(n);
    }
    case Kind::kString:
      ++pos_;
      return ScanString(nullptr);
    default:
      return Fail("expected a value");
  }
}

bool Reader::Skip(std::string_view* raw) {
  if (!ok()) return false;
  SkipSpace();
  const size_t start = pos_;
  const size_t base = stack_.size();
  for (;;) {
    const Kind k = Peek();
    if (k == Kind::kObject || k == Kind::kArray) {
      if (!Open(k == Kind::kObject ? '{' : '[')) return false;
    } else if (!Scalar()) {
      return false;
    }
    // Out of every container that just ended, up to the next value.
    for (;;) {
      if (stack_.size() == base) {
        if (raw) *raw = text_.substr(start, pos_ - start);
        return true;
      }
      std::string_view key;
      const bool more = stack_.back() == '{' ? NextMember(key) : NextElement();
      if (!ok()) return false;
      if (more) break;
    }
  }
}

bool Reader::Finish() {
  if (!ok()) return false;
  if (!stack_.empty()) return Fail("unfinished value");
  SkipSpace();
  // nlohmann takes a NUL byte for the end of the input: what follows one
  // is not looked at.
  if (pos_ != text_.size() && text_[pos_] != '\0') return Fail("data after the value");
  return true;
}

Reader::Extent Reader::LookAhead() const {
  const std::string_view s = text_;
  size_t depth = 0;
  size_t commas = 0;
  bool in_string = false;
  bool escaped = false;   // in a string, just after a backslash
  size_t end = s.size();  // the closing bracket, once found
  // One byte at a time over [i, stop): true at the closing bracket.
  auto bytes = [&](size_t i, size_t stop) {
    for (; i < stop; ++i) {
      const char c = s[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) {
          end = i;
          return true;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        ++commas;
      }
    }
    return false;
  };
  size_t i = pos_;
  bool closed = false;
#if defined(__SSE2__)
  // 64 bytes a step: masks of the quotes, brackets and commas of a block,
  // the bytes inside strings found from the quotes alone (a running xor),
  // the brackets outside strings looked at one by one and the commas
  // between them counted together. A block with a backslash in it is read
  // byte by byte: escapes are rare.
  auto mask16 = [](__m128i b, char c) {
    return static_cast<uint64_t>(
        static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(c)))));
  };
  while (!closed && s.size() - i >= 64) {
    const char* p = s.data() + i;
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    auto mask64 = [&](char c) {
      return mask16(b0, c) | mask16(b1, c) << 16 | mask16(b2, c) << 32 | mask16(b3, c) << 48;
    };
    if (escaped || mask64('\\') != 0) {
      closed = bytes(i, i + 64);
      i += 64;
      continue;
    }
    uint64_t inside = mask64('"');
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    inside ^= inside << 16;
    inside ^= inside << 32;
    if (in_string) inside = ~inside;
    in_string = (inside >> 63) != 0;
    const uint64_t comma = mask64(',') & ~inside;
    const uint64_t open = (mask64('[') | mask64('{')) & ~inside;
    uint64_t brackets = open | ((mask64(']') | mask64('}')) & ~inside);
    uint64_t from = 0;  // the bits not yet counted
    for (; brackets != 0; brackets &= brackets - 1) {
      const int at = std::countr_zero(brackets);
      const uint64_t bit = uint64_t{1} << at;
      if (depth == 0) commas += static_cast<size_t>(std::popcount(comma & (bit - 1) & ~from));
      from = bit | (bit - 1);
      if (open & bit) {
        ++depth;
      } else if (depth == 0) {
        end = i + static_cast<size_t>(at);
        closed = true;
        break;
      } else {
        --depth;
      }
    }
    if (!closed && depth == 0) commas += static_cast<size_t>(std::popcount(comma & ~from));
    i += 64;
  }
#endif
  if (!closed) closed = bytes(i, s.size());
  // No element: nothing but whitespace before the end.
  size_t first = pos_;
  while (first < end &&
         (s[first] == ' ' || s[first] == '\t' || s[first] == '\n' || s[first] == '\r')) {
    ++first;
  }
  return {first < end ? commas + 1 : 0, end - pos_};
}

void Reader::Rewind(const Mark& m) {
  pos_ = m.pos;
  first_ = m.first;
  if (m.depth <= stack_.size()) stack_.resize(m.depth);
}

}  // namespace jsonw
