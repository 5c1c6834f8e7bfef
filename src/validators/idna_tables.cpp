#include "validators/idna_tables.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace validators {

namespace {

constexpr Range16 kExceptionPVALID[] = {
    {0x00DF, 0x00DF}, {0x03C2, 0x03C2}, {0x06FD, 0x06FE}, {0x0F0B, 0x0F0B}, {0x3007, 0x3007}};
constexpr Range16 kExceptionDISALLOWED[] = {
    {0x0640, 0x0640}, {0x07FA, 0x07FA}, {0x302E, 0x302F}, {0x3031, 0x3035}, {0x303B, 0x303B}};
constexpr Range16 kExceptionCONTEXTO[] = {
    {0x00B7, 0x00B7}, {0x0375, 0x0375}, {0x05F3, 0x05F4}, {0x30FB, 0x30FB}};
constexpr Range16 kArabicIndicDigits[] = {{0x0660, 0x0669}};
constexpr Range16 kExtendedArabicIndicDigits[] = {{0x06F0, 0x06F9}};
// The Arabic-Indic digits of both kinds, in one ascending list.
constexpr Range16 kExceptionCONTEXTODigits[] = {{0x0660, 0x0669}, {0x06F0, 0x06F9}};
// The low line is allowed in labels besides RFC 5892's letters, digits and
// hyphen; upper-case letters are not here (they are unstable).
constexpr Range16 kLDH[] = {{0x002D, 0x002D}, {0x0030, 0x0039}, {0x005F, 0x005F}, {0x0061, 0x007A}};
constexpr Range16 kIgnorableBlocks16[] = {{0x20D0, 0x20FF}};
constexpr Range32 kIgnorableBlocks32[] = {{0x1D100, 0x1D1FF}, {0x1D200, 0x1D24F}};
// Visible format characters, left out of Default_Ignorable_Code_Point.
constexpr Range16 kExceptionsForDefaultIgnorable16[] = {
    {0x0600, 0x0605}, {0x06DD, 0x06DD}, {0x070F, 0x070F}};
constexpr Range32 kExceptionsForDefaultIgnorable32[] = {{0x110BD, 0x110BD}};

// Conjoining leading, vowel and trailing jamo; unsorted and overlapping, so
// searched in full.
constexpr std::array<Range16, 6> kHangulSyllableType = {{{0x1100, 0x11FF},
                                                         {0xA960, 0xA97C},
                                                         {0x1160, 0x11A7},
                                                         {0xD7B0, 0xD7C6},
                                                         {0x11A8, 0x11FF},
                                                         {0xD7CB, 0xD7FB}}};

template <class R>
bool InRanges(std::span<const R> ranges, uint32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](uint32_t v, const R& r) { return v < r.Lo; });
  return it != ranges.begin() && c <= std::prev(it)->Hi;
}

const icu::Normalizer2& NFKC() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFKCInstance(status);
    // ICU's own data is linked in: failing here is a broken build.
    if (U_FAILURE(status) || p == nullptr) std::abort();
    return p;
  }();
  return *n;
}

// ICU's counterparts of the binary properties of Unicode's property list.
// Other_Default_Ignorable_Code_Point is not exposed; for code points of no
// category Default_Ignorable_Code_Point holds exactly where it does.
constexpr UProperty kAssignedProperties[] = {
    UCHAR_ASCII_HEX_DIGIT,
    UCHAR_BIDI_CONTROL,
    UCHAR_DASH,
    UCHAR_DEFAULT_IGNORABLE_CODE_POINT,
    UCHAR_DEPRECATED,
    UCHAR_DIACRITIC,
    UCHAR_EXTENDER,
    UCHAR_HEX_DIGIT,
    UCHAR_HYPHEN,
    UCHAR_IDS_BINARY_OPERATOR,
    UCHAR_IDS_TRINARY_OPERATOR,
    UCHAR_IDEOGRAPHIC,
    UCHAR_JOIN_CONTROL,
    UCHAR_LOGICAL_ORDER_EXCEPTION,
    UCHAR_NONCHARACTER_CODE_POINT,
    UCHAR_PATTERN_SYNTAX,
    UCHAR_PATTERN_WHITE_SPACE,
    UCHAR_PREPENDED_CONCATENATION_MARK,
    UCHAR_QUOTATION_MARK,
    UCHAR_RADICAL,
    UCHAR_REGIONAL_INDICATOR,
    UCHAR_S_TERM,
    UCHAR_SOFT_DOTTED,
    UCHAR_TERMINAL_PUNCTUATION,
    UCHAR_UNIFIED_IDEOGRAPH,
    UCHAR_VARIATION_SELECTOR,
    UCHAR_WHITE_SPACE,
};

bool HasCategory(char32_t c, uint32_t mask) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

}  // namespace

bool RangeTable::Contains(char32_t c) const {
  if (c <= 0xFFFF) return InRanges(R16, c);
  return InRanges(R32, c);
}

size_t RangeTable::CodePoints() const {
  size_t n = 0;
  for (const Range16& r : R16) n += size_t{r.Hi} - r.Lo + 1;
  for (const Range32& r : R32) n += size_t{r.Hi} - r.Lo + 1;
  return n;
}

std::optional<char32_t> CaseFoldingTable::Lookup(char32_t c) const {
  auto it = std::lower_bound(Keys.begin(), Keys.end(), static_cast<uint32_t>(c));
  if (it == Keys.end() || *it != c) return std::nullopt;
  return static_cast<char32_t>(Values[static_cast<size_t>(it - Keys.begin())]);
}

