// The log-suppression flag that the device facts report. Nothing in the
// program turns suppression on, so the flag stays false; it is kept so the
// report reads it from one place. Safe from any thread.
#pragma once

namespace logsupp {

// Whether log suppression was ever activated in this process.
bool HasActivated();

}  // namespace logsupp
