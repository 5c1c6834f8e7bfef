#include "text/sprintf.h"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "text/format_each.h"
#include "text/text.h"
#include "text/utf8.h"

namespace text {
namespace {

struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char32_t verb = 0;  // a whole character: formats are UTF-8

  // No flag, width or precision: the common "%s", "%d", "%v".
  bool Plain() const { return !(plus || minus || sharp || space || zero) && width < 0 && prec < 0; }
};

// The common directives written straight into out, without the
// intermediate strings of FormatOne: texts by %s and %v, integers by %d and
// %v. False when a has another kind or the directive another verb.
bool AppendPlain(std::string& out, const Arg& a, char32_t verb) {
  switch (a.kind) {
    case Arg::Kind::kString:
      if (verb != 's' && verb != 'v') return false;
      out.append(a.Text());
      return true;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      if (verb != 'd' && verb != 'v') return false;
      char buf[24];
      const auto r = a.kind == Arg::Kind::kInt ? std::to_chars(buf, buf + sizeof buf, a.i)
                                               : std::to_chars(buf, buf + sizeof buf, a.u);
      out.append(buf, r.ptr);
      return true;
    }
    default:
      return false;
  }
}

// Pads body to the spec's width. Zero padding goes after a sign.
std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  size_t len = RuneCount(body);
  if (len >= static_cast<size_t>(sp.width)) return body;
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) return body + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(at, std::string(fill, '0'));
    return body;
  }
  return std::string(fill, ' ') + body;
}

std::string FormatInt(const Arg& a, const Spec& sp, char verb) {
  bool neg = a.kind == Arg::Kind::kInt && a.i < 0;
  uint64_t mag = a.kind == Arg::Kind::kInt
                     ? (neg ? ~static_cast<uint64_t>(a.i) + 1 : static_cast<uint64_t>(a.i))
                     : a.u;
  std::string digits;
  switch (verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    default:
      digits = fmt::format("{}", mag);
      break;
  }
  // Precision 0 prints no digits for zero ("%.0d"), only padding.
  if (sp.prec == 0 && mag == 0) return Pad("", sp, false);
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.sharp) {
    // Prefixes are built by concatenation: GCC 12 -O2 warns falsely (-Wrestrict,
    // PR 105651) on string::insert of a literal at the front.
    if (verb == 'x') digits = "0x" + digits;
    if (verb == 'X') digits = "0X" + digits;
    if (verb == 'b') digits = "0b" + digits;
    if (verb == 'o' && digits[0] != '0') digits = "0" + digits;  // already led by 0
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  return Pad(sign + digits, sp, sp.prec < 0);
}

std::string FormatFloatVerb(double v, bool single, const Spec& sp, char verb) {
  char form = verb == 'v' ? 'g' : static_cast<char>(verb | 0x20);
  int prec = sp.prec;
  if (prec < 0 && (form == 'e' || form == 'f')) prec = 6;
  std::string s = FormatFloat(v, form, prec, single ? 32 : 64);
  if (verb == 'E' || verb == 'G' || verb == 'F') {
    for (auto& c : s) {
      if (c == 'e') c = 'E';
    }
  }
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
  if (sp.space && !s.empty() && s[0] != '-' && s[0] != '+') s = " " + s;
  bool numeric = s.find("Inf") == std::string::npos && s.find("NaN") == std::string::npos;
  return Pad(s, sp, numeric);
}

std::string Truncate(std::string_view s, const Spec& sp) {
  if (sp.prec < 0) return std::string(s);
  size_t i = 0;
  for (int runes = 0; i < s.size() && runes < sp.prec; ++runes) i += DecodeRune(s.substr(i)).width;
  return std::string(s.substr(0, i));
}

std::string BadVerb(const Arg& a, char32_t verb);

// %c and %q of an integer: values that are no character print as U+FFFD.
char32_t RuneOf(const Arg& a) {
  if (a.kind == Arg::Kind::kInt) {
    return a.i < 0 || a.i > kMaxRune ? kRuneError : static_cast<char32_t>(a.i);
  }
  return a.u > kMaxRune ? kRuneError : static_cast<char32_t>(a.u);
}

std::string FormatOne(const Arg& a, const Spec& sp);

// Flags, width and precision apply to each element ("%3d" of {1, 2} is
// "[  1   2]").
std::string FormatList(const Arg& a, const Spec& sp) {
  std::string out = "[";
  for (size_t i = 0; i < a.list.size(); ++i) {
    if (i) out += ' ';
    out += FormatOne(a.list[i], sp);
  }
  out += ']';
  return out;
}

