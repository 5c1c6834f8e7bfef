// Writes the IDNA code-point tables of the host-name validator as a C++
// source. The tables must hold the data of Unicode 8.0.0 while the machine's
// ICU carries a later version, so every character is taken as ICU describes
// it only when its Age is 8.0 or less; a character assigned later (or not at
// all) gets the value an unassigned code point had in 8.0.0. Run at build
// time: idnagen OUTPUT.cpp
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr UChar32 kMaxCodePoint = 0x10FFFF;

// Assigned in Unicode 8.0.0 or earlier. ICU gives Age 0.0 to code points it
// has not seen assigned.
bool AssignedBy8(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  if (age[0] == 0 && age[1] == 0) return false;
  return age[0] < 8 || (age[0] == 8 && age[1] == 0);
}

struct Span {
  UChar32 lo, hi;
};

bool InAny(UChar32 c, std::initializer_list<Span> spans) {
  for (const Span& s : spans) {
    if (c >= s.lo && c <= s.hi) return true;
  }
  return false;
}

// The Bidi_Class that Unicode 8.0.0 gave a code point it had not assigned:
// the block defaults of its derived Bidi_Class data, BN for unassigned
// default-ignorable code points and noncharacters, L elsewhere.
UCharDirection Unassigned8BidiClass(UChar32 c) {
  // Noncharacters and the unassigned default-ignorables (U+2065, U+FFF0..,
  // U+E0000..U+E0FFF) are unassigned still, and ICU marks them the same.
  UVersionInfo age;
  u_charAge(c, age);
  bool unassigned_now = age[0] == 0 && age[1] == 0;
  if (u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT) ||
      (unassigned_now && u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))) {
    return U_BOUNDARY_NEUTRAL;
  }
  // The Arabic ranges first: U+1EE00..U+1EEFF lies inside a wider R range.
  if (InAny(c, {{0x0600, 0x07BF},
                {0x08A0, 0x08FF},
                {0xFB50, 0xFDCF},
                {0xFDF0, 0xFDFF},
                {0xFE70, 0xFEFF},
                {0x1EE00, 0x1EEFF}})) {
    return U_RIGHT_TO_LEFT_ARABIC;
  }
  if (InAny(c, {{0x0590, 0x05FF},
                {0x07C0, 0x089F},
                {0xFB1D, 0xFB4F},
                {0x10800, 0x10FFF},
                {0x1E800, 0x1EFFF}})) {
    return U_RIGHT_TO_LEFT;
  }
  if (InAny(c, {{0x20A0, 0x20CF}})) return U_EUROPEAN_NUMBER_TERMINATOR;
  return U_LEFT_TO_RIGHT;
}

// Characters of Unicode 8.0.0 whose joining type or bidirectional class
// changed in a later version, so ICU's values are not 8.0.0's. Found by
// comparing with the 9.0.0 character database and with the sizes of 8.0.0's
// tables.
constexpr UCharDirection kAsICU = U_CHAR_DIRECTION_COUNT;
struct Changed {
  UChar32 lo, hi;
  int32_t joining_type;
  UCharDirection bidi;  // kAsICU: unchanged
};
constexpr Changed kChangedSince8[] = {
    // Three Mandaic letters became right-joining; they were non-joining.
    {0x0856, 0x0858, U_JT_NON_JOINING, kAsICU},
    // The Hanunoo pamudpod became a spacing mark; it was a non-spacing one.
    {0x1734, 0x1734, U_JT_TRANSPARENT, U_DIR_NON_SPACING_MARK},
    // The Mongolian Ali Gali baluda signs became non-spacing marks; they were
    // letters.
    {0x1885, 0x1886, U_JT_NON_JOINING, U_LEFT_TO_RIGHT},
    // The Javanese keret (a spacing mark) and the Sharada sandhi mark (a
    // punctuation mark) became non-spacing marks.
    {0xA9BD, 0xA9BD, U_JT_NON_JOINING, U_LEFT_TO_RIGHT},
    {0x111C9, 0x111C9, U_JT_NON_JOINING, U_LEFT_TO_RIGHT},
    // The Kaithi number sign, a format character, was transparent before
    // prepended concatenation marks were made non-joining.
    {0x110BD, 0x110BD, U_JT_TRANSPARENT, kAsICU},
};

const Changed* ChangedSince8(UChar32 c) {
  for (const Changed& ch : kChangedSince8) {
    if (c >= ch.lo && c <= ch.hi) return &ch;
  }
  return nullptr;
}

class Table {
 public:
  explicit Table(std::string name) : name_(std::move(name)) {}
  void Add(UChar32 c) {
    if (!ranges_.empty() && ranges_.back().hi + 1 == c && !(c == 0x10000)) {
      ranges_.back().hi = c;
    } else {
      ranges_.push_back({c, c});
    }
  }
  const std::string& name() const { return name_; }
  const std::vector<Span>& ranges() const { return ranges_; }

 private:
  std::string name_;
  std::vector<Span> ranges_;  // ascending; split at U+10000 for the two widths
};

