// Puts a terminal's settings back when a signal ends the process while a
// prompt has changed them (raw or prompt mode), so that a killed or hung-up
// program never leaves the user's shell without echo. Used by the prompts
// of this package and of the console; one terminal holds the handlers at a
// time in the process.
#pragma once

#include <termios.h>

namespace terminal {

// Installs handlers for the signals that end the process (SIGINT, SIGQUIT,
// SIGTERM, SIGHUP; an ignored one stays ignored): each puts fd back to saved
// with tcsetattr, then lets the signal act as it would have before. Call it
// before changing the settings, so a signal at any moment finds the way
// back. Returns false, installing nothing, when another terminal holds the
// handlers. Safe from any thread.
bool InstallRestoreOnSignal(int fd, const termios& saved);

// Puts back the handlers that were in place before InstallRestoreOnSignal,
// after the caller restored the settings itself. Only for a caller whose
// install returned true.
void RemoveRestoreOnSignal();

}  // namespace terminal
