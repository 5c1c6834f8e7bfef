#include "safefile/tempname.h"

#include <errno.h>

#include <array>

#include "appdir/cleanpath.h"
#include "errors/syserr.h"
#include "safefile/sys.h"

namespace safefile::internal {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kPrefix = ".sf-";
constexpr std::string_view kSuffix = ".tmp";
}  // namespace

std::string Base32Lower(std::span<const unsigned char> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  unsigned buffer = 0;  // pending bits, the oldest highest
  int bits = 0;
  for (unsigned char b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

errors::Result<std::string> TempName(std::string_view target) {
  // Cleaning turns "" into ".", so an empty target is refused before it:
  // otherwise it would put a temporary file in the working directory that no
  // rename could ever move onto "".
  if (target.empty()) return errors::Fail(errors::FromErrno(EINVAL));
  const std::string cleaned = appdir::CleanPath(target);
  if (cleaned.back() == '/') return errors::Fail(errors::FromErrno(EINVAL));
  std::array<unsigned char, kTempNameRandomBytes> random{};
  if (auto st = GetSys().random_bytes(random); !st) return errors::Fail(st.error());
  const size_t slash = cleaned.rfind('/');
  std::string name = slash == std::string::npos ? std::string() : cleaned.substr(0, slash + 1);
  name += kPrefix;
  name += Base32Lower(random);
  name += kSuffix;
  return name;
}

}  // namespace safefile::internal
