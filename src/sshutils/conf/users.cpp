#include "sshutils/conf/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace sshutils::conf::detail {
namespace {

// Entries larger than this are not believed: the buffer doubles up to it.
constexpr size_t kMaxPasswdBuffer = size_t{1} << 20;

template <class Lookup>
std::optional<UserEntry> Find(Lookup lookup) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = lookup(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxPasswdBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserEntry{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
  }
}

}  // namespace

std::optional<UserEntry> CurrentUserEntry() {
  const uid_t uid = geteuid();
  return Find([uid](passwd* pw, char* buf, size_t n, passwd** out) {
    return getpwuid_r(uid, pw, buf, n, out);
  });
}

std::optional<UserEntry> NamedUserEntry(std::string_view name) {
  const std::string n(name);
  if (n.empty() || n.find('\0') != std::string::npos) return std::nullopt;
  return Find([&n](passwd* pw, char* buf, size_t size, passwd** out) {
    return getpwnam_r(n.c_str(), pw, buf, size, out);
  });
}

}  // namespace sshutils::conf::detail
