// The program's logging, started once at start before the mode choice:
// every front end (structured, legacy, standard-log bridge) writes at debug
// level through one sink logger into rotating files in the vdk folder of
// the Logs directory, and to standard error as well when VDK_DEBUG is set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace vdk {

inline constexpr std::string_view kLogFolder = "vdk";
inline constexpr std::string_view kLogFilePrefix = "vdk-";
inline constexpr std::string_view kLogFileSuffix = ".log";
inline constexpr int64_t kLogFilesToKeep = 30;
// What stands in the start record for the value of an option that carries
// a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Sets up the loggers and writes the start record "vdk command" with the
// command line (secrets redacted), the log directory, the version, the
// process id and the proxy environment. Fails when the log directory or its
// first file cannot be made.
errors::Status InitLogging(const std::vector<std::string>& args);

// The command line with the values of --token, --value and --new-password
// (given as the next argument or after "=") replaced by kRedacted, and the
// user part (name and password) of every URL in an argument (also an
// option's value after "=", and arguments after "--") hidden, with or
// without a scheme (urlparse::RedactUserInfoInText). A name before a host
// alone ("ann@web01", an e-mail address) is not a URL's user part and
// stays. The program's name stays as it is.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

}  // namespace vdk
