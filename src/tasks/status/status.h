// The status every background task of the helper carries: its kind, the
// account it works for, a title and the step it is at as the desktop app
// shows them, and its last error. The task's own code assigns the fields,
// holding SMtx from the moment other threads may read them (from Run on);
// readers copy under the same lock.
#pragma once

#include <mutex>
#include <string>

#include "errors/errors.h"

namespace tasks::status {

class Status {
 public:
  mutable std::mutex SMtx;
  std::string SName;
  std::string SAccountID;
  std::string STitle;
  std::string SAction;
  errors::Error SError;  // nil: none

  std::string Name() const;
  std::string AccountID() const;
  std::string Title() const;
  std::string Action() const;
  errors::Error Error() const;
};

}  // namespace tasks::status
