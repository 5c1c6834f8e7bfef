#include "validators/hostname.h"

#include <arpa/inet.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <cstdlib>
#include <vector>

#include "validators/idna_tables.h"
#include "validators/punycode.h"
#include "validators/runes.h"

namespace validators {

namespace {

constexpr std::string_view kInvalidType = "invalid type";
constexpr std::string_view kInvalidHostname = "invalid hostname: %s";
constexpr std::string_view kPunycodeError = "punycode error: %s";
constexpr std::string_view kPunycodeTooLong = "punycode translation exceeds maximum length";
constexpr std::string_view kInvalidIPAddress = "invalid ip address";
constexpr std::string_view kNullLabel = "%s: Cannot contain non-terminating null label";
constexpr std::string_view kNameAndLabelError = "%s: %s";
constexpr std::string_view kLabelTooLong = "label too long";
constexpr std::string_view kDisallowedContext = "disallowed based on context";
constexpr std::string_view kDisallowedValue = "disallowed value '%c'";
constexpr std::string_view kUnassigned = "unassigned";
constexpr std::string_view kLeadingTrailingHyphen = "leading or trailing hyphen";
constexpr std::string_view kConsecutiveHyphens = "Consecutive hyphens";
constexpr std::string_view kBidiFirst = "Invalid Bidi class for first character of label";
constexpr std::string_view kBidiLTR = "Invalid bidi for LTR label";
constexpr std::string_view kBidiRTL = "Invalid bidi for RTL label";
constexpr std::string_view kBidiANAndEN = "label cannot have both AN and EN Bidi";
constexpr std::string_view kBidiRTLEnd = "Invalid termination for RTL label";
constexpr std::string_view kBidiLTREnd = "Invalid termination for LTR label (%.4X)";

errors::Result<Validated> Reject(std::string_view format) {
  return errors::Fail(AsError(NewValidationError(format)));
}
template <class... Args>
errors::Result<Validated> Reject(std::string_view format, const Args&... args) {
  return errors::Fail(AsError(NewValidationError(format, args...)));
}

using detail::DecodeUTF8;
using detail::EncodeUTF8;

std::u32string NFC(std::u32string_view runes) {
  static const icu::Normalizer2* nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    // ICU's data is linked into the program: failing here is a broken build.
    if (U_FAILURE(status) || n == nullptr) std::abort();
    return n;
  }();
  icu::UnicodeString in;
  for (char32_t c : runes) in.append(static_cast<UChar32>(c));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normal = nfc->normalize(in, status);
  // The input holds scalar values only; keep it as it is if ICU still fails.
  if (U_FAILURE(status)) return std::u32string(runes);
  std::u32string out;
  out.reserve(runes.size());
  for (int32_t i = 0; i < normal.length();) {
    UChar32 c = normal.char32At(i);
    out += static_cast<char32_t>(c);
    i += U16_LENGTH(c);
  }
  return out;
}

constexpr unsigned Bit(BidiClass b) { return 1u << static_cast<unsigned>(b); }
// The classes RFC 5893 rules 5 and 2 allow in left-to-right and right-to-left
// labels.
constexpr unsigned kLTRClasses = Bit(BidiClass::L) | Bit(BidiClass::EN) | Bit(BidiClass::ES) |
                                 Bit(BidiClass::CS) | Bit(BidiClass::ET) | Bit(BidiClass::ON) |
                                 Bit(BidiClass::BN) | Bit(BidiClass::NSM);
constexpr unsigned kRTLClasses = (kLTRClasses & ~Bit(BidiClass::L)) | Bit(BidiClass::R) |
                                 Bit(BidiClass::AL) | Bit(BidiClass::AN);

bool IsHyphen(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_HYPHEN); }

bool IsScript(char32_t c, UScriptCode script) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == script && U_SUCCESS(status);
}

bool AnyIn(std::u32string_view label, const RangeTable& table) {
  for (char32_t c : label) {
    if (table.Contains(c)) return true;
  }
  return false;
}

// Both the address families' parsers refuse brackets, ports, zones, prefix
// lengths and leading zeros in IPv4 parts.
bool IsIPAddress(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return false;
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

}  // namespace

std::optional<std::string> RFC5891DNSIgnoreCase(std::string_view name) {
  std::u32string runes = NFC(DecodeUTF8(name));
  for (char32_t& c : runes) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return RFC5891DNS(EncodeUTF8(runes));
}

std::optional<std::string> RFC5891DNS(std::string_view name) {
  std::u32string normal = NFC(DecodeUTF8(name));
  bool plain = true;
  for (char32_t c : normal) plain = plain && (c == U'.' || isLDH(c));

  bool seen_empty = false;
  size_t start = 0;
  while (start <= normal.size()) {
    size_t dot = normal.find(U'.', start);
    if (dot == std::u32string::npos) dot = normal.size();
    std::u32string_view label(normal.data() + start, dot - start);
    start = dot + 1;
    if (seen_empty) return text::Sprintf(kNullLabel, name);
    if (label.empty()) {
      seen_empty = true;
      continue;
    }
    std::optional<std::string> err = RFC5892(label);
    if (!err) err = verifyRFC5891_4_2_3_1(label);
    if (!err && !plain) err = verifyRFC5891_4_2_3_3(label);
    if (err) return text::Sprintf(kNameAndLabelError, name, *err);
  }
  return std::nullopt;
}

std::optional<std::string> RFC5892(std::u32string_view label) {
  if (label.size() > kMaxLabelCharacters) return std::string(kLabelTooLong);
  for (size_t i = 0; i < label.size(); ++i) {
    switch (classifyRune(label[i])) {
      case DerivedProperty::PVALID:
        break;
      case DerivedProperty::CONTEXTJ:
      case DerivedProperty::CONTEXTO:
        if (!ContextualRules(label, i)) return std::string(kDisallowedContext);
        break;
      case DerivedProperty::DISALLOWED:
        return text::Sprintf(kDisallowedValue, label[i]);
      case DerivedProperty::UNASSIGNED:
        return std::string(kUnassigned);
    }
  }
  return std::nullopt;
}

