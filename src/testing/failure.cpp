#include "testing/failure.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vdktest::detail {

void RecordFailure(std::string_view message) {
  // FAIL() returns from the function it is written in; keeping it in this
  // small function lets the caller continue with its inert value.
  FAIL() << message;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: may return a static string rather than fill buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace vdktest::detail
