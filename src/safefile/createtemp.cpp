#include "safefile/createtemp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "errors/syserr.h"
#include "pathutil/pathutil.h"

namespace safefile {

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

errors::Result<std::string> CreateTemp(std::string_view dir, std::string_view pattern) {
  const size_t star = pattern.rfind('*');
  const std::string_view prefix =
      star == std::string_view::npos ? pattern : pattern.substr(0, star);
  const std::string_view suffix =
      star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  for (int i = 0; i < kCreateTempAttempts; ++i) {
    const std::string name =
        std::string(prefix) + std::to_string(gen() % 4294967296ULL) + std::string(suffix);
    const std::string path = pathutil::Join({dir, name});
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      return errors::Fail(errors::PathErrno(
          "open", pathutil::Join({dir, std::string(prefix) + "*" + std::string(suffix)}), errno));
    }
  }
  return errors::Fail(errors::PathErrno("createtemp", std::string(dir), EEXIST));
}

}  // namespace safefile
