// The checks of what a user names for the SSH road, shared by `vdk ssh` and
// the links of the URL scheme: the [user@]server target, and texts that
// must not carry control characters into a command line or a script.
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace local::sshto {

// Present in the environment, even empty: user names of targets skip the
// pattern check (the refused characters stay refused).
inline constexpr std::string_view kAllowInsecureUsernamesEnv = "VDK_ALLOW_INSECURE_USERNAMES";
// User-name characters refused in every mode.
inline constexpr std::string_view kForbiddenUsernameChars = "#\n\r\t\b%/=";

// Whether kAllowInsecureUsernamesEnv is present.
bool InsecureUsernamesAllowed();

// Checks a [user@]server target. Fails with, in this order: "ssh target
// must not begin with '-'" (after trimming blanks), "missing username in
// ssh target", "username contains forbidden characters", "username
// contains insecure characters" (not when relaxed), "missing server in ssh
// target", "not a valid server name" (neither a UUID nor a host name or
// address).
errors::Status ValidateSSHTarget(std::string_view target, bool relaxed);

// Fails with "<field> contains forbidden control characters" when value
// holds a control character (U+0000-U+001F, U+007F-U+009F).
errors::Status ValidateNoControlChars(std::string_view field, std::string_view value);

}  // namespace local::sshto
