#include "tasks/status/status.h"

namespace tasks::status {

std::string Status::Name() const {
  std::lock_guard lock(SMtx);
  return SName;
}

std::string Status::AccountID() const {
  std::lock_guard lock(SMtx);
  return SAccountID;
}

std::string Status::Title() const {
  std::lock_guard lock(SMtx);
  return STitle;
}

std::string Status::Action() const {
  std::lock_guard lock(SMtx);
  return SAction;
}

errors::Error Status::Error() const {
  std::lock_guard lock(SMtx);
  return SError;
}

}  // namespace tasks::status
