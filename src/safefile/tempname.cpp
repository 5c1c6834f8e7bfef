#include "safefile/tempname.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"
#include "safefile/safefile.h"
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

bool IsTempName(std::string_view name) {
  constexpr size_t kRandomChars = (kTempNameRandomBytes * 8 + 4) / 5;
  if (name.size() != kPrefix.size() + kRandomChars + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  for (char ch : name.substr(kPrefix.size(), kRandomChars)) {
    if (kAlphabet.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

void SweepStaleTemps(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    ::close(fd);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d.get())) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed <= kStaleTempAge) continue;
    (void)::unlinkat(fd, e->d_name, 0);
  }
}

}  // namespace safefile::detail
