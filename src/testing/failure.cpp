#include "testing/failure.h"

#include <gtest/gtest.h>

namespace vdktest::detail {

void RecordFailure(std::string_view message) {
  // FAIL() returns from the function it is written in; keeping it in this
  // small function lets the caller continue with its inert value.
  FAIL() << message;
}

}  // namespace vdktest::detail
