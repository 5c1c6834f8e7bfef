#include "safefile/tempname.h"

#include <errno.h>

#include <array>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "safefile/sys.h"

namespace safefile::detail {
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
  const std::string cleaned = pathutil::CleanPath(target);
  if (cleaned.back() == '/') return errors::Fail(errors::FromErrno(EINVAL));
  std::array<unsigned char, kTempNameRandomBytes> random{};
  if (auto st = GetSys().random_bytes(random); !st) return errors::Fail(st.error());
  std::string name(kPrefix);
  name += Base32Lower(random);
  name += kSuffix;
  return pathutil::Join({pathutil::Dir(cleaned), name});
}

}  // namespace safefile::detail
