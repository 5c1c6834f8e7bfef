// The IDNA 2008 code-point data of the host-name validator: the derived
// property of RFC 5892 (classifyRune) and the lookups of the contextual and
// right-to-left rules (joining types, viramas, bidirectional classes). The
// package's own tables hold Unicode 8.0.0 data; general categories, scripts,
// binary properties and NFKC come from ICU at its own version. Everything is
// constant after load: any thread may look up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace validators {

// A set of code points as ascending, disjoint ranges, those below U+10000
// kept apart from those above.
struct Range16 {
  uint16_t Lo, Hi;
};
struct Range32 {
  uint32_t Lo, Hi;
};
struct RangeTable {
  std::span<const Range16> R16;
  std::span<const Range32> R32;

  bool Contains(char32_t c) const;
  size_t Ranges() const { return R16.size() + R32.size(); }
  size_t CodePoints() const;
};

// Simple case folding (statuses C and S) as parallel lists, keys ascending.
struct CaseFoldingTable {
  std::span<const uint32_t> Keys;
  std::span<const uint32_t> Values;

  std::optional<char32_t> Lookup(char32_t c) const;
};

// Generated from ICU restricted to Unicode 8.0.0's characters.
extern const RangeTable joiningTableR, joiningTableL, joiningTableD, joiningTableC, joiningTableT;
extern const RangeTable viramaCombiningClass;
extern const RangeTable bidiClassL, bidiClassR, bidiClassAL, bidiClassAN, bidiClassEN, bidiClassES,
    bidiClassCS, bidiClassET, bidiClassON, bidiClassBN, bidiClassNSM;
extern const CaseFoldingTable simpleCaseFolding;

// Written out as RFC 5892 and the validator's label rules give them.
extern const RangeTable exceptionpPVALID, exceptionpDISALLOWED, exceptionpCONTEXTOPPVALID,
    exceptionpCONTEXTOPDISALLOWED, arabicIndicDigits, extendedArabicIndicDigits, ldhpoints,
    ignorableBlocksTable, exceptionsForDefaultIgnorable;

// The five values of RFC 5892's derived property.
enum class DerivedProperty { PVALID, CONTEXTJ, CONTEXTO, DISALLOWED, UNASSIGNED };

// Unicode joining types; None for code points in no joining table.
enum class JoinType { None, R, L, D, C, T };

// The bidirectional classes the Bidi Rule looks at; Other for the rest.
enum class BidiClass { Other, L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM };

// RFC 5892 section 3, first match wins.
DerivedProperty classifyRune(char32_t c);

// RFC 5892 section 2.6: PVALID, DISALLOWED or CONTEXTO; nullopt when c is
// no exception.
std::optional<DerivedProperty> exceptions(char32_t c);
// Section 2.7 BackwardCompatible is empty: always nullopt.
std::optional<DerivedProperty> gackwardCompatible(char32_t c);
// In no general category and no binary property of ICU. Private use,
// surrogates and noncharacters count as assigned.
bool unassigned(char32_t c);
bool isLDH(char32_t c);
bool joinControl(char32_t c);
// The first code point of the NFKC form of c alone.
char32_t ToNFKC(char32_t c);
// Section 2.2 with simple case folding and first code points.
bool unstable(char32_t c);
// Section 2.3, Default_Ignorable_Code_Point approximated by its parts.
bool ignorableProperties(char32_t c);
bool ignorableBlocks(char32_t c);
bool oldHangulJamo(char32_t c);
bool letterDigits(char32_t c);

JoinType GetJoinType(char32_t c);
BidiClass GetBidiClass(char32_t c);
bool isVirama(char32_t c);

}  // namespace validators
