// The status of a failed remote procedure call (the gRPC status codes) as
// an error value, so that code far from the RPC layer can ask what kind of
// failure an error carries without depending on the RPC library. The RPC
// layer turns the library's status into one of these. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace rpcstatus {

// The gRPC status codes, with their wire numbers.
enum class Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "Canceled", "DeadlineExceeded", ...; "Code(N)" for a number outside the
// table.
std::string CodeName(Code code);

struct Status {
  Code code = Code::kUnknown;
  std::string message;
  // "rpc error: code = <name> desc = <message>"
  std::string Error() const;
};

// An error carrying the status.
errors::Error New(Code code, std::string message);

// The code of the first status in err's cause tree; nothing when err
// carries none (a nil err included).
std::optional<Code> CodeOf(const errors::Error& err);

}  // namespace rpcstatus
