// Detection of the Windows Subsystem for Linux, which the device facts
// report. The program describes itself to the service as a macOS computer,
// where neither can hold, so both answers are always false. Safe from any
// thread.
#pragma once

namespace wsl {

// Whether the program runs under the Windows Subsystem for Linux.
bool IsOnWSL();
// Whether Windows programs can be started from it.
bool IsInteropEnabled();

}  // namespace wsl