bool ContextualRules(std::u32string_view label, size_t pos) {
  if (pos >= label.size()) return false;
  const char32_t c = label[pos];
  // A missing neighbour satisfies no test.
  std::optional<char32_t> before, after;
  if (pos > 0) before = label[pos - 1];
  if (pos + 1 < label.size()) after = label[pos + 1];

  if (c == 0x00B7)
    return pos > 0 && pos + 1 < label.size() && label[pos - 1] == U'l' && label[pos + 1] == U'l';
  if (c == 0x0375) return after && IsScript(*after, USCRIPT_GREEK);
  if (c == 0x05F3 || c == 0x05F4) return before && IsScript(*before, USCRIPT_HEBREW);
  if (c == 0x200C) return (before && isVirama(*before)) || ZeroWidthNonJoiner(label, pos);
  if (c == 0x200D) return before && isVirama(*before);
  if (c == 0x30FB) {
    for (char32_t o : label) {
      if (IsScript(o, USCRIPT_HIRAGANA) || IsScript(o, USCRIPT_KATAKANA) ||
          IsScript(o, USCRIPT_HAN)) {
        return true;
      }
    }
    return false;
  }
  if (arabicIndicDigits.Contains(c)) return !AnyIn(label, extendedArabicIndicDigits);
  if (extendedArabicIndicDigits.Contains(c)) return !AnyIn(label, arabicIndicDigits);
  return false;
}

bool ZeroWidthNonJoiner(std::u32string_view label, size_t pos) {
  if (pos >= label.size()) return false;
  bool left = false;
  for (size_t i = pos; i-- > 0;) {
    JoinType t = GetJoinType(label[i]);
    if (t == JoinType::T) continue;
    left = t == JoinType::L || t == JoinType::D;
    break;
  }
  if (!left) return false;
  for (size_t i = pos + 1; i < label.size(); ++i) {
    JoinType t = GetJoinType(label[i]);
    if (t == JoinType::T) continue;
    return t == JoinType::R || t == JoinType::D;
  }
  return false;
}

std::optional<std::string> verifyRFC5891_4_2_3_1(std::u32string_view label) {
  if (label.empty()) return std::nullopt;
  if (IsHyphen(label.front()) || IsHyphen(label.back())) {
    return std::string(kLeadingTrailingHyphen);
  }
  if (label.size() >= 4 && IsHyphen(label[2]) && IsHyphen(label[3])) {
    return std::string(kConsecutiveHyphens);
  }
  return std::nullopt;
}

std::optional<std::string> verifyRFC5891_4_2_3_3(std::u32string_view label) {
  if (label.empty()) return std::nullopt;
  using B = BidiClass;
  const B first = GetBidiClass(label.front());
  bool rtl;
  if (first == B::L) {
    rtl = false;
  } else if (first == B::R || first == B::AL) {
    rtl = true;
  } else {
    return std::string(kBidiFirst);
  }

  bool seen_an = false, seen_en = false;
  for (char32_t c : label) {
    const B cls = GetBidiClass(c);
    if (!rtl) {
      if ((kLTRClasses & Bit(cls)) == 0) return std::string(kBidiLTR);
      continue;
    }
    if ((kRTLClasses & Bit(cls)) == 0) return std::string(kBidiRTL);
    if ((cls == B::EN && seen_an) || (cls == B::AN && seen_en)) return std::string(kBidiANAndEN);
    seen_an = seen_an || cls == B::AN;
    seen_en = seen_en || cls == B::EN;
  }

  // Only the last character that is not a non-spacing mark ends the label.
  size_t end = label.size();
  while (end > 0 && GetBidiClass(label[end - 1]) == B::NSM) --end;
  if (end == 0) return std::string(rtl ? kBidiRTLEnd : kBidiLTREnd);
  const char32_t last = label[end - 1];
  const B cls = GetBidiClass(last);
  if (rtl) {
    if (cls != B::R && cls != B::AL && cls != B::EN && cls != B::AN)
      return std::string(kBidiRTLEnd);
  } else if (cls != B::L && cls != B::EN) {
    return text::Sprintf(kBidiLTREnd, static_cast<uint32_t>(last));
  }
  return std::nullopt;
}

errors::Result<Validated> HostNameValidator::Validate(const std::any& value) const {
  std::optional<std::string_view> name = TextOf(value);
  if (!name) return Reject(kInvalidType);
  if (std::optional<std::string> err = RFC5891DNSIgnoreCase(*name)) {
    return Reject(kInvalidHostname, *err);
  }
  // The caller's text as given, not the lower-cased form that was checked.
  errors::Result<std::string> ascii = ToASCII(*name);
  if (!ascii) return Reject(kPunycodeError, ascii.error().Message());
  if (ascii->size() > kMaxASCIIHostNameLength) return Reject(kPunycodeTooLong);
  return Validated(std::in_place, value);
}

errors::Result<Validated> IPValidator::Validate(const std::any& value) const {
  std::optional<std::string_view> s = TextOf(value);
  if (!s) return Reject(kInvalidType);
  if (!IsIPAddress(*s)) return Reject(kInvalidIPAddress);
  return Validated(std::in_place, value);
}

errors::Result<Validated> HostnameOrIpValidator::Validate(const std::any& value) const {
  if (auto r = IPValidator().Validate(value)) return r;
  return HostNameValidator().Validate(value);
}

}  // namespace validators
