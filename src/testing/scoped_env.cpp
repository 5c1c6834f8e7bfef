#include "testing/scoped_env.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "errors/syserr.h"
#include "testing/failure.h"

namespace vdktest {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  int rc = value ? setenv(name_.c_str(), value->c_str(), 1) : unsetenv(name_.c_str());
  if (rc != 0) {
    detail::RecordFailure("ScopedEnv: setting \"" + name_ + "\": " + errors::ErrnoText(errno));
    return;
  }
  changed_ = true;
}

ScopedEnv::~ScopedEnv() {
  if (!changed_) return;
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace vdktest