void WriteTable(std::ostream& out, const Table& t) {
  std::string lo16, lo32;
  size_t n16 = 0, n32 = 0;
  for (const Span& s : t.ranges()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "{0x%04X, 0x%04X},", static_cast<unsigned>(s.lo),
                  static_cast<unsigned>(s.hi));
    std::string& dst = s.hi <= 0xFFFF ? lo16 : lo32;
    size_t& n = s.hi <= 0xFFFF ? n16 : n32;
    dst += (n % 4 == 0) ? "\n    " : " ";
    dst += buf;
    ++n;
  }
  std::string r16 = "{}", r32 = "{}";
  if (n16 > 0) {
    out << "constexpr Range16 k_" << t.name() << "_16[] = {" << lo16 << "\n};\n";
    r16 = "k_" + t.name() + "_16";
  }
  if (n32 > 0) {
    out << "constexpr Range32 k_" << t.name() << "_32[] = {" << lo32 << "\n};\n";
    r32 = "k_" + t.name() + "_32";
  }
  out << "}  // namespace\n"
      << "constexpr RangeTable " << t.name() << "{" << r16 << ", " << r32 << "};\n"
      << "namespace {\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: idnagen OUTPUT.cpp\n";
    return 2;
  }
  Table joinR("joiningTableR"), joinL("joiningTableL"), joinD("joiningTableD"),
      joinC("joiningTableC"), joinT("joiningTableT"), virama("viramaCombiningClass");
  Table bidiL("bidiClassL"), bidiR("bidiClassR"), bidiAL("bidiClassAL"), bidiAN("bidiClassAN"),
      bidiEN("bidiClassEN"), bidiES("bidiClassES"), bidiCS("bidiClassCS"), bidiET("bidiClassET"),
      bidiON("bidiClassON"), bidiBN("bidiClassBN"), bidiNSM("bidiClassNSM");
  std::vector<std::pair<UChar32, UChar32>> folding;

  for (UChar32 c = 0; c <= kMaxCodePoint; ++c) {
    bool in8 = AssignedBy8(c);
    const Changed* changed = ChangedSince8(c);
    if (in8) {
      // Unassigned code points were non-joining (U) in 8.0.0 as they are now.
      switch (changed ? changed->joining_type : u_getIntPropertyValue(c, UCHAR_JOINING_TYPE)) {
        case U_JT_RIGHT_JOINING:
          joinR.Add(c);
          break;
        case U_JT_LEFT_JOINING:
          joinL.Add(c);
          break;
        case U_JT_DUAL_JOINING:
          joinD.Add(c);
          break;
        case U_JT_JOIN_CAUSING:
          joinC.Add(c);
          break;
        case U_JT_TRANSPARENT:
          joinT.Add(c);
          break;
        default:
          break;
      }
      if (u_getCombiningClass(c) == 9) virama.Add(c);
      UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
      if (f != c && AssignedBy8(f)) folding.emplace_back(c, f);
    }
    // The L table holds the characters that are L; the default L of
    // unassigned code points is left out, as 8.0.0's data file lists it.
    UCharDirection dir = u_charDirection(c);
    if (!in8) {
      dir = Unassigned8BidiClass(c);
    } else if (changed != nullptr && changed->bidi != kAsICU) {
      dir = changed->bidi;
    }
    if (!in8 && dir == U_LEFT_TO_RIGHT) continue;
    // Surrogates cannot occur in decoded text (a stray one reads as U+FFFD)
    // and are not counted among 8.0.0's L characters either.
    if (U_IS_SURROGATE(c)) continue;
    switch (dir) {
      case U_LEFT_TO_RIGHT:
        bidiL.Add(c);
        break;
      case U_RIGHT_TO_LEFT:
        bidiR.Add(c);
        break;
      case U_RIGHT_TO_LEFT_ARABIC:
        bidiAL.Add(c);
        break;
      case U_ARABIC_NUMBER:
        bidiAN.Add(c);
        break;
      case U_EUROPEAN_NUMBER:
        bidiEN.Add(c);
        break;
      case U_EUROPEAN_NUMBER_SEPARATOR:
        bidiES.Add(c);
        break;
      case U_COMMON_NUMBER_SEPARATOR:
        bidiCS.Add(c);
        break;
      case U_EUROPEAN_NUMBER_TERMINATOR:
        bidiET.Add(c);
        break;
      case U_OTHER_NEUTRAL:
        bidiON.Add(c);
        break;
      case U_BOUNDARY_NEUTRAL:
        bidiBN.Add(c);
        break;
      case U_DIR_NON_SPACING_MARK:
        bidiNSM.Add(c);
        break;
      default:
        break;  // classes no rule asks for
    }
  }

  std::ostringstream out;
  out << "// Generated by idnagen from ICU " << U_ICU_VERSION << " (Unicode " << U_UNICODE_VERSION
      << "), restricted to the characters of Unicode 8.0.0.\n"
      << "// Do not edit.\n"
      << "#include \"validators/idna_tables.h\"\n\n"
      << "namespace validators {\n"
      << "namespace {\n\n";
  for (const Table* t : {&joinR, &joinL, &joinD, &joinC, &joinT, &virama, &bidiL, &bidiR, &bidiAL,
                         &bidiAN, &bidiEN, &bidiES, &bidiCS, &bidiET, &bidiON, &bidiBN, &bidiNSM}) {
    WriteTable(out, *t);
  }
  out << "constexpr uint32_t kFoldKeys[] = {";
  for (size_t i = 0; i < folding.size(); ++i) {
    out << ((i % 8 == 0) ? "\n    " : " ") << "0x" << std::hex << std::uppercase << folding[i].first
        << ",";
  }
  out << "\n};\nconstexpr uint32_t kFoldValues[] = {";
  for (size_t i = 0; i < folding.size(); ++i) {
    out << ((i % 8 == 0) ? "\n    " : " ") << "0x" << std::hex << std::uppercase
        << folding[i].second << ",";
  }
  out << "\n};\n\n}  // namespace\n\n"
      << "constexpr CaseFoldingTable simpleCaseFolding{kFoldKeys, kFoldValues};\n\n"
      << "}  // namespace validators\n";

  // Written whole or not at all, so a failed run never leaves a half table.
  std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f.flush()) {
      std::cerr << "idnagen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror("idnagen: rename");
    return 1;
  }
  return 0;
}
