#include "rpcstatus/rpcstatus.h"

#include <array>

namespace rpcstatus {

std::string CodeName(Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return "Code(" + std::to_string(n) + ")";
}

std::string Status::Error() const {
  return "rpc error: code = " + CodeName(code) + " desc = " + message;
}

errors::Error New(Code code, std::string message) {
  return errors::Make(Status{code, std::move(message)});
}

std::optional<Code> CodeOf(const errors::Error& err) {
  auto s = errors::As<Status>(err);
  if (s == nullptr) return std::nullopt;
  return s->code;
}

}  // namespace rpcstatus
