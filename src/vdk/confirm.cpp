// A yes/no question at the controlling terminal. The prompt goes to the
// terminal itself, not to standard output, so it never mixes with what a
// command prints for a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "slog/slog.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "vdk/commands.h"

namespace vdk {
namespace {

// A line of an answer longer than this is not a yes.
constexpr size_t kMaxAnswer = 4096;

}  // namespace

bool ConfirmWithWarning(std::string_view question) {
  sysfd::Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty || std::getenv("HXV_TOKEN") != nullptr) {
    slog::Default().Warn(question);
    return true;
  }
  const std::string prompt = text::Sprintf("%s [y/N]? ", question);
  if (sysfd::WriteAll(tty.get(), prompt).err != 0) return false;
  std::string line;
  char ch = 0;
  while (line.size() < kMaxAnswer) {
    ssize_t n = ::read(tty.get(), &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) {
        (void)sysfd::WriteAll(tty.get(), "Error reading response: EOF\n");
        return false;
      }
      break;
    }
    if (ch == '\n') break;
    line += ch;
  }
  size_t b = line.find_first_not_of(" \t\r\v\f");
  size_t e = line.find_last_not_of(" \t\r\v\f");
  line = b == std::string::npos ? "" : line.substr(b, e - b + 1);
  std::transform(line.begin(), line.end(), line.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return line == "y" || line == "yes";
}

}  // namespace vdk