constexpr RangeTable exceptionpPVALID{kExceptionPVALID, {}};
constexpr RangeTable exceptionpDISALLOWED{kExceptionDISALLOWED, {}};
constexpr RangeTable exceptionpCONTEXTOPPVALID{kExceptionCONTEXTO, {}};
constexpr RangeTable exceptionpCONTEXTOPDISALLOWED{kExceptionCONTEXTODigits, {}};
constexpr RangeTable arabicIndicDigits{kArabicIndicDigits, {}};
constexpr RangeTable extendedArabicIndicDigits{kExtendedArabicIndicDigits, {}};
constexpr RangeTable ldhpoints{kLDH, {}};
constexpr RangeTable ignorableBlocksTable{kIgnorableBlocks16, kIgnorableBlocks32};
constexpr RangeTable exceptionsForDefaultIgnorable{kExceptionsForDefaultIgnorable16,
                                                   kExceptionsForDefaultIgnorable32};

std::optional<DerivedProperty> exceptions(char32_t c) {
  if (exceptionpPVALID.Contains(c)) return DerivedProperty::PVALID;
  if (exceptionpDISALLOWED.Contains(c)) return DerivedProperty::DISALLOWED;
  if (exceptionpCONTEXTOPPVALID.Contains(c) || exceptionpCONTEXTOPDISALLOWED.Contains(c)) {
    return DerivedProperty::CONTEXTO;
  }
  return std::nullopt;
}

std::optional<DerivedProperty> gackwardCompatible(char32_t) { return std::nullopt; }

bool unassigned(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_charType(cp) != U_UNASSIGNED) return false;
  for (UProperty p : kAssignedProperties) {
    if (u_hasBinaryProperty(cp, p)) return false;
  }
  return true;
}

bool isLDH(char32_t c) { return ldhpoints.Contains(c); }

bool joinControl(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL);
}

char32_t ToNFKC(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = NFKC().normalize(icu::UnicodeString(static_cast<UChar32>(c)), status);
  // Normalising one valid code point cannot fail; keep c if it ever does.
  if (U_FAILURE(status) || out.isEmpty()) return c;
  return static_cast<char32_t>(out.char32At(0));
}

bool unstable(char32_t c) {
  char32_t b = ToNFKC(c);
  if (std::optional<char32_t> folded = simpleCaseFolding.Lookup(b)) {
    return c != ToNFKC(*folded);
  }
  return c != b;
}

bool ignorableProperties(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  bool ignorable = u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE) ||
                   u_hasBinaryProperty(cp, UCHAR_NONCHARACTER_CODE_POINT) ||
                   u_hasBinaryProperty(cp, UCHAR_VARIATION_SELECTOR) ||
                   HasCategory(c, U_GC_CF_MASK) ||
                   // ICU has no Other_Default_Ignorable_Code_Point, but it is
                   // a subset of Default_Ignorable_Code_Point, whose remaining
                   // members are format characters and selectors: the union
                   // is the same either way.
                   u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  return ignorable && !exceptionsForDefaultIgnorable.Contains(c);
}

bool ignorableBlocks(char32_t c) { return ignorableBlocksTable.Contains(c); }

bool oldHangulJamo(char32_t c) {
  if (!HasCategory(c, U_GC_L_MASK)) return false;
  return std::any_of(kHangulSyllableType.begin(), kHangulSyllableType.end(),
                     [c](const Range16& r) { return c >= r.Lo && c <= r.Hi; });
}

bool letterDigits(char32_t c) {
  return HasCategory(c, U_GC_LL_MASK | U_GC_LU_MASK | U_GC_LO_MASK | U_GC_ND_MASK | U_GC_LM_MASK |
                            U_GC_MN_MASK | U_GC_MC_MASK);
}

DerivedProperty classifyRune(char32_t c) {
  if (auto v = exceptions(c)) return *v;
  if (auto v = gackwardCompatible(c)) return *v;
  if (unassigned(c)) return DerivedProperty::UNASSIGNED;
  if (isLDH(c)) return DerivedProperty::PVALID;
  if (joinControl(c)) return DerivedProperty::CONTEXTJ;
  if (unstable(c) || ignorableProperties(c) || ignorableBlocks(c)) {
    return DerivedProperty::DISALLOWED;
  }
  if (oldHangulJamo(c)) return DerivedProperty::DISALLOWED;
  if (letterDigits(c)) return DerivedProperty::PVALID;
  return DerivedProperty::DISALLOWED;
}

JoinType GetJoinType(char32_t c) {
  if (joiningTableR.Contains(c)) return JoinType::R;
  if (joiningTableL.Contains(c)) return JoinType::L;
  if (joiningTableD.Contains(c)) return JoinType::D;
  if (joiningTableC.Contains(c)) return JoinType::C;
  if (joiningTableT.Contains(c)) return JoinType::T;
  return JoinType::None;
}

BidiClass GetBidiClass(char32_t c) {
  static constexpr std::pair<const RangeTable*, BidiClass> kTables[] = {
      {&bidiClassL, BidiClass::L},   {&bidiClassR, BidiClass::R},    {&bidiClassAL, BidiClass::AL},
      {&bidiClassAN, BidiClass::AN}, {&bidiClassEN, BidiClass::EN},  {&bidiClassES, BidiClass::ES},
      {&bidiClassCS, BidiClass::CS}, {&bidiClassET, BidiClass::ET},  {&bidiClassON, BidiClass::ON},
      {&bidiClassBN, BidiClass::BN}, {&bidiClassNSM, BidiClass::NSM}};
  for (const auto& [table, cls] : kTables) {
    if (table->Contains(c)) return cls;
  }
  return BidiClass::Other;
}

bool isVirama(char32_t c) { return viramaCombiningClass.Contains(c); }

}  // namespace validators
