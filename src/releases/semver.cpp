/*
 * Turns version text into a Version and ranks versions against one another. ParseVersion hands the
 * text to Parse, which cuts off the build part, then the pre-release part, and checks what is left
 * as three numbers. The parts are views into the caller's text until they are copied into the
 * result. ParseVersion puts the quoted input in front of the reason Parse gives. Version::Compare
 * works down from the numbers to the pre-release identifiers, where PRVersion::Compare ranks each
 * pair.
 */
#include "releases/semver.h"

#include <algorithm>
#include <charconv>

namespace releases {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string, so callers rule that out first.
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// Comparing instead of subtracting keeps the sign right for unsigned values: 1 - 2 would wrap to a
// huge number.
int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Splits s at each sep, keeping empty parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    // With no separator left, npos as the length took the whole remainder, so "" gives one empty
    // part, not none.
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A number without sign or leading zero that fits 64 bits; what names it in
// the error ("major number").
errors::Result<uint64_t> ParseNumber(std::string_view s, std::string_view what) {
  if (s.empty()) return errors::Fail(errors::Errorf("empty %s", std::string(what)));
  if (!AllDigits(s)) {
    return errors::Fail(errors::Errorf("invalid character in %s", std::string(what)));
  }
  if (s.size() > 1 && s[0] == '0') {
    return errors::Fail(errors::Errorf("leading zero in %s", std::string(what)));
  }
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Only overflow can fail here, as the characters are known to be digits: 18446744073709551615
  // passes and one more does not.
  if (ec != std::errc() || p != s.data() + s.size()) {
    return errors::Fail(errors::Errorf("%s out of range", std::string(what)));
  }
  return n;
}

errors::Result<Version> Parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  std::string_view pre, build;
  // The flags tell an empty part from an absent one: "1.2.3-" leaves pre empty and must fail,
  // while "1.2.3" must pass.
  bool has_pre = false, has_build = false;
  // The build part starts at the first "+", the pre-release part at the
  // first "-" before it (identifiers may themselves hold "-").
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    has_build = true;
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  // "1.2.-3" is cut here into "1.2." and "3", so its error is an empty patch number, not a
  // negative one.
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    has_pre = true;
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  auto nums = Split(core, '.');
  if (nums.size() != 3) return errors::Fail(errors::New("expected major.minor.patch"));
  static constexpr std::string_view kNames[] = {"major number", "minor number", "patch number"};
  uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = ParseNumber(nums[i], kNames[i]);
    if (!n) return errors::Fail(n.error());
    *fields[i] = *n;
  }
  if (has_pre) {
    for (std::string_view id : Split(pre, '.')) {
      if (id.empty()) return errors::Fail(errors::New("empty pre-release identifier"));
      if (!std::all_of(id.begin(), id.end(), IsIdentChar)) {
        return errors::Fail(errors::New("invalid character in pre-release identifier"));
      }
      PRVersion p;
      // ParseNumber refuses "01" here, but "0A" holds a letter and is kept as text.
      if (AllDigits(id)) {
        auto n = ParseNumber(id, "numeric pre-release identifier");
        if (!n) return errors::Fail(n.error());
        p.IsNum = true;
        p.VersionNum = *n;
      } else {
        p.VersionStr.assign(id);
      }
      v.Pre.push_back(std::move(p));
    }
  }
  if (has_build) {
    for (std::string_view id : Split(build, '.')) {
      if (id.empty()) return errors::Fail(errors::New("empty build identifier"));
      if (!std::all_of(id.begin(), id.end(), IsIdentChar)) {
        return errors::Fail(errors::New("invalid character in build identifier"));
      }
      v.Build.emplace_back(id);
    }
  }
  return v;
}

}  // namespace

int PRVersion::Compare(const PRVersion& o) const {
  // By value 2 ranks below 11; as text it would rank above.
  if (IsNum && o.IsNum) return Cmp(VersionNum, o.VersionNum);
  if (IsNum != o.IsNum) return IsNum ? -1 : 1;
  int c = VersionStr.compare(o.VersionStr);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string PRVersion::String() const { return IsNum ? std::to_string(VersionNum) : VersionStr; }

int Version::Compare(const Version& o) const {
  if (int c = Cmp(Major, o.Major); c != 0) return c;
  if (int c = Cmp(Minor, o.Minor); c != 0) return c;
  if (int c = Cmp(Patch, o.Patch); c != 0) return c;
  if (Pre.empty() || o.Pre.empty()) {
    // No pre-release identifiers ranks higher.
    return Pre.empty() == o.Pre.empty() ? 0 : (Pre.empty() ? 1 : -1);
  }
  size_t n = std::min(Pre.size(), o.Pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = Pre[i].Compare(o.Pre[i]); c != 0) return c;
  }
  // "alpha" has one identifier and "alpha.1" two, so with the first pair equal the result is -1.
  return Cmp(Pre.size(), o.Pre.size());
}

std::string Version::String() const {
  std::string out =
      std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  for (size_t i = 0; i < Pre.size(); ++i) out += (i == 0 ? "-" : ".") + Pre[i].String();
  for (size_t i = 0; i < Build.size(); ++i) out += (i == 0 ? "+" : ".") + Build[i];
  return out;
}

errors::Result<Version> ParseVersion(std::string_view text) {
  auto v = Parse(text);
  if (!v) {
    return errors::Fail(
        errors::Errorf("invalid semantic version %q: %s", std::string(text), v.error().Message()));
  }
  return v;
}

}  // namespace releases
