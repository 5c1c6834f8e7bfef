// What an operation hands back: its result, the HTTP answer and the error.
// Kept apart from client.h so that generated headers can name it without
// including the client.
#pragma once

#include <memory>

#include "curlhttp/http.h"
#include "errors/errors.h"

namespace apiclient {

// The answer (null when none arrived) and the error (nil on success), for
// callAPI and for operations without a result.
struct CallResult {
  std::shared_ptr<curlhttp::Response> Response;
  errors::Error Err;
};

// An operation's result beside the answer and the error. Result is empty
// (default-constructed) whenever Err is set, except that a success answer
// that failed to decode leaves it as far as it was read, where the
// operation's description does not clear it (x-vdk-partial-result: clear).
template <class T>
struct OpResult {
  T Result{};
  std::shared_ptr<curlhttp::Response> Response;
  errors::Error Err;
};

}  // namespace apiclient
