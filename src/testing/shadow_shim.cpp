// Preloaded into a test sshd (LD_PRELOAD) so that it checks passwords, for
// "password" and through PAM for "keyboard-interactive", against one the test
// chose rather than the machine's shadow file: every account's shadow entry
// reads as that password (SHA-512 crypt), never expiring. Built without the
// sanitizers, since sshd is not. The password comes from
// VDK_TEST_SHADOW_PASSWORD, read once at load: sshd empties the environment
// of the process that talks to PAM.
#include <crypt.h>
#include <shadow.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string& Password() {
  static std::string p;
  return p;
}
bool& HavePassword() {
  static bool have = false;
  return have;
}

__attribute__((constructor)) void Load() {
  if (const char* p = std::getenv("VDK_TEST_SHADOW_PASSWORD")) {
    Password() = p;
    HavePassword() = true;
  }
}

// The entry for name, its strings in buf; false when no password was given
// or buf is too small.
bool Fill(const char* name, spwd* out, char* buf, size_t len) {
  if (!HavePassword()) return false;
  crypt_data data{};
  const char* hash = crypt_r(Password().c_str(), "$6$vdktestsalt$", &data);
  if (hash == nullptr) return false;
  const size_t n = std::strlen(name) + 1, h = std::strlen(hash) + 1;
  if (n + h > len) return false;
  std::memcpy(buf, name, n);
  std::memcpy(buf + n, hash, h);
  *out = spwd{};
  out->sp_namp = buf;
  out->sp_pwdp = buf + n;
  out->sp_lstchg = out->sp_min = out->sp_max = out->sp_warn = -1;
  out->sp_inact = out->sp_expire = -1;
  out->sp_flag = ~0ul;
  return true;
}

}  // namespace

extern "C" {

int getspnam_r(const char* name, spwd* out, char* buf, size_t len, spwd** result) {
  if (Fill(name, out, buf, len)) {
    *result = out;
    return 0;
  }
  *result = nullptr;
  return HavePassword() ? ERANGE : ENOENT;
}

spwd* getspnam(const char* name) {
  static spwd entry;
  static char buf[512];
  spwd* result = nullptr;
  return getspnam_r(name, &entry, buf, sizeof buf, &result) == 0 ? result : nullptr;
}

}  // extern "C"