std::string FormatOne(const Arg& a, const Spec& sp) {
  char32_t verb = sp.verb;
  if (verb == 'T') return Pad(std::string(a.type_name), sp, false);
  if (verb == 'w') {
    if (a.kind == Arg::Kind::kNil) return "%!w(<nil>)";
    Spec s2 = sp;
    s2.verb = 'v';
    return FormatOne(a, s2);
  }
  switch (a.kind) {
    case Arg::Kind::kNil:
      if (verb == 'v' || verb == 's' || verb == 'q') {
        return verb == 'v' ? Pad("<nil>", sp, false) : BadVerb(a, verb);
      }
      return BadVerb(a, verb);
    case Arg::Kind::kBool:
      if (verb == 'v' || verb == 't') return Pad(a.b ? "true" : "false", sp, false);
      return BadVerb(a, verb);
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
      switch (verb) {
        case 'v':
        case 'd':
          return FormatInt(a, sp, 'd');
        case 'x':
        case 'X':
        case 'o':
        case 'b':
          return FormatInt(a, sp, static_cast<char>(verb));
        case 'c': {
          std::string s;
          AppendRune(s, RuneOf(a));
          return Pad(s, sp, false);
        }
        case 'q':
          return Pad(QuoteRune(RuneOf(a)), sp, false);
        default:
          return BadVerb(a, verb);
      }
    case Arg::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          return FormatFloatVerb(a.f, a.single, sp, static_cast<char>(verb));
        default:
          return BadVerb(a, verb);
      }
    case Arg::Kind::kDuration:
      switch (verb) {
        case 'v':
        case 's':
          return Pad(Truncate(FormatDuration(a.i), sp), sp, false);
        case 'q':
          return Pad(Quote(FormatDuration(a.i)), sp, false);
        case 'd':
        case 'x':
        case 'X': {
          Arg n;
          n.kind = Arg::Kind::kInt;
          n.i = a.i;
          return FormatInt(n, sp, static_cast<char>(verb));
        }
        default:
          return BadVerb(a, verb);
      }
    case Arg::Kind::kString:
      switch (verb) {
        case 'v':
          if (sp.sharp) return Pad(Quote(a.Text()), sp, false);
          [[fallthrough]];
        case 's':
          return Pad(Truncate(a.Text(), sp), sp, false);
        case 'q': {
          std::string t = Truncate(a.Text(), sp);
          return Pad(sp.plus ? QuoteASCII(t) : Quote(t), sp, false);
        }
        case 'x':
        case 'X': {
          // Precision counts input bytes here, not characters.
          std::string out;
          std::string_view t = a.Text();
          if (sp.prec >= 0 && t.size() > static_cast<size_t>(sp.prec)) t = t.substr(0, sp.prec);
          for (size_t i = 0; i < t.size(); ++i) {
            if (sp.space && i) out += ' ';
            if (sp.sharp && (sp.space || i == 0)) out += verb == 'x' ? "0x" : "0X";
            out += verb == 'x' ? fmt::format("{:02x}", static_cast<unsigned char>(t[i]))
                               : fmt::format("{:02X}", static_cast<unsigned char>(t[i]));
          }
          return Pad(out, sp, false);
        }
        default:
          return BadVerb(a, verb);
      }
    case Arg::Kind::kList:
      return FormatList(a, sp);
  }
  return BadVerb(a, verb);
}

std::string BadVerb(const Arg& a, char32_t verb) {
  std::string out = "%!";
  AppendRune(out, verb);
  out += '(';
  if (a.kind == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    Spec v;
    v.verb = 'v';
    out += FormatOne(a, v);
  }
  out += ')';
  return out;
}

// Reads the decimal number at f[i]. A number longer than Go accepts (past
// 1e6 before its last digit) is taken for garbage: i moves to the end, so the
// directive has no verb, and false is returned.
bool ParseNum(std::string_view f, size_t& i, int& num) {
  constexpr int kTooLarge = 1'000'000;
  num = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
    if (num > kTooLarge) {
      i = f.size();
      return false;
    }
    num = num * 10 + (f[i] - '0');
  }
  return true;
}

// Which operand the next directive takes: the one after the last taken,
// unless "[n]" names another. Once any index was written the operands are
// "reordered", and unused ones are no longer reported as extra.
struct Cursor {
  size_t next = 0;
  size_t nargs = 0;
  bool reordered = false;
};

