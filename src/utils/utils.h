// Small helpers shared across the client: why an account's password cannot
// be revealed, which errors mean "the connection was closed" or "the work
// was cancelled", a POSIX shell command line from separate arguments,
// random letters, and the times of checked-out resources. Pure functions
// (RandString draws from a thread-safe pool), safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "timestamp/timestamp.h"

namespace utils {

// Nil when an account in this status has a password to reveal; otherwise
// an error naming the user in double quotes ("unable to reveal password,
// account %q is in a pending state"). A null status always fails: "unable to
// reveal password, account status details not available". Statuses compare
// exactly, so "pending" is not PENDING.
errors::Status CheckAccountStatusDetail(const std::string* status, std::string_view user);

// True when err is or wraps the end of a stream, an unexpected end, a
// closed pipe or a cancelled context; when it carries an RPC status
// Canceled, DeadlineExceeded, Aborted, Internal or Unavailable (any other
// RPC code is false); otherwise when its text holds "use of closed network
// connection". False for nil.
bool IsClosedConnError(const errors::Error& err);

// True when err is or wraps a cancelled context, or carries the RPC status
// Canceled. False for nil.
bool IsContextCanceledError(const errors::Error& err);

// The arguments as one POSIX shell command line that the shell splits back
// into exactly these arguments: each single-quoted, a single quote written
// as '\'' , separated by blanks. Bytes that are not valid UTF-8 become
// U+FFFD. No arguments give "".
std::string UnixShellJoin(const std::vector<std::string>& args);

inline constexpr std::string_view kRandAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// n letters drawn uniformly from kRandAlphabet. Not for secrets: the
// generators are seeded from the system's random source but are not
// cryptographic. Ends the process when that source fails.
std::string RandString(size_t n);

// min plus a duration drawn uniformly from [0, max - min); min when max is
// not above min.
std::chrono::nanoseconds Random(std::chrono::nanoseconds min, std::chrono::nanoseconds max);

// t in the local time zone as RFC 3339 with whole seconds ("Z" for a zero
// offset).
std::string ConvertUTCToLocalAndFormat(const timestamp::Time& t);

// "Valid for 1h30m0s" while now() is not after t, else "Expired 2s ago";
// the distance rounded to whole seconds (halves away from zero).
using Clock = std::function<timestamp::Time()>;
std::string GetFormattedLocalTimeRemaining(const Clock& now, const timestamp::Time& t);

}  // namespace utils
