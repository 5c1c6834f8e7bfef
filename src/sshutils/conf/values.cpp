#include "sshutils/conf/values.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "sshutils/conf/parse_error.h"
#include "sshutils/conf/strings.h"

namespace sshutils::conf {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr char kSizeChars[] = "only numbers and an optional size specifier (k|m|g) allowed";
constexpr char kNotNumeric[] = "field must be numeric";
constexpr char kDurationChars[] = "only numbers and an optional time specifier (s|m|h|d|w) allowed";

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An unsigned decimal number of digits only; nothing for empty or overflow.
std::optional<uint64_t> ReadUnsigned(std::string_view digits) {
  uint64_t v = 0;
  if (digits.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// a * b + c within int64, or nothing.
std::optional<int64_t> MulAdd(uint64_t a, int64_t b, int64_t c) {
  if (a > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  int64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(a), b, &product)) return std::nullopt;
  if (__builtin_add_overflow(product, c, &sum)) return std::nullopt;
  return sum;
}

// Splits "host:port", "[host]:port"; "address A: why" on a malformed form.
errors::Status SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("address %s: %s", hp, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  size_t j = 0, k = 0;
  if (!hp.empty() && hp.front() == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  port = hp.substr(i + 1);
  return {};
}

}  // namespace

std::string DeQuote(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

errors::Status Size::Parse(std::string_view text) {
  std::string digits;
  int64_t multiplier = 1;
  for (char raw : text) {
    const char c = LowerASCII(raw);
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == 'k') {
      multiplier = int64_t{1} << 10;
    } else if (c == 'm') {
      multiplier = int64_t{1} << 20;
    } else if (c == 'g') {
      multiplier = int64_t{1} << 30;
    } else {
      return errors::Fail(NewLexemeError(kSizeChars));
    }
  }
  std::optional<uint64_t> n = ReadUnsigned(digits);
  if (!n) return errors::Fail(NewLexemeError(kNotNumeric));
  std::optional<int64_t> v = MulAdd(*n, multiplier, 0);
  if (!v) return errors::Fail(NewLexemeError("size is too large"));
  V = *v;
  original = std::string(text);
  return {};
}

std::string Size::String() const {
  if (original) return *original;
  if (V < 0) return "";
  static constexpr const char* kSuffix[] = {"", "k", "m", "g"};
  int64_t v = V;
  int divisions = 0;
  while (divisions < 3 && v % 1024 == 0) {
    v /= 1024;
    ++divisions;
  }
  return fmt::format("{}{}", v, kSuffix[divisions]);
}

uint64_t Size::Bytes() const { return V < 0 ? 0 : static_cast<uint64_t>(V); }

errors::Status Duration::Parse(std::string_view text) {
  if (text.empty()) return errors::Fail(NewLexemeError("Duration cannot be empty"));
  std::string digits;
  int64_t total = 0;
  auto add = [&](int64_t unit_seconds) -> errors::Status {
    std::optional<uint64_t> n = ReadUnsigned(digits);
    if (!n) return errors::Fail(NewLexemeError(kNotNumeric));
    std::optional<int64_t> sum = MulAdd(*n, unit_seconds * kNanosPerSecond, total);
    if (!sum) return errors::Fail(NewLexemeError("duration is too large"));
    total = *sum;
    digits.clear();
    return {};
  };
  // The whole text is checked first, so that a stray character is named as
  // such even when a unit letter without digits comes before it ("maybe").
  for (char raw : text) {
    const char c = LowerASCII(raw);
    if ((c < '0' || c > '9') && std::string_view("wdhms").find(c) == std::string_view::npos) {
      return errors::Fail(NewLexemeError(kDurationChars));
    }
  }
  for (char raw : text) {
    const char c = LowerASCII(raw);
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      continue;
    }
    int64_t unit = 0;
    switch (c) {
      case 'w':
        unit = 604800;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      default:
        unit = 1;
        break;  // s
    }
    if (auto st = add(unit); !st) return st;
  }
  if (!digits.empty()) {
    if (auto st = add(1); !st) return st;
  }
  V = total;
  original = std::string(text);
  return {};
}

std::string Duration::String() const {
  if (original) return *original;
  static constexpr struct {
    int64_t seconds;
    char letter;
  } kUnits[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  std::string out;
  int64_t left = V / kNanosPerSecond;
  for (const auto& u : kUnits) {
    if (left >= u.seconds) {
      out += fmt::format("{}{}", left / u.seconds, u.letter);
      left %= u.seconds;
    }
  }
  return out;
}

int64_t Duration::Seconds() const { return V / kNanosPerSecond; }

errors::Status RekeyLimit::Parse(std::string_view text) {
  std::vector<std::string_view> words = Fields(text);
  if (words.empty()) return errors::Fail(NewLexemeError("RekeyLimit cannot be empty"));
  if (words.size() > 2) {
    return errors::Fail(NewLexemeError("RekeyLimit must be a size and an optional duration"));
  }
  Size s;
  if (auto st = s.Parse(words[0]); !st) return st;
  size = s;
  duration.reset();
  if (words.size() == 2) {
    Duration d;
    if (ToLower(words[1]) == "none") {
      d.V = -1;
      d.original = std::string(words[1]);
    } else if (auto st = d.Parse(words[1]); !st) {
      return st;
    }
    duration = d;
  }
  return {};
}

std::string RekeyLimit::String() const {
  const std::string size_text = size ? size->String() : "";
  if (!duration) return size_text;
  if (duration->V < 0) {
    if (!size || size->V < 0) return "default none";
    return size_text + " none";
  }
  return size_text + " " + duration->String();
}

uint64_t RekeyLimit::Bytes() const { return size ? size->Bytes() : 0; }

int64_t RekeyLimit::Seconds() const { return duration ? duration->Seconds() : -1; }

errors::Status HostPort::Parse(std::string_view text) {
  Wildcard = false;
  Host.clear();
  std::string port_text;
  if (text.find(':') == std::string_view::npos) {
    port_text = text;
  } else {
    std::string host;
    if (auto st = SplitHostPort(text, host, port_text); !st) return st;
    if (host.empty() || host == "*" || host == "0.0.0.0" || host == "::") {
      Wildcard = true;
    } else {
      Host = std::move(host);
    }
  }
  std::optional<int64_t> n =
      ParseDecimal(port_text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!n) return errors::Fail(errors::Errorf("invalid port %q", port_text));
  Port = static_cast<int>(*n);
  return {};
}

std::string HostPort::String() const {
  if (!Host.empty()) {
    if (Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Host, Port);
    return fmt::format("{}:{}", Host, Port);
  }
  if (Wildcard) return fmt::format("*:{}", Port);
  return std::to_string(Port);
}

std::string ForwardPartString(const ForwardPart& p) {
  return std::visit([](const auto& part) { return part.String(); }, p);
}

errors::Status Forward::Parse(std::string_view text) {
  std::vector<std::string_view> words = Fields(text);
  if (words.size() != 2) {
    return errors::Fail(NewLexemeError("Forwarding specification must contain 2 fields"));
  }
  if (words[0].front() == '/') {
    Listen = UnixSocketForwardPart{std::string(words[0])};
  } else {
    HostPort hp;
    if (!hp.Parse(words[0])) {
      return errors::Fail(
          NewLexemeError("First argument of Forwarding specification must be host:port, port, or "
                         "/path/to/unix.socket"));
    }
    Listen = hp;
  }
  if (words[1].front() == '/') {
    Connect = UnixSocketForwardPart{std::string(words[1])};
  } else {
    HostPort hp;
    if (!hp.Parse(words[1])) {
      return errors::Fail(
          NewLexemeError("Second argument of a Forwarding specification must be host:port or "
                         "/path/to/unix.socket"));
    }
    if (hp.Host.empty()) {
      return errors::Fail(
          NewLexemeError("Second argument of a Forwarding specification must include an address"));
    }
    Connect = hp;
  }
  return {};
}

std::string Forward::String() const {
  return ForwardPartString(Listen) + " " + ForwardPartString(Connect);
}

errors::Status ControlPersist::Parse(std::string_view text) {
  const std::string lower = ToLower(text);
  if (lower == "no" || lower == "yes") {
    duration = Duration{lower == "no" ? -1 : 0, std::string(text)};
    return {};
  }
  Duration d;
  if (auto st = d.Parse(text); !st) {
    return errors::Fail(
        NewLexemeError("ControlPersist must specify a duration: " + st.error().Message()));
  }
  duration = d;
  return {};
}

std::string ControlPersist::String() const {
  if (!duration.original) {
    if (duration.V < 0) return "no";
    if (duration.V == 0) return "yes";
  }
  return duration.String();
}

}  // namespace sshutils::conf