// Reads "[n]" at f[i], if there is one; true when one was read. A valid
// index (1..nargs) moves the cursor; a malformed or out-of-range one clears
// good (the directive prints "%!v(BADINDEX)"). As in Go, a '[' without a
// well-formed "[digits]" consumes what the bracket spans.
bool ArgIndex(std::string_view f, size_t& i, Cursor& cur, bool& good) {
  if (i >= f.size() || f[i] != '[') return false;
  cur.reordered = true;
  size_t width = 1;
  bool ok = false;
  int n = 0;
  if (f.size() - i >= 3) {
    const size_t close = f.find(']', i + 1);
    if (close != std::string_view::npos) {
      size_t j = i + 1;
      ok = j < close && ParseNum(f, j, n) && j == close;
      width = close - i + 1;
    }
  }
  i += width;
  if (ok && n >= 1 && static_cast<size_t>(n) <= cur.nargs) {
    cur.next = static_cast<size_t>(n) - 1;
    return true;
  }
  good = false;
  return ok;
}

// Parses one directive starting after '%'. Returns false at the end of text
// (no verb). Format and OperandsOfVerb both parse with it, so they agree on
// which directive takes which operand. good is false after a bad "[n]" or
// an index placed before a width or precision ("%[2]5d").
bool ParseSpec(std::string_view f, size_t& i, Spec& sp, Cursor& cur, bool& good) {
  good = true;
  // Most directives are a bare ASCII letter ("%s", "%d").
  if (i < f.size()) {
    const char c = f[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      sp.verb = static_cast<unsigned char>(c);
      ++i;
      return true;
    }
  }
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c == '+') {
      sp.plus = true;
    } else if (c == '-') {
      sp.minus = true;
    } else if (c == '#') {
      sp.sharp = true;
    } else if (c == ' ') {
      sp.space = true;
    } else if (c == '0') {
      sp.zero = true;
    } else {
      break;
    }
  }
  bool indexed = ArgIndex(f, i, cur, good);
  if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    if (!ParseNum(f, i, sp.width)) return false;
    if (indexed) good = false;
  }
  // As in Go, a '.' that ends the format is the verb, not a precision.
  if (i + 1 < f.size() && f[i] == '.') {
    ++i;
    if (indexed) good = false;
    indexed = ArgIndex(f, i, cur, good);
    if (!ParseNum(f, i, sp.prec)) return false;
  }
  if (!indexed) ArgIndex(f, i, cur, good);
  if (i >= f.size()) return false;
  DecodedRune r = DecodeRune(f.substr(i));
  sp.verb = r.rune;
  i += r.width;
  return true;
}

}  // namespace

std::string Format(std::string_view f, std::span<const Arg> args) {
  return FormatEach(f, args, nullptr);
}

std::string FormatEach(std::string_view f, std::span<const Arg> args, OperandFilter each) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  Cursor cur;
  cur.nargs = args.size();
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    bool good;
    if (!ParseSpec(f, i, sp, cur, good)) {
      out += "%!(NOVERB)";
      break;
    }
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (!good || cur.next >= args.size()) {
      out += "%!";
      AppendRune(out, sp.verb);
      out += good ? "(MISSING)" : "(BADINDEX)";
      continue;
    }
    const Arg& a = args[cur.next++];
    if (each != nullptr) {
      std::string shown;
      if (!sp.Plain() || !AppendPlain(shown, a, sp.verb)) shown = FormatOne(a, sp);
      out += each(shown);
      continue;
    }
    if (sp.Plain() && AppendPlain(out, a, sp.verb)) continue;
    out += FormatOne(a, sp);
  }
  if (!cur.reordered && cur.next < args.size()) {
    const size_t note = out.size();
    out += "%!(EXTRA ";
    for (size_t k = cur.next; k < args.size(); ++k) {
      if (k > cur.next) out += ", ";
      out += args[k].type_name;
      out += '=';
      Spec v;
      v.verb = 'v';
      out += FormatOne(args[k], v);
    }
    out += ')';
    // The note shows the operands too.
    if (each != nullptr)
      out.replace(note, std::string::npos, each(std::string_view(out).substr(note)));
  }
  return out;
}

std::vector<size_t> OperandsOfVerb(std::string_view f, char verb, size_t nargs) {
  std::vector<size_t> out;
  Cursor cur;
  cur.nargs = nargs;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    Spec sp;
    bool good;
    if (!ParseSpec(f, i, sp, cur, good)) break;
    if (sp.verb == '%' || !good) continue;
    if (sp.verb == static_cast<unsigned char>(verb)) out.push_back(cur.next);
    ++cur.next;
  }
  return out;
}

}  // namespace text
