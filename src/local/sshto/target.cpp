/*
 * Checks what a user typed before it is used, and stops at the first objection. A target is split
 * into user and host, and each part has its own tests; the user tests are skipped when no user was
 * given. The errors are function-local statics, built on first use and returned by reference from
 * then on.
 */
#include "local/sshto/target.h"

#include <cstdlib>
#include <string>

#include "local/sshto/launcher.h"
#include "sshutils/client_config.h"
#include "text/utf8.h"

namespace local::sshto {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view TrimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  // For " ab " the first non-blank is at 1 and the last at 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

const errors::Error& ErrTargetDash() {
  static const errors::Error e = errors::New("ssh target must not begin with '-'");
  return e;
}
const errors::Error& ErrMissingUsername() {
  static const errors::Error e = errors::New("missing username in ssh target");
  return e;
}
const errors::Error& ErrForbiddenUsername() {
  static const errors::Error e = errors::New("username contains forbidden characters");
  return e;
}
const errors::Error& ErrInsecureUsername() {
  static const errors::Error e = errors::New("username contains insecure characters");
  return e;
}
const errors::Error& ErrMissingServer() {
  static const errors::Error e = errors::New("missing server in ssh target");
  return e;
}
const errors::Error& ErrNotServerName() {
  static const errors::Error e = errors::New("not a valid server name");
  return e;
}

}  // namespace

bool InsecureUsernamesAllowed() {
  // A string_view need not end in a null character, so it is copied into a string for getenv.
  return std::getenv(std::string(kAllowInsecureUsernamesEnv).c_str()) != nullptr;
}

errors::Status ValidateSSHTarget(std::string_view target, bool relaxed) {
  // A leading dash could be taken for an option by a command that receives the target. The
  // trimming serves this test only; the split below sees the target as given.
  if (TrimBlanks(target).starts_with('-')) return errors::Fail(ErrTargetDash());
  const auto [user, has_user, host] = sshutils::SplitUserHost(target);
  if (has_user) {
    if (user.empty()) return errors::Fail(ErrMissingUsername());
    if (user.find_first_of(kForbiddenUsernameChars) != std::string::npos) {
      return errors::Fail(ErrForbiddenUsername());
    }
    // relaxed lifts only this pattern check; the forbidden characters were refused above in either
    // mode.
    if (!relaxed && !MatchesUsernamePattern(user)) {
      return errors::Fail(ErrInsecureUsername());
    }
  }
  if (host.empty()) return errors::Fail(ErrMissingServer());
  // One validator that accepts the host is enough.
  for (const auto& v : serverNameValidators()) {
    if (v->Validate(std::string(host))) return {};
  }
  return errors::Fail(ErrNotServerName());
}

errors::Status ValidateNoControlChars(std::string_view field, std::string_view value) {
  while (!value.empty()) {
    // Runes are tested, not bytes: U+00C9 is encoded as C3 89, and its second byte alone would
    // look like a control character.
    text::DecodedRune d = text::DecodeRune(value);
    if (d.valid && (d.rune < 0x20 || (d.rune >= 0x7f && d.rune <= 0x9f))) {
      return errors::Fail(errors::Errorf("%s contains forbidden control characters", field));
    }
    value.remove_prefix(d.width);
  }
  return {};
}

}  // namespace local::sshto
