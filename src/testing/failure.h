// How the test support reports its own failures: as a fatal GoogleTest
// failure on the running test, without returning from the caller, so that a
// helper can go on to hand back an inert value. Internal to src/testing.
#pragma once

#include <string>
#include <string_view>

namespace vdktest::detail {

// Records a fatal failure with this message on the current test. Returns
// normally; the caller decides what inert value to hand back.
void RecordFailure(std::string_view message);

}  // namespace vdktest::detail
