#include "validators/idna_tables.h"

#include <gtest/gtest.h>

namespace validators {
namespace {

// Code points per table as Unicode 8.0.0's data files give them.
TEST(IDNATables, HoldUnicode8Data) {
  struct Case {
    const char* name;
    const RangeTable& table;
    size_t code_points;
  };
  const Case cases[] = {
      {"joiningTableR", joiningTableR, 111},  {"joiningTableD", joiningTableD, 426},
      {"joiningTableT", joiningTableT, 1716}, {"joiningTableC", joiningTableC, 4},
      {"joiningTableL", joiningTableL, 3},    {"viramaCombiningClass", viramaCombiningClass, 45},
      {"bidiClassL", bidiClassL, 248475},     {"bidiClassR", bidiClassR, 4077},
      {"bidiClassAL", bidiClassAL, 1435},     {"bidiClassAN", bidiClassAN, 50},
      {"bidiClassEN", bidiClassEN, 158},      {"bidiClassES", bidiClassES, 12},
      {"bidiClassCS", bidiClassCS, 15},       {"bidiClassET", bidiClassET, 87},
      {"bidiClassON", bidiClassON, 5174},     {"bidiClassBN", bidiClassBN, 4016},
      {"bidiClassNSM", bidiClassNSM, 1578},
  };
  for (const Case& c : cases) EXPECT_EQ(c.table.CodePoints(), c.code_points) << c.name;

  EXPECT_EQ(simpleCaseFolding.Keys.size(), 1245u);
  ASSERT_EQ(simpleCaseFolding.Values.size(), 1245u);
  EXPECT_EQ(simpleCaseFolding.Keys.front(), 0x41u);
  EXPECT_EQ(simpleCaseFolding.Keys.back(), 0x118BFu);
  EXPECT_EQ(simpleCaseFolding.Lookup(0x1E9E), char32_t{0xDF});  // status S, not F
  EXPECT_EQ(simpleCaseFolding.Lookup(0x0130), std::nullopt);    // status T only
  // Added after 8.0.0, so not in the table.
  EXPECT_EQ(simpleCaseFolding.Lookup(0x1C90), std::nullopt);
  EXPECT_TRUE(bidiClassAL.Contains(0x1EE04));  // unassigned, Arabic default
  EXPECT_TRUE(bidiClassR.Contains(0x05FF));    // unassigned, Hebrew default
  EXPECT_TRUE(bidiClassET.Contains(0x20CF));
  EXPECT_TRUE(bidiClassBN.Contains(0xE0FFF));
}

// Lookups search the ranges in halves, so the generated lists must be
// ascending and disjoint, with each width on its own side of U+10000.
TEST(IDNATables, GeneratedRangesAreOrderedAndFoundAtTheirEdges) {
  const RangeTable* tables[] = {
      &joiningTableR,        &joiningTableL, &joiningTableD, &joiningTableC, &joiningTableT,
      &viramaCombiningClass, &bidiClassL,    &bidiClassR,    &bidiClassAL,   &bidiClassAN,
      &bidiClassEN,          &bidiClassES,   &bidiClassCS,   &bidiClassET,   &bidiClassON,
      &bidiClassBN,          &bidiClassNSM};
  for (const RangeTable* t : tables) {
    int64_t prev_hi = -1;
    auto check = [&](uint32_t lo, uint32_t hi, bool wide) {
      EXPECT_LE(lo, hi);
      EXPECT_LT(prev_hi, int64_t{lo});
      EXPECT_EQ(lo > 0xFFFF, wide);
      EXPECT_TRUE(t->Contains(lo) && t->Contains(hi));
      if (prev_hi + 1 < int64_t{lo}) {
        EXPECT_FALSE(t->Contains(lo - 1));
      }
      prev_hi = hi;
    };
    for (const Range16& r : t->R16) check(r.Lo, r.Hi, false);
    for (const Range32& r : t->R32) check(r.Lo, r.Hi, true);
  }
}

TEST(ClassifyRune, DerivedPropertyOfNotableCharacters) {
  using P = DerivedProperty;
  struct Case {
    char32_t c;
    P want;
  };
  const Case cases[] = {
      {U'a', P::PVALID},         {U'z', P::PVALID},        {U'0', P::PVALID},
      {U'9', P::PVALID},         {U'-', P::PVALID},        {U'_', P::PVALID},
      {U'A', P::DISALLOWED},     {U'.', P::DISALLOWED},    {U' ', P::DISALLOWED},
      {0x00DF, P::PVALID},       {0x03C2, P::PVALID},      {0x0640, P::DISALLOWED},
      {0x00B7, P::CONTEXTO},     {0x0375, P::CONTEXTO},    {0x05F3, P::CONTEXTO},
      {0x05F4, P::CONTEXTO},     {0x30FB, P::CONTEXTO},    {0x0660, P::CONTEXTO},
      {0x0669, P::CONTEXTO},     {0x06F0, P::CONTEXTO},    {0x06F9, P::CONTEXTO},
      {0x200C, P::CONTEXTJ},     {0x200D, P::CONTEXTJ},    {0xFB01, P::DISALLOWED},
      {0x00A0, P::DISALLOWED},   {0xFFFF, P::DISALLOWED},  {0xFDD0, P::DISALLOWED},
      {0x1100, P::DISALLOWED},   {0xAC00, P::PVALID},      {0x0378, P::UNASSIGNED},
      {0x10FFFD, P::DISALLOWED},  // private use is assigned
      {0xE0080, P::DISALLOWED},   // unassigned, but default-ignorable
      {0x0600, P::DISALLOWED},    // visible format character
      {0x00FC, P::PVALID},       {0x00DC, P::DISALLOWED},  {0x0301, P::PVALID},
      {0x20D0, P::DISALLOWED},   {0x1D165, P::DISALLOWED}, {0x3007, P::PVALID},
      {0x4E2D, P::PVALID},       {0xFFFD, P::DISALLOWED},  {0x2160, P::DISALLOWED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyRune(c.c), c.want) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(ClassifyRune, JoinTypesAndBidiClasses) {
  EXPECT_EQ(GetJoinType(0x0628), JoinType::D);
  EXPECT_EQ(GetJoinType(0x0627), JoinType::R);
  EXPECT_EQ(GetJoinType(0x200D), JoinType::C);
  EXPECT_EQ(GetJoinType(0x064B), JoinType::T);
  EXPECT_EQ(GetJoinType(0x200C), JoinType::None);
  EXPECT_EQ(GetJoinType(U'a'), JoinType::None);
  EXPECT_EQ(GetJoinType(0xA872), JoinType::L);
  // Values of 8.0.0, where later versions changed them.
  EXPECT_EQ(GetJoinType(0x0856), JoinType::None);
  EXPECT_EQ(GetJoinType(0x1885), JoinType::None);
  EXPECT_EQ(GetBidiClass(0x1885), BidiClass::L);
  EXPECT_EQ(GetJoinType(0x1734), JoinType::T);
  EXPECT_EQ(GetBidiClass(0x1734), BidiClass::NSM);
  EXPECT_EQ(GetJoinType(0x110BD), JoinType::T);

  EXPECT_TRUE(isVirama(0x094D));
  EXPECT_FALSE(isVirama(0x0915));
  EXPECT_EQ(GetBidiClass(U'a'), BidiClass::L);
  EXPECT_EQ(GetBidiClass(0x05D0), BidiClass::R);
  EXPECT_EQ(GetBidiClass(0x0628), BidiClass::AL);
  EXPECT_EQ(GetBidiClass(0x0663), BidiClass::AN);
  EXPECT_EQ(GetBidiClass(U'1'), BidiClass::EN);
  EXPECT_EQ(GetBidiClass(U'-'), BidiClass::ES);
  EXPECT_EQ(GetBidiClass(U'.'), BidiClass::CS);
  EXPECT_EQ(GetBidiClass(U'$'), BidiClass::ET);
  EXPECT_EQ(GetBidiClass(U'_'), BidiClass::ON);
  EXPECT_EQ(GetBidiClass(0x200C), BidiClass::BN);
  EXPECT_EQ(GetBidiClass(0x0301), BidiClass::NSM);
  EXPECT_EQ(GetBidiClass(U' '), BidiClass::Other);  // WS has no table
}

}  // namespace
}  // namespace validators
