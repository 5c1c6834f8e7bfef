// Opening a web page in the user's default browser: the enrolment approval
// page, the browser sign-in, the dashboard. OpenURL decides whether a
// browser may be opened at all, checks the URL and hands it to the system's
// opener program; it never shows anything itself, so callers report a
// refusal their own way (usually by printing the URL). Safe from any thread.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace browser {

// Set to any non-empty value (even "false"), no browser is ever opened.
inline constexpr std::string_view kNoBrowserEnv = "VDK_NO_BROWSER";

// The program that opens a URL in the default browser, found on PATH: the
// one platform-specific choice of this package.
#if defined(__APPLE__)
inline constexpr std::string_view kOpenerProgram = "open";
#else
inline constexpr std::string_view kOpenerProgram = "xdg-open";
#endif

// Opens url in the default browser. Returns as soon as the opener program
// has started: nothing waits for the page or for the program (which is
// reaped when it ends). Refuses, in this order:
//   - kNoBrowserEnv set non-empty: "not launching browser as VDK_NO_BROWSER
//     is set" (whatever the URL);
//   - a URL that utils::CreateSafeURL refuses: its error, unchanged;
//   - inside an SSH session (SSH_CLIENT or SSH_TTY non-empty): "tried to
//     open %q from an SSH session" with the checked URL.
// Otherwise the opener gets the checked URL's normalised text as its only
// argument, and the error of starting it is returned.
errors::Status OpenURL(std::string_view url);

}  // namespace browser
